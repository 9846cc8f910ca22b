#!/usr/bin/env python3
"""ansible-lint's production profile (ansible/.ansible-lint) over the
collection, with Debian 12's ansible-lint and with Debian 13's, in the
trixie root of ansible_controllers.

Both find the collection's roles and modules by its name through a copy of
its files, installed as ansible_collections/resolver_probe/fleet.
Debian 12's lints the checkout, whose files it takes from git, but for
galaxy.yml: its schema predates the manifest key that ansible-core 2.14
reads. Debian 13's lints the copy, from a folder outside it: run from
inside, it hands ansible-core 2.19 relative paths, which 2.19 refuses when
it reads the modules' documentation.

Usage: collection_lint.py ROOTS   (the folder that keeps the trixie root)
"""

import os
import shutil
import subprocess
import sys
import tempfile

import ansible_controllers
import probe_support as support

TOP = os.path.dirname(support.HERE)
SOURCE = os.path.join(TOP, "ansible")
# Not an ancestor of the copy, so that the linter names its files by absolute paths.
OUTSIDE = "/tmp"


def copy_collection(collections):
    files = subprocess.run(["git", "-C", SOURCE, "ls-files", "-co", "--exclude-standard", "-z", "."],
                           stdout=subprocess.PIPE, check=True).stdout.decode().split("\0")
    fleet = os.path.join(collections, "ansible_collections", "resolver_probe", "fleet")
    for name in filter(None, files):
        if os.path.exists(os.path.join(SOURCE, name)):
            os.makedirs(os.path.dirname(os.path.join(fleet, name)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE, name), os.path.join(fleet, name))
    return fleet


def lint(checks, name, command, collections):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8", "HOME": OUTSIDE,
           "ANSIBLE_COLLECTIONS_PATH": collections}
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    checks.expect(f"ansible-lint of {name}, production profile", done.returncode == 0
                  and "[ERROR]" not in done.stdout, done.stdout[-4000:])


def main():
    roots = os.path.abspath(sys.argv[1])
    if shutil.which("ansible-lint") is None:
        support.skip("ansible-lint is not installed (Debian package ansible-lint)")
    # debootstrap needs the network, which the sandbox has not.
    ansible_controllers.prepare(roots)
    support.enter_sandbox()
    checks = support.Checks()
    collections = tempfile.mkdtemp(prefix="resolver-probe-lint-", dir="/var/tmp")
    try:
        fleet = copy_collection(collections)
        lint(checks, "Debian 12", ["env", "-C", SOURCE, "ansible-lint", "--offline", "--nocolor",
                                   "--exclude", "galaxy.yml"], collections)
        with ansible_controllers.Trixie(roots) as trixie:
            trixie.bind(collections)
            lint(checks, "Debian 13", trixie.command(["ansible-lint", "--offline", "--nocolor",
                                                      "-c", os.path.join(fleet, ".ansible-lint"),
                                                      "--project-dir", fleet, fleet], OUTSIDE), collections)
    finally:
        shutil.rmtree(collections, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
