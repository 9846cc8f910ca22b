#!/usr/bin/env python3
"""The fleet playbook (ansible/probe.yml) against a fleet of real ssh hosts
(ssh_fleet), each with its own resolver, sharing one dnsmasq and the fault
servers of probe_support.

The first table is one run over hosts as real fleets have them: healthy and
broken resolvers, a group that asks another name, inventory names that are
no file names, become asked for in the inventory, no python3, a login
banner, csh, a noexec /tmp, no folder to write at all, a connection lost
while the probe runs, a hung sshd, a bad setting of one host, paramiko (no
standard input: the file transfer instead), a connection that is not ssh,
a Windows host, and a stand-in probe whose report holds every byte value.
For each host:
  - its record in summary.json: status, sections, what it asked, the cause's
    words in the message, the report's file name;
  - the report that came home equals a run of the same probe on that host
    (sections as sets, as dnsmasq rotates), or the fixture byte for byte;
  - nothing is left in its /tmp or home, a lost connection's included.
And for the run: exit status 0, the groups, summary.txt as people read it,
the reports only inside the reports folder, the old report of a host that
has none now gone, another host's left alone, and no run folder left.

The second table is whole runs that must stop before any host is touched,
or that end otherwise: become in ansible.cfg, bad run-wide settings,
disagreeing hosts, --check, a read-only reports folder, strict.

Usage: fleet_test.py PROBE VERSION   (packs PROBE as the release does)
       fleet_test.py --dist DIR [--playbook PLAYBOOK]
                                      (a release's tarballs, and its playbook
                                      unpacked rather than the source's)
"""

import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import time

import probe_support as support
import ssh_fleet

TOP = os.path.dirname(support.HERE)
PLAYBOOK = os.path.join(TOP, "ansible", "probe.yml")
DEFAULTS = os.path.join(TOP, "ansible", "roles", "resolver_probe", "defaults", "main.yml")
MACHINE = os.uname().machine

DNSMASQ = support.DNSMASQ
SERVFAIL = support.FaultServer.ADDRESS
SILENT = "127.0.0.4"
NOBODY = "127.0.0.3"
ZONE = [support.POOL_RECORD, "--host-record=pool.ntp.org,192.0.2.124", "--host-record=time.test,192.0.2.55"]
QUICK = "options attempts:1 timeout:1\n"
SLOW = "options attempts:2 timeout:5\n"  # a silent server keeps the probe 10 s per query

# Each host's resolver: nameservers and options, hosts: sources, hosts file.
RESOLVERS = {
    "dual": ([DNSMASQ], QUICK, "files dns", ""),
    "ipv4 file": ([DNSMASQ], QUICK, "files", "192.0.2.44 pool.ntp.org.\n"),
    "no server": ([NOBODY], QUICK, "files dns", ""),
    "servfail": ([SERVFAIL], QUICK, "files dns", ""),
    "silent": ([SILENT], SLOW, "files dns", ""),
}

DUAL = {"AF_UNSPEC": {"ipv4": 2, "ipv6": 1, "error": None},
        "AF_INET": {"ipv4": 2, "ipv6": 0, "error": None},
        "AF_INET6": {"ipv4": 0, "ipv6": 1, "error": None}}
FAILING = {label: {"ipv4": 0, "ipv6": 0, "error": "Temporary failure in name resolution"}
           for label in support.HEADINGS}
IPV4_ONLY = {"AF_UNSPEC": {"ipv4": 1, "ipv6": 0, "error": None},
             "AF_INET": {"ipv4": 1, "ipv6": 0, "error": None},
             "AF_INET6": {"ipv4": 0, "ipv6": 0, "error": "Name or service not known"}}
TIME_TEST = {"AF_UNSPEC": {"ipv4": 1, "ipv6": 0, "error": None},
             "AF_INET": {"ipv4": 1, "ipv6": 0, "error": None},
             "AF_INET6": {"ipv4": 0, "ipv6": 0, "error": "No address associated with hostname"}}

# The stand-in probe's report: every byte value, CR LF, a lone CR, and no
# newline at the end; and what the summary makes of it.
FIXTURE = (b"Using hostname pool.ntp.org. service 123\nAF_UNSPEC:\n\t" + bytes(range(256))
           + b"\r\nAF_INET:\n\t192.0.2.1\rlone CR\nAF_INET6:\nno final newline")
FIXTURE_SECTIONS = {"AF_UNSPEC": {"ipv4": 1, "ipv6": 0, "error": None},
                    "AF_INET": {"ipv4": 1, "ipv6": 0, "error": None},
                    "AF_INET6": {"ipv4": 0, "ipv6": 0, "error": None}}
LONG_NAME = "h" * 260
# Cut to 255 bytes, with a digest of the whole name that no other name's file has.
LONG_FILE = "h" * 234 + "~" + hashlib.sha256(LONG_NAME.encode()).hexdigest()[:16] + ".txt"
# A login shell that greets on both outputs before it does what it is asked.
BANNER_SHELL = "#!/bin/sh\necho 'Welcome to banner.'\necho 'Last login: never' >&2\nexec /bin/sh \"$@\"\n"

HOSTS = [
    # name, address, sshd, resolver, host variables, kinds of host, then what the
    # summary must say: status, sections (the section still waited for, when cut
    # short), words of the message (one of them), the report's file name
    ("dual-a", "127.0.0.11", "up", "dual", {}, {}, ("ok", DUAL, None, "dual-a.txt")),
    ("dual-b", "127.0.0.12", "up", "dual", {}, {}, ("ok", DUAL, None, "dual-b.txt")),
    ("ipv4-only", "127.0.0.13", "up", "ipv4 file", {}, {}, ("ok", IPV4_ONLY, None, "ipv4-only.txt")),
    ("no-server", "127.0.0.14", "up", "no server", {}, {}, ("ok", FAILING, None, "no-server.txt")),
    ("servfail", "127.0.0.15", "up", "servfail", {}, {}, ("ok", FAILING, None, "servfail.txt")),
    ("silent", "127.0.0.16", "up", "silent", {"resolver_probe_timeout": 2}, {},
     ("cut short", "AF_UNSPEC", ("2 s",), "silent.txt")),
    ("no-target", "127.0.0.17", "up", "dual", {"resolver_probe_targets": {}}, {},
     ("not run", {}, (MACHINE,), None)),
    ("locked-out", "127.0.0.18", "no key", "dual", {}, {}, ("unreachable", {}, ("Permission denied",), None)),
    ("down", "127.0.0.19", "down", "dual", {}, {}, ("unreachable", {}, ("Connection refused",), None)),
    ("ts-1", "127.0.0.20", "up", "dual", {}, {}, ("ok", TIME_TEST, None, "ts-1.txt")),
    ("ts-2", "127.0.0.21", "up", "dual", {}, {}, ("ok", TIME_TEST, None, "ts-2.txt")),
    ("../escape", "127.0.0.22", "up", "dual", {}, {}, ("ok", DUAL, None, "%2e.%2fescape.txt")),
    ("summary", "127.0.0.23", "up", "dual", {}, {}, ("ok", DUAL, None, "%73ummary.txt")),
    ("Case", "127.0.0.24", "up", "dual", {}, {}, ("ok", DUAL, None, "^case.txt")),
    ("case", "127.0.0.25", "up", "dual", {}, {}, ("ok", DUAL, None, "case.txt")),
    (LONG_NAME, "127.0.0.26", "up", "dual", {}, {}, ("ok", DUAL, None, LONG_FILE)),
    ("become", "127.0.0.27", "up", "dual", {"ansible_become": True}, {}, ("ok", DUAL, None, "become.txt")),
    ("no-python", "127.0.0.28", "up", "dual", {"ansible_python_interpreter": "/nonexistent/python3"},
     {"python": False}, ("ok", DUAL, None, "no-python.txt")),
    ("banner", "127.0.0.29", "up", "dual", {}, {"shell": "banner"}, ("ok", DUAL, None, "banner.txt")),
    ("csh", "127.0.0.30", "up", "dual", {}, {"shell": "/usr/bin/tcsh"}, ("ok", DUAL, None, "csh.txt")),
    ("noexec", "127.0.0.31", "up", "dual", {}, {"tmp": "noexec"}, ("ok", DUAL, None, "noexec.txt")),
    ("no-folder", "127.0.0.41", "up", "dual", {}, {"tmp": "ro", "home_writable": False},
     ("not run", {}, ("no folder to run the probe in: mktemp",), None)),
    ("lost", "127.0.0.32", "up", "silent", {"resolver_probe_timeout": 4}, {"cut": True},
     ("unreachable", {}, ("connection", "Connection"), None)),
    ("hung", "127.0.0.33", "hung", "dual", {"ansible_timeout": 3}, {}, ("unreachable", {}, ("timed out",), None)),
    ("bad-timeout", "127.0.0.34", "down", "dual", {"resolver_probe_timeout": -1}, {},
     ("not run", {}, ("resolver_probe_timeout",), None)),
    ("local", "127.0.0.35", "down", "dual", {"ansible_connection": "local"}, {},
     ("not run", {}, ("local connection",), None)),
    ("windows", "127.0.0.42", "down", "dual", {"ansible_shell_type": "powershell"}, {},
     ("not run", {}, ("a Windows host",), None)),
    ("paramiko", "127.0.0.37", "up", "dual", {"ansible_connection": "paramiko"}, {},
     ("ok", DUAL, None, "paramiko.txt")),
    ("web-01", "127.0.0.38", "up", "dual", {}, {}, ("ok", DUAL, None, "web-01.txt")),
    ("web-02", "127.0.0.39", "up", "dual", {}, {}, ("ok", DUAL, None, "web-02.txt")),
    ("web-03", "127.0.0.40", "up", "dual", {}, {}, ("ok", DUAL, None, "web-03.txt")),
    ("fixture", "127.0.0.36", "up", "dual", {"resolver_probe_targets": {MACHINE: "linux-fixture"}}, {},
     ("ok", FIXTURE_SECTIONS, None, "fixture.txt")),
]
GROUPS = {"timeservers": ({"resolver_probe_host": "time.test"}, ["ts-1", "ts-2"])}
ASKED = {"ts-1": "time.test", "ts-2": "time.test"}

EXPECTED_GROUPS = [
    ["../escape", "Case", "banner", "become", "case", "csh", "dual-a", "dual-b", LONG_NAME, "no-python", "noexec",
     "paramiko", "summary", "web-01", "web-02", "web-03"],
    ["bad-timeout", "local", "no-folder", "no-target", "windows"],
    ["down", "hung", "locked-out", "lost"],
    ["no-server", "servfail"],
    ["ts-1", "ts-2"],
    ["fixture"],
    ["ipv4-only"],
    ["silent"],
]
EXPECTED_TEXT = f"""\
resolver-probe on 32 hosts, in 8 groups; the names asked differ

16 hosts, ok, asked pool.ntp.org. 123: ../escape, Case, banner, become, case, csh, dual-a, dual-b,
    {LONG_NAME},
    no-python, noexec, paramiko, summary, web-[01-03]
    AF_UNSPEC  2 IPv4, 1 IPv6
    AF_INET    2 IPv4
    AF_INET6   1 IPv6

5 hosts, not run, asked pool.ntp.org. 123: bad-timeout, local, no-folder, no-target, windows

4 hosts, unreachable, asked pool.ntp.org. 123: down, hung, locked-out, lost

2 hosts, ok, asked pool.ntp.org. 123: no-server, servfail
    AF_UNSPEC  error: Temporary failure in name resolution
    AF_INET    error: Temporary failure in name resolution
    AF_INET6   error: Temporary failure in name resolution

2 hosts, ok, asked time.test 123: ts-1, ts-2
    AF_UNSPEC  1 IPv4
    AF_INET    1 IPv4
    AF_INET6   error: No address associated with hostname

1 host, ok, asked pool.ntp.org. 123: fixture
    AF_UNSPEC  1 IPv4
    AF_INET    1 IPv4
    AF_INET6   no address

1 host, ok, asked pool.ntp.org. 123: ipv4-only
    AF_UNSPEC  1 IPv4
    AF_INET    1 IPv4
    AF_INET6   error: Name or service not known

1 host, cut short, asked pool.ntp.org. 123: silent
    AF_UNSPEC  waiting

Why not ok:
"""

# Whole runs on two healthy hosts of the fleet (or another host's address
# for one of them; REPORTS stands for the case's reports folder): what each sets, what it must end with,
# and words of its message. A run that fails must have touched no host.
RUNS = [
    ("become in ansible.cfg", {"config": "[privilege_escalation]\nbecome = true\nbecome_method = sudo\n"}, 0,
     "resolver-probe pool.ntp.org. 123 on 2 hosts, in 1 group\n"),
    ("an empty name asked", {"extra": ["resolver_probe_host="]}, 0, 'resolver-probe "" 123 on 2 hosts, in 1 group\n'),
    ("a timeout that is no number", {"extra": ["resolver_probe_timeout=abc"]}, 2,
     "resolver_probe_timeout must be a whole number"),
    ("a timeout of 0", {"extra": ["resolver_probe_timeout=0"]}, 2, "resolver_probe_timeout must be a whole number"),
    ("no dist named", {"extra": ["resolver_probe_dist="]}, 2, "name the folder of release tarballs"),
    ("a dist without tarballs", {"dist": "empty"}, 2, "holds no release tarball"),
    ("hosts that disagree on the reports folder", {"host_vars": {"dual-a": {"resolver_probe_reports": "REPORTS"},
                                                                 "dual-b": {"resolver_probe_reports": "other"}}}, 2,
     "resolver_probe_reports is run-wide, but the hosts disagree"),
    ("--check", {"args": ["--check"]}, 2, "check mode"),
    ("a read-only reports folder", {"reports": "read-only"}, 2, "the reports folder cannot take"),
    ("strict, with a host cut short", {"host_vars": {"dual-b": {"resolver_probe_timeout": 1}},
                                       "addresses": {"dual-b": "127.0.0.16"}, "extra": ["resolver_probe_strict=true"]},
     2, "1 host not ok (resolver_probe_strict): dual-b"),
]
TWO_HOSTS = [("dual-a", "127.0.0.11"), ("dual-b", "127.0.0.12")]


def release_target():
    import yaml  # Debian's python3-yaml, which ansible-core needs too
    with open(DEFAULTS) as f:
        return yaml.safe_load(f)["resolver_probe_targets"][MACHINE]


def add_to_tar(tar, name, data, mode=0o755):
    info = tarfile.TarInfo(name)
    info.size, info.mode = len(data), mode
    tar.addfile(info, io.BytesIO(data))


def make_dist(world, args):
    """The release folder, with the stand-in probe as a target of its own,
    and the binary of this machine's target unpacked from it into the
    world, where every host sees it (each host has a /tmp of its own)."""
    target = release_target()
    if args[0] == "--dist":
        dist = os.path.join(world, "dist")
        os.mkdir(dist)
        for name in os.listdir(args[1]):
            if name.endswith(".tar.gz"):
                os.symlink(os.path.join(os.path.abspath(args[1]), name), os.path.join(dist, name))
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
    stand_in = b"#!/bin/sh\ntail -c %d \"$0\"\nexit 0\n" % len(FIXTURE) + FIXTURE
    with tarfile.open(os.path.join(dist, "resolver-probe-0-linux-fixture.tar.gz"), "w:gz") as tar:
        add_to_tar(tar, "resolver-probe-0-linux-fixture/resolver-probe", stand_in)
    return dist, os.path.join(world, name[:-len(".tar.gz")], "resolver-probe")


def run_playbook(fleet, inventory, dist, forks, args=(), env=()):
    started = time.monotonic()
    process = subprocess.run(["ansible-playbook", "-i", inventory, "-f", str(forks), PLAYBOOK,
                              "-e", "resolver_probe_dist=" + dist, *args], cwd=fleet.controller,
                             env=dict(fleet.controller_env(), **dict(env)),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    print(f"ansible-playbook: exit status {process.returncode} in {time.monotonic() - started:.1f} s")
    return process


def add_hosts(fleet, rows):
    hosts = {}
    for name, address, sshd, resolver, kinds in rows:
        nameservers, options, sources, hosts_file = RESOLVERS[resolver]
        kinds = dict(kinds)
        kinds.pop("cut", None)
        if kinds.get("shell") == "banner":
            kinds["shell"] = os.path.join(fleet.world, "banner-shell")
            with open(kinds["shell"], "w") as f:
                f.write(BANNER_SHELL)
            os.chmod(kinds["shell"], 0o755)
        hosts[name] = fleet.add(name, address, "".join(f"nameserver {server}\n" for server in nameservers) + options,
                                sources, hosts_file, "up" if sshd == "hung" else sshd, **kinds)
    return hosts


def controller_files(folder):
    return sorted(os.path.relpath(os.path.join(top, name), folder)
                  for top, dirs, files in os.walk(folder) for name in dirs + files)


def check_host(checks, name, record, expected, host, probe, reports, text):
    status, sections, words, file = expected
    expected_record = {"status": status, "sections": sections if isinstance(sections, dict) else {},
                       "report": file}
    if isinstance(sections, str):
        expected_record["waiting"] = sections
    got = {key: record.get(key) for key in expected_record}
    asked = record.get("asked", {})
    checks.expect(f"{name[:40]}: {status} in summary.json, asking what it was to ask",
                  got == expected_record and asked.get("host") == ASKED.get(name, "pool.ntp.org.")
                  and asked.get("service") == "123" and (words is None) == ("message" not in record)
                  and (words is None or any(word in record["message"] for word in words)
                       and "\n" not in record["message"] and record["message"] in text),
                  json.dumps(record))
    if file is None:
        return
    try:
        with open(os.path.join(reports, file), "rb") as f:
            fetched = f.read()
    except OSError as error:
        checks.expect(f"{name[:40]}: the report came home", False, str(error))
        return
    if name == "fixture":
        checks.expect("fixture: the report came home byte for byte", fetched == FIXTURE, repr(fetched))
        return
    timeout = str(dict((row[0], row[4]) for row in HOSTS)[name].get("resolver_probe_timeout", 60))
    direct = host.run(["timeout", timeout, "stdbuf", "-oL", probe, ASKED.get(name, "pool.ntp.org."), "123"])
    checks.expect(f"{name[:40]}: the report is the host's own",
                  direct.stdout and support.same_up_to_order(fetched, direct.stdout),
                  f"fetched {fetched!r}\ndirect  {direct.stdout!r}, stderr {direct.stderr!r}")


def check_fleet(checks, fleet, hosts, probe, process):
    reports = os.path.join(fleet.controller, "reports")
    output = process.stdout.decode(errors="replace")
    checks.expect("the playbook ran to its end with status 0", process.returncode == 0 and "PLAY RECAP" in output,
                  output[-6000:])
    recap = dict(re.findall(r"^(\S+)\s+: ok=\d+.* ignored=(\d+)", output[output.find("PLAY RECAP"):], re.M))
    checks.expect("PLAY RECAP: every host that is not ok counted as ignored, and no other",
                  recap == {name: "0" if expected[0] == "ok" else "1" for name, *_, expected in HOSTS},
                  output[output.find("PLAY RECAP"):])
    longest = max(output.split("\n"), key=len)
    checks.expect("-v prints no line of over 1000 characters", len(longest) <= 1000, longest)
    try:
        with open(os.path.join(reports, "summary.json")) as f:
            summary = json.load(f)
        with open(os.path.join(reports, "summary.txt")) as f:
            text = f.read()
    except OSError as error:
        checks.expect("the summaries were written", False, str(error))
        return
    checks.expect("summary.json: the groups, largest first", [group["hosts"] for group in summary["groups"]]
                  == EXPECTED_GROUPS, json.dumps(summary["groups"], indent=1))
    checks.expect("summary.json: no one name asked", summary["host"] is None and summary["service"] == "123",
                  f"{summary['host']!r} {summary['service']!r}")
    checks.expect("summary.txt: the groups", text.startswith(EXPECTED_TEXT), text)
    groups_part = text[:text.find("Why not ok:")]
    checks.expect("summary.txt: within 100 columns but for the long name",
                  all(len(line) <= 100 for line in groups_part.split("\n") if LONG_NAME not in line), text)
    for name, _, _, _, _, kinds, expected in HOSTS:
        check_host(checks, name, summary["hosts"].get(name, {}), expected, hosts.get(name), probe, reports, text)
        host = hosts.get(name)
        if host is not None:
            # A lost host removes its folder itself, once the probe's next write fails.
            deadline = time.monotonic() + (10 if kinds.get("cut") else 0)
            while host.left_behind() and time.monotonic() < deadline:
                time.sleep(0.2)
            checks.expect(f"{name[:40]}: nothing left in /tmp or home", not host.left_behind(),
                          repr(host.left_behind()))
    files = [row[6][3] for row in HOSTS if row[6][3]]
    checks.expect("summary.json names this run's reports", summary["reports_of_this_run"] == sorted(files),
                  repr(summary["reports_of_this_run"]))
    checks.expect("the reports folder holds these reports, the summaries and the other host's report, no more",
                  controller_files(reports) == sorted(files + ["summary.json", "summary.txt", "elsewhere.txt"]),
                  repr(controller_files(reports)))
    checks.expect("nothing was written beside the reports folder",
                  sorted(os.listdir(fleet.controller)) == [".ansible", ".ssh", "id", "id.pub",
                                                            "inventory.json", "known_hosts", "reports"],
                  repr(sorted(os.listdir(fleet.controller))))


def fleet_run(checks, fleet, dist, probe):
    hosts = add_hosts(fleet, [(name, address, sshd, resolver, kinds)
                              for name, address, sshd, resolver, _, kinds, _ in HOSTS])
    inventory = fleet.inventory({name: dict(host_vars, ansible_host=address)
                                 for name, address, _, _, host_vars, _, _ in HOSTS}, GROUPS)
    reports = os.path.join(fleet.controller, "reports")
    os.mkdir(reports)
    for old in ("down.txt", "elsewhere.txt"):
        with open(os.path.join(reports, old), "w") as f:
            f.write("a report of an earlier run\n")
    for name, _, sshd, _, _, kinds, _ in HOSTS:
        if sshd == "hung":
            hosts[name].hang()
        if kinds.get("cut"):
            hosts[name].cut_while_probing()
    process = run_playbook(fleet, inventory, dist, len(HOSTS), ["-v"])
    check_fleet(checks, fleet, hosts, probe, process)
    return hosts


def whole_runs(checks, fleet, dist, hosts):
    empty = os.path.join(fleet.world, "empty")
    os.mkdir(empty)
    for case, setting, status, words in RUNS:
        folder = os.path.join(fleet.world, "runs", case.replace(" ", "-"))
        reports = os.path.join(folder, "reports")
        os.makedirs(reports)
        if setting.get("reports") == "read-only":
            subprocess.run(["mount", "-t", "tmpfs", "-o", "ro", "tmpfs", reports], check=True)
        host_vars = {name: {key: reports if value == "REPORTS" else value for key, value in variables.items()}
                     for name, variables in setting.get("host_vars", {}).items()}
        inventory = fleet.inventory({name: dict(host_vars.get(name, {}),
                                                ansible_host=setting.get("addresses", {}).get(name, address))
                                     for name, address in TWO_HOSTS}, name="inventory-run.json")
        env = {}
        if "config" in setting:
            env["ANSIBLE_CONFIG"] = os.path.join(folder, "ansible.cfg")
            with open(env["ANSIBLE_CONFIG"], "w") as f:
                f.write(setting["config"])
        # Extra variables outrank the inventory's.
        args = [] if "REPORTS" in json.dumps(setting) else ["-e", "resolver_probe_reports=" + reports]
        args += setting.get("args", [])
        for extra in setting.get("extra", []):
            args += ["-e", extra]
        process = run_playbook(fleet, inventory, empty if setting.get("dist") == "empty" else dist, 2, args, env)
        output = process.stdout.decode(errors="replace")
        touched = "TASK [resolver_probe : Probe the host" in output
        left = controller_files(reports)
        if status == 0:
            ok = process.returncode == 0 and left == ["dual-a.txt", "dual-b.txt", "summary.json", "summary.txt"]
            with open(os.path.join(reports, "summary.txt")) as f:
                ok = ok and f.readline() == words
        elif "strict" in case:
            ok = process.returncode == status and words in output and "summary.txt" in left
        else:
            ok = process.returncode == status and words in output and not touched and left == []
        checks.expect(f"whole run, {case}: status {status}, \"{words.strip()}\"", ok,
                      f"status {process.returncode}, left {left}\n{output[-3000:]}")
        if setting.get("reports") == "read-only":
            subprocess.run(["umount", reports], check=True)
    for name in ("dual-a", "dual-b", "silent"):
        checks.expect(f"whole runs: nothing left on {name}", not hosts[name].left_behind(),
                      repr(hosts[name].left_behind()))


def main():
    global PLAYBOOK
    args = sys.argv[1:]
    if "--playbook" in args:
        at = args.index("--playbook")
        PLAYBOOK = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    support.enter_sandbox()
    checks = support.Checks()
    with ssh_fleet.Fleet() as fleet, support.Resolver("127.0.0.1 localhost\n", ZONE), \
            support.FaultServer("servfail", SERVFAIL), support.FaultServer("silent", SILENT):
        dist, probe = make_dist(fleet.world, args)
        hosts = fleet_run(checks, fleet, dist, probe)
        whole_runs(checks, fleet, dist, hosts)
    checks.finish()


if __name__ == "__main__":
    main()
