#!/usr/bin/env python3
"""The collection resolver_probe.fleet, installed as users install it
(ansible-galaxy collection install), its playbook probe run against a
fleet of real ssh hosts (ssh_fleet), each with its own resolver, sharing
one dnsmasq and the fault servers of probe_support; once from each
controller of ansible_controllers (Debian 12's ansible-core, and Debian
13's in a trixie root).

The first table is one run over hosts as real fleets have them: healthy and
broken resolvers, a group that asks another name, inventory names that are
no file names, long dotted names, become asked for in the inventory, no
python3, a login banner, csh, a noexec /tmp, no folder to write at all, a
/tmp and home that are full, a connection lost while the probe runs, a hung
sshd, a bad setting of one host, a name that is an undefined variable,
paramiko (no standard input: the file transfer instead), a connection that
is not ssh, a Windows host, and a stand-in probe whose report holds every
byte value. For each host:
  - its record in summary.json: status, sections, whether it resolves, what
    it asked, the cause's words in the message, the report's file name;
  - the report that came home equals a run of the same probe on that host
    (sections as sets, as dnsmasq rotates), or the fixture byte for byte;
  - nothing is left in its /tmp or home, a lost connection's included.
And for the run: exit status 0 with no error or warning of ours, the PLAY
RECAP, the groups, summary.txt as people read it (within 100 columns), the
reports only inside the reports folder, the old report of a host that has
none now gone, another host's left alone.

The second table is whole runs: the run-wide settings set in each way a
play sets a variable, strict as Ansible reads booleans, serial, and runs
that must stop before any host is touched, where what stops them comes
from Ansible or the machine: a strategy that lets hosts run ahead (in the
play, from the environment), hosts that disagree through their host_vars,
--check, a read-only reports folder, a folder another run holds; and one
bad setting, for how a refusal ends the run. The settings' own refusals
are tables in fleet_decisions_test.py.

Usage: fleet_test.py PROBE VERSION COMPANION --roots DIR
           (packs PROBE and COMPANION as the release does, and builds the
           collection from the source; DIR keeps the trixie root)
       fleet_test.py --dist DIR --roots DIR
           (a release's tarballs and its collection)
"""

import contextlib
import hashlib
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tarfile
import threading
import time

import ansible_controllers
import debian_tools
import lists_test
import probe_support as support
import ssh_fleet
import time_sources_test

TOP = os.path.dirname(support.HERE)
COLLECTION = os.path.join(TOP, "ansible")
PLAYBOOK = "resolver_probe.fleet.probe"
ROLE = "resolver_probe.fleet.probe"
MACHINE = os.uname().machine
# What Ansible itself says, of the collection's playbooks (2.14), of the
# paramiko host of the inventory (2.19), and of gathering facts in a user's
# play (2.19).
THEIR_WARNINGS = re.compile(r"\[WARNING\]: running playbook inside collection"
                            r"|\[DEPRECATION WARNING\]: The paramiko connection plugin is deprecated\."
                            r"|\[WARNING\]: Deprecation warnings can be disabled by setting"
                            r"|\[WARNING\]: Host '[^']*' is using the discovered Python interpreter")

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
# newline at the end; and what the summary makes of it, as the companion
# would: no line there is an address, so every section is unreadable.
FIXTURE = (b"Using hostname pool.ntp.org. service 123\nAF_UNSPEC:\n\t" + bytes(range(256))
           + b"\r\nAF_INET:\n\t192.0.2.1\rlone CR\nAF_INET6:\nno final newline")
FIXTURE_SECTIONS = {heading: {"ipv4": 0, "ipv6": 0, "error": None, "unreadable": True}
                    for heading in ("AF_UNSPEC", "AF_INET", "AF_INET6")}
LONG_NAME = "h" * 260
# Cut to 255 bytes, with a digest of the whole name that no other name's file has.
LONG_FILE = "h" * 234 + "~" + hashlib.sha256(LONG_NAME.encode()).hexdigest()[:16] + ".txt"
# A login shell that greets on both outputs before it does what it is asked.
BANNER_SHELL = "#!/bin/sh\necho 'Welcome to banner.'\necho 'Last login: never' >&2\nexec /bin/sh \"$@\"\n"

HOSTS = [
    # name, address, sshd, resolver, host variables, kinds of host, then what the
    # summary must say: status, sections (the section still waited for, when cut
    # short), words of the message (one of them), the report's file name, and
    # whether the host resolves the name
    ("dual-a", "127.0.0.11", "up", "dual", {}, {"time_client": "program"},
     ("ok", DUAL, None, "dual-a.txt", True)),
    ("dual-b", "127.0.0.12", "up", "dual", {}, {}, ("ok", DUAL, None, "dual-b.txt", True)),
    ("ipv4-only", "127.0.0.13", "up", "ipv4 file", {}, {}, ("ok", IPV4_ONLY, None, "ipv4-only.txt", True)),
    ("no-server", "127.0.0.14", "up", "no server", {}, {}, ("ok", FAILING, None, "no-server.txt", False)),
    ("servfail", "127.0.0.15", "up", "servfail", {}, {}, ("ok", FAILING, None, "servfail.txt", False)),
    ("silent", "127.0.0.16", "up", "silent", {"resolver_probe_timeout": 2}, {},
     ("cut short", "AF_UNSPEC", ("2 s",), "silent.txt", False)),
    ("no-target", "127.0.0.17", "up", "dual", {"resolver_probe_targets": {}}, {},
     ("not run", {}, (MACHINE,), None, None)),
    ("locked-out", "127.0.0.18", "no key", "dual", {}, {}, ("unreachable", {}, ("Permission denied",), None, None)),
    ("down", "127.0.0.19", "down", "dual", {}, {}, ("unreachable", {}, ("Connection refused",), None, None)),
    ("ts-1", "127.0.0.20", "up", "dual", {}, {}, ("ok", TIME_TEST, None, "ts-1.txt", True)),
    ("ts-2", "127.0.0.21", "up", "dual", {}, {}, ("ok", TIME_TEST, None, "ts-2.txt", True)),
    ("../escape", "127.0.0.22", "up", "dual", {}, {}, ("ok", DUAL, None, "%2e.%2fescape.txt", True)),
    ("summary", "127.0.0.23", "up", "dual", {}, {}, ("ok", DUAL, None, "%73ummary.txt", True)),
    ("Case", "127.0.0.24", "up", "dual", {}, {}, ("ok", DUAL, None, "^case.txt", True)),
    ("case", "127.0.0.25", "up", "dual", {}, {}, ("ok", DUAL, None, "case.txt", True)),
    (LONG_NAME, "127.0.0.26", "up", "dual", {}, {}, ("ok", DUAL, None, LONG_FILE, True)),
    ("become", "127.0.0.27", "up", "dual", {"ansible_become": True}, {}, ("ok", DUAL, None, "become.txt", True)),
    ("no-python", "127.0.0.28", "up", "dual", {"ansible_python_interpreter": "/nonexistent/python3"},
     {"python": False}, ("ok", DUAL, None, "no-python.txt", True)),
    ("banner", "127.0.0.29", "up", "dual", {}, {"shell": "banner"}, ("ok", DUAL, None, "banner.txt", True)),
    ("csh", "127.0.0.30", "up", "dual", {}, {"shell": "/usr/bin/tcsh"}, ("ok", DUAL, None, "csh.txt", True)),
    ("noexec", "127.0.0.31", "up", "dual", {}, {"tmp": "noexec"}, ("ok", DUAL, None, "noexec.txt", True)),
    ("no-folder", "127.0.0.41", "up", "dual", {}, {"tmp": "ro", "home_writable": False},
     ("not run", {}, ("no folder to run the probe in: mktemp",), None, None)),
    ("lost", "127.0.0.32", "up", "silent", {"resolver_probe_timeout": 4}, {"cut": True},
     ("unreachable", {}, ("connection", "Connection"), None, None)),
    ("hung", "127.0.0.33", "hung", "dual", {"ansible_timeout": 3}, {}, ("unreachable", {}, ("timed out",), None, None)),
    ("exec-login", "127.0.0.48", "up", "dual", {"ansible_timeout": 3, "resolver_probe_timeout": 2},
     {"shell": "/bin/bash", "login_files": {".bashrc": "exec bash\n"}},
     ("not run", {}, ("the login did not run the command within 5 s",), None, None)),
    ("bad-timeout", "127.0.0.34", "down", "dual", {"resolver_probe_timeout": -1}, {},
     ("not run", {}, ("resolver_probe_timeout",), None, None)),
    ("local", "127.0.0.35", "down", "dual", {"ansible_connection": "local"}, {},
     ("not run", {}, ("local connection",), None, None)),
    ("windows", "127.0.0.42", "down", "dual", {"ansible_shell_type": "powershell"}, {},
     ("not run", {}, ("a Windows host",), None, None)),
    ("paramiko", "127.0.0.37", "up", "dual", {"ansible_connection": "paramiko"}, {},
     ("ok", DUAL, None, "paramiko.txt", True)),
    ("web01.dc1.example.net", "127.0.0.38", "up", "dual", {}, {},
     ("ok", DUAL, None, "web01.dc1.example.net.txt", True)),
    ("web02.dc1.example.net", "127.0.0.39", "up", "dual", {}, {},
     ("ok", DUAL, None, "web02.dc1.example.net.txt", True)),
    ("web03.dc1.example.net", "127.0.0.40", "up", "dual", {}, {},
     ("ok", DUAL, None, "web03.dc1.example.net.txt", True)),
    ("edge99", "127.0.0.43", "up", "dual", {}, {}, ("ok", DUAL, None, "edge99.txt", True)),
    ("edge100", "127.0.0.44", "up", "dual", {}, {}, ("ok", DUAL, None, "edge100.txt", True)),
    ("edge101", "127.0.0.45", "up", "dual", {}, {}, ("ok", DUAL, None, "edge101.txt", True)),
    ("undefined", "127.0.0.46", "up", "dual", {"resolver_probe_host": "{{ site_ntp_server }}"}, {},
     ("not run", {}, ("'site_ntp_server' is undefined",), None, None)),
    ("full", "127.0.0.47", "up", "dual", {}, {"full": True},
     ("not run", {}, ("/tmp: cat: write error: No space left on device",), None, None)),
    ("fixture", "127.0.0.36", "up", "dual", {"resolver_probe_targets": {MACHINE: "linux-fixture"}}, {},
     ("ok", FIXTURE_SECTIONS, None, "fixture.txt", False)),
    ("ntp-client", "127.0.0.49", "up", "dual", {}, {"time_client": "chrony"},
     ("ok", DUAL, None, "ntp-client.txt", True)),
]
GROUPS = {"timeservers": ({"resolver_probe_host": "time.test"}, ["ts-1", "ts-2"])}
ASKED = {"ts-1": "time.test", "ts-2": "time.test", "undefined": None}

EXPECTED_GROUPS = [
    ["../escape", "Case", "banner", "become", "case", "csh", "dual-a", "dual-b", "edge99", "edge100", "edge101",
     LONG_NAME, "no-python", "noexec", "ntp-client", "paramiko", "summary", "web01.dc1.example.net",
     "web02.dc1.example.net", "web03.dc1.example.net"],
    ["bad-timeout", "exec-login", "full", "local", "no-folder", "no-target", "windows"],
    ["down", "hung", "locked-out", "lost"],
    ["no-server", "servfail"],
    ["ts-1", "ts-2"],
    ["fixture"],
    ["ipv4-only"],
    ["silent"],
    ["undefined"],
]
EXPECTED_TEXT = f"""\
resolver-probe on 39 hosts, in 9 groups; the names asked differ
23 hosts resolve the name, 4 do not, 12 were not probed
By status: 26 ok, 1 cut short, 8 not run, 4 unreachable

20 hosts, ok, asked pool.ntp.org. 123: ../escape, Case, banner, become, case, csh, dual-a, dual-b,
    edge[99-101],
    {LONG_NAME},
    no-python, noexec, ntp-client, paramiko, summary, web[01-03].dc1.example.net
    AF_UNSPEC  2 IPv4, 1 IPv6
    AF_INET    2 IPv4
    AF_INET6   1 IPv6

7 hosts, not run, asked pool.ntp.org. 123: bad-timeout, exec-login, full, local, no-folder,
    no-target, windows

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
    AF_UNSPEC  no address, and a line that is no report's
    AF_INET    no address, and a line that is no report's
    AF_INET6   no address, and a line that is no report's

1 host, ok, asked pool.ntp.org. 123: ipv4-only
    AF_UNSPEC  1 IPv4
    AF_INET    1 IPv4
    AF_INET6   error: Name or service not known

1 host, cut short, asked pool.ntp.org. 123: silent
    AF_UNSPEC  waiting

1 host, not run: undefined

Do not resolve the name (AF_UNSPEC):
    fixture    no address, and a line that is no report's
    no-server  error: Temporary failure in name resolution; cause: nothing listens on 127.0.0.3 port
               53 (local stub)
    servfail   error: Temporary failure in name resolution; cause: 127.0.0.2 answers SERVFAIL (local
               stub)
    silent     no answer before the run was cut; cause: 127.0.0.4 does not answer (local stub)

Why not ok:
"""

# A play of a user's own, with the role's run-wide settings set in one way
# (SETTINGS stands for them, as YAML mapping lines), and facts gathered.
PLAY_VARS = """\
- name: A play that sets the run-wide settings in its vars
  hosts: all
  vars:
SETTINGS
  roles:
    - resolver_probe.fleet.probe
"""
ROLE_VARS = """\
- name: A play that sets them in the role's vars
  hosts: all
  roles:
    - role: resolver_probe.fleet.probe
      vars:
SETTINGS
"""
# Each host's settings are parameters too: the service here.
ROLE_PARAMETERS = """\
- name: A play that gives them as the role's parameters
  hosts: all
  roles:
    - role: resolver_probe.fleet.probe
      resolver_probe_service: "53"
SETTINGS
"""
INCLUDE_ROLE = """\
- name: A play that includes the role with them as its vars
  hosts: all
  tasks:
    - name: Probe the fleet
      ansible.builtin.include_role:
        name: resolver_probe.fleet.probe
      vars:
SETTINGS
"""
OWN_PLAY = """\
- name: A play of the user's own, beside the project's group_vars/
  hosts: all
  gather_facts: false
  roles:
    - resolver_probe.fleet.probe
"""
SERIAL = """\
- name: A play that takes one host at a time
  hosts: all
  gather_facts: false
  serial: 1
  roles:
    - resolver_probe.fleet.probe
"""
# A condition on the role that the play's first host does not meet, as
# roles: and import_role write it.
UNLESS_FIRST = """\
- name: A play whose role leaves its first host out
  hosts: all
  gather_facts: false
  roles:
    - role: resolver_probe.fleet.probe
      when: inventory_hostname != "dual-a"
"""
IMPORT_UNLESS_FIRST = """\
- name: A play whose imported role leaves its first host out
  hosts: all
  gather_facts: false
  tasks:
    - name: Probe the fleet
      ansible.builtin.import_role:
        name: resolver_probe.fleet.probe
      when: inventory_hostname != "dual-a"
"""
TWO_PLAYS = """\
- name: The first play, on one host
  hosts: dual-a
  gather_facts: false
  roles:
    - resolver_probe.fleet.probe
- name: The second play, on the other
  hosts: dual-b
  gather_facts: false
  roles:
    - resolver_probe.fleet.probe
"""
# A task of the user's before the role, which fails for one host; the
# same in a block whose rescue takes the failure, and one that ignores it.
USER_FAILS = """\
- name: A play whose own check stops a host before the role
  hosts: all
  gather_facts: false
  pre_tasks:
    - name: A check of the site's
      ansible.builtin.fail:
        msg: site policy says no for {{ inventory_hostname }}
      when: inventory_hostname == "dual-b"
    - name: A check that rescues
      block:
        - name: Fails on every host
          ansible.builtin.fail:
            msg: rescued
      rescue:
        - name: Taken
          ansible.builtin.debug:
            msg: rescued
    - name: A check that is ignored
      ansible.builtin.fail:
        msg: ignored
      ignore_errors: true
  roles:
    - resolver_probe.fleet.probe
"""
CAUSES = "[defaults]\ncallbacks_enabled = resolver_probe.fleet.failures\n"
# A play with a share of failed hosts past which Ansible ends it, and a
# task after the role.
MAX_FAIL = """\
- name: A play that ends past its share of failed hosts
  hosts: all
  gather_facts: false
  max_fail_percentage: {0}
  roles:
    - resolver_probe.fleet.probe
  post_tasks:
    - name: After the role
      ansible.builtin.debug:
        msg: after the role
"""
FREE = """\
- name: A play whose hosts run ahead of each other
  hosts: all
  gather_facts: false
  strategy: free
  roles:
    - resolver_probe.fleet.probe
"""

# Whole runs on two healthy hosts of the fleet (or another host's address
# for one of them; REPORTS stands for the case's reports folder, DIST for
# the release folder): what each sets, what it must end with, words of its
# output (summary.txt's title when it ends with 0). A run that fails before
# touching a host must leave nothing in the reports folder. Where the
# settings are in the play, -e names neither the release nor the reports
# folder. A case's name is its folder's, which -e passes: a lone quote
# there would unbalance Ansible's splitting of key=value.
CUT = {"host_vars": {"dual-b": {"resolver_probe_timeout": 1}}, "addresses": {"dual-b": "127.0.0.16"}}
TITLE = "resolver-probe pool.ntp.org. 123 on 2 hosts, in 1 group\n"
RUNS = [
    ("the play's vars", {"play": PLAY_VARS, "indent": 4}, 0, TITLE),
    ("the role's vars", {"play": ROLE_VARS, "indent": 8}, 0, TITLE),
    ("the role's parameters", {"play": ROLE_PARAMETERS, "indent": 6}, 0,
     "resolver-probe pool.ntp.org. 53 on 2 hosts, in 1 group\n"),
    ("include_role's vars", {"play": INCLUDE_ROLE, "indent": 8}, 0, TITLE),
    ("group_vars/ beside a playbook of the project", {"play": OWN_PLAY, "group_vars": {"resolver_probe_service": '"53"'}},
     0, "resolver-probe pool.ntp.org. 53 on 2 hosts, in 1 group\n"),
    # Ansible reads group_vars/ beside the inventory and beside the
    # playbook, which for this one is in the collection: the page says so.
    ("group_vars/ beside the project playbooks, with the collection playbook",
     {"group_vars": {"resolver_probe_service": '"53"'}}, 0, TITLE),
    ("serial: 1", {"play": SERIAL, "told": 2}, 0, TITLE),
    ("when: on roles:, the first host left out", {"play": UNLESS_FIRST, "left": ["dual-b.txt"]}, 0,
     "resolver-probe pool.ntp.org. 123 on 1 host, in 1 group\n"),
    ("when: on import_role, the first host left out", {"play": IMPORT_UNLESS_FIRST, "left": ["dual-b.txt"]}, 0,
     "resolver-probe pool.ntp.org. 123 on 1 host, in 1 group\n"),
    ("when: on roles:, the first host left out, strict, the other cut short",
     dict(CUT, play=UNLESS_FIRST, extra=["resolver_probe_strict=true"], retried=["dual-b"]), 2,
     "cut short: no end within 1 s (resolver_probe_strict)"),
    ("two plays into one folder", {"play": TWO_PLAYS, "told": 2}, 0, TITLE),
    ("a task of the play fails for a host before the role", {"play": USER_FAILS, "left_play": "dual-b"}, 2,
     '"dual-b: not run: failed or unreachable in an earlier task of the play, before its probe'),
    ("a task of the play fails for a host before the role, with the collection callback",
     {"play": USER_FAILS, "config": CAUSES, "left_play": "dual-b"}, 2,
     '"dual-b: not run: failed before the role, at the task \\"A check of the site\'s\\": site policy says no for '
     'dual-b"'),
    ("max_fail_percentage 0, strict, one host of two cut short",
     dict(CUT, play=MAX_FAIL.format(0), extra=["resolver_probe_strict=true"], ends=True), 2,
     "1 of the batch's 2 hosts failed, over the play's max_fail_percentage of 0"),
    ("max_fail_percentage 50, strict, one host of two cut short",
     dict(CUT, play=MAX_FAIL.format(50), extra=["resolver_probe_strict=true"], ends=False), 2,
     "cut short: no end within 1 s (resolver_probe_strict)"),
    ("strategy: free in the play", {"play": FREE}, 2, "strategy free"),
    ("ANSIBLE_STRATEGY=free", {"env": {"ANSIBLE_STRATEGY": "free"}}, 2, "strategy free"),
    ("become in ansible.cfg", {"config": "[privilege_escalation]\nbecome = true\nbecome_method = sudo\n"}, 0, TITLE),
    ("an empty name asked", {"extra": ["resolver_probe_host="]}, 0, 'resolver-probe "" 123 on 2 hosts, in 1 group\n'),
    ("a timeout of 0", {"extra": ["resolver_probe_timeout=0"]}, 2, "resolver_probe_timeout must be a whole number"),
    ("hosts that disagree on the reports folder", {"host_vars": {"dual-a": {"resolver_probe_reports": "REPORTS"},
                                                                 "dual-b": {"resolver_probe_reports": "other"}}}, 2,
     "resolver_probe_reports is run-wide, but the hosts disagree"),
    ("--check", {"args": ["--check"], "fatal": 1}, 2, "check mode"),
    ("a read-only reports folder", {"reports": "read-only"}, 2, "the reports folder cannot take"),
    ("strict=true, with a host cut short", dict(CUT, extra=["resolver_probe_strict=true"], retried=["dual-b"]), 2,
     "cut short: no end within 1 s (resolver_probe_strict)"),
    ("strict=false, with a host cut short", dict(CUT, extra=["resolver_probe_strict=false"]), 0,
     "resolver-probe pool.ntp.org. 123 on 2 hosts, in 2 groups\n"),
    ("strict=no, with a host cut short", dict(CUT, extra=["resolver_probe_strict=no"]), 0,
     "resolver-probe pool.ntp.org. 123 on 2 hosts, in 2 groups\n"),
    ("a reports folder another run writes into", {"lock": "live"}, 2, "another fleet run writes into"),
    ("a reports folder a killed run left locked", {"lock": "dead"}, 0, TITLE),
]
# The lock a run leaves in its reports folder while it writes there.
LOCK = ".resolver-probe-run"
# The names of the hosts not ok, one a line, for --limit @FILE.
NOT_OK = "not-ok.hosts"
TWO_HOSTS = [("dual-a", "127.0.0.11"), ("dual-b", "127.0.0.12")]


def release_target():
    """The release target that the collection gives this machine."""
    return {"x86_64": "linux-x86_64", "aarch64": "linux-arm64", "armv7l": "linux-armhf"}[MACHINE]


def add_to_tar(tar, name, data, mode=0o755):
    info = tarfile.TarInfo(name)
    info.size, info.mode = len(data), mode
    tar.addfile(info, io.BytesIO(data))


def make_dist(world, args):
    """The release folder, with the stand-in probe as a target of its own,
    and the binaries of this machine's target (the probe's, the
    companion's) unpacked from it into the world, where every host sees
    them (each host has a /tmp of its own)."""
    target = release_target()
    if args[0] == "--dist":
        dist = os.path.join(world, "dist")
        os.mkdir(dist)
        # Copies, as a controller in a root of its own sees only the world.
        for name in os.listdir(args[1]):
            if name.endswith(".tar.gz"):
                shutil.copy(os.path.join(args[1], name), os.path.join(dist, name))
    else:
        probe, version = os.path.abspath(args[0]), args[1]
        dist = os.path.join(world, "dist")
        os.mkdir(dist)
        folder = f"resolver-probe-{version}-{target}"
        subprocess.run([os.path.join(TOP, "scripts", "archive"), os.path.join(dist, folder + ".tar.gz"), folder,
                        probe, os.path.abspath(args[2]), os.path.join(TOP, "man", "resolver-probe.1"),
                        os.path.join(TOP, "README.md"), os.path.join(TOP, "LICENSE")],
                       check=True, env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
    [name] = [name for name in os.listdir(dist) if name.endswith(f"-{target}.tar.gz")]
    with tarfile.open(os.path.join(dist, name)) as tar:
        for program in ("resolver-probe", "resolver-probe-metrics"):
            tar.extract(name[:-len(".tar.gz")] + "/" + program, world)
    stand_in = b"#!/bin/sh\ntail -c %d \"$0\"\nexit 0\n" % len(FIXTURE) + FIXTURE
    with tarfile.open(os.path.join(dist, "resolver-probe-0-linux-fixture.tar.gz"), "w:gz") as tar:
        add_to_tar(tar, "resolver-probe-0-linux-fixture/resolver-probe", stand_in)
    folder = os.path.join(world, name[:-len(".tar.gz")])
    return dist, os.path.join(folder, "resolver-probe"), os.path.join(folder, "resolver-probe-metrics")


class Controller:
    """One controller of ansible_controllers with the collection installed
    there, as users install it."""

    def __init__(self, controller, fleet, collection):
        self.controller, self.fleet = controller, fleet
        self.collections = os.path.join(fleet.world, "collections")
        controller.bind(fleet.world)
        installed = self.run(["ansible-galaxy", "collection", "install", collection, "-p", self.collections])
        if installed.returncode != 0:
            raise RuntimeError("ansible-galaxy collection install failed: " + installed.stdout.decode()[-2000:])
        self.version = ansible_controllers.versions(controller)

    def run(self, argv, env=(), timeout=600):
        return subprocess.run(self.controller.command(argv, self.fleet.controller),
                              env=dict(self.fleet.controller_env(), ANSIBLE_COLLECTIONS_PATH=self.collections,
                                       **dict(env)),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)

    def playbook(self, inventory, forks, args=(), env=(), playbook=PLAYBOOK):
        started = time.monotonic()
        process = self.run(["ansible-playbook", "-i", inventory, "-f", str(forks), playbook, *args], env)
        print(f"ansible-playbook ({self.version}): exit status {process.returncode} "
              f"in {time.monotonic() - started:.1f} s")
        return process


def noise(output):
    """The lines of Ansible's output that say error or warning, but for
    ansible-core's own words on every collection playbook."""
    return [line for line in output.split("\n")
            if line.startswith(("[ERROR]", "ERROR!", "[WARNING]", "[DEPRECATION WARNING]"))
            and not THEIR_WARNINGS.match(line)]


def build_collection(world):
    """The collection built from the source, as the release builds it."""
    built = subprocess.run(["ansible-galaxy", "collection", "build", COLLECTION, "--output-path", world],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           env=dict(os.environ, LC_ALL="C.UTF-8"))
    if built.returncode != 0:
        raise RuntimeError("ansible-galaxy collection build failed: " + built.stdout[-2000:])
    [name] = [name for name in os.listdir(world) if name.startswith("resolver_probe-fleet-")]
    return os.path.join(world, name)


def collection_of(args, world):
    if args[0] == "--dist":
        [name] = [name for name in os.listdir(args[1]) if name.startswith("resolver_probe-fleet-")]
        return shutil.copy(os.path.join(args[1], name), world)
    return build_collection(world)


# The time client of the host ntp-client: Debian's chronyd, run in the
# host's mount namespace (its hosts file, its /etc/chrony), with two time
# servers of the test (chronyds, local stratum 8). Once it uses both,
# moved.time.test moves from A to B in the host's hosts file while A still
# answers; never.time.test never resolves.
TIME_SERVERS = {"kept": "127.0.0.60", "A": "127.0.0.61", "B": "127.0.0.62"}
TIME_HOSTS_BEFORE = f"{TIME_SERVERS['kept']} kept.time.test\n{TIME_SERVERS['A']} moved.time.test\n"
TIME_HOSTS_MOVED = f"{TIME_SERVERS['kept']} kept.time.test\n{TIME_SERVERS['B']} moved.time.test\n"
TIME_CLIENT_CONF = """server kept.time.test iburst minpoll -4 maxpoll -4
server moved.time.test iburst minpoll -4 maxpoll -4
server never.time.test iburst minpoll -4 maxpoll -4
port 0
cmdport 323
bindcmdaddress 127.0.0.1
pidfile /run/chronyd-client.pid
"""
# What the summary must show of it, but for how many sources chronyd
# selects at that moment (SELECTED).
TIME_CLIENT_TEXT = ("    chrony: 2 sources, SELECTED selected; stale: moved.time.test {0} (reachable); unresolved:\n"
                    "    never.time.test\n").format(TIME_SERVERS["A"])


# The time clients' programs, which no host has but as its kinds say.
TIME_CLIENT_PROGRAMS = [program for _, program in lists_test.probe_action_clients()]


def time_client_kinds(tools, kind):
    """The ssh_fleet kinds of a host with chrony installed ("chrony"), or
    with chronyd's program there but no package installed ("program")."""
    chrony = os.path.join(tools, "chrony")
    if kind == "program":
        return {"overlays": {"/usr/sbin": os.path.join(chrony, "usr", "sbin")}}
    return {"installed": "Package: chrony\nStatus: install ok installed\n\n",
            "etc_files": {"chrony/chrony.conf": TIME_CLIENT_CONF},
            "overlays": {"/usr/bin": os.path.join(chrony, "usr", "bin"),
                         "/usr/sbin": os.path.join(chrony, "usr", "sbin")}}


class TimeWorld:
    """The time servers and the chronyd of the host that has one; the name
    moved once chronyd uses both servers."""

    def __init__(self, fleet, host, tools):
        self.fleet, self.host, self.tools = fleet, host, tools
        self.processes = []

    def __enter__(self):
        chronyd = os.path.join(self.tools, "chrony", "usr", "sbin", "chronyd")
        self.chronyc = os.path.join(self.tools, "chrony", "usr", "bin", "chronyc")
        self.log = os.path.join(self.fleet.world, "time-world.log")
        with open(self.log, "w") as log:
            for name, address in TIME_SERVERS.items():
                conf = os.path.join(self.fleet.world, f"time-server-{name}.conf")
                with open(conf, "w") as f:
                    f.write(time_sources_test.SERVER_CONF.format(address=address, dir=self.fleet.world, name=name))
                self.processes.append(subprocess.Popen([chronyd, "-4", "-x", "-d", "-u", "root", "-f", conf],
                                                       stdout=log, stderr=subprocess.STDOUT))
            # Where the host has it: its /tmp, where a clone may keep the
            # package, is a folder of its own.
            self.processes.append(subprocess.Popen(
                ["nsenter", f"--mount=/proc/{self.host.process.pid}/ns/mnt", "/usr/sbin/chronyd", "-x", "-d",
                 "-u", "root", "-f", "/etc/chrony/chrony.conf"], stdout=log, stderr=subprocess.STDOUT))
        deadline = time.monotonic() + 60
        while True:
            view = time_sources_test.chronyc_view([self.chronyc]) or {}
            using = {key: states for key, states in view.items() if key[1]}
            if len(using) == 2 and all(reach for states in using.values() for reach, _ in states) \
                    and any(chosen for states in using.values() for _, chosen in states):
                break
            if time.monotonic() > deadline:
                with open(self.log) as f:
                    said = f.read()[-3000:]
                self.__exit__()
                raise RuntimeError(f"chronyd did not come to use both servers: {view}\n{said}")
            time.sleep(0.2)
        with open(os.path.join(self.host.dir, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n" + TIME_HOSTS_MOVED)
        return self

    def view(self):
        """{(name, address): (reachable, selected)} as chronyc tells it."""
        view = time_sources_test.chronyc_view([self.chronyc]) or {}
        return {key: states[0] for key, states in view.items() if key[1]}

    @contextlib.contextmanager
    def views(self):
        """Every view chronyc tells while the block runs, and after it: the
        companion's read, somewhere in between, must be one of them, as
        chronyd may select another source (or none, for a moment) at any
        poll."""
        seen, done = [], threading.Event()

        def watch():
            while not done.is_set():
                seen.append(self.view())
                done.wait(0.1)
        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            yield seen
        finally:
            done.set()
            watcher.join()
            seen.append(self.view())

    def __exit__(self, *exc):
        for process in self.processes:
            time_sources_test.stop(process)


def add_hosts(fleet, rows):
    hosts = {}
    for name, address, sshd, resolver, kinds in rows:
        nameservers, options, sources, hosts_file = RESOLVERS[resolver]
        kinds = dict(kinds)
        kinds.pop("cut", None)
        kind = kinds.pop("time_client", None)
        if kind:
            kinds.update(time_client_kinds(fleet.debian_tools, kind))
        if kind == "chrony":
            hosts_file += TIME_HOSTS_BEFORE
        kinds["hidden"] = TIME_CLIENT_PROGRAMS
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


# The cause each host that does not resolve the name gets from its
# companion, looking below the resolver on the host: (cause, nameserver,
# kind). The fixture's release has no companion, so it gets none.
HOST_CAUSES = {"no-server": ("port_unreachable", NOBODY, "loopback"), "servfail": ("servfail", SERVFAIL, "loopback"),
               "silent": ("silent", SILENT, "loopback")}


def check_host(checks, name, record, expected, host, probe, reports, text):
    status, sections, words, file, resolves = expected
    cause = record.get("cause")
    checks.expect(f"{name[:40]}: " + (f"its cause, {HOST_CAUSES[name]}" if name in HOST_CAUSES else "no cause"),
                  (cause["cause"], cause["nameserver"], cause["nameserver_kind"]) == HOST_CAUSES[name]
                  if name in HOST_CAUSES and cause else name not in HOST_CAUSES and "cause" not in record,
                  json.dumps(record.get("cause")) + " " + record.get("cause_error", ""))
    expected_record = {"status": status, "sections": sections if isinstance(sections, dict) else {},
                       "report": file, "resolves": resolves}
    if isinstance(sections, str):
        expected_record["waiting"] = sections
    got = {key: record.get(key) for key in expected_record}
    asked = record.get("asked", {})
    checks.expect(f"{name[:40]}: {status} in summary.json, asking what it was to ask",
                  got == expected_record and asked.get("host") == ASKED.get(name, "pool.ntp.org.")
                  and asked.get("service") == "123" and (words is None) == ("message" not in record)
                  and (words is None or any(word in record["message"] for word in words)
                       and "\n" not in record["message"]
                       and " ".join(record["message"].split()) in " ".join(text.split())),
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


def too_wide(text):
    """The lines of text over 100 columns, but for a single word (a name)."""
    return [line for line in text.split("\n") if len(line) > 100 and len(line.split()) > 1]


def check_fleet(checks, fleet, hosts, probe, process, version):
    reports = os.path.join(fleet.controller, "reports")
    output = process.stdout.decode(errors="replace")
    checks.expect(f"{version}: the playbook ran to its end with status 0, saying no error or warning of ours",
                  process.returncode == 0 and "PLAY RECAP" in output and not noise(output),
                  "\n".join(noise(output)) + output[-6000:])
    recap = {name: counts for name, counts in re.findall(r"^(\S+)\s+: (ok=.*\S)", output[output.find("PLAY RECAP"):],
                                                           re.M)}
    counted = {name: dict(re.findall(r"(\w+)=(\d+)", counts)) for name, counts in recap.items()}
    checks.expect(f"{version}: PLAY RECAP counts every host that is not ok as skipped, and none failed",
                  {name: (counts.get("skipped"), counts.get("failed"), counts.get("unreachable"),
                          counts.get("ignored")) for name, counts in counted.items() if name != "localhost"}
                  == {name: ("0" if expected[0] == "ok" else "1", "0", "0", "0") for name, *_, expected in HOSTS},
                  output[output.find("PLAY RECAP"):])
    longest = max(output.split("\n"), key=len)
    checks.expect(f"{version}: -v prints no line of over 1000 characters", len(longest) <= 1000, longest)
    try:
        with open(os.path.join(reports, "summary.json")) as f:
            summary = json.load(f)
        with open(os.path.join(reports, "summary.txt")) as f:
            text = f.read()
    except OSError as error:
        checks.expect(f"{version}: the summaries were written", False, str(error))
        return
    checks.expect(f"{version}: summary.json: the groups, largest first",
                  [group["hosts"] for group in summary["groups"]] == EXPECTED_GROUPS,
                  json.dumps(summary["groups"], indent=1))
    checks.expect(f"{version}: summary.json: no one name asked",
                  summary["host"] is None and summary["service"] == "123",
                  f"{summary['host']!r} {summary['service']!r}")
    checks.expect(f"{version}: summary.txt: the counts, the groups and the hosts that do not resolve",
                  text.startswith(EXPECTED_TEXT), text)
    checks.expect(f"{version}: summary.txt: every line within 100 columns but a long name's",
                  not too_wide(text), "\n".join(too_wide(text)))
    told = text.split("\n")[:3] + ["To run them again: --limit @" + os.path.join(os.path.realpath(reports), NOT_OK),
                                    "The whole summary: " + os.path.join(os.path.realpath(reports), "summary.txt")]
    unwell = [f'"{name}: {record["status"]}: ' for name, record in summary["hosts"].items() if record["status"] != "ok"]
    checks.expect(f"{version}: the run ends with the summary's counts, each host not ok and the summary's path",
                  all(json.dumps(line) in output for line in told) and all(line in output for line in unwell),
                  output[-4000:])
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
    checks.expect(f"{version}: summary.json names this run's reports", summary["reports_of_this_run"] == sorted(files),
                  repr(summary["reports_of_this_run"]))
    checks.expect(f"{version}: the reports folder holds these reports, the summaries and the other host's report",
                  controller_files(reports) == sorted(files + ["summary.json", "summary.txt", NOT_OK,
                                                               "elsewhere.txt"]),
                  repr(controller_files(reports)))
    checks.expect(f"{version}: nothing was written beside the reports folder",
                  sorted(os.listdir(fleet.controller)) == [".ansible", ".ssh", "id", "id.pub",
                                                            "inventory.json", "known_hosts", "reports"],
                  repr(sorted(os.listdir(fleet.controller))))


def fleet_run(checks, fleet, controller, probe):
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
    with TimeWorld(fleet, hosts["ntp-client"], fleet.debian_tools) as time_world, time_world.views() as chronyc_views:
        process = controller.playbook(inventory, len(HOSTS), ["-v", "-e", "resolver_probe_dist=" + fleet.dist])
    check_fleet(checks, fleet, hosts, probe, process, controller.version)
    check_time_clients(checks, reports, chronyc_views, controller.version)
    check_limit_file(checks, controller, inventory, reports)
    return hosts


def check_time_clients(checks, reports, chronyc_views, version):
    """What the summaries say of the hosts' time clients: chrony's sources
    on ntp-client as chronyc tells them, the stale one and the name never
    resolved; none installed on every other host whose probe ran, as the
    companion says where chronyd's program is but no package (dual-a) and
    as the probe step says where no client's program is; no word of the
    others."""
    with open(os.path.join(reports, "summary.json")) as f:
        records = json.load(f)["hosts"]
    with open(os.path.join(reports, "summary.txt")) as f:
        text = f.read()
    [client] = records["ntp-client"].get("time_clients") or [None]
    sources = {(source["name"], source["address"]): source for source in (client or {}).get("sources", [])}
    expected = {("kept.time.test", TIME_SERVERS["kept"]): True, ("moved.time.test", TIME_SERVERS["A"]): False}
    ok = client is not None and client["client"] == "chrony" and client["up"] \
        and {key: source["address_resolves"] for key, source in sources.items()} == expected \
        and {key: (source["reachable"], source["selected"]) for key, source in sources.items()} in chronyc_views \
        and client["unresolved"] == [{"name": "never.time.test", "kind": "server", "sources": 1}]
    checks.expect(f"{version}: ntp-client's time client in summary.json: chrony's sources as chronyc tells them, "
                  "moved.time.test stale, never.time.test unresolved", ok,
                  f"{json.dumps(client)}\nchronyc, while the run went: {chronyc_views}")
    # The summary tells what the record holds, which chronyc told at some moment.
    selected = sum(1 for source in sources.values() if source["selected"])
    checks.expect(f"{version}: ntp-client's time client in summary.txt",
                  "Time clients, 1 host: ntp-client\n" + TIME_CLIENT_TEXT.replace("SELECTED", str(selected)) in text,
                  text[text.find("Time clients"):])
    # The fixture's release has no companion; hosts not probed have no word.
    none = sorted(name for name, _, _, _, _, kinds, expected in HOSTS
                  if expected[0] in ("ok", "cut short") and name not in ("ntp-client", "fixture"))
    told = sorted(name for name, record in records.items() if record.get("time_clients") == [])
    silent = sorted(name for name, record in records.items() if "time_clients" not in record)
    checks.expect(f"{version}: summary.json: no time client installed on every other host probed with the "
                  "companion, and no word of the hosts not probed",
                  told == none and silent == sorted(set(records) - set(none) - {"ntp-client"}),
                  f"none installed: {told}\nno word: {silent}")


def check_limit_file(checks, controller, inventory, reports):
    """The hosts not ok, as the summary names them for --limit @FILE, are
    the hosts Ansible then picks."""
    try:
        with open(os.path.join(reports, "summary.json")) as f:
            not_ok = sorted(name for name, record in json.load(f)["hosts"].items() if record["status"] != "ok")
    except (OSError, ValueError, KeyError) as error:
        checks.expect(f"{controller.version}: {NOT_OK} picks the hosts not ok", False, str(error))
        return
    process = controller.playbook(inventory, 1, ["--list-hosts", "--limit", "@" + os.path.join(reports, NOT_OK),
                                                 "-e", "resolver_probe_dist=unused"])
    output = process.stdout.decode(errors="replace")
    listed = output.split("hosts (", 1)[-1].split("\n")[1:]
    picked = sorted(line.strip() for line in listed if line.startswith("      ") and line.strip())
    checks.expect(f"{controller.version}: --limit @{NOT_OK} picks exactly the {len(not_ok)} hosts not ok",
                  process.returncode == 0 and picked == not_ok and len(not_ok) > 10,
                  f"status {process.returncode}: {picked} against {not_ok}\n{output[-2000:]}")


def whole_run(fleet, controller, case, setting):
    """One run of the table; its output, exit status and the reports folder's files."""
    folder = os.path.join(fleet.world, "runs", case.replace(" ", "-").replace("/", "-"))
    reports = os.path.join(folder, "reports")
    os.makedirs(reports)
    if setting.get("reports") == "read-only":
        subprocess.run(["mount", "-t", "tmpfs", "-o", "ro", "tmpfs", reports], check=True)
    dist = fleet.dist
    holder = None
    if "lock" in setting:
        # A run of another ansible-playbook, still going or killed long ago.
        # One process, named as the lock's reader looks for it, that holds
        # none of the suite's output.
        holder = subprocess.Popen(["ansible-playbook", "120"], executable=shutil.which("sleep"),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if setting["lock"] == "dead":
            holder.kill()
            holder.wait()
        with open(os.path.join(reports, LOCK), "w") as f:
            json.dump({"pid": holder.pid, "host": socket.gethostname(), "started": int(time.time()) - 60}, f)
    host_vars = {name: {key: reports if value == "REPORTS" else value for key, value in variables.items()}
                 for name, variables in setting.get("host_vars", {}).items()}
    if "group_vars" in setting:
        # The user's project: group_vars/ beside its playbooks, the inventory elsewhere.
        os.makedirs(os.path.join(folder, "group_vars"))
        with open(os.path.join(folder, "group_vars", "all.yml"), "w") as f:
            f.write("---\n" + "".join(f"{key}: {value}\n" for key, value in setting["group_vars"].items()))
    inventory = fleet.inventory({name: dict(host_vars.get(name, {}),
                                            ansible_host=setting.get("addresses", {}).get(name, address))
                                 for name, address in TWO_HOSTS}, name="inventory-run.json")
    env = dict(setting.get("env", {}))
    if "retried" in setting:
        env.update(ANSIBLE_RETRY_FILES_ENABLED="true", ANSIBLE_RETRY_FILES_SAVE_PATH=folder)
    if "config" in setting:
        env["ANSIBLE_CONFIG"] = os.path.join(folder, "ansible.cfg")
        with open(env["ANSIBLE_CONFIG"], "w") as f:
            f.write(setting["config"])
    playbook, args = PLAYBOOK, []
    if "play" in setting:
        playbook = os.path.join(folder, "play.yml")
        lines = "".join(" " * setting.get("indent", 0) + f"{key}: {value}\n"
                        for key, value in (("resolver_probe_dist", dist), ("resolver_probe_reports", reports)))
        with open(playbook, "w") as f:
            f.write("---\n" + setting["play"].replace("SETTINGS\n", lines if "indent" in setting else ""))
    if "indent" not in setting:
        args += ["-e", "resolver_probe_dist=" + dist]
        if "REPORTS" not in json.dumps(setting):
            args += ["-e", "resolver_probe_reports=" + reports]
    args += setting.get("args", [])
    for extra in setting.get("extra", []):
        args += ["-e", extra]
    process = controller.playbook(inventory, 2, args, env, playbook)
    if holder is not None and holder.poll() is None:
        holder.kill()
        holder.wait()
        os.unlink(os.path.join(reports, LOCK))
    left = controller_files(reports)
    if setting.get("reports") == "read-only":
        subprocess.run(["umount", reports], check=True)
    return process.stdout.decode(errors="replace"), process.returncode, left, reports


VAULTED = """\
- name: A play with the reports folder vaulted inline, both folders under ~
  hosts: all
  vars:
    resolver_probe_dist: ~/dist-in-home
VAULTED_REPORTS
  roles:
    - resolver_probe.fleet.probe
"""


def check_vault_and_home(checks, fleet, controller):
    """An inline !vault value (the reports folder, in the play's vars, with
    a vault password file) and "~" in both folders, which Ansible expands
    to the controller's home in a path."""
    folder = os.path.join(fleet.world, "runs", "vault-and-home-" + controller.version)
    os.makedirs(folder)
    home = fleet.controller
    if not os.path.lexists(os.path.join(home, "dist-in-home")):
        os.symlink(fleet.dist, os.path.join(home, "dist-in-home"))
    reports = "reports-in-home-" + controller.version
    password = os.path.join(folder, "vault-password")
    with open(password, "w") as f:
        f.write("a password of the test\n")
    said = controller.run(["ansible-vault", "encrypt_string", "--vault-password-file", password,
                           "--name", "resolver_probe_reports", "~/" + reports]).stdout.decode()
    vaulted = "".join("    " + line + "\n" for line in said.splitlines()
                      if line.startswith("resolver_probe_reports:") or line.startswith(" "))
    playbook = os.path.join(folder, "play.yml")
    with open(playbook, "w") as f:
        f.write("---\n" + VAULTED.replace("VAULTED_REPORTS\n", vaulted))
    inventory = fleet.inventory({name: {"ansible_host": address} for name, address in TWO_HOSTS},
                                name="inventory-vault.json")
    process = controller.playbook(inventory, 2, ["--vault-password-file", password], {}, playbook)
    output = process.stdout.decode(errors="replace")
    left = controller_files(os.path.join(home, reports)) if os.path.isdir(os.path.join(home, reports)) else []
    checks.expect(f"{controller.version}, whole run, a vaulted reports folder and ~ in both folders: the reports in "
                  "the home", "!vault" in vaulted and process.returncode == 0 and not noise(output)
                  and left == ["dual-a.txt", "dual-b.txt", NOT_OK, "summary.json", "summary.txt"],
                  f"{vaulted}status {process.returncode}, left {left}\n" + output[-3000:])


def whole_runs(checks, fleet, controller, hosts):
    for case, setting, status, words in RUNS:
        output, returned, left, reports = whole_run(fleet, controller, case, setting)
        touched = f"TASK [{ROLE} : Probe the host" in output
        if status == 0:
            reported = setting.get("left", ["dual-a.txt", "dual-b.txt"])
            # The console's last lines, once for each batch: also when the
            # hosts' own steps summed the batch up.
            ok = returned == 0 and not noise(output) and left == sorted(reported + [NOT_OK, "summary.json",
                                                                                    "summary.txt"]) \
                and output.count('"The whole summary: ') == setting.get("told", 1)
            if ok:
                with open(os.path.join(reports, "summary.txt")) as f:
                    ok = f.readline() == words
        elif "retried" in setting:
            # Exactly the hosts not ok failed: the retry file names them.
            retries = [name for name in os.listdir(os.path.dirname(reports)) if name.endswith(".retry")]
            retried = None
            if len(retries) == 1:
                with open(os.path.join(os.path.dirname(reports), retries[0])) as f:
                    retried = f.read().split()
            with open(os.path.join(reports, NOT_OK)) as f:
                not_ok = f.read().split("\n")
            # The summary names the same hosts for --limit as the retry file.
            ok = returned == status and words in output and "summary.txt" in left and retried == setting["retried"] \
                and not_ok == setting["retried"] + [""]
            output += f"\nretry file: {retried}, {NOT_OK}: {not_ok}"
        elif "ends" in setting:
            # Past the limit, the play ends after the summary, as Ansible ends it: no task after the role
            # runs; within it, the task after the role runs on the other host.
            after = "TASK [After the role]" in output
            ok = returned == status and words in output and "summary.txt" in left \
                and after != setting["ends"] and ("NO MORE HOSTS LEFT" in output) == setting["ends"]
        elif "left_play" in setting:
            # Ansible's own failure for the host, and the host not run in the summary with its cause; the
            # other probed.
            try:
                with open(os.path.join(reports, "summary.json")) as f:
                    records = json.load(f)["hosts"]
            except OSError:
                records = {}
            gone = setting["left_play"]
            ok = returned == status and words in output and touched \
                and records.get(gone, {}).get("status") == "not run" \
                and all(record["status"] == "ok" for name, record in records.items() if name != gone)
        else:
            ok = returned == status and words in output and not touched and left == []
        # A run-wide refusal is said once, not once for each host.
        ok = ok and output.count("fatal:") == setting.get("fatal", output.count("fatal:"))
        checks.expect(f"{controller.version}, whole run, {case}: status {status}, \"{words.strip()}\"", ok,
                      f"status {returned}, left {left}\n" + "\n".join(noise(output)) + "\n" + output[-3000:])
    check_vault_and_home(checks, fleet, controller)
    # Ansible's own remote folder, which gathering facts in a user's play makes.
    theirs = ["~/.ansible", "~/.ansible/tmp"]
    for name in ("dual-a", "dual-b", "silent"):
        left = [path for path in hosts[name].left_behind() if path not in theirs]
        checks.expect(f"{controller.version}, whole runs: nothing of ours left on {name}", not left, repr(left))


def main():
    args = sys.argv[1:]
    at = args.index("--roots")
    roots = os.path.abspath(args[at + 1])
    del args[at:at + 2]
    # debootstrap needs the network, which the sandbox has not.
    ansible_controllers.prepare(roots)
    tools = os.path.join(TOP, "build", "debian-tools")
    debian_tools.unpacked("chrony", tools)
    support.enter_sandbox()
    checks = support.Checks()
    with support.Resolver("127.0.0.1 localhost\n", ZONE), support.FaultServer("servfail", SERVFAIL), \
            support.FaultServer("silent", SILENT):
        for kind in ansible_controllers.CONTROLLERS:
            with ssh_fleet.Fleet() as fleet, kind(roots) as bare:
                fleet.dist, probe, _ = make_dist(fleet.world, args)
                fleet.debian_tools = tools
                controller = Controller(bare, fleet, collection_of(args, fleet.world))
                hosts = fleet_run(checks, fleet, controller, probe)
                whole_runs(checks, fleet, controller, hosts)
            # The trixie root is kept for the next runs, and other clones'.
            left = bare.left_behind(fleet.world)
            checks.expect(f"{bare.name}: the controller keeps nothing of the run", not left, f"left: {left}")
    checks.finish()


if __name__ == "__main__":
    main()
