"""A Debian root with systemd and sshd, booted under systemd-nspawn: for
units that must run under a real systemd, and for Ansible to reach over
ssh.

Each release's root is made once with debootstrap (minbase, with systemd,
dbus, openssh-server and Debian's node_exporter) and kept in a folder of the clone's build/; each
test boots a copy of it, which the test fills in first. The container has
a network of its own, linked to the test's by a veth pair: the test's end
is 10.77.N.1, the container's 10.77.N.2. The test must run inside
enter_sandbox(), so that the link is in a network namespace of its own.
Commands run inside through nsenter, in the container's namespaces. Needs
root, debootstrap and systemd-nspawn (Debian packages debootstrap and
systemd-container).
"""

import contextlib
import fcntl
import os
import shutil
import subprocess
import tempfile
import time

import debian_tools
import probe_support as support

PACKAGES = "systemd,systemd-sysv,dbus,openssh-server"
# Installed after, with apt-get in the root: debootstrap resolves only
# simple dependencies. Debian's own node_exporter, which reads
# /var/lib/prometheus/node-exporter.
LATER = "prometheus-node-exporter"


# In the root while apt-get installs there: no package's service starts.
POLICY_RC_D = "#!/bin/sh\nexit 101\n"


ROOT_ATTEMPTS = 3


def made_root(folder, name, release, include, later, unpacked=""):
    """The pristine root folder/name of release: debootstrap's minbase with
    the packages of include, then those of later installed with apt-get in
    it, then those of unpacked fetched there and unpacked over it, as
    dpkg -x does (debian_tools.unpack). Made once, as the marker in it
    says; skips the test, saying why, when it cannot be made."""
    root = os.path.join(folder, name)
    marker = os.path.join(root, ".resolver-probe-packages")
    packages = " ".join(filter(None, [include, later] + (["unpacked: " + unpacked] if unpacked else [])))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f".{name}.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(marker):
            with open(marker) as f:
                if f.read().strip() == packages:
                    return root
        shutil.rmtree(root, ignore_errors=True)
        policy = os.path.join(root, "usr", "sbin", "policy-rc.d")
        steps = [["debootstrap", "--variant=minbase"] + (["--include=" + include] if include else []) + [release, root],
                 ["cp", "/etc/resolv.conf", os.path.join(root, "etc", "resolv.conf")],
                 ["sh", "-c", f'printf "{POLICY_RC_D}" >"$1" && chmod 755 "$1"', "sh", policy],
                 ["chroot", root, "apt-get", "-q", "update"],
                 ["chroot", root, "env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "-q",
                  "--no-install-recommends"] + later.split()]
        if unpacked:
            steps.append(["chroot", root, "sh", "-c", "mkdir -p /var/tmp/unpacked && cd /var/tmp/unpacked && "
                          "apt-get download -q " + unpacked])
        steps.append(["rm", policy])
        # A mirror caught between its index and its files fails a download
        # for a while: the root is made anew, a few times, before it is given up.
        for attempt in range(1, ROOT_ATTEMPTS + 1):
            for step in steps:
                made = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                if made.returncode != 0:
                    break
            if made.returncode == 0:
                break
            shutil.rmtree(root, ignore_errors=True)
            if attempt == ROOT_ATTEMPTS:
                support.skip(f"the {release} root could not be made, {ROOT_ATTEMPTS} times "
                             f"({step[0]} {step[-1]}): {made.stdout[-800:]}")
            time.sleep(30)
        fetched = os.path.join(root, "var", "tmp", "unpacked")
        for deb in sorted(os.listdir(fetched)) if unpacked else []:
            debian_tools.unpack(os.path.join(fetched, deb), root)
        shutil.rmtree(fetched, ignore_errors=True)
        with open(marker, "w") as f:
            f.write(packages + "\n")
    return root


def cached_root(folder, release):
    """The pristine root of release with systemd and sshd, under folder."""
    return made_root(folder, f"root-{release}-systemd", release, PACKAGES, LATER)


class BootedRoot:
    """A copy of the cached root of release: fill in self.path, then boot() it."""

    def __init__(self, cache, release, number):
        if os.geteuid() != 0:
            support.skip("booting a root under systemd-nspawn needs root")
        for tool in ("systemd-nspawn", "debootstrap", "nsenter", "ip"):
            if shutil.which(tool) is None:
                support.skip(f"{tool} is not installed (Debian packages systemd-container, debootstrap, util-linux, "
                             "iproute2)")
        self.cache, self.release = cache, release
        self.machine = f"rp-{release}"
        self.address = f"10.77.{number}.2"
        self.link_address = f"10.77.{number}.1"
        self.process = None

    def __enter__(self):
        pristine = cached_root(self.cache, self.release)
        self.folder = tempfile.mkdtemp(prefix="resolver-probe-booted-", dir="/var/tmp")
        self.path = os.path.join(self.folder, "root")
        subprocess.run(["cp", "-a", os.path.realpath(pristine), self.path], check=True)
        return self

    def boot(self):
        """Boots the root, waits until its systemd says it is up, and links it."""
        self.log = os.path.join(self.folder, "console.log")
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(["systemd-nspawn", "--register=no", "--keep-unit", "--quiet",
                                             "-D", self.path, "-M", self.machine, "-b", "--network-veth"],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            state = self.run(["systemctl", "is-system-running"]) if self.leader() else None
            if state is not None and state.stdout.strip() in (b"running", b"degraded"):
                self.link()
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.2)
        with open(self.log, errors="replace") as f:
            raise RuntimeError("the root did not boot: " + f.read()[-2000:])

    def reboot(self):
        """Reboots the root: systemd-nspawn ends as the container reboots
        (status 133, for a supervisor to start it again), and is started
        again, as systemd-nspawn@.service would."""
        self.run(["systemctl", "reboot"])
        try:
            status = self.process.wait(timeout=90)
        except subprocess.TimeoutExpired:
            raise RuntimeError("the root did not go down to reboot")
        if status != 133:
            raise RuntimeError(f"systemd-nspawn ended with status {status}, not a reboot's 133")
        self.boot()

    def link(self):
        """Addresses on both ends of the veth pair that nspawn made."""
        ours = "ve-" + self.machine
        for command in (["ip", "addr", "add", self.link_address + "/24", "dev", ours],
                        ["ip", "link", "set", ours, "up"]):
            subprocess.run(command, check=True)
        for command in (["ip", "addr", "add", self.address + "/24", "dev", "host0"],
                        ["ip", "link", "set", "host0", "up"]):
            done = self.run(command, namespaces=("-n",))
            if done.returncode != 0:
                raise RuntimeError(f"{' '.join(command)} in the container: {done.stderr.decode()}")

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
