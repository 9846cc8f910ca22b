#!/usr/bin/env python3
"""scripts/loader-of, which the release uses to run the x86-64 binary under
an old and a new Debian root's C library: its verdict for roots made from
this machine's own loader and libc, and the same verdict every time when
the loader and the script's reader share one core (the loader writes its
list a line at a time, and a reader that stopped at the libc line would
cut the later writes short). The binary is one with a long list after its
libc line, such as cmake: its other libraries come from this machine.

loader_test.py LOADER_OF BINARY
"""
import os
import shutil
import subprocess
import sys
import tempfile

import probe_support as support

RUNS_ON_ONE_CORE = 500
LIBRARIES = "lib/x86_64-linux-gnu"
HOST_LOADER = "/lib64/ld-linux-x86-64.so.2"
HOST_LIBC = "/lib/x86_64-linux-gnu/libc.so.6"


def make_root(top, name, libc=True, loader_link_out=False):
    root = os.path.join(top, name)
    libraries = os.path.join(root, LIBRARIES)
    os.makedirs(libraries)
    os.makedirs(os.path.join(root, "usr", LIBRARIES))
    loader = os.path.join(libraries, "ld-linux-x86-64.so.2")
    if loader_link_out:
        os.symlink(os.path.realpath(HOST_LOADER), loader)
    else:
        shutil.copy(os.path.realpath(HOST_LOADER), loader)
    if libc:
        shutil.copy(os.path.realpath(HOST_LIBC), os.path.join(libraries, "libc.so.6"))
    return root


def loader_of(script, root, binary, cpu=None):
    def pin():
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
    return subprocess.run([script, root, binary], capture_output=True, text=True, preexec_fn=pin, check=False)


def main():
    script, binary = sys.argv[1:3]
    if os.uname().machine != "x86_64" or not os.path.exists(HOST_LIBC):
        support.skip("the loader's test roots are made from an x86-64 Debian's own loader and libc")
    passed = failed = 0
    with tempfile.TemporaryDirectory() as top:
        # name, root, expected exit status, expected text (stdout when 0, stderr otherwise)
        whole = make_root(top, "whole")
        cases = [
            ("a root with its loader and libc", whole, 0,
             f"{whole}/{LIBRARIES}/ld-linux-x86-64.so.2 --library-path {whole}/{LIBRARIES}:{whole}/usr/{LIBRARIES}\n"),
            ("a root without libc: the machine's is taken", make_root(top, "no-libc", libc=False), 1,
             "the binary does not take the C library of"),
            ("a root whose loader links out of it", make_root(top, "link-out", loader_link_out=True), 1,
             "leads out of it"),
        ]
        for name, root, status, text in cases:
            run = loader_of(script, root, binary)
            shown = run.stdout if status == 0 else run.stderr
            good = run.returncode == status and (shown == text if status == 0 else text in shown)
            if good:
                passed += 1
                print(f"ok     {name}")
            else:
                failed += 1
                print(f"FAILED {name}: exit {run.returncode}\n{run.stdout}{run.stderr}")

        cpu = min(os.sched_getaffinity(0))
        wrong = []
        for _ in range(RUNS_ON_ONE_CORE):
            run = loader_of(script, whole, binary, cpu)
            if run.returncode != 0:
                wrong.append(run.stderr.strip())
        if wrong:
            failed += 1
            print(f"FAILED a root with its loader and libc, on one core: {len(wrong)} of {RUNS_ON_ONE_CORE} runs "
                  f"failed; the first said:\n{wrong[0]}")
        else:
            passed += 1
            print(f"ok     a root with its loader and libc, {RUNS_ON_ONE_CORE} runs on one core")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
