"""Hostile roots for resolver-probe-metrics --root, made from a seed: the
same seed gives the same tree. Each holds some of dpkg's status, the time
clients' files and the watch file, with lines of every kind those files
have and names of every kind of byte, and files that are not what they
claim: FIFOs, devices, folders, files over the companion's bound, symbolic
links that loop or lead out of the root (to a file whose name no output may
ever show)."""

import os
import random
import stat

# A name that only the file outside every root holds.
ESCAPED = "escaped.example"
# The companion reads no configuration file larger than this.
CONFIG_FILE_LIMIT = 1 << 20

NAME_PIECES = [
    b"ntp", b"dual", b"time", b".test", b".example.net", b"-", b"_", b"1", b"\xc3\xa9", b"\xe6\xbc\xa2",
    b"\xf0\x9f\x95\x90", b'"', b"\\", b"{", b"}", b"=", b",", b"#", b"[", b"]", b"%", b"\x01", b"\x7f", b"\x00",
    # not UTF-8: overlong forms, a surrogate, above U+10FFFF, lone and stray bytes
    b"\xc0\x80", b"\xe0\x80\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\x80", b"\xff",
    b"\xc3",
]
NUMERIC = [b"192.0.2.1", b"2001:db8::1", b"[2001:db8::1]", b"::"]
OPTIONS = [b"-4", b"-6", b"--ipv4", b"--ipv6", b"iburst", b"prefer", b"maxsources 4"]


def name(rng):
    if rng.random() < 0.1:
        return rng.choice(NUMERIC)
    if rng.random() < 0.02:
        return b"n" * rng.randint(200, 400) + b".test"
    return b"".join(rng.choice(NAME_PIECES) for _ in range(rng.randint(1, 5))) or b"x"


def names(rng):
    return b" ".join(name(rng) for _ in range(rng.randint(0, 3)))


def folder(rng):
    return rng.choice([b"/etc/chrony/conf.d", b"/etc/chrony/sources.d", b"/run/chrony-dhcp", b"conf.d",
                       b"../../../../outside", b"/etc/chrony/loop", b"/nonexistent"])


def chrony_line(rng):
    kind = rng.randrange(9)
    if kind < 3:
        return rng.choice([b"server", b"pool", b"peer", b"SERVER"]) + b" " + name(rng) + b" " + rng.choice(OPTIONS)
    return [
        lambda: b"confdir " + b" ".join(folder(rng) for _ in range(rng.randint(1, 3))),
        lambda: b"sourcedir " + folder(rng),
        lambda: b"include " + folder(rng) + rng.choice([b"/*.conf", b"/x.conf", b"/*/y.conf", b"/[a-"]),
        lambda: rng.choice([b"server", b"pool", b"! pool commented.example", b"% x", b"driftfile /var/lib/x"]),
        lambda: name(rng),
        lambda: b"\t  " + rng.choice([b"server", b"pool"]) + b"\t" + name(rng),
    ][kind - 3]()


def ntpsec_line(rng):
    words = [rng.choice([b"server", b"pool", b"peer", b"restrict", b"#server"])]
    words += [rng.choice(OPTIONS) for _ in range(rng.randint(0, 2))]
    if rng.random() < 0.9:
        words.append(name(rng))
    return b" ".join(words) + (b" # comment" if rng.random() < 0.2 else b"")


def timesyncd_line(rng):
    return rng.choice([
        lambda: b"[Time]", lambda: b"[Other]", lambda: b"NTP=" + names(rng), lambda: b"NTP = " + names(rng),
        lambda: b"  FallbackNTP=" + names(rng), lambda: b"#FallbackNTP=" + names(rng), lambda: b"NTP",
        lambda: b"#FallbackNTP", lambda: b"; comment", lambda: b"FallbackNTP=",
    ])()


def watch_line(rng):
    return rng.choice([
        lambda: name(rng), lambda: name(rng) + b" " + rng.choice([b"123", b"ntp", b"\xff", b""]),
        lambda: b"# comment " + name(rng), lambda: name(rng) + b" 123 extra", lambda: b"dual.test\x00evil",
        lambda: b"dual.test", lambda: b"dual.test 123", lambda: b"",
    ])()


def text(rng, line, count):
    ends = rng.choice([b"\n", b"\n", b"\r\n"])
    body = ends.join(line(rng) for _ in range(rng.randint(0, count)))
    return body + (ends if rng.random() < 0.8 else b"")


def put(rng, root, path, body, outside):
    """The file at path, as itself or, now and then, something else."""
    full = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(full), exist_ok=True)
    kind = rng.randrange(40)
    if kind == 0:
        os.mkfifo(full)
    elif kind == 1:
        os.mknod(full, 0o600 | stat.S_IFCHR, os.makedev(1, 5))  # /dev/zero
    elif kind == 2:
        os.makedirs(full)
    elif kind == 3:
        os.symlink(os.path.join(outside, "escape.conf"), full)
    elif kind == 4:
        os.symlink("../" * 12 + outside.lstrip("/") + "/escape.conf", full)
    elif kind == 5:
        os.symlink(os.path.basename(full) + ".loop", full + ".loop")
        os.symlink(os.path.basename(full) + ".loop", full)
    elif kind == 6:
        os.symlink("/dev/zero", full)
    elif kind == 7:
        with open(full, "wb") as f:
            f.write(b"# " + b"x" * CONFIG_FILE_LIMIT + b"\nserver big.test\n")
    else:
        with open(full, "wb") as f:
            f.write(body)


def make_outside(folder):
    """The file that lies outside every root; returns its folder."""
    outside = os.path.join(folder, "outside")
    os.makedirs(outside, exist_ok=True)
    with open(os.path.join(outside, "escape.conf"), "w") as f:
        f.write(f"server {ESCAPED}\npool {ESCAPED}\n[Time]\nNTP={ESCAPED}\n")
    for sub in ("conf.d", "sources.d"):
        os.makedirs(os.path.join(outside, sub), exist_ok=True)
        with open(os.path.join(outside, sub, "escape.conf"), "w") as f:
            f.write(f"server {ESCAPED}\n")
    return outside


# The time clients the companion knows: package and daemon.
CLIENTS = {"chrony": "/usr/sbin/chronyd", "ntpsec": "/usr/sbin/ntpd",
           "systemd-timesyncd": "/lib/systemd/systemd-timesyncd"}


def make_tree(seed, root, outside):
    rng = random.Random(seed)
    states = [b"install ok installed", b"deinstall ok config-files", b"install ok half-installed"]
    if rng.random() < 0.8:
        status = b"".join(b"Package: " + package.encode() + b"\nStatus: " + rng.choice(states) + b"\n\n"
                          for package in CLIENTS if rng.random() < 0.7)
        put(rng, root, "/var/lib/dpkg/status", status, outside)
    else:
        for program in CLIENTS.values():
            if rng.random() < 0.5:
                put(rng, root, program, b"#!/bin/sh\n", outside)
                full = os.path.join(root, program.lstrip("/"))
                if os.path.isfile(full) and not os.path.islink(full):
                    os.chmod(full, 0o755)
    files = {
        "/etc/chrony/chrony.conf": (chrony_line, 12),
        "/etc/chrony/conf.d/a.conf": (chrony_line, 4),
        "/etc/chrony/conf.d/b.conf": (chrony_line, 4),
        "/etc/chrony/sources.d/s.sources": (chrony_line, 4),
        "/run/chrony-dhcp/d.sources": (chrony_line, 3),
        "/etc/ntpsec/ntp.conf": (ntpsec_line, 10),
        "/etc/systemd/timesyncd.conf": (timesyncd_line, 8),
        "/usr/lib/systemd/timesyncd.conf.d/v.conf": (timesyncd_line, 4),
        "/etc/systemd/timesyncd.conf.d/v.conf": (timesyncd_line, 4),
        "/etc/resolver-probe/watch": (watch_line, 8),
    }
    for path, (line, count) in files.items():
        if rng.random() < 0.6:
            put(rng, root, path, text(rng, line, count), outside)
    if rng.random() < 0.3:
        loop = os.path.join(root, "etc", "chrony", "loop")
        os.makedirs(os.path.dirname(loop), exist_ok=True)
        if not os.path.lexists(loop):
            os.symlink("loop", loop)
