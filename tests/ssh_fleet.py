"""A fleet of real ssh hosts for Ansible to reach, in the test's private
network namespace (probe_support.enter_sandbox), and a controller of ours.

Each host is an sshd on its own 127.0.0.x, in a mount namespace of its own
with its own hosts file, resolv.conf, nsswitch.conf and passwd (a login user
who is not root), its own dpkg status (no package, unless named), and a
fresh /tmp and /run. A host may be made the way real
hosts go wrong: another login shell, login files of the account, a /tmp
mounted noexec or read-only, a home the user cannot write, no python3, an
sshd that is stopped (hung) or that takes no key of ours, a connection cut
while the probe runs. Needs sshd (Debian package openssh-server),
ansible-core and nsenter.
"""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import probe_support as support


class SshHost:
    """One host of a Fleet; see the module's docstring."""

    # What fills a full host's /tmp and home.
    FILL = ".fill"

    def __init__(self, fleet, name, address, resolv_conf, sources, hosts_file, authorized,
                 shell="/bin/sh", tmp="", python=True, home_writable=True, full=False, login_files=None,
                 installed="", etc_files=None, overlays=None, hidden=()):
        self.name, self.address = name, address
        self.dir = os.path.join(fleet.world, "hosts", str(len(fleet.hosts)))
        self.home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(self.home, ".ssh"))
        with open("/etc/passwd") as f:
            passwd = f.read()
        files = {
            "hosts": "127.0.0.1 localhost\n" + hosts_file,
            "resolv.conf": resolv_conf,
            "nsswitch.conf": f"passwd: files\ngroup: files\nshadow: files\nhosts: {sources}\nservices: files\n",
            "passwd": passwd + f"{Fleet.USER}:x:{Fleet.UID}:{Fleet.UID}::{self.home}:{shell}\n",
        }
        for file, text in files.items():
            with open(os.path.join(self.dir, file), "w") as f:
                f.write(text)
        with open(os.path.join(self.home, ".ssh", "authorized_keys"), "w") as f:
            f.write(fleet.public_key if authorized else "")
        # The account's own login files (~/.bashrc, say), by name in the home.
        self.login_files = dict(login_files or {})
        for file, text in self.login_files.items():
            with open(os.path.join(self.home, file), "w") as f:
                f.write(text)
        owned = [self.home, os.path.join(self.home, ".ssh")] if home_writable else [os.path.join(self.home, ".ssh")]
        for path in owned:
            os.chown(path, Fleet.UID, Fleet.UID)
        # Packages installed on the host, as dpkg's status says (none, unless
        # named), their files under /etc, and folders laid over the
        # machine's (a package's /usr/bin, say): each read-only; and the
        # machine's programs that the host has not (hidden: /dev/null, which
        # no one may run, in their place, under any folder laid over).
        etc = os.path.join(self.dir, "etc")
        for path, text in (etc_files or {}).items():
            os.makedirs(os.path.dirname(os.path.join(etc, path)), exist_ok=True)
            with open(os.path.join(etc, path), "w") as f:
                f.write(text)
        with open(os.path.join(self.dir, "status"), "w") as f:
            f.write(installed)
        layers = dict(overlays or {}, **({"/etc": etc} if etc_files else {}))
        binds = "".join(f'mount --bind /dev/null "{path}"; ' for path in hidden if os.path.exists(path))
        binds += "".join(f'mount -t overlay overlay -o "lowerdir={lower}:{folder}" {folder}; '
                         for folder, lower in sorted(layers.items()))
        binds += "".join(f'mount --bind "{self.dir}/{file}" /etc/{file}; ' for file in files)
        binds += f'mount --bind "{self.dir}/status" /var/lib/dpkg/status; '
        if not python:
            binds += "for p in /usr/bin/python3*; do mount --bind /dev/null \"$p\"; done; "
        tmp_options = "mode=1777" + ("," + tmp if tmp else "") + (",size=64k" if full else "")
        setup = binds + f"mount -t tmpfs -o {tmp_options} tmpfs /tmp; mount -t tmpfs tmpfs /run; "
        if full:
            # A home of its own, as small as /tmp, the login key kept; then both filled.
            setup += f"cp -a {self.home}/.ssh /run/ssh; mount -t tmpfs -o size=64k,mode=755 tmpfs {self.home}; " \
                     f"cp -a /run/ssh {self.home}/.ssh; rm -rf /run/ssh; chown {Fleet.UID}:{Fleet.UID} {self.home}; " \
                     f"for d in /tmp {self.home}; do dd if=/dev/zero of=$d/{self.FILL} bs=4k 2>/dev/null; done; "
        setup += "mkdir -m 755 /run/sshd; exec \"$@\""
        sshd = ["/usr/sbin/sshd", "-D", "-e", "-f", "/dev/null", "-h", fleet.host_key,
                "-o", f"ListenAddress={address}", "-o", "PidFile=none", "-o", "UsePAM=no",
                "-o", "Subsystem=sftp internal-sftp", "-o", "StrictModes=no",
                "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no"]
        self.log = os.path.join(self.dir, "sshd.log")
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", setup,
                                             "sh"] + sshd, stdout=log, stderr=subprocess.STDOUT)
        self.cutter = None

    def wait_ready(self):
        deadline = time.monotonic() + 20
        while True:
            with open(self.log) as f:
                log = f.read()
            if "Server listening" in log:
                return
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"sshd of {self.name} did not start: {log}")
            time.sleep(0.05)

    def run(self, command):
        """A command as the host's user, in the host's own namespace."""
        return support.run(["nsenter", "-t", str(self.process.pid), "-m", "-S", str(Fleet.UID),
                            "-G", str(Fleet.UID), "--"] + command, cwd="/")

    def left_behind(self):
        """What the host's /tmp and home hold beyond the login key."""
        def contents(folder):
            return [os.path.relpath(os.path.join(top, name), folder)
                    for top, dirs, files in os.walk(folder) for name in dirs + files]
        root = f"/proc/{self.process.pid}/root"
        return sorted(["/tmp/" + path for path in contents(root + "/tmp") if path != self.FILL]
                      + ["~/" + path for path in contents(root + self.home)
                         if path not in (".ssh", ".ssh/authorized_keys", self.FILL, *self.login_files)])

    def hang(self):
        """The sshd stops: connections are taken by the kernel, and nothing answers."""
        self.process.send_signal(signal.SIGSTOP)

    def cut_while_probing(self):
        """Kills the host's ssh sessions (and none of what they started) once
        a probe runs there under timeout(1)."""
        def cut():
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                processes = descendants(self.process.pid)
                if any(comm(pid) == "resolver-probe" and comm(parent(pid)) == "timeout" for pid in processes):
                    for pid in processes:
                        if comm(pid) == "sshd":
                            with contextlib.suppress(ProcessLookupError):
                                os.kill(pid, signal.SIGKILL)
                    return
                time.sleep(0.02)
        self.cutter = threading.Thread(target=cut, daemon=True)
        self.cutter.start()

    def stop(self):
        with contextlib.suppress(ProcessLookupError):
            self.process.send_signal(signal.SIGCONT)
        support.stop(self.process)


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


def descendants(pid):
    found = children(pid)
    for child in list(found):
        found += descendants(child)
    return found


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


class Fleet:
    """Ssh hosts for Ansible to reach, and a controller of ours: its home,
    key, known hosts and inventory, in a folder outside /tmp (each host has
    a /tmp of its own). Must run inside enter_sandbox()."""

    USER, UID = "fleet", 4242

    def __enter__(self):
        for tool in ("ansible-playbook", "ssh-keygen", "nsenter"):
            if shutil.which(tool) is None:
                support.skip(f"{tool} is not installed (Debian packages ansible-core, openssh-client, util-linux)")
        if not os.path.exists("/usr/sbin/sshd"):
            support.skip("sshd is not installed (Debian package openssh-server)")
        self.hosts = []
        self.world = tempfile.mkdtemp(prefix="resolver-probe-fleet-", dir="/var/tmp")
        try:
            os.chmod(self.world, 0o755)
            self.controller = os.path.join(self.world, "controller")
            os.mkdir(self.controller)
            self.key = os.path.join(self.controller, "id")
            self.host_key = os.path.join(self.world, "host_key")
            for key in (self.key, self.host_key):
                subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
            with open(self.key + ".pub") as f:
                self.public_key = f.read()
            self.known_hosts = os.path.join(self.controller, "known_hosts")
            # ssh's own options for reaching the hosts: only our key, only their known key.
            self.ssh_options = ["-F", "/dev/null", "-o", f"UserKnownHostsFile={self.known_hosts}",
                                "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
                                "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes"]
        except BaseException:
            shutil.rmtree(self.world, ignore_errors=True)
            raise
        return self

    def add(self, name, address, resolv_conf, sources="files dns", hosts_file="", sshd="up", **kinds):
        """A host whose sshd is "up", "down" (none), "hung" (stopped) or up
        with "no key" of ours; kinds are SshHost's shell, tmp, python,
        home_writable, full, login_files, installed, etc_files, overlays
        and hidden."""
        host = None
        if sshd != "down":
            host = SshHost(self, name, address, resolv_conf, sources, hosts_file, sshd != "no key", **kinds)
            self.hosts.append(host)
        return host

    def inventory(self, hosts, groups=None, name="inventory.json"):
        """An inventory of {name: host variables with ansible_host}, reached
        as our user with our key, each host's key checked; groups maps a
        group's name to its variables and hosts."""
        for host in self.hosts:
            host.wait_ready()
        with open(self.host_key + ".pub") as f:
            host_key = " ".join(f.read().split()[:2])
        addresses = sorted({variables["ansible_host"] for variables in hosts.values() if "ansible_host" in variables})
        # ssh reads ours; paramiko only the home's.
        os.makedirs(os.path.join(self.controller, ".ssh"), exist_ok=True)
        for path in (self.known_hosts, os.path.join(self.controller, ".ssh", "known_hosts")):
            with open(path, "w") as f:
                f.write(",".join(addresses) + f" {host_key}\n")
        children = {group: {"vars": variables, "hosts": {member: {} for member in members}}
                    for group, (variables, members) in (groups or {}).items()}
        path = os.path.join(self.controller, name)
        with open(path, "w") as f:
            json.dump({"all": {"vars": {"ansible_user": self.USER, "ansible_ssh_private_key_file": self.key,
                                        "ansible_ssh_common_args": " ".join(self.ssh_options)},
                               "hosts": hosts, "children": children}}, f)
        return path

    def controller_env(self):
        """ansible-core needs a UTF-8 locale; its home is the controller's."""
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.controller,
                "LC_ALL": "C.UTF-8", "ANSIBLE_NOCOLOR": "1"}

    def __exit__(self, *exc):
        for host in self.hosts:
            with contextlib.suppress(Exception):
                host.stop()
        shutil.rmtree(self.world, ignore_errors=True)
