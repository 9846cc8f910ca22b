#!/usr/bin/env python3
"""valgrind's memcheck over whole runs: the real resolver through the hosts
file and DNS, and the scripted one through a failed conversion; and the
metrics companion over the real probe, a name that cannot be resolved and
a probe that cannot start among them, and over hostile roots (seeded, as
the metrics test makes them). Any error, and any block left allocated at
exit, fails the run.

Usage: memcheck_test.py VALGRIND PROBE PROBE-WITH-SCRIPTED-RESOLVER COMPANION
"""

import os
import shutil
import sys
import tempfile

import hostile_trees
import probe_support as support

# A child between fork and exec shares the parent's blocks; only the parent is judged.
MEMCHECK = ["--error-exitcode=1", "--leak-check=full", "--show-leak-kinds=all", "--child-silent-after-fork=yes",
            "--errors-for-leak-kinds=all", "--quiet"]

RUNS = [
    # probe, arguments, scripted answers
    ("real", ["localhost"], None),
    ("real", [], None),
    ("real", ["missing.test", "no-such-service"], None),
    ("real", ["missing.test"], None),
    ("scripted", ["broken.example"],
     "AF_UNSPEC=192.0.2.1 family:17 unconvertible:192.0.2.2 192.0.2.3;AF_INET=;AF_INET6=error:EAI_NONAME"),
    ("companion", ["-o", "-p", "PROBE", "-s", "ntp", "localhost", "missing.test", 'q"uote'], None),
    ("companion", ["-o", "-p", "/nonexistent/resolver-probe", "localhost"], None),
    ("companion", ["-o", "-p", "PROBE", "-t", "5", "--root", "ROOT-7"], None),
    ("companion", ["-o", "-p", "PROBE", "-t", "5", "--root", "ROOT-12"], None),
    # A report read from a file, and looked at below the resolver.
    ("companion", ["-o", "--report", "REPORT", "-s", "123", "missing.test"], None),
]
# The look's TCP after a truncated answer, the server closing it.
TRUNCATED = ("companion", ["-o", "-p", "PROBE", "-t", "10", "dual.test"], None)
FAILED_REPORT = (b"Using hostname missing.test service 123\nAF_UNSPEC:\ngetaddrinfo error: Name or service not known\n"
                 b"AF_INET:\ngetaddrinfo error: Name or service not known\nAF_INET6:\n")


def main():
    valgrind, probes = sys.argv[1], {"real": sys.argv[2], "scripted": sys.argv[3], "companion": sys.argv[4]}
    if not os.path.exists(valgrind) and shutil.which(valgrind) is None:
        support.skip("valgrind is not installed")
    support.enter_sandbox()
    checks = support.Checks()
    with support.Resolver(support.HOSTS, [support.POOL_RECORD]) as resolver, tempfile.TemporaryDirectory() as folder:
        outside = hostile_trees.make_outside(folder)
        roots = {"REPORT": os.path.join(folder, "failed.txt")}
        with open(roots["REPORT"], "wb") as f:
            f.write(FAILED_REPORT)
        for seed in (7, 12):
            roots[f"ROOT-{seed}"] = tempfile.mkdtemp(dir=folder)
            hostile_trees.make_tree(seed, roots[f"ROOT-{seed}"], outside)
        for probe, args, answers in RUNS + [TRUNCATED]:
            truncated = (probe, args, answers) == TRUNCATED
            if truncated:
                resolver.set_resolv_conf(f"nameserver {support.FaultServer.ADDRESS}\noptions attempts:1 timeout:1\n")
                fault = support.FaultServer("tcp-closed").__enter__()
            env = {"SCRIPTED_ANSWERS": answers} if answers else {}
            args = [probes["real"] if arg == "PROBE" else roots.get(arg, arg) for arg in args]
            process = support.run([valgrind] + MEMCHECK + [probes[probe]] + args, env=env)
            # The companion names a probe that cannot start, on standard error.
            stderr = b"".join(line for line in process.stderr.splitlines(True)
                              if probe != "companion" or not line.startswith(b"resolver-probe-metrics: "))
            checks.expect(f"memcheck {probe} {args}", process.returncode == 0 and stderr == b"",
                          f"exit status {process.returncode}\n{process.stderr.decode(errors='replace')}")
            if truncated:
                fault.__exit__(None, None, None)
    checks.finish()


if __name__ == "__main__":
    main()
