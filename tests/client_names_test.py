#!/usr/bin/env python3
"""The names resolver-probe-metrics watches against the names the real
time client uses, for seeded generated configurations: each tree is given
to the companion (--root) and to Debian's own chronyd, unpacked from its
package and started with -x in a mount namespace of its own where the
tree is /etc and /run. chronyd is then asked, over its command port on
loopback, for every source it holds (chronyc -c -n sources -a) and the
name each was configured with (sourcename). The two sets must be equal;
where chronyd refuses to start with a tree, the companion must watch none
of its names and count an error. Any difference is printed with its seed
and its files.

Usage: client_names_test.py COMPANION --debian-tools FOLDER [--trees N] [--seed S]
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

# Binds the tree over /etc and /run, starts chronyd, waits until the list
# of its sources stops growing, and prints each source's configured name;
# or ends with status 3 when chronyd does not stay up.
CHRONY_RUN = r"""
set -u
tree=$1 chronyd=$2 chronyc=$3
mount --bind "$tree/etc" /etc && mount --bind "$tree/run" /run || exit 4
"$chronyd" -x -d -u root -f /etc/chrony/chrony.conf 2>"$tree/chronyd.log" &
pid=$!
last=none same=0
for _ in $(seq 100); do
  sleep 0.03
  kill -0 "$pid" 2>/dev/null || exit 3
  now=$("$chronyc" -c -n -h 127.0.0.1 sources -a 2>/dev/null) || continue
  if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; fi
  last=$now
  [ "$same" -ge 4 ] && break
done
printf '%s\n' "$last" | cut -d, -f3 | sed -n 's/^./sourcename &/p' | "$chronyc" -n -h 127.0.0.1
kill "$pid"
wait "$pid"
exit 0
"""

# The files a chronyd needs from /etc besides its own.
SYSTEM_FILES = ("passwd", "group", "ld.so.cache")


def chrony_names(tree, tools):
    """("names", set) of chronyd's sources for the tree, or ("refused", why)."""
    etc = os.path.join(tree, "etc")
    for name in SYSTEM_FILES:
        if os.path.exists("/etc/" + name):
            shutil.copy("/etc/" + name, etc)
    # No resolver at all: a name that does not resolve stays a source.
    with open(os.path.join(etc, "nsswitch.conf"), "w") as f:
        f.write("hosts: files\n")
    os.makedirs(os.path.join(tree, "run", "chrony"), mode=0o700, exist_ok=True)
    programs = os.path.join(tools, "chrony", "usr")
    process = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", CHRONY_RUN, "sh",
                              tree, os.path.join(programs, "sbin", "chronyd"),
                              os.path.join(programs, "bin", "chronyc")],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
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


# --- What the companion watches ---

def companion_names(companion, tree):
    """(names, errors counted) of the companion over the tree, chrony installed."""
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
            else:
                out.append(rng.choice(OTHER_LINES))
        return out

    def text_of(out):
        ending = rng.choice(["\n", "\n", "\r\n"])
        text = ending.join(out)
        return text + ending if rng.random() < 0.85 else text

    files["/etc/chrony/chrony.conf"] = text_of(lines(rng.randint(0, 8), True))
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
            files[f"{folder}/{base}{extension}"] = text_of(body)
    return files


def write_tree(folder, files):
    tree = tempfile.mkdtemp(dir=folder)
    os.makedirs(os.path.join(tree, "var", "lib", "dpkg"))
    with open(os.path.join(tree, "var", "lib", "dpkg", "status"), "w") as f:
        f.write("Package: chrony\nStatus: install ok installed\n\n")
    for path, text in files.items():
        full = os.path.join(tree, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8", errors="surrogateescape", newline="") as f:
            f.write(text)
    os.makedirs(os.path.join(tree, "etc", "chrony"), exist_ok=True)
    return tree


def check_chrony(checks, companion, tools, folder, trees, seed):
    differences = []
    refused = 0
    for number in range(trees):
        case_seed = seed * 100000 + number
        files = generated_tree(random.Random(case_seed))
        tree = write_tree(folder, files)
        kind, theirs = chrony_names(tree, tools)
        ours, errors, said = companion_names(companion, tree)
        if kind == "refused":
            refused += 1
            agree = not ours and errors > 0
        else:
            agree = ours == theirs
        if not agree:
            shown = "".join(f"  --- {path}\n{text!r}\n" for path, text in sorted(files.items()))
            differences.append(f"seed {case_seed}: chronyd {kind} {sorted(theirs) if kind == 'names' else theirs};"
                               f" the companion {sorted(ours)}, {errors} errors\n{shown}  said: {said}")
        shutil.rmtree(tree)
    checks.expect(f"chrony 4.3: the companion's names are chronyd's for {trees} generated trees "
                  f"(seed {seed}, {refused} refused by chronyd)", not differences,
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
    companion = os.path.abspath(args[0])
    import debian_tools
    # Fetched before the sandbox, which has no way out.
    debian_tools.unpacked("chrony", tools)
    support.enter_sandbox()
    support.loopback_up()
    checks = support.Checks()
    with tempfile.TemporaryDirectory() as folder:
        started = time.monotonic()
        check_chrony(checks, companion, tools, folder, trees, seed)
        print(f"chrony: {trees} trees in {time.monotonic() - started:.1f} s")
    checks.finish()


if __name__ == "__main__":
    main()
