#!/usr/bin/env python3
"""The fleet run's decisions without hosts: its settings and the run-wide
refusals (ansible/plugins/plugin_utils/settings.py, batch.py), as tables
of a host's variables as Ansible gives them and what each must come to,
templated with Ansible's own Templar; and the framing of what a host side
writes (plugins/action/probe.py).

- of_host: each host's own settings, and why a host cannot be probed with
  them (the run goes on without it);
- run_wide: the settings of the whole run, and why one stops it;
- takes_part: a when: on the role, judged for each host;
- prepare's refusals: hosts that disagree on a run-wide setting, a
  timeout wrong for every host, and a release folder without one release
  of each target;
- framed: the report between the run's marks, whatever a login banner
  wrote before, and what a run cut, lost or failed leaves; the companion's
  part after it;
- each state its word: a run's status and report as a host's record (a
  probe that never started is not run, whatever stopped it), a host that
  left the play before its probe, and a cause that ssh gave no words to;
- the time clients: whether a host has one installed, by the companion's
  rule, as the host's sh finds it (the companion is sent only then); what
  the summary shows of the companion's metrics of a host's clients, and of
  a companion cut, failed or lost;
- what a host is sent (the release tarball as it is, or the programs) as
  the release, the host's gzip and tar, and its time client make it, run
  by the host's own script under sh, on its standard input and from a
  file, with stand-ins for the programs.

Usage: fleet_decisions_test.py   (needs ansible-core)
"""

import gzip
import io
import os
import random
import shlex
import shutil
import subprocess
import tarfile
import tempfile

import probe_support as support

HOME = os.path.expanduser("~")


def role_defaults():
    """The probe role's defaults, as Ansible reads them: the one home of each
    setting's default. (YAML comes with ansible-core, which main needs first.)"""
    import yaml
    with open(os.path.join(os.path.dirname(support.HERE), "ansible", "roles", "probe", "defaults", "main.yml")) as f:
        return yaml.safe_load(f)


# The role's defaults, read once ansible-core is known to be there (main).
DEFAULTS = {}

OF_HOST = [
    # what the host's variables change, the settings it must come to (those named), why it is not run
    ({}, {"resolver_probe_host": "pool.ntp.org.", "resolver_probe_timeout": 60}, None),
    ({"resolver_probe_timeout": "20"}, {"resolver_probe_timeout": 20}, None),
    ({"resolver_probe_service": 123}, {"resolver_probe_service": "123"}, None),
    ({"site": "time.example.net", "resolver_probe_host": "{{ site }}"}, {"resolver_probe_host": "time.example.net"},
     None),
    ({"resolver_probe_host": ""}, {"resolver_probe_host": ""}, None),
    ({"resolver_probe_targets": {"riscv64": "linux-riscv64"}}, {"resolver_probe_targets": {"riscv64": "linux-riscv64"}},
     None),
    ({"resolver_probe_timeout": "abc"}, {}, "resolver_probe_timeout"),
    ({"resolver_probe_timeout": 0}, {}, "resolver_probe_timeout must be a whole number of seconds above 0, not 0"),
    ({"resolver_probe_timeout": -5}, {}, "resolver_probe_timeout must be a whole number of seconds above 0, not -5"),
    ({"resolver_probe_host": "{{ site_ntp_server }}"}, {}, "resolver_probe_host: "),
    ({"resolver_probe_host": "a\0b"}, {}, "resolver_probe_host holds a NUL byte"),
    ({"resolver_probe_targets": "linux-x86_64"}, {}, "resolver_probe_targets"),
    ({"resolver_probe_service": None}, {}, "resolver_probe_service is set to no value"),
    ({"resolver_probe_timeout": None}, {}, "resolver_probe_timeout is set to no value"),
]
UNSET = object()

RUN_WIDE = [
    # what the host's variables change, the run-wide settings they must come to, or words of the refusal
    ({}, {"resolver_probe_dist": "", "resolver_probe_reports": "reports", "resolver_probe_strict": False}, None),
    ({"resolver_probe_strict": "yes"}, {"resolver_probe_strict": True}, None),
    ({"resolver_probe_strict": "Off"}, {"resolver_probe_strict": False}, None),
    ({"resolver_probe_strict": 1}, {"resolver_probe_strict": True}, None),
    ({"resolver_probe_strict": "maybe"}, None, "resolver_probe_strict"),
    ({"resolver_probe_reports": "~/reports", "resolver_probe_dist": "~/dist"},
     {"resolver_probe_reports": HOME + "/reports", "resolver_probe_dist": HOME + "/dist"}, None),
    ({"where": "/srv", "resolver_probe_dist": "{{ where }}/dist"}, {"resolver_probe_dist": "/srv/dist"}, None),
    ({"resolver_probe_dist": "{{ nowhere }}"}, None, "resolver_probe_dist: "),
    ({"resolver_probe_reports": UNSET}, None, "resolver_probe_reports is not set"),
    ({"resolver_probe_strict": None}, None, "resolver_probe_strict"),
]

TAKES_PART = [
    # the role's conditions, the host's variables, whether it takes part
    ([], {}, True),
    (["inventory_hostname != 'dual-a'"], {"inventory_hostname": "dual-b"}, True),
    (["inventory_hostname != 'dual-a'"], {"inventory_hostname": "dual-a"}, False),
    (["ntp | default(false)", "site == 'dc1'"], {"ntp": True, "site": "dc1"}, True),
    (["ntp | default(false)", "site == 'dc1'"], {"ntp": True, "site": "dc2"}, False),
    # A condition that cannot be evaluated: Ansible fails the host itself.
    (["undefined_thing"], {}, False),
]

# Hosts' run-wide settings as prepare takes them: what must stop the run.
AGREED = [
    # each host's reports folder, what prepare says (None: it goes on)
    ({"a1": "r", "a2": "r"}, None),
    ({"a1": "r", "a2": "r", "a3": "r", "b1": "other"},
     'resolver_probe_reports is run-wide, but the hosts disagree: "r" for a[1-3]; "other" for b1; set it once'),
]
TIMEOUTS = [
    # why each host is not run, whether the run stops
    ({"a1": "resolver_probe_timeout must be a whole number of seconds above 0, not 0",
      "a2": "resolver_probe_timeout must be a whole number of seconds above 0, not 0"}, True),
    ({"a1": "resolver_probe_timeout must be a whole number of seconds above 0, not 0", "a2": None}, False),
    ({"a1": "resolver_probe_host: undefined", "a2": "resolver_probe_host: undefined"}, False),
]

DISTS = [
    # the files of the release folder (None: no folder named; "missing": a
    # folder that does not exist), what prepare says (None: it goes on)
    (None, "name the folder of release tarballs: -e resolver_probe_dist=DIR"),
    ("missing", "resolver_probe_dist: [Errno 2] No such file or directory"),
    ([], "DIST holds no release tarball (resolver-probe-VERSION-linux-TARGET.tar.gz)"),
    (["resolver-probe-1.2.0-win64.zip", "SHA256SUMS", "resolver-probe-1.2.0-linux-x86_64.tar.gz.part"],
     "DIST holds no release tarball"),
    (["resolver-probe-1.2.0-linux-x86_64.tar.gz", "resolver-probe-1.2.0-linux-arm64.tar.gz"], None),
    (["resolver-probe-1.1.0-linux-x86_64.tar.gz", "resolver-probe-1.2.0-linux-x86_64.tar.gz",
      "resolver-probe-1.2.0-linux-arm64.tar.gz"], "DIST holds several releases of linux-x86_64: keep one"),
]

MARK = "resolver-probe-0f1e2d"
FRAMED = [
    # what the host side wrote, what framed() makes of it
    (b"Welcome to gps-1\nM begin\nline 1\nline 2\n\nM end 0\nM done\n", ("ran", b"line 1\nline 2\n", 0, b"", None, None)),
    (b"M begin\nline 1\n\nM end 0\nwarning: x\nM done\n", ("ran", b"line 1\n", 0, b"warning: x\n", None, None)),
    (b"M begin\n\nM end 0\nM done\n", ("ran", b"", 0, b"", None, None)),
    # A report cut mid-line, and a status without its done.
    (b"M begin\nline 1\nline\nM end 124\n", ("ran", b"line 1\nline", 124, b"", None, None)),
    # A banner that names a mark of another run is no frame of this one.
    (b"resolver-probe-aaaaaa begin\nM begin\nline 1\n\nM end 0\nM done\n", ("ran", b"line 1\n", 0, b"", None, None)),
    (b"M begin\nline 1\nli", ("lost", b"line 1\nli")),
    (b"Welcome\nM failed no folder to run the probe in: /tmp is full\n",
     ("failed", b"no folder to run the probe in: /tmp is full")),
    (b"Welcome\n", None),
    (b"", None),
    (b"a banner that says M failed x\n", None),
    # The companion's part after the probe's: its metrics, status and
    # standard error; none where no client is installed; cut on the way.
    (b"M begin\nline 1\n\nM end 0\nwarn\nM clients\nresolver_probe_time_client_up{client=\"chrony\"} 1\n"
     b"\nM clients-end 0\nchronyc: slow\nM done\n",
     ("ran", b"line 1\n", 0, b"warn\n", (b"resolver_probe_time_client_up{client=\"chrony\"} 1\n", 0,
                                       b"chronyc: slow\n"), None)),
    (b"M begin\nline 1\n\nM end 0\nM clients\n\nM clients-end 0\nM done\n",
     ("ran", b"line 1\n", 0, b"", (b"", 0, b""), None)),
    (b"M begin\nline 1\n\nM end 0\nM clients\nresolver_probe_time_cl",
     ("ran", b"line 1\n", 0, b"", (b"resolver_probe_time_cl", None, b""), None)),
    (b"M begin\nline 1\n\nM end 124\nM clients\n\nM clients-end 124\nM done\n",
     ("ran", b"line 1\n", 124, b"", (b"", 124, b""), None)),
    # The companion's look at a failed report, after the clients' part or
    # alone; cut on the way.
    (b"M begin\nline 1\n\nM end 0\nM clients\n\nM clients-end 0\nM cause\nresolver_probe_cause_info{cause=\"silent\"} 1\n"
     b"\nM cause-end 0\nM done\n",
     ("ran", b"line 1\n", 0, b"", (b"", 0, b""), (b"resolver_probe_cause_info{cause=\"silent\"} 1\n", 0, b""))),
    (b"M begin\nline 1\n\nM end 124\nwarn\nM cause\nresolver_probe_cause_info{cause=\"silent\"} 1\n\nM cause-end 0\n"
     b"timeout: x\nM done\n",
     ("ran", b"line 1\n", 124, b"warn\n", None, (b"resolver_probe_cause_info{cause=\"silent\"} 1\n", 0, b"timeout: x\n"))),
    (b"M begin\nline 1\n\nM end 0\nM clients\n\nM clients-end 0\nM cause\nresolver_probe_ca",
     ("ran", b"line 1\n", 0, b"", (b"", 0, b""), (b"resolver_probe_ca", None, b""))),
]


def metrics(*lines):
    return "".join("resolver_probe_time_" + line + "\n" for line in lines).encode()


CHRONY = 'client="chrony"'
MOVED = CHRONY + ',name="moved.test",address="192.0.2.10"'
KEPT = CHRONY + ',name="kept.test",address="192.0.2.20"'
# What the companion tells of a host's time clients (its status, its
# metrics), what the summary shows of them.
CLIENTS = [
    ((0, b""), "none installed"),
    ((0, metrics('client_up{client="systemd-timesyncd"} 0', 'sources_left_out{client="systemd-timesyncd"} 0')),
     "systemd-timesyncd: installed, but it did not answer (not running?)"),
    ((0, metrics("client_up{" + CHRONY + "} 1",
                 "source_info{" + MOVED + ',kind="server"} 1', "source_info{" + KEPT + ',kind="pool"} 1',
                 "source_reachable{" + MOVED + "} 0", "source_reachable{" + KEPT + "} 1",
                 "source_selected{" + MOVED + "} 0", "source_selected{" + KEPT + "} 1",
                 "source_address_resolves{" + MOVED + "} 0", "source_address_resolves{" + KEPT + "} 1",
                 "source_unresolved{" + CHRONY + ',name="never.test",kind="server"} 1',
                 "sources_left_out{" + CHRONY + "} 0")),
     "chrony: 2 sources, 1 selected; stale: moved.test 192.0.2.10 (unreachable); unresolved: never.test"),
    # Stale but still answering; silent but still resolving; no answer
    # to judge by (no address_resolves); beyond the bound.
    ((0, metrics("client_up{" + CHRONY + "} 1",
                 "source_info{" + MOVED + ',kind="server"} 1', "source_info{" + KEPT + ',kind="server"} 1',
                 "source_reachable{" + MOVED + "} 1", "source_reachable{" + KEPT + "} 0",
                 "source_address_resolves{" + MOVED + "} 0", "source_address_resolves{" + KEPT + "} 1",
                 "sources_left_out{" + CHRONY + "} 3")),
     "chrony: 5 sources, 0 selected; stale: moved.test 192.0.2.10 (reachable); unreachable: kept.test "
     "192.0.2.20; 3 beyond the companion's bound"),
    ((0, metrics("client_up{" + CHRONY + "} 1", "source_info{" + MOVED + ',kind="server"} 1',
                 "source_reachable{" + MOVED + "} 1", "source_selected{" + MOVED + "} 1")),
     "chrony: 1 source, 1 selected"),
    # A name held without a source, as its address is another source's: it resolves.
    ((0, metrics("client_up{" + CHRONY + "} 1", "source_info{" + MOVED + ',kind="server"} 1',
                 "source_reachable{" + MOVED + "} 1", "source_selected{" + MOVED + "} 1",
                 "source_shared{" + CHRONY + ',name="dhcp.test",kind="server",address="192.0.2.10"} 1')),
     "chrony: 1 source, 1 selected; held without a source, as another source has its address: dhcp.test "
     "192.0.2.10"),
    # A pool's member the pool's answer no longer gives is no stale source.
    ((0, metrics("client_up{" + CHRONY + "} 1", "source_info{" + MOVED + ',kind="pool"} 1',
                 "source_info{" + KEPT + ',kind="pool"} 1', "source_reachable{" + MOVED + "} 1",
                 "source_reachable{" + KEPT + "} 1", "source_address_resolves{" + MOVED + "} 0",
                 "source_address_resolves{" + KEPT + "} 0")),
     "chrony: 2 sources, 0 selected; 2 pool members not in the pool's answer now"),
    # Two clients; a name with a quote and a backslash, as the companion
    # escapes them.
    ((0, metrics("client_up{" + CHRONY + "} 0", 'client_up{client="ntpsec"} 1',
                 'source_unresolved{client="ntpsec",name="a\\"b\\\\c",kind="pool"} 2')),
     'chrony: installed, but it did not answer (not running?) | ntpsec: 0 sources, 0 selected; '
     'unresolved: a"b\\c'),
    ((124, b""), "not read: the companion did not end within 75 s"),
    ((2, b""), "not read: the companion ended with status 2: no name to watch"),
    ((None, metrics('client_up{client="chr')), "not read: the connection was lost while the companion read them"),
]


def host_vars(changes):
    values = dict(DEFAULTS, **changes)
    return {name: value for name, value in values.items() if value is not UNSET}


def check_of_host(checks, settings, templar_of):
    for changes, expected, why in OF_HOST:
        variables = host_vars(changes)
        values, said = settings.of_host(templar_of(variables), variables)
        ok = (said is None if why is None else said is not None and why in said) \
            and all(values.get(name) == value for name, value in expected.items())
        checks.expect(f"each host's settings, {changes!r}: " + (f"not run, {why}" if why else f"{expected}"), ok,
                      f"got {values!r}, {said!r}")


def check_validated(checks, settings):
    """The settings' check, made once for settings hosts share, over
    generated settings of every kind a variable can hold: the same errors
    and settings as ArgumentSpecValidator's own check of each, and each
    host its own copy."""
    randomly = random.Random(20270104)
    kinds = [lambda: "pool.ntp.org.", lambda: "123", lambda: 60, lambda: "60", lambda: 6.5, lambda: True,
             lambda: None, lambda: -1, lambda: ["a"], lambda: ("a",), lambda: {"x86_64": "linux-x86_64"},
             lambda: {1: "linux-x86_64"}, lambda: "", lambda: "a\0b", lambda: {"x86_64": ["linux-x86_64"]}]
    bad = []
    for _ in range(400):
        values = {name: randomly.choice(kinds)() for name in settings.HOST_SPEC if randomly.random() < 0.9}
        theirs = settings.ArgumentSpecValidator(settings.HOST_SPEC).validate(values)
        for _ in range(2):
            errors, ours = settings.validated(values)
            if errors != list(theirs.error_messages) or (not errors and ours != theirs.validated_parameters):
                bad.append(f"{values!r}: {errors} {ours!r}, against {theirs.error_messages} "
                           f"{theirs.validated_parameters!r}")
            if isinstance(ours.get("resolver_probe_targets"), dict):
                ours["resolver_probe_targets"]["mutated"] = True
    checks.expect("the settings' check made once for shared settings, 400 generated: as ArgumentSpecValidator's, "
                  "each host its own copy", not bad, "\n".join(bad[:3]))


class HostVars(dict):
    """hostvars as a step is given them: each host's variables, and the
    variable manager's store of registered results, or none."""

    def __init__(self, hosts, stored):
        super().__init__(hosts)
        self.stored = stored
        self._variable_manager = type("Manager", (), {})()
        if stored:
            # A host with nothing registered has no entry there at all.
            self._variable_manager._nonpersistent_fact_cache = {name: dict(values) for name, values in hosts.items()
                                                                 if values}

    def __getitem__(self, name):
        # With the store there, hostvars would work each host's variables out whole.
        if self.stored:
            raise KeyError(f"hostvars read for {name}, with the store there")
        return super().__getitem__(name)


def check_records(checks, settings):
    """This play's registered results, by host: the same from the variable
    manager's store as from hostvars."""
    hosts = {"a": {"resolver_probe_outcome": {"play": "p1", "status": "ok"}},
             "b": {"resolver_probe_outcome": {"play": "p0", "status": "ok"}},
             "c": {"resolver_probe_outcome": {"skipped": True}}, "d": {}}
    expected = {"a": {"play": "p1", "status": "ok"}}
    for stored in (True, False):
        task_vars = {"ansible_play_hosts_all": sorted(hosts), "hostvars": HostVars(hosts, stored)}
        try:
            got = settings.records(task_vars, "resolver_probe_outcome", "p1")
        except KeyError as error:
            got = str(error)
        checks.expect("this play's records, from " + ("the variable manager's store" if stored else "hostvars"),
                      got == expected, f"got {got}")


def check_run_wide(checks, settings, templar_of, error):
    for changes, expected, why in RUN_WIDE:
        variables = host_vars(changes)
        try:
            values, said = settings.run_wide(templar_of(variables), variables), None
        except error as refused:
            values, said = None, str(refused)
        ok = (said is not None and why in said) if why else \
            (said is None and all(values[name] == value for name, value in expected.items()))
        checks.expect(f"run-wide settings, {changes!r}: " + (f"refused, {why}" if why else f"{expected}"), ok,
                      f"got {values!r}, {said!r}")


def check_takes_part(checks, settings, templar_of, loader):
    from ansible.playbook.task import Task
    for when, variables, expected in TAKES_PART:
        task = Task.load({"action": "ansible.builtin.debug", "when": when}, loader=loader)
        got = settings.takes_part(task, templar_of(variables), variables)
        checks.expect(f"when: {when}, {variables}: " + ("takes part" if expected else "left out"), got == expected,
                      f"got {got!r}")


def check_refusals(checks, batch, error):
    for reports, expected in AGREED:
        taken = {name: {"run_wide": {"resolver_probe_reports": value}} for name, value in reports.items()}
        try:
            said = None if batch.agreed(taken, "resolver_probe_reports") else "no value"
        except error as refused:
            said = refused.message if hasattr(refused, "message") else str(refused)
        ok = said == expected if expected is None else said is not None and said.startswith(expected)
        checks.expect(f"reports folders {reports}: " + (expected or "agreed"), ok, f"got {said!r}")
    for whys, stops in TIMEOUTS:
        taken = {name: ({"not_run": why} if why else {}) for name, why in whys.items()}
        try:
            batch.check_timeout(taken)
            stopped = False
        except error:
            stopped = True
        checks.expect(f"not run: {list(whys.values())}: " + ("the run stops" if stops else "the run goes on"),
                      stopped == stops)


def check_dists(checks, batch, error):
    for files, expected in DISTS:
        with tempfile.TemporaryDirectory() as folder:
            if files is None:
                dist = ""
            elif files == "missing":
                dist = os.path.join(folder, "missing")
            else:
                dist = folder
                for name in files:
                    open(os.path.join(folder, name), "w").close()
            try:
                batch.check_dist(dist)
                said = None
            except error as refused:
                said = (refused.message if hasattr(refused, "message") else str(refused)) \
                    .replace(os.path.realpath(folder), "DIST")
        ok = said is None if expected is None else said is not None and said.startswith(expected)
        checks.expect(f"release folder {files}: " + (expected or "goes on"), ok, f"got {said!r}")


STANZA = "Package: {0}\nStatus: {1}\nArchitecture: amd64\n\n"
INSTALLED = [
    # the clients' programs there, dpkg's status (None: none), whether the companion will find a client installed
    ([], STANZA.format("chrony", "install ok installed"), False),
    (["chronyd"], None, True),
    (["chronyd"], STANZA.format("chrony", "install ok installed"), True),
    (["chronyd"], STANZA.format("chrony", "deinstall ok config-files"), False),
    (["chronyd"], "", False),
    (["chronyd"], STANZA.format("chrony-extra", "install ok installed") + STANZA.format("xchrony", "install ok installed"),
     False),
    (["chronyd"], "Package: chrony\nArchitecture: amd64\nVersion: 4.3\nStatus: install ok installed\n\n", True),
    (["chronyd"], "Package: chrony\n\nPackage: other\nStatus: install ok installed\n\n", False),
    (["chronyd"], STANZA.format("systemd-timesyncd", "install ok installed"), True),
    (["ntpd", "timesyncd"], STANZA.format("ntpsec", "install ok unpacked") + STANZA.format("chrony", "purge ok not-installed"),
     False),
]


def check_installed(checks, clients, probe):
    """The host's part of the first round trip, run by sh on files of the
    case, and the decision taken from what it printed."""
    with tempfile.TemporaryDirectory() as folder:
        for number, (present, status, expected) in enumerate(INSTALLED):
            case = os.path.join(folder, str(number))
            os.makedirs(case)
            table = [(package, os.path.join(case, os.path.basename(program)))
                     for package, program in probe.TIME_CLIENTS]
            for _, program in table:
                if os.path.basename(program).replace("systemd-", "") in present:
                    with open(program, "w") as f:
                        f.write("#!/bin/sh\n")
                    os.chmod(program, 0o755)
            path = os.path.join(case, "status")
            if status is not None:
                with open(path, "w") as f:
                    f.write(status)
            command = "sh -c '" + clients.INSTALLED_SH.format(
                programs=" ".join(program for _, program in table),
                packages=" ".join(package for package, _ in table), status=path) + "; :'"
            done = subprocess.run(["sh", "-c", command], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            got = clients.any_installed(done.stdout.splitlines(), table)
            checks.expect(f"installed: {present} {status!r:.70}: {expected}", done.returncode == 0 and got == expected,
                          f"got {got}, printed {done.stdout!r}")


# What the host's sh finds of the tools that unpack a tarball: whether it unpacks.
UNPACKS = [(("gzip", "tar"), True), (("gzip",), False), (("tar",), False), ((), False)]

# The stand-in probe fails for fail.test; the stand-in companion, asked
# for a report's cause, names one and says the report's first line on
# standard error.
PROBE_STAND_IN = ('#!/bin/sh\nprintf "Using hostname %s service %s\\nAF_UNSPEC:\\n" "$1" "$2"\n'
                  '[ "$1" != fail.test ] || echo "getaddrinfo error: Temporary failure in name resolution"\n')
CAUSE_LINE = 'resolver_probe_cause_info{cause="servfail",nameserver="127.0.0.53",nameserver_kind="loopback"} 1'
COMPANION_STAND_IN = ("#!/bin/sh\ncase \" $* \" in\n*\" --report \"*) echo '" + CAUSE_LINE + "'; head -n 1 report >&2 ;;\n"
                      "*) echo 'resolver_probe_time_client_up{client=\"chrony\"} 1' ;;\nesac\n")
PAYLOADS = [
    # the programs of the release's tarball, whether the host unpacks it,
    # whether a time client is installed, whether the connection takes
    # standard input; then what the host is sent ("tarball", "probe",
    # "gzipped probe", "both": the probe's binary, then its companion's),
    # whether the companion runs there, and whether the record says none
    # installed; or why the host is not run
    (("resolver-probe", "resolver-probe-metrics"), True, True, True, ("tarball", True, False)),
    (("resolver-probe", "resolver-probe-metrics"), True, True, False, ("tarball", True, False)),
    (("resolver-probe", "resolver-probe-metrics"), True, False, True, ("gzipped probe", False, True)),
    (("resolver-probe", "resolver-probe-metrics"), True, False, False, ("probe", False, True)),
    (("resolver-probe", "resolver-probe-metrics"), False, True, True, ("both", True, False)),
    (("resolver-probe", "resolver-probe-metrics"), False, False, True, ("probe", False, True)),
    (("resolver-probe", "resolver-probe-metrics"), False, False, False, ("probe", False, True)),
    # A release without the companion: the probe alone, and no word of clients.
    (("resolver-probe",), True, True, True, ("tarball", False, False)),
    (("resolver-probe",), True, False, True, ("gzipped probe", False, False)),
    (("resolver-probe",), False, True, False, ("probe", False, False)),
    (("resolver-probe-metrics",), True, True, True, "the release of linux-test holds no resolver-probe"),
    (("resolver-probe-metrics",), False, False, True, "the release of linux-test holds no resolver-probe"),
]


DEFAULT_SSH_ARGS = "-C -o ControlMaster=auto -o ControlPersist=60s"
SSH_ARGS = [
    # the connection's ssh_args, Ansible's default; the step's ssh_args
    (DEFAULT_SSH_ARGS, DEFAULT_SSH_ARGS, "-o ControlMaster=auto -o ControlPersist=60s"),
    ("-C", "-C", ""),
    # A user's own stay as they are, -C or not.
    (DEFAULT_SSH_ARGS + " -o ForwardAgent=no", DEFAULT_SSH_ARGS, DEFAULT_SSH_ARGS + " -o ForwardAgent=no"),
    ("-o ControlMaster=auto -o ControlPersist=60s -C", DEFAULT_SSH_ARGS,
     "-o ControlMaster=auto -o ControlPersist=60s -C"),
    ("-o ControlMaster=auto", "-o ControlMaster=auto", "-o ControlMaster=auto"),
    ("", DEFAULT_SSH_ARGS, ""),
    (None, DEFAULT_SSH_ARGS, None),
]


def check_ssh_args(checks, probe):
    for args, default, expected in SSH_ARGS:
        got = probe.uncompressed(args, default)
        checks.expect(f"ssh_args {args!r}, Ansible's {default!r}: {expected!r}", got == expected, f"got {got!r}")
    with tempfile.TemporaryDirectory() as folder:
        [path] = [os.path.join(folder, "dist", name) for name in os.listdir(release_of(folder, ("resolver-probe",)))]
        made = probe.release.gzipped(path, "resolver-probe", folder)
        os.utime(path, ns=(1, 1))
        again = probe.release.gzipped(path, "resolver-probe", folder)
        checks.expect("the probe gzipped once for the run, and made again for a tarball that changed",
                      gzip.decompress(made) == PROBE_STAND_IN.encode() and made == again
                      and len([name for name in os.listdir(folder) if name.endswith(".gz")]) == 2,
                      f"got {os.listdir(folder)}")
        # What the tarball holds, found once for the run: asked again, the
        # answer is the kept one, until the tarball changes.
        names = ("resolver-probe", "resolver-probe-metrics")
        found = probe.release.names_held(path, names, folder)
        with open(path, "r+b") as f:
            kept = os.stat(path)
            f.write(b"not a tarball")
        os.utime(path, ns=(kept.st_atime_ns, kept.st_mtime_ns))
        again = probe.release.names_held(path, names, folder)
        os.utime(path, ns=(2, 2))
        try:
            changed = probe.release.names_held(path, names, folder)
        except tarfile.TarError as error:
            changed = f"read again: {error}"
        checks.expect("what the tarball holds found once for the run, and read again for a tarball that changed",
                      found == again == {"resolver-probe": True} and changed.startswith("read again"),
                      f"got {found}, {again}, {changed}")


# The login shells a host may have: the command that carries a script
# must run it as sh would, whatever the shell that reads it first.
LOGIN_SHELLS = ("sh", "bash", "tcsh", "csh")


def check_command(checks, host):
    """A script in the command, over generated bytes: every byte but NUL,
    each of the characters that one of the login shells takes for its own
    more often than chance would give them, and standard input all the
    script's. A script too long for the command goes on standard input."""
    shells = [shell for shell in LOGIN_SHELLS if shutil.which(shell)]
    missing = sorted(set(LOGIN_SHELLS) - set(shells))
    if missing and os.environ.get("CI") == "true":
        checks.expect(f"the login shells are installed ({', '.join(missing)} missing)", False)
    special = b"'\"\\$`!%\n\t #;&|<>(){}[]*?~^="
    randomly = random.Random(20270104)
    cases = []
    for _ in range(60):
        size = randomly.randrange(0, 300)
        cases.append(bytes(randomly.choice(special) if randomly.random() < 0.5 else randomly.randrange(1, 256)
                           for _ in range(size)))
    bad = []
    for value in cases:
        script = b"v=" + shlex.quote(value.decode("latin-1")).encode("latin-1") + b"\nprintf '%s|' \"$v\"\ncat\n"
        command = host.command_of(script)
        for shell in shells:
            done = subprocess.run([shell, "-c", command], input=b"the payload", stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=30)
            if done.stdout != value + b"|the payload":
                bad.append(f"{shell}, {value!r}: {done.stdout!r}")
    checks.expect(f"a script in the command, 60 generated values under {', '.join(shells)}: run as sh runs it, "
                  "standard input all its own", not bad, "\n".join(bad[:3]))
    long_script = b"v=" + b"x" * host.LONGEST_COMMAND + b"\nprintf '%s|' \"${#v}\"\ncat\n"
    command, data = host.on_stdin(long_script, b"the payload")
    done = subprocess.run(["sh", "-c", command], input=data, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=30)
    checks.expect("a script too long for the command: on standard input before its payload",
                  host.command_of(long_script) is None and command == host.ON_STDIN
                  and done.stdout == str(host.LONGEST_COMMAND).encode() + b"|the payload", f"got {done.stdout[-200:]!r}")


def check_unpacks(checks, probe):
    """The host's part of the first round trip on gzip and tar, run by sh
    with a PATH that holds only the tools of the case."""
    with tempfile.TemporaryDirectory() as folder:
        for tools, expected in UNPACKS:
            bin_folder = os.path.join(folder, "-".join(tools) or "none")
            os.makedirs(bin_folder)
            for tool in tools:
                os.symlink(shutil.which(tool), os.path.join(bin_folder, tool))
            done = subprocess.run(["/bin/sh", "-c", probe.UNPACKS_SH], stdout=subprocess.PIPE, text=True,
                                  env={"PATH": bin_folder})
            checks.expect(f"unpacks with {tools}: {expected}", done.stdout.strip() == ("unpacks" if expected else ""),
                          f"printed {done.stdout!r}")


def release_of(folder, programs):
    """A release folder with one tarball of linux-test, of stand-ins."""
    dist = os.path.join(folder, "dist")
    os.makedirs(dist)
    name = "resolver-probe-9.9.9-linux-test"
    with tarfile.open(os.path.join(dist, name + ".tar.gz"), "w:gz") as tar:
        for program in programs + ("README.md",):
            text = {"resolver-probe": PROBE_STAND_IN, "resolver-probe-metrics": COMPANION_STAND_IN}.get(program, "")
            member = tarfile.TarInfo(f"{name}/{program}")
            member.size, member.mode = len(text), 0o755
            tar.addfile(member, io.BytesIO(text.encode()))
    return dist


def sent_as(payload, sizes):
    if "packed" in sizes:
        return "tarball" if payload.startswith(b"\x1f\x8b") else "not a tarball"
    if "gzipped" in sizes:
        return "gzipped probe" if gzip.decompress(payload) == PROBE_STAND_IN.encode() else "not the probe"
    return "both" if "probe_size" in sizes else "probe" if payload == PROBE_STAND_IN.encode() else "other"


def run_host_script(probe, host, folder, payload, sizes, from_file, asked="pool.ntp.org.", frame="framed"):
    """The host's script as the probe action hands it to sh: in the command,
    with the payload on standard input, or with the payload put in the home
    first (a connection without standard input). Gives what framed() (or
    framed_cause()) makes of it, and what is left in the host's temporary
    folder and home."""
    tmp, home = os.path.join(folder, "tmp"), os.path.join(folder, "home")
    os.makedirs(tmp)
    os.makedirs(home)
    mark = "resolver-probe-0f1e2d"
    script = host.script(probe.SCRIPT, mark=mark, timeout=5, host=asked, service="123", **sizes)
    env = {"PATH": os.environ["PATH"], "TMPDIR": tmp, "HOME": home}
    if from_file:
        with open(os.path.join(home, ".payload"), "wb") as f:
            f.write(payload)
        with open(os.path.join(home, ".payload.sh"), "wb") as f:
            f.write(host.from_file(script, ".payload"))
        done = subprocess.run(["sh", ".payload.sh"], cwd=home, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=30)
    else:
        command, data = host.on_stdin(script, payload)
        done = subprocess.run(["sh", "-c", command], input=data, cwd=home, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    return getattr(probe, frame)(done.stdout, mark), os.listdir(tmp) + os.listdir(home)


def check_payloads(checks, probe, host, error):
    report = b"Using hostname pool.ntp.org. service 123\nAF_UNSPEC:\n"
    for programs, unpacks, has_client, on_stdin, expected in PAYLOADS:
        name = f"sent {programs}, {'unpacks' if unpacks else 'no gzip or tar'}, " \
               f"{'a client' if has_client else 'no client'}, {'on standard input' if on_stdin else 'from a file'}"
        with tempfile.TemporaryDirectory() as folder:
            dist = release_of(folder, programs)
            try:
                payload, has_companion, sizes = probe.ActionModule._payload(dist, "linux-test", unpacks, has_client,
                                                                            on_stdin)
            except error as refused:
                checks.expect(f"{name}: not run, {expected}", str(refused) == expected, f"got {refused}")
                continue
            kind, runs, none_installed = expected
            if has_companion and has_client:
                sizes["companion_timeout"] = 20
            checks.expect(f"{name}: {kind}", (sent_as(payload, sizes), "companion_timeout" in sizes,
                                              has_companion and not has_client) == expected,
                          f"got {sent_as(payload, sizes)}, {sizes}, companion {has_companion}")
            outcome, left = run_host_script(probe, host, os.path.join(folder, "host"), payload, sizes, not on_stdin)
            clients = (b'resolver_probe_time_client_up{client="chrony"} 1\n', 0, b"") if runs else None
            checks.expect(f"{name}: the report" + (", the companion's metrics" if runs else "") + ", nothing left",
                          outcome == ("ran", report, 0, b"", clients, None) and left == [], f"got {outcome}, left {left}")
            if not has_companion:
                continue
            # A failed report: looked at in the same round trip where the
            # companion came with the probe, else in one of its own.
            failed = b"Using hostname fail.test service 123\nAF_UNSPEC:\ngetaddrinfo error: Temporary failure in name resolution\n"
            cause = (CAUSE_LINE.encode() + b"\n", 0, b"Using hostname fail.test service 123\n")
            if runs:
                outcome, left = run_host_script(probe, host, os.path.join(folder, "failed"), payload, sizes,
                                                not on_stdin, asked="fail.test")
                checks.expect(f"{name}: a failed report, its cause, nothing left",
                              outcome == ("ran", failed, 0, b"", clients, cause) and left == [],
                              f"got {outcome}, left {left}")
            else:
                payload, _, sizes = probe.ActionModule._payload(dist, "linux-test", unpacks, True, on_stdin)
                sizes.update(companion_timeout=20, looked_at=failed.decode())
                outcome, left = run_host_script(probe, host, os.path.join(folder, "looked"), payload, sizes,
                                                not on_stdin, asked="fail.test", frame="framed_cause")
                checks.expect(f"{name}: a failed report sent back, its cause, nothing left",
                              outcome == cause and left == [], f"got {outcome}, left {left}")


# What the host's look told (its status, its metrics), and the summary's
# words for the host's line.
CAUSES = [
    ((0, CAUSE_LINE + '\nresolver_probe_nameserver_state_info{nameserver="127.0.0.53",nameserver_kind="loopback",'
      'state="servfail"} 1\n'), "127.0.0.53 answers SERVFAIL (local stub)"),
    ((0, 'resolver_probe_cause_info{cause="port_unreachable",nameserver="192.0.2.53",nameserver_kind="remote"} 1\n'),
     "nothing listens on 192.0.2.53 port 53"),
    ((0, 'resolver_probe_cause_info{cause="nss_hosts_without_dns",nameserver="",nameserver_kind=""} 1\n'),
     "the hosts line of /etc/nsswitch.conf does not reach dns"),
    ((0, ""), "none: the companion named none"),
    ((124, CAUSE_LINE + "\n"), "none: the companion did not end within 75 s"),
    ((None, "resolver_probe_cau"), "none: the connection was lost while the companion looked"),
    ((2, ""), "none: the companion ended with status 2: --report takes the one name its report is of, and -o"),
]


def check_causes(checks, causes):
    for (status, told), expected in CAUSES:
        said = b"--report takes the one name its report is of, and -o\n" if status == 2 else b""
        record = causes.outcome((told.encode(), status, said), 75)
        got = causes.words(record["cause"]) if record["cause"] else "none: " + record["cause_error"]
        checks.expect(f"the look, status {status}, {told[-50:]!r}: {expected}", got == expected, f"got {got!r}")
    named = causes.read((CAUSE_LINE + "\n").encode())
    checks.expect("the look's record keeps the nameserver and its kind",
                  named == {"cause": "servfail", "nameserver": "127.0.0.53", "nameserver_kind": "loopback",
                            "nameservers": []}, repr(named))


def check_clients(checks, clients):
    for (status, told), expected in CLIENTS:
        record = clients.outcome((told, status, b"no name to watch\n" if status == 2 else b""), 75)
        got = clients.host_text(record)
        checks.expect(f"time clients, status {status}, {told[-60:]!r}: {expected}", got == expected, f"got {got!r}")


def check_framed(checks, probe):
    for written, expected in FRAMED:
        got = probe.framed(written.replace(b"M ", MARK.encode() + b" "), MARK)
        checks.expect(f"framed {written[:50]!r}: {expected!r:.60}", got == expected, f"got {got!r}")


FULL_REPORT = ("Using hostname pool.ntp.org. service 123\nAF_UNSPEC:\n\t192.0.2.1\nAF_INET:\n\t192.0.2.1\n"
               "AF_INET6:\ngetaddrinfo error: No address associated with hostname\n")
STATES = [
    # the probe's exit status (timeout's), its report, its standard error, then the record's status and words
    (0, FULL_REPORT, "", "ok", None),
    (124, FULL_REPORT[:60], "", "cut short", "no end within 10 s"),
    (1, FULL_REPORT, "", "cut short", "the probe ended with status 1"),
    (125, "", "timeout: fork system call failed: Resource temporarily unavailable", "not run",
     "the probe could not start there (status 125): timeout: fork system call failed"),
    (126, "", "timeout: failed to run command './resolver-probe': Permission denied", "not run",
     "the probe could not start there (status 126)"),
    (127, "", "timeout: failed to run command './resolver-probe': No such file or directory", "not run",
     "the probe could not start there (status 127)"),
]


LIMITS = [
    # the play's max_fail_percentage, the batch's hosts, those failed; whether the play must end
    (None, 10, 10, False),
    (0, 2, 0, False),
    (0, 2, 1, True),
    (50, 2, 1, False),
    (49, 2, 1, True),
    (5, 42, 2, False),
    (5, 42, 3, True),
    (100, 3, 3, False),
]


def check_limits(checks, batch):
    for limit, hosts, failed, ends in LIMITS:
        names = [f"h{i}" for i in range(hosts)]
        why = batch.over_limit(limit, set(names), set(names[:failed]))
        checks.expect(f"max_fail_percentage {limit}, {failed} of {hosts} hosts failed: "
                      + ("the play ends" if ends else "it goes on"),
                      (why is not None) == ends and (not ends or f"{failed} of the batch's {hosts} hosts" in why),
                      repr(why))


def check_states(checks, probe, batch, summary):
    for status, report, stderr, state, words in STATES:
        record = probe.probed(report.encode(), report.split("\n", 1)[0].encode(), status, stderr, 10)
        checks.expect(f"the probe's status {status}{', nothing written' if not report else ''}: {state}",
                      record["status"] == state and (words is None or words in record.get("message", ""))
                      and ("waiting" not in record if state == "not run" else True), repr(record))
    left = batch.record_of(None)
    checks.expect("a host that left the play before its probe: not run, failed or unreachable in an earlier task",
                  left["status"] == "not run" and left["message"] == summary.NO_OUTCOME
                  and "earlier task" in left["message"], repr(left))
    for said, shown in [("Failed to connect to the host via ssh:", "Failed to connect to the host via ssh: ssh gave "
                                                                   "no reason"),
                        ("", "ssh gave no reason"),
                        ("Failed to connect to the host via ssh: Connection refused",
                         "Failed to connect to the host via ssh: Connection refused")]:
        got = probe.with_reason(said, "ssh gave no reason")
        checks.expect(f"ssh's words {said!r}: {shown!r}", got == shown, repr(got))


class Named:
    def __init__(self, name, parent=None, rescue=()):
        self.name, self._parent, self.rescue = name, parent, list(rescue)

    def get_name(self):
        return self.name


class Result:
    """A TaskResult as a callback is given it: the task, the host, the result."""

    def __init__(self, host, task, result):
        self._host, self._task, self._result = Named(host), task, result
        self._host.get_name = lambda: host


def check_failures_callback(checks, failures, summary):
    """The collection's callback: which failures it keeps as a host's cause,
    and what the summary says of a host that left the play with one."""
    play_block = Named("a block")
    rescuing = Named("a block with a rescue", rescue=[Named("rescue it")])
    cases = [
        # name, the callback's call, its task, the result, the cause kept (None: none)
        ("a failed task", "failed", Named("A check of the site's", play_block), {"msg": "site policy says no"},
         'failed before the role, at the task "A check of the site\'s": site policy says no'),
        ("a failure ignore_errors lets pass", "ignored", Named("An ignored check", play_block), {"msg": "ignored"},
         None),
        ("a failure a rescue takes", "failed", Named("A rescued check", Named("inner", rescuing)), {"msg": "x"}, None),
        ("a failed command, its stderr", "failed", Named("A command", play_block), {"rc": 1, "stderr": "no\nway"},
         'failed before the role, at the task "A command": no way'),
        ("unreachable, as 2.19 words it", "unreachable", Named("Gathering Facts", play_block),
         {"msg": "Task failed: Failed to connect to the host via ssh: Connection refused"},
         'unreachable before the role, at the task "Gathering Facts": Failed to connect to the host via ssh: '
         'Connection refused'),
        ("failed with no message", "failed", Named("A silent one", play_block), {},
         'failed before the role, at the task "A silent one": Ansible gave no message'),
    ]
    callback = failures.CallbackModule()
    for name, call, task, result, kept in cases:
        failures.CAUSES.clear()
        event = Result("web01", task, result)
        if call == "unreachable":
            callback.v2_runner_on_unreachable(event)
        else:
            callback.v2_runner_on_failed(event, ignore_errors=call == "ignored")
        cause = failures.CAUSES.get("web01")
        said = summary.left_the_play(cause) if cause else None
        checks.expect(f"the failures callback, {name}: " + (repr(kept) if kept else "no cause kept"), said == kept,
                      repr(said))
    callback.v2_playbook_on_play_start(None)
    checks.expect("the failures callback: a new play starts with no cause kept", failures.CAUSES == {})


def main():
    settings = support.collection_module("plugins.plugin_utils.settings")
    DEFAULTS.update(role_defaults())
    batch = support.collection_module("plugins.plugin_utils.batch")
    probe = support.collection_module("plugins.action.probe")
    from ansible.errors import AnsibleActionFail, AnsibleError
    from ansible.parsing.dataloader import DataLoader
    from ansible.template import Templar

    loader = DataLoader()

    def templar_of(variables):
        return Templar(loader=loader, variables=variables)

    checks = support.Checks()
    check_of_host(checks, settings, templar_of)
    check_validated(checks, settings)
    check_records(checks, settings)
    check_run_wide(checks, settings, templar_of, AnsibleError)
    check_takes_part(checks, settings, templar_of, loader)
    check_refusals(checks, batch, AnsibleActionFail)
    check_dists(checks, batch, AnsibleActionFail)
    check_framed(checks, probe)
    check_states(checks, probe, batch, support.collection_module("plugins.plugin_utils.summary"))
    check_limits(checks, batch)
    check_failures_callback(checks, support.collection_module("plugins.callback.failures"),
                            support.collection_module("plugins.plugin_utils.summary"))
    clients = support.collection_module("plugins.plugin_utils.clients")
    check_causes(checks, support.collection_module("plugins.plugin_utils.cause"))
    check_installed(checks, clients, probe)
    check_clients(checks, clients)
    check_unpacks(checks, probe)
    check_ssh_args(checks, probe)
    check_command(checks, support.collection_module("plugins.plugin_utils.host"))
    check_payloads(checks, probe, support.collection_module("plugins.plugin_utils.host"),
                   probe.NotRun)
    checks.finish()


if __name__ == "__main__":
    main()
