#!/usr/bin/env python3
"""The fleet playbook (ansible/probe.yml) against a fleet of real ssh hosts.

Each host of the table is an sshd on its own 127.0.0.x in the test's private
network namespace, in a mount namespace of its own with its own hosts file,
nsswitch.conf, resolv.conf, /tmp and a login user who is not root. They
share one dnsmasq and the fault servers of probe_support. ansible-playbook
reaches them over ssh with a key and the hosts' known keys, from a
controller home of the test's own. Then:
  - each fetched report equals a run of the same probe in that host's own
    namespace (sections as sets, as dnsmasq rotates);
  - summary.json holds the expected statuses, sections and groups, and
    summary.txt the expected table;
  - the hosts that were not probed have no report, an old one included;
  - the hosts' /tmp and home hold nothing new.

Usage: fleet_test.py PROBE VERSION   (packs PROBE as the release does)
       fleet_test.py --dist DIR       (a release's tarballs)
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time

import probe_support as support

TOP = os.path.dirname(support.HERE)
PLAYBOOK = os.path.join(TOP, "ansible", "probe.yml")
DEFAULTS = os.path.join(TOP, "ansible", "roles", "resolver_probe", "defaults", "main.yml")

DNSMASQ = support.DNSMASQ
SERVFAIL = support.FaultServer.ADDRESS
SILENT = "127.0.0.4"
NOBODY = "127.0.0.3"
ZONE = ["--host-record=pool.ntp.org,192.0.2.123,2001:db8::123", "--host-record=pool.ntp.org,192.0.2.124"]
USER, UID = "fleet", 4242
QUICK = "options attempts:1 timeout:1\n"
SLOW = "options attempts:2 timeout:5\n"  # a silent server keeps the probe 10 s per query

HOSTS = [
    # name, address, sshd, nameservers and options, hosts: sources, hosts file, host variables
    ("dual-a", "127.0.0.11", "up", [DNSMASQ], QUICK, "files dns", "", {}),
    ("dual-b", "127.0.0.12", "up", [DNSMASQ], QUICK, "files dns", "", {}),
    ("ipv4-only", "127.0.0.13", "up", [DNSMASQ], QUICK, "files", "192.0.2.44 pool.ntp.org.\n", {}),
    ("no-server", "127.0.0.14", "up", [NOBODY], QUICK, "files dns", "", {}),
    ("servfail", "127.0.0.15", "up", [SERVFAIL], QUICK, "files dns", "", {}),
    ("silent", "127.0.0.16", "up", [SILENT], SLOW, "files dns", "", {"resolver_probe_timeout": 2}),
    ("no-target", "127.0.0.17", "up", [DNSMASQ], QUICK, "files dns", "", {"resolver_probe_targets": {}}),
    ("locked-out", "127.0.0.18", "no key", [DNSMASQ], QUICK, "files dns", "", {}),
    ("down", "127.0.0.19", "down", [DNSMASQ], QUICK, "files dns", "", {}),
]

DUAL = {"AF_UNSPEC": {"ipv4": 2, "ipv6": 1, "error": None},
        "AF_INET": {"ipv4": 2, "ipv6": 0, "error": None},
        "AF_INET6": {"ipv4": 0, "ipv6": 1, "error": None}}
FAILING = {label: {"ipv4": 0, "ipv6": 0, "error": "Temporary failure in name resolution"}
           for label in ("AF_UNSPEC", "AF_INET", "AF_INET6")}
IPV4_ONLY = {"AF_UNSPEC": {"ipv4": 1, "ipv6": 0, "error": None},
             "AF_INET": {"ipv4": 1, "ipv6": 0, "error": None},
             "AF_INET6": {"ipv4": 0, "ipv6": 0, "error": "Name or service not known"}}
EXPECTED_GROUPS = [
    {"status": "ok", "sections": DUAL, "hosts": ["dual-a", "dual-b"]},
    {"status": "ok", "sections": FAILING, "hosts": ["no-server", "servfail"]},
    {"status": "unreachable", "sections": {}, "hosts": ["down", "locked-out"]},
    {"status": "ok", "sections": IPV4_ONLY, "hosts": ["ipv4-only"]},
    {"status": "cut short", "sections": {}, "waiting": "AF_UNSPEC", "hosts": ["silent"]},
    {"status": "not run", "sections": {}, "hosts": ["no-target"]},
]
# What each message that is not ok must name.
EXPECTED_MESSAGES = {"silent": "2 s", "no-target": os.uname().machine,
                     "locked-out": "Permission denied", "down": "Connection refused"}
EXPECTED_TABLE = """\
resolver-probe pool.ntp.org. ntp on 9 hosts, in 6 groups

hosts                status       AF_UNSPEC                                    AF_INET                                      AF_INET6
dual-a, dual-b       ok           2 IPv4, 1 IPv6                               2 IPv4                                       1 IPv6
no-server, servfail  ok           error: Temporary failure in name resolution  error: Temporary failure in name resolution  error: Temporary failure in name resolution
down, locked-out     unreachable  -                                            -                                            -
ipv4-only            ok           1 IPv4                                       1 IPv4                                       error: Name or service not known
silent               cut short    waiting                                      -                                            -
no-target            not run      -                                            -                                            -
"""


def release_target():
    import yaml  # Debian's python3-yaml, which ansible-core needs too
    with open(DEFAULTS) as f:
        return yaml.safe_load(f)["resolver_probe_targets"][os.uname().machine]


def make_dist(world, args):
    """The release folder, and the binary of this machine's target in it."""
    target = release_target()
    if args[0] == "--dist":
        dist = os.path.abspath(args[1])
        [name] = [name for name in os.listdir(dist) if name.endswith(f"-{target}.tar.gz")]
        with tarfile.open(os.path.join(dist, name)) as tar:
            tar.extract(name[:-len(".tar.gz")] + "/resolver-probe", world)
        return dist, os.path.join(world, name[:-len(".tar.gz")], "resolver-probe")
    probe, version = os.path.abspath(args[0]), args[1]
    dist = os.path.join(world, "dist")
    os.mkdir(dist)
    folder = f"resolver-probe-{version}-{target}"
    subprocess.run([os.path.join(TOP, "scripts", "archive"), os.path.join(dist, folder + ".tar.gz"), folder, probe,
                    os.path.join(TOP, "man", "resolver-probe.1"), os.path.join(TOP, "README.md"),
                    os.path.join(TOP, "LICENSE")], check=True, env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
    return dist, probe


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class Host:
    """One host of the fleet: its own files bound over /etc, fresh /tmp and
    /run, and an sshd on its address; its processes run in its mount
    namespace."""

    def __init__(self, world, name, address, sshd, nameservers, options, sources, hosts_file):
        self.name, self.address, self.sshd = name, address, sshd
        self.dir = os.path.join(world, name)
        self.home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(self.home, ".ssh"))
        with open("/etc/passwd") as f:
            passwd = f.read()
        files = {
            "hosts": "127.0.0.1 localhost\n" + hosts_file,
            "resolv.conf": "".join(f"nameserver {server}\n" for server in nameservers) + options,
            "nsswitch.conf": f"passwd: files\ngroup: files\nshadow: files\nhosts: {sources}\nservices: files\n",
            "passwd": passwd + f"{USER}:x:{UID}:{UID}::{self.home}:/bin/sh\n",
        }
        for name, text in files.items():
            write(os.path.join(self.dir, name), text)
        authorized = "" if sshd == "no key" else open(os.path.join(world, "controller", "id.pub")).read()
        write(os.path.join(self.home, ".ssh", "authorized_keys"), authorized)
        for path in (self.home, os.path.join(self.home, ".ssh")):
            os.chown(path, UID, UID)
        self.process = None

    def start(self, host_key):
        if self.sshd == "down":
            return
        binds = "".join(f'mount --bind "{self.dir}/{name}" /etc/{name}; '
                        for name in ("hosts", "resolv.conf", "nsswitch.conf", "passwd"))
        setup = (binds + "mount -t tmpfs -o mode=1777 tmpfs /tmp; mount -t tmpfs tmpfs /run; "
                 "mkdir -m 755 /run/sshd; exec \"$@\"")
        sshd = ["/usr/sbin/sshd", "-D", "-e", "-f", "/dev/null", "-h", host_key,
                "-o", f"ListenAddress={self.address}", "-o", "PidFile=none", "-o", "UsePAM=no",
                "-o", "Subsystem=sftp internal-sftp", "-o", "StrictModes=no",
                "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no"]
        self.log = open(os.path.join(self.dir, "sshd.log"), "w+")
        self.process = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", setup, "sh"]
                                        + sshd, stdout=self.log, stderr=subprocess.STDOUT)

    def wait_ready(self):
        if self.process is None:
            return
        deadline = time.monotonic() + 10
        while "Server listening" not in open(self.log.name).read():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"sshd of {self.name} did not start: " + open(self.log.name).read())
            time.sleep(0.05)

    def run(self, command):
        """A command as the host's user, in the host's own namespace."""
        return support.run(["nsenter", "-t", str(self.process.pid), "-m", "-S", str(UID), "-G", str(UID), "--"]
                           + command, cwd="/")

    def view(self, path):
        """What the host sees at path (its /tmp is its own)."""
        return os.path.join(f"/proc/{self.process.pid}/root", path.lstrip("/"))

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)


def contents(folder):
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, dirs, files in os.walk(folder) for name in dirs + files)


def make_controller(world):
    controller = os.path.join(world, "controller")
    os.makedirs(controller)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(controller, "id")], check=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(world, "host_key")], check=True)
    with open(os.path.join(world, "host_key.pub")) as f:
        host_key = f.read().split()[:2]
    addresses = ",".join(address for _, address, *_ in HOSTS)
    write(os.path.join(controller, "known_hosts"), f"{addresses} {' '.join(host_key)}\n")
    ssh_args = (f"-F /dev/null -o UserKnownHostsFile={controller}/known_hosts -o GlobalKnownHostsFile=/dev/null "
                "-o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -o BatchMode=yes")
    inventory = {"all": {
        "vars": {"ansible_user": USER, "ansible_ssh_private_key_file": f"{controller}/id",
                 "ansible_ssh_common_args": ssh_args},
        "hosts": {name: dict(host_vars, ansible_host=address)
                  for name, address, _, _, _, _, _, host_vars in HOSTS}}}
    write(os.path.join(controller, "inventory.json"), json.dumps(inventory))
    return controller


def run_playbook(controller, dist):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": controller, "LC_ALL": "C.UTF-8",
           "ANSIBLE_NOCOLOR": "1"}
    started = time.monotonic()
    process = subprocess.run(["ansible-playbook", "-i", os.path.join(controller, "inventory.json"),
                              "-f", str(len(HOSTS)), PLAYBOOK, "-e", "resolver_probe_dist=" + dist],
                             cwd=controller, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    print(f"ansible-playbook: exit status {process.returncode} in {time.monotonic() - started:.1f} s")
    return process


def check_fleet(checks, hosts, probe, controller, process):
    reports = os.path.join(controller, "reports")
    checks.expect("the playbook ran to its end", process.returncode == 0 and "PLAY RECAP" in process.stdout.decode(),
                  process.stdout.decode(errors="replace")[-6000:])
    try:
        with open(os.path.join(reports, "summary.json")) as f:
            summary = json.load(f)
        with open(os.path.join(reports, "summary.txt")) as f:
            text = f.read()
    except OSError as error:
        checks.expect("the summaries were written", False, str(error))
        return
    checks.expect("summary.json: the groups", summary["groups"] == EXPECTED_GROUPS,
                  json.dumps(summary["groups"], indent=1))
    table = text.split("\n\n")[:2]
    checks.expect("summary.txt: the table", "\n\n".join(table) + "\n" == EXPECTED_TABLE, text)
    for host in hosts:
        record = summary["hosts"].get(host.name, {})
        group = next(group for group in EXPECTED_GROUPS if host.name in group["hosts"])
        expected = {key: value for key, value in group.items() if key != "hosts"}
        got = {key: value for key, value in record.items() if key != "message"}
        word = EXPECTED_MESSAGES.get(host.name)
        checks.expect(f"{host.name}: {group['status']} in summary.json",
                      got == expected and (word is None) == ("message" not in record)
                      and (word is None or word in record["message"] and record["message"] in text),
                      json.dumps(record))
        report = os.path.join(reports, host.name + ".txt")
        if group["status"] in ("ok", "cut short"):
            with open(report, "rb") as f:
                fetched = f.read()
            timeout = str(dict(HOSTS[[h.name for h in hosts].index(host.name)][7]).get("resolver_probe_timeout", 60))
            direct = host.run(["timeout", timeout, "stdbuf", "-oL", probe]).stdout
            checks.expect(f"{host.name}: the fetched report is the host's own",
                          support.same_up_to_order(fetched, direct), f"fetched {fetched!r}\ndirect  {direct!r}")
        else:
            checks.expect(f"{host.name}: no report", not os.path.exists(report))
        if host.process is not None:
            left = contents(host.view("/tmp")) + [path for path in contents(host.view(host.home))
                                                  if path not in (".ssh", ".ssh/authorized_keys")]
            checks.expect(f"{host.name}: nothing left in /tmp or home", not left, repr(left))


def main():
    args = sys.argv[1:]
    support.enter_sandbox()
    for tool in ("ansible-playbook", "nsenter", "ssh-keygen"):
        if shutil.which(tool) is None:
            support.skip(f"{tool} is not installed (Debian packages ansible-core, util-linux, openssh-client)")
    if not os.path.exists("/usr/sbin/sshd"):
        support.skip("sshd is not installed (Debian package openssh-server)")
    checks = support.Checks()
    # Not under /tmp, which each host has a fresh one of.
    world = tempfile.mkdtemp(prefix="resolver-probe-fleet-", dir="/var/tmp")
    os.chmod(world, 0o755)
    hosts = []
    try:
        dist, probe = make_dist(world, args)
        controller = make_controller(world)
        os.makedirs(os.path.join(controller, "reports"))
        write(os.path.join(controller, "reports", "down.txt"), "a report of an earlier run\n")
        with support.Resolver("127.0.0.1 localhost\n", ZONE), \
                support.FaultServer("servfail", SERVFAIL), support.FaultServer("silent", SILENT):
            for name, address, sshd, nameservers, options, sources, hosts_file, _ in HOSTS:
                hosts.append(Host(world, name, address, sshd, nameservers, options, sources, hosts_file))
                hosts[-1].start(os.path.join(world, "host_key"))
            for host in hosts:
                host.wait_ready()
            process = run_playbook(controller, dist)
            check_fleet(checks, hosts, probe, controller, process)
    finally:
        for host in hosts:
            host.stop()
        shutil.rmtree(world, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
