#!/usr/bin/env python3
"""The companion's textfile for a set of runs, against golden files
(tests/textfiles/CASE.prom), as node_exporter tests its collectors: each
case names its names and what a stand-in probe writes for each (its
report, how long it then waits, its exit status), and the whole textfile
that resolver-probe-metrics -o writes must be the golden one, byte for
byte, but for the samples that tell the time (timestamps and durations),
whose values read TIME, and the build's version, VERSION. The time clients are not asked (--root of an
empty tree), so that the machine's own cannot show. In fresh namespaces,
with the resolver's files of the test's own: the companion looks below the
resolver at each failed report, and its one nameserver, 127.0.0.3, has
nothing listening, so every look names the same cause and no query
leaves the namespace.

Usage: textfile_test.py COMPANION [--update]   (--update writes the golden
files anew from this build's output, to be read before they are kept)
"""

import os
import re
import subprocess
import sys
import tempfile

import probe_support as support

GOLDEN = os.path.join(support.HERE, "textfiles")
DUAL = "AF_UNSPEC:\n\t192.0.2.1\n\t2001:db8::1\nAF_INET:\n\t192.0.2.1\nAF_INET6:\n\t2001:db8::1\n"
NOT_KNOWN = "".join(f"{heading}:\ngetaddrinfo error: Name or service not known\n"
                    for heading in ("AF_UNSPEC", "AF_INET", "AF_INET6"))
V4_ONLY = ("AF_UNSPEC:\n\t192.0.2.1\n\t192.0.2.2\nAF_INET:\n\t192.0.2.1\n\t192.0.2.2\n"
           "AF_INET6:\ngetaddrinfo error: No address associated with hostname\n")
NOISY = ("AF_UNSPEC:\n\t192.0.2.1\n\tnot-an-address\nAF_INET:\n\t192.0.2.1\na login banner\n"
         "AF_INET6:\n\t2001:db8::1\n")

CASES = [
    # case, {name: (report after the banner, seconds it then waits, exit status)}, the companion's options
    ("dual-stack", {"pool.example": (DUAL, 0, 0)}, []),
    ("not-known", {"gone.example": (NOT_KNOWN, 0, 0)}, []),
    ("ipv4-only, ipv6 first asked", {"v4.example": (V4_ONLY, 0, 0), "v6.example": (DUAL.replace(
        "AF_UNSPEC:\n\t192.0.2.1\n\t2001:db8::1", "AF_UNSPEC:\n\t2001:db8::1\n\t192.0.2.1"), 0, 0)}, []),
    ("cut at the deadline", {"slow.example": ("AF_UNSPEC:\n\t192.0.2.1\nAF_INET:\n", 30, 0)}, ["-t", "1"]),
    ("exited with status 3", {"odd.example": ("AF_UNSPEC:\n\t192.0.2.1\n", 0, 3)}, []),
    ("a bad address and a stray line", {"noisy.example": (NOISY, 0, 0)}, []),
    ("service and period", {"pool.example": (DUAL, 0, 0)}, ["-s", "ntp", "--period", "300"]),
]

STAND_IN = """#!/bin/sh
# A probe that writes what its case says for the name asked.
printf 'Using hostname %s service %s\\n' "$1" "$2"
cat "$(dirname "$0")/$1.report"
sleep "$(cat "$(dirname "$0")/$1.wait")"
exit "$(cat "$(dirname "$0")/$1.status")"
"""
# Samples whose values are the time of the run, or how long a part took;
# and the build's version.
TIMED = re.compile(r"^(resolver_probe_\w*(?:timestamp_seconds|duration_seconds)(?:\{[^}]*\})?) \S+$", re.M)
VERSION = re.compile(r'^(resolver_probe_build_info\{version=)"[^"]*"', re.M)


def textfile(companion, names, options, folder):
    for name, (report, wait, status) in names.items():
        for suffix, text in ((".report", report), (".wait", str(wait)), (".status", str(status))):
            with open(os.path.join(folder, name + suffix), "w") as f:
                f.write(text)
    probe = os.path.join(folder, "resolver-probe")
    with open(probe, "w") as f:
        f.write(STAND_IN)
    os.chmod(probe, 0o755)
    root = os.path.join(folder, "root")
    os.makedirs(root, exist_ok=True)
    done = subprocess.run(support.probe_command(companion, ["-o", "-p", probe, "--root", root, *options, *names]),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, env=support.clean_env())
    text = VERSION.sub(r'\1"VERSION"', TIMED.sub(r"\1 TIME", done.stdout.decode()))
    return done.returncode, text, done.stderr.decode()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    companion, update = os.path.abspath(sys.argv[1]), "--update" in sys.argv[2:]
    support.need_pseudo_terminals()
    support.enter_sandbox()
    checks = support.Checks()
    with support.Resolver("127.0.0.1 localhost\n", files={"services": ""}) as resolver:
        resolver.set_resolv_conf("nameserver 127.0.0.3\n")
        check_cases(checks, companion, update)
    checks.finish()


def check_cases(checks, companion, update):
    for case, names, options in CASES:
        with tempfile.TemporaryDirectory() as folder:
            status, text, stderr = textfile(companion, names, options, folder)
        path = os.path.join(GOLDEN, case.replace(" ", "-").replace(",", "") + ".prom")
        if update:
            os.makedirs(GOLDEN, exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        try:
            with open(path) as f:
                golden = f.read()
        except FileNotFoundError:
            golden = None
        checks.expect(f"{case}: the textfile is {os.path.relpath(path, support.HERE)}", status == 0 and text == golden,
                      f"status {status}, stderr {stderr!r}\n" + "".join(
                          f"{'-' if a is not None else ' '} {a}\n{'+' if b is not None else ' '} {b}\n"
                          for a, b in zip((golden or "").splitlines(), text.splitlines()) if a != b)[:3000])


if __name__ == "__main__":
    main()
