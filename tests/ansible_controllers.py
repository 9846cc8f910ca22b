"""Where ansible-playbook runs in the fleet's tests and benchmark: this
machine's ansible-core (Debian 12's, 2.14), or Debian 13's (2.19) in a
trixie root.

The trixie root is made once with debootstrap, with ansible-core,
ansible-lint and what the fleet's controller needs, and kept in a folder
of the clone's build/ (another clone may share it). A run enters it with
chroot inside the test's own namespaces, the fleet's world bound at the
same path, so that paths, the hosts' addresses and the keys are the same
on both controllers. Needs root and debootstrap.
"""

import contextlib
import os
import shutil
import subprocess

import booted_root
import probe_support as support

TRIXIE_PACKAGES = "ansible-core ansible-lint python3-paramiko python3-distlib openssh-client"


class Native:
    name = "ansible-core of Debian 12"

    def __init__(self, roots=None):
        del roots

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass

    def bind(self, folder):
        del folder

    @staticmethod
    def command(argv, cwd):
        return ["env", "-C", cwd] + argv

    @staticmethod
    def left_behind(folder):
        del folder
        return []


def trixie_root(roots):
    """The pristine trixie root under roots, made if it is not there."""
    return booted_root.made_root(roots, "root-trixie-ansible", "trixie", "", TRIXIE_PACKAGES)


class Trixie:
    """Debian 13's ansible-core, in the trixie root; must run inside
    enter_sandbox(), whose mount namespace takes the binds."""

    name = "ansible-core of Debian 13"

    def __init__(self, roots):
        if os.geteuid() != 0:
            support.skip("entering the trixie root with chroot needs root")
        if shutil.which("debootstrap") is None:
            support.skip("debootstrap is not installed (Debian package debootstrap)")
        self.chroot = shutil.which("chroot") or "/usr/sbin/chroot"
        self.roots = roots
        self.mounts, self.made = [], []

    def __enter__(self):
        self.root = trixie_root(self.roots)
        self._mount("proc", "/proc", "proc")
        self._mount("/dev", "/dev", "bind")
        return self

    def _mount(self, source, path, kind):
        target = self.root + path
        # Folders made for a mount go again afterwards: the root stays pristine.
        missing = []
        folder = target
        while not os.path.exists(folder):
            missing.insert(0, folder)
            folder = os.path.dirname(folder)
        for folder in missing:
            os.mkdir(folder)
        self.made += missing
        options = ["-t", "proc"] if kind == "proc" else ["--rbind"]
        subprocess.run(["mount", *options, source, target], check=True)
        self.mounts.append(target)

    def bind(self, folder):
        """folder, seen at the same path inside the root, with whatever is
        mounted under it later (a read-only reports folder, say)."""
        subprocess.run(["mount", "--bind", folder, folder], check=True)
        self.mounts.append(folder)
        subprocess.run(["mount", "--make-shared", folder], check=True)
        self._mount(folder, folder, "bind")

    def command(self, argv, cwd):
        return [self.chroot, self.root, "env", "-C", cwd] + argv

    def left_behind(self, folder):
        """What a run bound at folder left in the kept root once it ended."""
        return [self.root + folder] if os.path.lexists(self.root + folder) else []

    def __exit__(self, *exc):
        # Detached even while a process of the run holds them (ssh's master
        # connection outlives ansible-playbook by its ControlPersist time),
        # so that the folders made for them can go.
        for target in reversed(self.mounts):
            with contextlib.suppress(subprocess.CalledProcessError):
                subprocess.run(["umount", "--recursive", "--lazy", target], check=True, stderr=subprocess.DEVNULL)
        for folder in reversed(self.made):
            with contextlib.suppress(OSError):
                os.rmdir(folder)
        self.mounts, self.made = [], []


# Every controller the fleet is tested with, in order.
CONTROLLERS = (Native, Trixie)


def prepare(roots):
    """What the controllers need made before the test's sandbox, which has
    no network: the trixie root. Skips, saying why, when it cannot be made."""
    if os.geteuid() != 0:
        support.skip("making and entering the trixie root needs root")
    if shutil.which("debootstrap") is None:
        support.skip("debootstrap is not installed (Debian package debootstrap)")
    trixie_root(roots)


def versions(controller):
    """ansible-core's version on a controller, as its ansible-playbook says it."""
    said = subprocess.run(controller.command(["ansible-playbook", "--version"], "/"), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, env={"LC_ALL": "C.UTF-8", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    first = said.stdout.split("\n", 1)[0]
    return first[first.find("[core ") + len("[core "):first.rfind("]")] if "[core " in first else first
