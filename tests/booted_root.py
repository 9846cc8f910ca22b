"""A Debian 12 root with systemd, booted under systemd-nspawn with a network
of its own: for units that must run under a real systemd.

The root is made once with debootstrap (minbase, with systemd and dbus)
and kept in a folder of the clone's build/; each test boots a copy of it,
which the test fills in first. Commands run inside through nsenter, in
the container's namespaces. Needs root, debootstrap and systemd-nspawn
(Debian packages debootstrap and systemd-container).
"""

import contextlib
import fcntl
import os
import shutil
import subprocess
import tempfile
import time

import probe_support as support

RELEASE = "bookworm"


def cached_root(folder):
    """The pristine root under folder, made with debootstrap if it is not there."""
    root = os.path.join(folder, f"root-{RELEASE}-systemd")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f".root-{RELEASE}-systemd.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(root, "usr", "lib", "systemd", "systemd")):
            shutil.rmtree(root, ignore_errors=True)
            made = subprocess.run(["debootstrap", "--variant=minbase", "--include=systemd,systemd-sysv,dbus",
                                   RELEASE, root], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if made.returncode != 0:
                shutil.rmtree(root, ignore_errors=True)
                support.skip(f"debootstrap {RELEASE} failed: {made.stdout[-800:]}")
    return root


class BootedRoot:
    """A copy of the cached root: fill in self.path, then boot() it."""

    def __init__(self, cache):
        if os.geteuid() != 0:
            support.skip("booting a root under systemd-nspawn needs root")
        for tool in ("systemd-nspawn", "debootstrap", "nsenter"):
            if shutil.which(tool) is None:
                support.skip(f"{tool} is not installed (Debian packages systemd-container, debootstrap, util-linux)")
        self.cache = cache
        self.process = None

    def __enter__(self):
        pristine = cached_root(self.cache)
        self.folder = tempfile.mkdtemp(prefix="resolver-probe-booted-", dir="/var/tmp")
        self.path = os.path.join(self.folder, "root")
        subprocess.run(["cp", "-a", os.path.realpath(pristine), self.path], check=True)
        return self

    def boot(self):
        """Boots the root and waits until its systemd says it is up."""
        self.log = os.path.join(self.folder, "console.log")
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(["systemd-nspawn", "--register=no", "--keep-unit", "--quiet",
                                             "-D", self.path, "-b", "--private-network"],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            state = self.run(["systemctl", "is-system-running"]) if self.leader() else None
            if state is not None and state.stdout.strip() in (b"running", b"degraded"):
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.2)
        with open(self.log, errors="replace") as f:
            raise RuntimeError("the root did not boot: " + f.read()[-2000:])

    def leader(self):
        """The host's pid of the container's systemd."""
        try:
            with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children") as f:
                children = f.read().split()
        except OSError:
            return None
        return int(children[0]) if children else None

    def run(self, command, namespaces=("-m", "-u", "-i", "-n", "-p"), **kwargs):
        """A command in the container's namespaces (all, or those given)."""
        return subprocess.run(["nsenter", "-t", str(self.leader()), *namespaces, "--"] + command,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, **kwargs)

    def __exit__(self, *exc):
        if self.process is not None and self.process.poll() is None:
            # nspawn shuts the container down on SIGTERM.
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        with contextlib.suppress(OSError):
            shutil.rmtree(self.folder)
