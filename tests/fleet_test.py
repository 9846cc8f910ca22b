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
import subprocess
import sys
import tarfile
import time

import probe_support as support

TOP = os.path.dirname(support.HERE)
PLAYBOOK = os.path.join(TOP, "ansible", "probe.yml")
DEFAULTS = os.path.join(TOP, "ansible", "roles", "resolver_probe", "defaults", "main.yml")

DNSMASQ = support.DNSMASQ
SERVFAIL = support.FaultServer.ADDRESS
SILENT = "127.0.0.4"
NOBODY = "127.0.0.3"
ZONE = [support.POOL_RECORD, "--host-record=pool.ntp.org,192.0.2.124"]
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
           for label in support.HEADINGS}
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
# What each message that is not ok must name, one of these words. The
# unreachable hosts' messages are ssh's through Ansible, which on a busy
# controller may report only the broken pipe to an ssh that already ended.
EXPECTED_MESSAGES = {"silent": ("2 s",), "no-target": (os.uname().machine,),
                     "locked-out": ("Permission denied", "Broken pipe"),
                     "down": ("Connection refused", "Broken pipe")}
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
    """The release folder, and the binary of this machine's target unpacked
    from it into the world, where every host sees it (each host has a /tmp
    of its own)."""
    target = release_target()
    if args[0] == "--dist":
        dist = os.path.abspath(args[1])
    else:
        probe, version = os.path.abspath(args[0]), args[1]
        dist = os.path.join(world, "dist")
        os.mkdir(dist)
        folder = f"resolver-probe-{version}-{target}"
        subprocess.run([os.path.join(TOP, "scripts", "archive"), os.path.join(dist, folder + ".tar.gz"), folder,
                        probe, os.path.join(TOP, "man", "resolver-probe.1"), os.path.join(TOP, "README.md"),
                        os.path.join(TOP, "LICENSE")], check=True, env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
    [name] = [name for name in os.listdir(dist) if name.endswith(f"-{target}.tar.gz")]
    with tarfile.open(os.path.join(dist, name)) as tar:
        tar.extract(name[:-len(".tar.gz")] + "/resolver-probe", world)
    return dist, os.path.join(world, name[:-len(".tar.gz")], "resolver-probe")


def run_playbook(fleet, inventory, dist):
    started = time.monotonic()
    process = subprocess.run(["ansible-playbook", "-i", inventory, "-f", str(len(HOSTS)), PLAYBOOK,
                              "-e", "resolver_probe_dist=" + dist], cwd=fleet.controller, env=fleet.controller_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    print(f"ansible-playbook: exit status {process.returncode} in {time.monotonic() - started:.1f} s")
    return process


def check_fleet(checks, hosts, probe, reports, process):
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
    for (name, _, _, _, _, _, _, host_vars), host in zip(HOSTS, hosts):
        record = summary["hosts"].get(name, {})
        group = next(group for group in EXPECTED_GROUPS if name in group["hosts"])
        expected = {key: value for key, value in group.items() if key != "hosts"}
        got = {key: value for key, value in record.items() if key != "message"}
        words = EXPECTED_MESSAGES.get(name)
        checks.expect(f"{name}: {group['status']} in summary.json",
                      got == expected and (words is None) == ("message" not in record)
                      and (words is None or any(word in record["message"] for word in words)
                           and record["message"] in text),
                      json.dumps(record))
        report = os.path.join(reports, name + ".txt")
        if group["status"] in ("ok", "cut short"):
            with open(report, "rb") as f:
                fetched = f.read()
            timeout = str(host_vars.get("resolver_probe_timeout", 60))
            direct = host.run(["timeout", timeout, "stdbuf", "-oL", probe])
            checks.expect(f"{name}: the fetched report is the host's own",
                          direct.stdout and support.same_up_to_order(fetched, direct.stdout),
                          f"fetched {fetched!r}\ndirect  {direct.stdout!r}, stderr {direct.stderr!r}")
        else:
            checks.expect(f"{name}: no report", not os.path.exists(report))
        if host is not None:
            checks.expect(f"{name}: nothing left in /tmp or home", not host.left_behind(), repr(host.left_behind()))


def main():
    args = sys.argv[1:]
    support.enter_sandbox()
    checks = support.Checks()
    with support.Fleet() as fleet, support.Resolver("127.0.0.1 localhost\n", ZONE), \
            support.FaultServer("servfail", SERVFAIL), support.FaultServer("silent", SILENT):
        dist, probe = make_dist(fleet.world, args)
        hosts = [fleet.add(name, address, "".join(f"nameserver {server}\n" for server in nameservers) + options,
                           sources, hosts_file, sshd)
                 for name, address, sshd, nameservers, options, sources, hosts_file, _ in HOSTS]
        inventory = fleet.inventory({name: dict(host_vars, ansible_host=address)
                                     for name, address, _, _, _, _, _, host_vars in HOSTS})
        reports = os.path.join(fleet.controller, "reports")
        os.mkdir(reports)
        with open(os.path.join(reports, "down.txt"), "w") as f:
            f.write("a report of an earlier run\n")
        process = run_playbook(fleet, inventory, dist)
        check_fleet(checks, hosts, probe, reports, process)
    checks.finish()


if __name__ == "__main__":
    main()
