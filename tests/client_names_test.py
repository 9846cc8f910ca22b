#!/usr/bin/env python3
"""The names resolver-probe-metrics watches against the names the real
time clients use, for seeded generated configurations: each tree is given
to the companion (--root) and to Debian's own client, unpacked from its
package and run in a mount namespace of its own where the tree's files
stand at their paths:
  - chronyd, started with -x as _chrony (Debian's user, added to a tree
    whose release has none), is asked over its command port on loopback
    for every source it holds (chronyc -c -n sources -a) and the name each
    was configured with (-N); where it refuses to start, the
    companion must watch none of its names and count an error;
  - ntpd, started by Debian's wrapper (which reads /etc/default/ntpsec
    and chooses the DHCP hook's file or ntp.conf), tells at debug level
    each association it makes, by the name it was configured with; a line
    with one -4 or -6 is not generated, as ntpd tells no name for it;
  - systemd-timesyncd, run as its own user with no capability, tells at
    debug level each server it selects, in turn, until it has gone through
    them all once.
The sets must be equal. Any difference is printed with its seed and its
files.

Each runs this machine's release's clients, or, with --release, those of
another release's root (the time-sources suite's, made in the roots'
folder, or RESOLVER_PROBE_ROOTS), in the root.

Usage: client_names_test.py COMPANION --debian-tools FOLDER [--release NAME --roots FOLDER]
                            [--trees N] [--seed S]
"""

import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import probe_support as support

# --- chronyd in a namespace of its own ---

# Binds the tree over /etc and /run, starts chronyd, waits until it tells
# the same list of sources twice (it has them all as it starts answering),
# and prints each source's configured name; or ends with status 3 when
# chronyd does not stay up.
CHRONY_RUN = r"""
set -u
tree=$1 chronyd=$2 chronyc=$3 root=${4-}
# In a root of another release, its programs run there (chroot).
in_root=${root:+chroot $root}
mount --bind "$tree/etc" "$root/etc" && mount --bind "$tree/run" "$root/run" || exit 4
# $DAEMON_OPTS as Debian's init script sources it and its unit passes it on;
# its -f, the last, wins.
DAEMON_OPTS=$(set +u; [ ! -r "$root/etc/default/chrony" ] || . "$root/etc/default/chrony" >/dev/null 2>&1
  printf '%s' "${DAEMON_OPTS-}")
# shellcheck disable=SC2086
# As Debian runs it, as _chrony once it has started (the tree's user).
$in_root "$chronyd" -x -d -u _chrony -f /etc/chrony/chrony.conf $DAEMON_OPTS 2>"$tree/chronyd.log" &
pid=$!
last=none
for _ in $(seq 150); do
  sleep 0.02
  kill -0 "$pid" 2>/dev/null || exit 3
  now=$($in_root "$chronyc" -c -n -h 127.0.0.1 sources -a 2>/dev/null) || continue
  [ "$now" = "$last" ] && break
  last=$now
done
# The name each was configured with (-N; chrony 4.0 has no sourcename).
$in_root "$chronyc" -c -N -h 127.0.0.1 sources -a | cut -d, -f3
kill "$pid"
wait "$pid"
exit 0
"""

# The files a chronyd needs from /etc besides its own.
SYSTEM_FILES = ("passwd", "group", "ld.so.cache")
CHRONY_USER = "_chrony:x:64123:64123:Chrony daemon:/nonexistent:/usr/sbin/nologin\n"
CHRONY_GROUP = "_chrony:x:64123:\n"


def chrony_names(tree, release):
    """("names", set) of chronyd's sources for the tree, or ("refused", why)."""
    etc = os.path.join(tree, "etc")
    for name in SYSTEM_FILES:
        if os.path.exists(release.path("/etc/" + name)):
            shutil.copy(release.path("/etc/" + name), etc)
    # Its user, where the release's files have none, for the client and the companion alike.
    for name, line in (("passwd", CHRONY_USER), ("group", CHRONY_GROUP)):
        path = os.path.join(etc, name)
        with open(path, "a+") as f:
            f.seek(0)
            if not any(entry.startswith("_chrony:") for entry in f):
                f.write(line)
    # No resolver at all: a name that does not resolve stays a source.
    with open(os.path.join(etc, "nsswitch.conf"), "w") as f:
        f.write("hosts: files\n")
    os.makedirs(os.path.join(tree, "run", "chrony"), mode=0o700, exist_ok=True)
    process = support.run_whole(["unshare", "--mount", "--propagation", "private", "sh", "-c", CHRONY_RUN, "sh",
                                 tree, release.program("chrony", "/usr/sbin/chronyd"),
                                 release.program("chrony", "/usr/bin/chronyc"), release.root],
                                60, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    with open(os.path.join(tree, "chronyd.log"), errors="replace") as f:
        log = f.read()
    if process.returncode == 3:
        fatal = [line for line in log.splitlines() if "Fatal error" in line]
        return "refused", (fatal or log.splitlines() or ["no word"])[-1]
    if process.returncode != 0:
        raise RuntimeError(f"chronyd could not be run: {process.stdout!r} {log}")
    names = set(process.stdout.decode("utf-8", "surrogateescape").splitlines())
    if any(name.startswith("50") for name in names):
        raise RuntimeError(f"chronyc: {names}")
    # initstepslew's names are asked once, as chronyd starts; nothing resolves here, so each is told.
    names |= set(re.findall(r"Could not resolve address of initstepslew server (.*)", log))
    return "names", {name for name in names if not numeric(name)}


def numeric(name):
    """An address, which nothing resolves; an IPv6 one may carry its zone."""
    for family, text in ((socket.AF_INET, name), (socket.AF_INET6, name.split("%", 1)[0])):
        try:
            socket.inet_pton(family, text)
            return True
        except OSError:
            pass
    return False


# --- systemd-timesyncd in a namespace of its own ---

# The tree's /etc and folders of /usr over the machine's, its /run alone.
# timesyncd runs until it has gone through its servers once (it selects
# each in turn, and none answers here: no name resolves, no address is
# reachable), waits for the next round, finds no server, or holds off (it
# makes ten attempts in ten seconds at most); its log is kept.
TIMESYNCD_RUN = r"""
set -u
tree=$1 timesyncd=$2 root=${3-} etc=${4:-/etc}
mount -t overlay overlay -o "lowerdir=$tree/etc:$etc" "$root/etc" || exit 4
mount -t tmpfs tmpfs "$root/run" && cp -a "$tree/run/." "$root/run/" || exit 4
mount -t tmpfs tmpfs "$root/var/lib" || exit 4
for folder in usr/lib/systemd usr/local/lib; do
  if [ -d "$tree/$folder" ]; then
    mount -t overlay overlay -o "lowerdir=$tree/$folder:$root/$folder" "$root/$folder" || exit 4
  fi
done
log=$tree/timesyncd.log
# Its own user, by the tree's /etc/passwd, with no capability; in a root
# of another release, run there (chroot), as that user.
user=$(awk -F: '$1 == "systemd-timesync" { print $3 ":" $4 }' "$tree/etc/passwd")
if [ -n "$root" ]; then
  SYSTEMD_LOG_LEVEL=debug SYSTEMD_LOG_TARGET=console chroot --userspec="${user:-65534:65534}" --groups= "$root" \
    "$timesyncd" >"$log" 2>&1 &
else
  SYSTEMD_LOG_LEVEL=debug SYSTEMD_LOG_TARGET=console setpriv --reuid=systemd-timesync --regid=systemd-timesync \
    --clear-groups --inh-caps=-all --bounding-set=-all "$timesyncd" >"$log" 2>&1 &
fi
pid=$!
for _ in $(seq 250); do
  sleep 0.02
  kill -0 "$pid" 2>/dev/null || exit 3
  grep -q -e "Waiting after exhausting servers" -e "No server found" -e "Delaying attempts" "$log" && break
  first=$(sed -n 's/^Selected server \(.*\)\.$/\1/p' "$log" | head -n 1)
  # Back at the first server: selected again, or, when it is the only one, resolved again.
  [ -n "$first" ] && [ "$(grep -cxF -e "Selected server $first." -e "Resolving $first..." "$log")" -ge 3 ] && break
done
kill "$pid"
wait "$pid"
exit 0
"""


def timesyncd_names(tree, release):
    """("names", set) of the servers timesyncd selects with the tree."""
    program = release.program("systemd-timesyncd", "/lib/systemd/systemd-timesyncd")
    process = support.run_whole(["unshare", "--mount", "--propagation", "private", "sh", "-c", TIMESYNCD_RUN, "sh",
                                 tree, program, release.root, release.etc], 60, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
    with open(os.path.join(tree, "timesyncd.log"), errors="surrogateescape") as f:
        log = f.read()
    if process.returncode != 0 or "running as pid" not in log:
        raise RuntimeError(f"systemd-timesyncd could not be run: {process.stdout!r} {log}")
    selected = re.findall(r"^Selected server (.*)\.$", log, re.M)
    if "Delaying attempts" in log and not once_round(log, selected):
        # Ten attempts in ten seconds at most: it stopped before the end of its list.
        return "inconclusive", "rate-limited before it went through its servers"
    return "names", {name for name in selected if not numeric(name)}


def once_round(log, selected):
    """Whether timesyncd came back to its first server, as TIMESYNCD_RUN waits for."""
    if not selected:
        return False
    lines = log.splitlines()
    return lines.count(f"Selected server {selected[0]}.") + lines.count(f"Resolving {selected[0]}...") >= 3


# --- ntpd in a namespace of its own ---

# The tree's /etc over the machine's, its /run alone; Debian's wrapper
# starts ntpd (-D 3: each association it makes is told as it reads its
# files, by the name it was configured with), until ntpd runs.
NTPSEC_RUN = r"""
set -u
tree=$1 wrapper=$2 root=${3-} etc=${4:-/etc}
mount -t overlay overlay -o "lowerdir=$tree/etc:$etc" "$root/etc" || exit 4
mount -t tmpfs tmpfs "$root/run" && cp -a "$tree/run/." "$root/run/" && mkdir -p "$root/run/lock" || exit 4
# In a root of another release, it runs there (chroot), the tree at /run/tree.
if [ -n "$root" ]; then
  mkdir -p "$root/run/tree" && mount --bind "$tree" "$root/run/tree" || exit 4
fi
# The wrapper starts ntpd in a subshell: all of it is one process group,
# ended whole, and waited for, as the next run binds the same ports.
# shellcheck disable=SC2086
setsid setpriv --bounding-set -sys_time --inh-caps -sys_time ${root:+chroot $root} sh "$wrapper" \
  >"$tree/ntpd.out" 2>&1 &
pid=$!
status=0
for _ in $(seq 250); do
  sleep 0.02
  grep -q "INIT: MRU" "$tree/ntpd.log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { status=3; break; }
done
# ntpd may have left the group for a session of its own: its pid file
# says. It is killed, as it takes its time over SIGTERM. Gone is gone or a
# zombie, which nothing here may reap.
ntpd=$(cat "$root/run/ntpd.pid" 2>/dev/null)
kill -KILL "-$pid" $ntpd 2>/dev/null
wait "$pid"
for process in $(pgrep -g "$pid") $ntpd; do
  while grep -qs '^State:[[:space:]]*[A-Y]' "/proc/$process/status"; do sleep 0.01; done
done
exit "$status"
"""

MOBILIZED = re.compile(r"^event at 0 (\S+) [0-9a-f]{4} [0-9a-f]{2} mobilize assoc", re.M)


def ntpsec_names(tree, release):
    """("names", set) of the associations ntpd makes with the tree, run by
    Debian's wrapper as the service runs it (without its user: the files
    are read before ntpd drops root)."""
    with open(release.path(release.program("ntpsec", "/usr/libexec/ntpsec/ntp-systemd-wrapper"))) as f:
        wrapper = f.read()
    log = "/run/tree/ntpd.log" if release.root else f"{tree}/ntpd.log"
    daemon = f"{release.program('ntpsec', '/usr/sbin/ntpd')} -n -D 3 -l {log} -f /run/ntp.drift -s /run"
    wrapper = wrapper.replace("DAEMON=/usr/sbin/ntpd", f'DAEMON="{daemon}"')
    wrapper = wrapper.replace('NTPD_OPTS="$NTPD_OPTS -u ntpsec:ntpsec"\n', "")
    with open(os.path.join(tree, "wrapper"), "w") as f:
        f.write(wrapper)
    process = support.run_whole(["unshare", "--mount", "--propagation", "private", "sh", "-c", NTPSEC_RUN, "sh",
                                 tree, "/run/tree/wrapper" if release.root else os.path.join(tree, "wrapper"),
                                 release.root, release.etc], 60, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    with open(os.path.join(tree, "ntpd.out"), errors="surrogateescape") as f:
        out = f.read()
    if process.returncode == 3:
        return "refused", out.strip().splitlines()[-1:]
    if process.returncode != 0:
        raise RuntimeError(f"ntpd could not be run: {process.stdout!r} {out[-2000:]}")
    return "names", {name for name in MOBILIZED.findall(out) if not numeric(name)}


# --- What the companion watches ---

def companion_names(companion, tree):
    """(names, errors counted, what it said) of the companion over the tree."""
    process = subprocess.run([companion, "--root", tree, "-p", "/bin/true", "-o"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=support.clean_env(), timeout=60)
    text = process.stdout.decode("utf-8", "surrogateescape")
    watched = re.findall(r'^resolver_probe_run_complete\{query_host="((?:[^"\\]|\\.)*)",', text, re.M)
    errors = re.search(r"^resolver_probe_watch_errors (\d+)$", text, re.M)
    if process.returncode != 0 or errors is None:
        raise RuntimeError(f"the companion failed: {process.returncode} {process.stderr!r}")
    return {re.sub(r"\\(.)", r"\1", name) for name in watched}, int(errors[1]), process.stderr.decode(errors="replace")


# --- Generated chrony trees ---

NAMES = ["a.example", "b.example.", "c.example", "d.example", "Time.Example", "e-1.example", "f.example",
         "ntp", "g.example", "h.example"]
ODD_NAMES = ["zeit.b\u00fccher.example", "a..b.example", "x" * 64 + ".example", "-lead.example",
             "under_score.example", "fe80::1%lo", "192.0.2.1", "2001:db8::1", "[2001:db8::2]", "1.2.3"]
GOOD_OPTIONS = ["", "iburst", "prefer", "minpoll 4", "maxpoll 10", "iburst minpoll 2 maxpoll 6", "noselect",
                "offline", "key 1", "port 123", "nts", "xleave", "presend 6", "polltarget 8"]
BAD_OPTIONS = ["bogus", "minpoll", "minpoll x", "maxsources"]
OTHER_LINES = ["makestep 1.0 3", "rtcsync", "maxupdateskew 100.0", "minsources 1", "# a comment",
               "! server commented.example", "; pool commented.example", "% peer commented.example", "",
               "  \t", "driftfile /run/chrony/drift", "leapsectz right/UTC", "log measurements"]


def source_line(rng):
    keyword = rng.choice(["server", "pool", "peer", "Server", "POOL"])
    name = rng.choice(NAMES) if rng.random() < 0.85 else rng.choice(ODD_NAMES)
    options = rng.choice(GOOD_OPTIONS) if rng.random() < 0.95 else rng.choice(BAD_OPTIONS)
    if keyword.lower() == "pool" and rng.random() < 0.3:
        options += " maxsources 2"
    gap = rng.choice([" ", "\t", "  "])
    return gap.join(word for word in (keyword, name, options) if word)


def generated_tree(rng):
    """{path: text} of one chrony configuration, in the forms admins write
    and the odd ones."""
    files = {}
    folders = ["/etc/chrony/conf.d", "/etc/chrony/sources.d", "/run/chrony-dhcp", "/etc/chrony/extra"]

    def lines(count, nested):
        out = []
        for _ in range(count):
            roll = rng.random()
            if roll < 0.45:
                out.append(source_line(rng))
            elif roll < 0.55:
                out.append(f"initstepslew 30 {' '.join(rng.sample(NAMES, rng.randint(1, 2)))}")
            elif roll < 0.62 and nested:
                out.append("confdir " + " ".join(rng.sample(folders, rng.randint(1, 2))))
            elif roll < 0.69 and nested:
                out.append("sourcedir " + " ".join(rng.sample(folders, rng.randint(1, 2))))
            elif roll < 0.75 and nested:
                out.append("include " + rng.choice(["/etc/chrony/extra/*.conf", "/etc/chrony/extra/one.conf",
                                                    "/etc/chrony/*/a.conf", "/etc/chrony/conf.d/*"]))
            elif roll < 0.77:
                out.append(rng.choice(["servr a.example", "server", "pool", "include", "sourcedir"]))
            elif roll < 0.79:
                # About as long as chronyd's line buffer takes.
                out.append("#" + "x" * rng.choice([2044, 2045, 2046, 2047, 2999]))
            else:
                out.append(rng.choice(OTHER_LINES))
        return out

    def text_of(out):
        ending = rng.choice(["\n", "\n", "\r\n"])
        text = ending.join(out)
        return text + ending if rng.random() < 0.85 else text

    files["/etc/chrony/chrony.conf"] = text_of(lines(rng.randint(0, 8), True))
    if rng.random() < 0.3:
        files["/etc/chrony/site.conf"] = text_of(lines(rng.randint(1, 4), True))
        files["/etc/default/chrony"] = default_file(rng, "DAEMON_OPTS", [
            '"-F 0"', '"-F 0 -f /etc/chrony/site.conf"', "-f/etc/chrony/site.conf", "'-f /etc/chrony/site.conf'",
            '"-f /etc/chrony/site.conf -f /etc/chrony/chrony.conf"', "-F\\ 0\\ -f\\ /etc/chrony/site.conf"],
            ['"$EXTRA -f /etc/chrony/site.conf"', "`echo -F 0`"])
    for folder in folders:
        for _ in range(rng.randint(0, 2)):
            base = rng.choice(["a", "b", "one", "same", "z"])
            extension = rng.choice([".conf", ".sources", ".sources", ".txt"])
            if extension == ".sources":
                body = [source_line(rng) if rng.random() < 0.8 else rng.choice(
                    ["include /etc/chrony/extra/one.conf", "confdir /etc/chrony/conf.d", "server iburst a.example",
                     "makestep 1 3", "# comment", ""]) for _ in range(rng.randint(0, 4))]
            else:
                body = lines(rng.randint(0, 4), rng.random() < 0.5)
            text = text_of(body)
            # Now and then one that _chrony may not read, as whom chronyd reads its sourcedir folders.
            files[f"{folder}/{base}{extension}"] = ("mode", 0o600, text) if rng.random() < 0.1 else text
    return files


def write_tree(folder, package, files, release):
    """The tree of files, with dpkg saying package is installed, of the
    release's version where it is known. A file is a text, ("mode", MODE,
    text), ("link", target) or ("folder",)."""
    tree = tempfile.mkdtemp(dir=folder)
    os.chmod(tree, 0o755)
    os.makedirs(os.path.join(tree, "var", "lib", "dpkg"))
    version = release.version(package)
    with open(os.path.join(tree, "var", "lib", "dpkg", "status"), "w") as f:
        f.write(f"Package: {package}\nStatus: install ok installed\n" + (f"Version: {version}\n" if version else "")
                + "\n")
    for path, text in files.items():
        full = os.path.join(tree, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        kind = text[0] if isinstance(text, tuple) else "text"
        if kind == "link":
            os.symlink(text[1], full)
        elif kind == "folder":
            os.makedirs(full, exist_ok=True)
        else:
            with open(full, "w", encoding="utf-8", errors="surrogateescape", newline="") as f:
                f.write(text if kind == "text" else text[2])
            os.chmod(full, 0o644 if kind == "text" else text[1])
    for needed in ("etc/chrony", "run"):
        os.makedirs(os.path.join(tree, needed), exist_ok=True)
    # The same users for the client and the companion.
    shutil.copy(release.path("/etc/passwd"), os.path.join(tree, "etc", "passwd"))
    return tree


class Release:
    """Where the real clients come from: this machine's release, their
    packages unpacked in the tools' folder; or another release's root (the
    time-sources suite's, kept in the roots' folder), where they run
    (chroot), with its own libraries and tools."""

    # A root's own files of the clients, which its /etc under a tree must
    # not show: this machine has none of them installed.
    CLIENT_FILES = ("chrony", "ntpsec", "default/chrony", "default/ntpsec", "systemd/timesyncd.conf",
                    "systemd/timesyncd.conf.d")

    def __init__(self, name, tools, root=""):
        self.name, self.tools, self.root = name, tools, root
        self.versions = {}
        self.etc = "/etc"

    def prepare(self, folder):
        """For a root, the /etc under each tree: the root's, but for the
        clients' own files."""
        if self.root:
            self.etc = os.path.join(folder, "etc-of-" + self.name)
            shutil.copytree(os.path.join(self.root, "etc"), self.etc, symlinks=True)
            for name in self.CLIENT_FILES:
                path = os.path.join(self.etc, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                elif os.path.lexists(path):
                    os.unlink(path)

    def program(self, package, path):
        """A program's path, as the client's run takes it."""
        return path if self.root else os.path.join(self.tools, package, path.lstrip("/"))

    def path(self, path):
        """A file of the release, from this machine."""
        return self.root + path if self.root else path

    def version(self, package):
        """The client's version in the root, dpkg's (systemd's for an
        unpacked systemd-timesyncd, of the same source); "" on this
        machine, where the companion reads the tree as Debian 12's."""
        if self.root and package not in self.versions:
            for name in (package, "systemd") if package == "systemd-timesyncd" else (package,):
                asked = subprocess.run(["chroot", self.root, "dpkg-query", "-W", "-f=${Version}", name],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                if asked.returncode == 0 and asked.stdout:
                    self.versions[package] = asked.stdout
                    break
            else:
                self.versions[package] = ""
        return self.versions.get(package, "")


# --- Generated systemd-timesyncd trees ---

TIMESYNCD_NAMES = ["a.example", "b.example.", "c.example", "Time.Example", "zeit.b\u00fccher.example", "ntp",
                   "192.0.2.1", "fe80::1%lo", "a..b.example", "x" * 64 + ".example", "y." * 127 + "z",
                   "a\\x.example", ".", "-lead.example", "under_score.example"]
TIMESYNCD_FOLDERS = ["/etc/systemd", "/run/systemd", "/usr/local/lib/systemd", "/usr/lib/systemd"]


def timesyncd_setting(rng):
    key = rng.choice(["NTP", "NTP", "FallbackNTP", "ntp", "RootDistanceMaxSec"])
    # A few names: timesyncd tries ten servers at most before it holds off.
    names = rng.sample(TIMESYNCD_NAMES[:6] if rng.random() < 0.7 else TIMESYNCD_NAMES, rng.randint(0, 2))
    value = " ".join(names) if key != "RootDistanceMaxSec" else "5"
    gap = rng.choice(["", " ", "\t"])
    return f"{gap}{key}{gap}={gap}{value}"


def timesyncd_text(rng):
    lines = []
    for _ in range(rng.randint(0, 5)):
        roll = rng.random()
        if roll < 0.5:
            lines.append(timesyncd_setting(rng))
        elif roll < 0.7:
            lines.append(rng.choice(["[Time]", "[Time]", "  [Time]  ", "[Other]", "[time]"]))
        elif roll < 0.76:
            lines.append(rng.choice(["[Time", "[Time] # note", "NTP=ok.example \udcff", "\udcfe\udcff"]))
        elif roll < 0.82:
            # A backslash at the end joins the next line.
            lines.append(timesyncd_setting(rng) + " \\")
        elif roll < 0.88:
            lines.append(rng.choice(["NTP=nul.example\0after.example", "NTP=cr.example\rNTP=more.example"]))
        else:
            lines.append(rng.choice(["# NTP=comment.example", "; FallbackNTP=comment.example", "", "no setting",
                                     "#FallbackNTP=0.debian.pool.ntp.org"]))
    if rng.random() < 0.5:
        lines.insert(0, "[Time]")
    ending = rng.choice(["\n", "\n", "\r\n"])
    text = ending.join(lines) + (ending if rng.random() < 0.9 else "")
    return ("\ufeff" if rng.random() < 0.05 else "") + text


def generated_timesyncd_tree(rng):
    """{path: file} of one systemd-timesyncd configuration."""
    files = {}
    if rng.random() < 0.8:
        files["/etc/systemd/timesyncd.conf"] = timesyncd_text(rng)
    if rng.random() < 0.15:
        files[rng.choice(TIMESYNCD_FOLDERS[1:]) + "/timesyncd.conf"] = "[Time]\nNTP=not-main.example\n"
    for _ in range(rng.randint(0, 4)):
        path = f"{rng.choice(TIMESYNCD_FOLDERS)}/timesyncd.conf.d/{rng.choice(['10-a', '20-b', '50-c'])}.conf"
        roll = rng.random()
        if roll < 0.08:
            files[path] = ("link", "/dev/null")
        elif roll < 0.12:
            files[path] = ("folder",)
        elif roll < 0.16:
            files[path] = ("mode", 0o600, "[Time]\nNTP=secret.example\n")
        else:
            files[path] = timesyncd_text(rng)
    # What systemd-networkd learned: its global servers, and a link's.
    for path in ("/run/systemd/netif/state", "/run/systemd/netif/links/1"):
        if rng.random() < 0.15:
            names = " ".join(rng.sample(TIMESYNCD_NAMES[:6], rng.randint(0, 2)))
            files[path] = f"# This is private data. Do not parse.\nADMIN_STATE=configured\nNTP={names}\n"
    return files


# --- Generated ntpsec trees ---

NTPSEC_NAMES = ["a.example", "b.example.", "c.example", "Time.Example", "zeit.b\u00fccher.example", "ntp",
                "192.0.2.1", "[2001:db8::1]", "[fe80::1]%lo", "fe80::1%lo", '"q.example"', "--ipv4", "a..b.example"]
NTPSEC_OPTIONS = ["", "iburst", "prefer", "minpoll 4", "maxpoll 10", "iburst minpoll 6 maxpoll 8", "noselect",
                  "burst", "version 4", "key 1"]


def ntpsec_lines(rng, count, includes):
    lines = []
    for _ in range(count):
        roll = rng.random()
        if roll < 0.55:
            keyword = rng.choice(["server", "server", "pool", "peer", "SERVER"])
            family = rng.choice(["", "", "", "-4 -6 ", "-6 -4 "])
            name = rng.choice(NTPSEC_NAMES[:6] if rng.random() < 0.7 else NTPSEC_NAMES)
            lines.append(f"{keyword} {family}{name} {rng.choice(NTPSEC_OPTIONS)}".rstrip())
        elif roll < 0.65 and includes:
            lines.append("includefile " + rng.choice(["/etc/ntpsec/extra.conf", "extra.conf", "/etc/ntpsec/inc",
                                                      "inc", '"/etc/ntpsec/extra.conf"']))
        else:
            lines.append(rng.choice(["# a comment", "server commented.example # after", "", "driftfile /run/drift",
                                     "restrict 127.0.0.1", "tos maxclock 11", "leapfile /usr/share/zoneinfo/x",
                                     "\u00e4server umlaut.example"]))
    return lines


def default_file(rng, name, values, unknowable):
    """An /etc/default file that sets name, in the forms administrators
    write: a comment after the setting, export, several on a line, set
    twice, commented out; now and then a value only a running sh knows."""
    value = rng.choice(unknowable) if rng.random() < 0.1 else rng.choice(values)
    line = rng.choice(["{0}={1}", "{0}={1}  # set by admin", "export {0}={1}", "{0}={1}; OTHER=1",
                       "\t{0}={1}\t"]).format(name, value)
    lines = ["# Options for the daemon."]
    if rng.random() < 0.3:
        lines.append(rng.choice(["#{0}=yes", "{0}=set-first"]).format(name))
    lines.append(line)
    return "\n".join(lines) + "\n"


def generated_ntpsec_tree(rng):
    """{path: file} of one ntpsec configuration, with Debian's wrapper's
    inputs: /etc/default/ntpsec and the DHCP hook's file."""
    files = {}
    for path, chance in (("/etc/ntpsec/ntp.conf", 0.9), ("/etc/ntpsec/other.conf", 0.2),
                         ("/run/ntpsec/ntp.conf.dhcp", 0.2), ("/etc/ntpsec/extra.conf", 0.3)):
        if rng.random() < chance:
            files[path] = "\n".join(ntpsec_lines(rng, rng.randint(0, 5), path != "/etc/ntpsec/extra.conf")) + "\n"
    for folder in ("/etc/ntpsec/ntp.d", "/run/ntpsec/ntp.d", "/etc/ntpsec/inc"):
        for _ in range(rng.randint(0, 2)):
            name = rng.choice(["a.conf", "b.conf", "c.txt"])
            files[f"{folder}/{name}"] = "\n".join(ntpsec_lines(rng, rng.randint(0, 3), False)) + "\n"
    if rng.random() < 0.5:
        name = rng.choice(["IGNORE_DHCP", "NTPD_OPTS"])
        files["/etc/default/ntpsec"] = default_file(rng, name, {
            "IGNORE_DHCP": ['"yes"', "yes", "'yes'", "no", '""', "y\\es", '"yes #not a comment"', "yes#not-one"],
            "NTPD_OPTS": ["'-g -N'", '"-g -c /etc/ntpsec/other.conf"', "-c\\ /etc/ntpsec/other.conf",
                          '"-g \\\n -c /etc/ntpsec/other.conf"']}[name],
            ['"$NTPD_OPTS -g"', "$(echo yes)"] if name == "NTPD_OPTS" else ["`echo yes`"])
    return files


# --- The clients, and the comparison ---

CLIENTS = [
    # name as told, dpkg package, generated trees, the client's own names
    ("chrony", "chrony", generated_tree, chrony_names),
    ("ntpsec", "ntpsec", generated_ntpsec_tree, ntpsec_names),
    ("systemd-timesyncd", "systemd-timesyncd", generated_timesyncd_tree, timesyncd_names),
]


def unknowable(files):
    """Whether a wrapper's /etc/default file sets what only a running sh knows."""
    return any(re.search(r'^[^#\']*(\$[A-Za-z({]|`)', text, re.M)
               for path, text in files.items() if path.startswith("/etc/default/") and isinstance(text, str))


def shown(files):
    return "".join(f"  --- {path}\n{text!r}\n" for path, text in sorted(files.items()))


def check_client(checks, companion, release, folder, trees, seed, client):
    name, package, generate, client_names = client
    name = f"{name} of {release.name}" + (f" ({release.version(package)})" if release.version(package) else "")
    differences = []
    refused = inconclusive = 0
    for number in range(trees):
        case_seed = seed * 100000 + number
        files = generate(random.Random(case_seed))
        tree = write_tree(folder, package, files, release)
        kind, theirs = client_names(tree, release)
        ours, errors, said = companion_names(companion, tree)
        if kind == "inconclusive":
            inconclusive += 1
            agree = True
        elif kind == "refused":
            refused += 1
            agree = not ours and errors > 0
        elif unknowable(files):
            # A setting only a running sh knows: the companion names it and watches none, never guessing.
            agree = not ours and errors > 0 and "only a running sh knows" in said
        else:
            agree = ours == theirs
        if not agree:
            told = sorted(theirs) if kind == "names" else theirs
            differences.append(f"seed {case_seed}: the client {kind} {told}; the companion {sorted(ours)}, "
                               f"{errors} errors\n{shown(files)}  said: {said}")
        shutil.rmtree(tree)
    # A tree the client could not be seen through is told, and must stay rare.
    checks.expect(f"{name}: the companion's names are the client's for {trees - inconclusive} of {trees} "
                  f"generated trees (seed {seed}, {refused} refused by the client, {inconclusive} not seen through)",
                  not differences and inconclusive * 10 <= trees,
                  f"{len(differences)} differ:\n" + "\n".join(differences[:10]))


def main():
    args = sys.argv[1:]
    at = args.index("--debian-tools")
    tools = args[at + 1]
    del args[at:at + 2]
    trees, seed = 300, 20261226
    if "--trees" in args:
        at = args.index("--trees")
        trees = int(args[at + 1])
        del args[at:at + 2]
    if "--seed" in args:
        at = args.index("--seed")
        seed = int(args[at + 1])
        del args[at:at + 2]
    release, roots = None, None
    for option in ("--release", "--roots"):
        if option in args:
            at = args.index(option)
            value = args[at + 1]
            del args[at:at + 2]
            release, roots = (value, roots) if option == "--release" else (release, os.path.abspath(value))
    companion = os.path.abspath(args[0])
    import debian_tools
    import time_sources_test
    # Fetched, or the release's root made, before the sandbox, which has no way out.
    if release is None or release == time_sources_test.host_release():
        for _, package, _, _ in CLIENTS:
            debian_tools.unpacked(package, tools)
        where = Release(release or time_sources_test.host_release(), os.path.abspath(tools))
    else:
        if os.geteuid() != 0:
            support.skip(f"the clients run in the {release} root (chroot), which needs root")
        roots = os.path.abspath(os.environ.get("RESOLVER_PROBE_ROOTS") or roots)
        where = Release(release, os.path.abspath(tools), time_sources_test.release_root(roots, release))
    support.enter_sandbox()
    support.loopback_up()
    checks = support.Checks()
    with tempfile.TemporaryDirectory() as folder:
        where.prepare(folder)
        for client in CLIENTS:
            started = time.monotonic()
            check_client(checks, companion, where, folder, trees, seed, client)
            print(f"{client[0]}: {trees} trees in {time.monotonic() - started:.1f} s")
    checks.finish()


if __name__ == "__main__":
    main()
