#!/usr/bin/env python3
"""What resolver-probe-metrics says of the time clients' sources against
what the clients themselves say, with Debian's own chronyd, ntpd and
systemd-timesyncd (unpacked from their packages) running in the test's
network namespace, timesyncd on a system bus of the test's.
The time servers are chronyds of the test (local stratum 8) in a second
namespace of its own, joined by a veth pair; the names come from a hosts
file the test rewrites in place. No client can set the clock: chronyd runs
with -x, ntpd with "disable ntp", and none has CAP_SYS_TIME.

For each client, the same story, a table of steps:
  - moving.test gives server A; never.test gives nothing; pool.test gives
    C and D;
  - moving.test moves to B while A answers: the client keeps A, which the
    resolver no longer gives;
  - A stops: the client still holds A, and A no longer answers;
then the client stopped; chronyd with more sources than the companion
shows; and chronyd with its command port closed. At each
step the companion's metrics must agree with the client's own word, read
by the client's own tool (chronyc; ntpsec's python library for ntpq;
busctl's JSON for timesyncd, which tells only the server it uses), and
the fleet's reader of the same metrics (the collection's
plugin_utils/clients.py) with the metrics.

--no-outages leaves out the steps where a server stops, which wait for
ntpd to find it silent (about 40 s): the sanitizers' run, where the
release's has waited.

Usage: time_sources_test.py COMPANION PROBE --debian-tools FOLDER [--no-outages]
"""

import argparse
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import debian_tools
import probe_support as support

FAR = "192.0.2.1"  # this namespace's end of the veth pair
SERVERS = {"A": "192.0.2.10", "B": "192.0.2.11", "C": "192.0.2.12", "D": "192.0.2.13"}

HOSTS_BEFORE = {"moving.test": ["A"], "pool.test": ["C", "D"]}
HOSTS_MOVED = {"moving.test": ["B"], "pool.test": ["C", "D"]}
HOSTS_SHRUNK = {"moving.test": ["B"], "pool.test": ["C"]}

CHRONY_CONF = """initstepslew 1000 moving.test
server moving.test iburst minpoll -4 maxpoll -4
server never.test iburst minpoll -4 maxpoll -4
pool pool.test iburst minpoll -4 maxpoll -4 maxsources 2
port 0
cmdport {cmdport}
bindcmdaddress 127.0.0.1
pidfile {dir}/chronyd.pid
"""

NTPSEC_CONF = """server moving.test iburst minpoll 0 maxpoll 0
server never.test iburst minpoll 0 maxpoll 0
pool pool.test iburst minpoll 0 maxpoll 0
tos maxclock 5
disable ntp
restrict default kod nomodify noquery limited
restrict 127.0.0.1
restrict ::1
"""

TIMESYNCD_CONF = """[Time]
NTP=moving.test never.test pool.test
PollIntervalMinSec=16
PollIntervalMaxSec=16
"""

# The system bus of the test's own, which lets anyone own and call anything.
DBUS_CONF = """<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

SERVER_CONF = """local stratum 8
allow
bindaddress {address}
port 123
cmdport 0
pidfile {dir}/server-{name}.pid
"""


def run_quiet(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


class World:
    """The servers' namespace, the hosts file, and the mounts that make
    this namespace's /etc, /usr/bin, /usr/sbin and dpkg's status the
    test's."""

    def __init__(self, tools, folder):
        self.tools = tools
        self.dir = folder
        self.servers = {}

    def __enter__(self):
        support.loopback_up()
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        far = f"/proc/{self.holder.pid}/ns/net"
        time.sleep(0.1)
        self.inside = ["nsenter", "--net=" + far]
        steps = [["ip", "link", "add", "tsv0", "type", "veth", "peer", "name", "tsv1", "netns", str(self.holder.pid)],
                 ["ip", "addr", "add", FAR + "/24", "dev", "tsv0"],
                 ["ip", "link", "set", "tsv0", "up"],
                 self.inside + ["ip", "link", "set", "lo", "up"],
                 self.inside + ["ip", "link", "set", "tsv1", "up"]]
        steps += [self.inside + ["ip", "addr", "add", address + "/24", "dev", "tsv1"] for address in SERVERS.values()]
        for step in steps:
            done = run_quiet(step)
            if done.returncode != 0:
                raise RuntimeError(f"{step}: {done.stdout}")
        etc = os.path.join(self.dir, "etc")
        for folder in ("chrony", "ntpsec", "resolver-probe", "systemd"):
            os.makedirs(os.path.join(etc, folder), exist_ok=True)
        with open(os.path.join(etc, "resolver-probe", "watch"), "w") as f:
            f.write("# the time clients' names\n")
        with open(os.path.join(etc, "nsswitch.conf"), "w") as f:
            f.write("hosts: files\nservices: files\n")
        self.set_hosts(HOSTS_BEFORE)
        self.status = os.path.join(self.dir, "status")
        mounts = [["mount", "-t", "overlay", "overlay", "-o", f"lowerdir={etc}:/etc", "/etc"],
                  ["mount", "--bind", os.path.join(self.dir, "hosts"), "/etc/hosts"],
                  ["mount", "-t", "overlay", "overlay", "-o",
                   f"lowerdir={os.path.join(self.tools, 'chrony', 'usr', 'bin')}:/usr/bin", "/usr/bin"]]
        # The clients' programs where their packages put them.
        sbin = ":".join(os.path.join(self.tools, package, "usr", "sbin") for package in ("chrony", "ntpsec"))
        mounts.append(["mount", "-t", "overlay", "overlay", "-o", f"lowerdir={sbin}:/usr/sbin", "/usr/sbin"])
        timesyncd = os.path.join(self.tools, "systemd-timesyncd", "lib", "systemd")
        mounts += [["mount", "-t", "overlay", "overlay", "-o", f"lowerdir={timesyncd}:/usr/lib/systemd",
                    "/usr/lib/systemd"],
                   ["mount", "-t", "tmpfs", "tmpfs", "/run"],
                   ["mount", "-t", "tmpfs", "tmpfs", "/var/lib/systemd"]]
        self.set_installed([])
        mounts.append(["mount", "--bind", self.status, "/var/lib/dpkg/status"])
        for mount in mounts:
            subprocess.run(mount, check=True)
        for name in SERVERS:
            self.start_server(name)
        self.start_bus()
        return self

    def start_bus(self):
        os.makedirs("/run/dbus")
        conf = os.path.join(self.dir, "dbus.conf")
        with open(conf, "w") as f:
            f.write(DBUS_CONF)
        self.bus = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + conf],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists("/run/dbus/system_bus_socket"):
            if self.bus.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("dbus-daemon did not start")
            time.sleep(0.02)

    def set_hosts(self, names):
        """Rewritten in place: the bind mount follows the file."""
        lines = [f"{SERVERS[server]} {name}\n" for name, servers in names.items() for server in servers]
        with open(os.path.join(self.dir, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n" + "".join(lines))

    def set_installed(self, packages):
        with open(self.status, "w") as f:
            f.write("".join(f"Package: {p}\nStatus: install ok installed\n\n" for p in packages))

    def write_conf(self, path, text):
        with open(os.path.join(self.dir, "etc", path), "w") as f:
            f.write(text)

    def start_server(self, name):
        conf = os.path.join(self.dir, f"server-{name}.conf")
        with open(conf, "w") as f:
            f.write(SERVER_CONF.format(address=SERVERS[name], dir=self.dir, name=name))
        chronyd = os.path.join(self.tools, "chrony", "usr", "sbin", "chronyd")
        self.servers[name] = subprocess.Popen(self.inside + [chronyd, "-4", "-x", "-d", "-u", "root", "-f", conf],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_server(self, name):
        stop(self.servers.pop(name))

    def __exit__(self, *exc):
        for name in list(self.servers):
            self.stop_server(name)
        stop(self.bus)
        stop(self.holder)


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# --- What each client says itself ---

def chrony_view(tools):
    """{(name, address or ""): (reachable, selected)} as chronyc tells."""
    chronyc = os.path.join(tools, "chrony", "usr", "bin", "chronyc")
    lines = []
    for flag in ("-n", "-N"):
        done = run_quiet([chronyc, "-c", flag, "-h", "127.0.0.1", "sources", "-a"], timeout=20)
        if done.returncode != 0:
            return None
        lines.append([line.split(",") for line in done.stdout.splitlines()])
    # Two listings, one numeric and one named: a source the client replaced
    # between them (a pool's, under load) leaves rows that do not pair up,
    # which is no view at all; the caller asks again.
    if len(lines[0]) != len(lines[1]) or any(len(row) < 6 for rows in lines for row in rows):
        return None
    view = {}
    for numeric, named in zip(*lines):
        address = "" if numeric[2].startswith("ID#") else numeric[2]
        key = (named[2], address)
        view[key] = view.get(key, ()) + ((int(numeric[5], 8) != 0, numeric[1] == "*"),)
    return view


def ntpsec_view(tools):
    """The same, as ntpsec's own python library (ntpq's) reads ntpd."""
    package = os.path.join(os.path.abspath(tools), "python3-ntp", "usr", "lib")
    # The library looks for its C part beside itself first.
    beside = os.path.join(package, "python3", "dist-packages", "ntp", "libntpc.so")
    if not os.path.exists(beside):
        os.symlink(os.path.join(package, "x86_64-linux-gnu", "ntp", "libntpc.so"), beside)
    sys.path.insert(0, os.path.join(package, "python3", "dist-packages"))
    import ntp.packet  # noqa: E402 (from the unpacked package)
    session = ntp.packet.ControlSession()
    session.primary_timeout = 2000
    if not session.openhost("127.0.0.1"):
        return None
    try:
        associations = session.readstat()
        entries = [(a.associd, a.status, session.readvar(a.associd)) for a in associations]
    except ntp.packet.ControlException:
        return None
    pools = [v.get("srchost", "") for _, _, v in entries if v.get("refid") == "POOL"]
    view = {}
    for _, status, v in entries:
        configured = bool(status & 0x8000)
        address = "" if v.get("srcadr") in (None, "0.0.0.0", "::") else str(v["srcadr"])
        if v.get("refid") == "POOL":
            continue
        name = v.get("srchost", "") if configured else (pools[0] if len(pools) == 1 else "")
        key = (name, address)
        selected = ((status >> 8) & 7) in (6, 7)
        reach = v.get("reach", 0)
        reachable = (int(reach, 0) if isinstance(reach, str) else reach) != 0
        view[key] = view.get(key, ()) + ((reachable, selected),)
    return view


def start_chronyd(world, cmdport=323):
    world.write_conf("chrony/chrony.conf", CHRONY_CONF.format(dir=world.dir, cmdport=cmdport))
    chronyd = os.path.join(world.tools, "chrony", "usr", "sbin", "chronyd")
    return subprocess.Popen([chronyd, "-x", "-d", "-u", "root", "-f", "/etc/chrony/chrony.conf"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_ntpd(world):
    world.write_conf("ntpsec/ntp.conf", NTPSEC_CONF)
    ntpd = os.path.join(world.tools, "ntpsec", "usr", "sbin", "ntpd")
    # -n: in the foreground; it keeps root, but holds no CAP_SYS_TIME (below).
    return subprocess.Popen(["setpriv", "--inh-caps=-sys_time", "--bounding-set=-sys_time",
                             ntpd, "-n", "-c", "/etc/ntpsec/ntp.conf", "-l", os.path.join(world.dir, "ntpd.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# Once A stops: ntpd never asks for a server's name again, and keeps A,
# which no longer answers; chronyd, polling every 1/16 s here, soon
# replaces a source that stopped answering, asking its name again.
AFTER_A_STOPS = {
    "chrony": lambda client, a, b: any_of(
        expect_values(client, "moving.test", a, reachable=0, address_resolves=0),
        expect_values(client, "moving.test", b, reachable=1, address_resolves=1)),
    "ntpsec": lambda client, a, b: expect_values(client, "moving.test", a, reachable=0, address_resolves=0),
    # timesyncd tells only the server it uses: A until it gives up on it.
    "systemd-timesyncd": lambda client, a, b: any_of(
        expect_values(client, "moving.test", a, address_resolves=0), absent(client, "moving.test", a)),
}

# What each client tells beyond the server it uses.
TELLS_ALL_SOURCES = {"chrony", "ntpsec"}

def timesyncd_view(tools):
    """The one server it uses, as busctl reads its properties in JSON
    (the companion reads busctl's plain form)."""
    done = run_quiet(["busctl", "--system", "--auto-start=no", "--json=short", "get-property",
                      "org.freedesktop.timesync1", "/org/freedesktop/timesync1", "org.freedesktop.timesync1.Manager",
                      "ServerName", "ServerAddress", "NTPMessage", "PollIntervalUSec"], timeout=20)
    if done.returncode != 0:
        return None
    name, address, message, poll = (json.loads(line)["data"] for line in done.stdout.splitlines())
    family, raw = address
    text = socket.inet_ntop(family, bytes(raw)) if raw else ""
    if not name and not text:
        return {}
    came = message[11] / 1e6  # the destination time of the last answer
    reachable = came > 0 and time.time() - came <= 8 * poll / 1e6
    return {(name, text): ((reachable, reachable),)}


def start_timesyncd(world):
    world.write_conf("systemd/timesyncd.conf", TIMESYNCD_CONF)
    # Its own user where its package made one; any other will do, with no capability.
    try:
        user = pwd.getpwnam("systemd-timesync")
    except KeyError:
        user = pwd.getpwnam("nobody")
    os.makedirs("/var/lib/systemd/timesync", exist_ok=True)
    os.chown("/var/lib/systemd/timesync", user.pw_uid, user.pw_gid)
    return subprocess.Popen(["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups",
                             "--inh-caps=-all", "--bounding-set=-all", "/lib/systemd/systemd-timesyncd"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# Debian's packages the world is made of.
PACKAGES = ("chrony", "ntpsec", "python3-ntp", "systemd-timesyncd")

CLIENTS = {
    # package: (start, its own view)
    "chrony": (start_chronyd, chrony_view),
    "ntpsec": (start_ntpd, ntpsec_view),
    "systemd-timesyncd": (start_timesyncd, timesyncd_view),
}


# --- What the companion says ---

# The fleet's reader of the companion's metrics (main() imports it).
FLEET_CLIENTS = None

SAMPLE = re.compile(r'^(resolver_probe_time_\w+)\{(.*)\} (\S+)$')
LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')


def companion_view(companion, probe):
    done = subprocess.run([companion, "-o", "-p", probe, "-t", "10"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60)
    samples = {}
    for line in done.stdout.splitlines():
        match = SAMPLE.match(line)
        if match:
            labels = dict(LABEL.findall(match.group(2)))
            samples.setdefault(match.group(1), []).append((labels, float(match.group(3))))
    return done, samples


def by_source(samples, metric, client):
    return {(l["name"], l["address"]): v for l, v in samples.get(metric, []) if l["client"] == client}


def agreement(samples, client, view):
    """What differs between the companion's sources and the client's."""
    problems = []
    reachable = by_source(samples, "resolver_probe_time_source_reachable", client)
    selected = by_source(samples, "resolver_probe_time_source_selected", client)
    theirs = {key: states[0] for key, states in view.items() if key[1]}
    if set(reachable) != set(theirs):
        problems.append(f"sources {sorted(reachable)} against the client's {sorted(theirs)}")
    for key, (reach, chosen) in theirs.items():
        if key in reachable and (reachable[key] == 1) != reach:
            problems.append(f"{key} reachable {reachable[key]}, the client says {reach}")
        if key in selected and (selected[key] == 1) != chosen:
            problems.append(f"{key} selected {selected[key]}, the client says {chosen}")
    unresolved = {l["name"]: v for l, v in samples.get("resolver_probe_time_source_unresolved", [])
                  if l["client"] == client}
    theirs_unresolved = {key[0]: len(states) for key, states in view.items() if not key[1]}
    if unresolved != theirs_unresolved:
        problems.append(f"unresolved {unresolved}, the client holds {theirs_unresolved}")
    return problems


def fleet_agreement(fleet_clients, stdout, samples, client):
    """What differs between the samples and what the fleet's reader of the
    same metrics (the collection's plugin_utils/clients.py) makes of them."""
    entry = {found["client"]: found for found in fleet_clients.read(stdout.encode())}.get(client)
    up = {labels["client"]: v for labels, v in samples.get("resolver_probe_time_client_up", [])}
    if client not in up or entry is None:
        return [] if client not in up and entry is None else [f"the fleet's reader: {entry}, the samples: {up}"]
    metrics = ("reachable", "selected", "address_resolves")
    ours = {key: tuple(None if by_source(samples, "resolver_probe_time_source_" + metric, client).get(key) is None
                       else by_source(samples, "resolver_probe_time_source_" + metric, client)[key] == 1
                       for metric in metrics)
            for key in by_source(samples, "resolver_probe_time_source_info", client)}
    theirs = {(source["name"], source["address"]): tuple(source[metric] for metric in metrics)
              for source in entry["sources"]}
    unresolved = {labels["name"]: int(v) for labels, v in samples.get("resolver_probe_time_source_unresolved", [])
                  if labels["client"] == client}
    theirs_unresolved = {found["name"]: found["sources"] for found in entry["unresolved"]}
    problems = [] if entry["up"] == (up[client] == 1) else [f"the fleet's reader: up {entry['up']}"]
    if ours != theirs:
        problems.append(f"the fleet's reader: sources {theirs}, the samples {ours}")
    if unresolved != theirs_unresolved:
        problems.append(f"the fleet's reader: unresolved {theirs_unresolved}, the samples {unresolved}")
    return problems


def settled(companion, probe, client, tools, wanted, seconds=60):
    """Runs the companion until it and the client agree and wanted holds of
    the companion's samples; the last samples, and what was wrong."""
    view_of = CLIENTS[client][1]
    deadline = time.monotonic() + seconds
    while True:
        before = view_of(tools)
        done, samples = companion_view(companion, probe)
        after = view_of(tools)
        problems = ["the client's view changed during the run"] if before != after else []
        problems += agreement(samples, client, after or {}) if after is not None else ["the client did not answer"]
        problems += wanted(samples) + fleet_agreement(FLEET_CLIENTS, done.stdout, samples, client)
        if not problems or time.monotonic() > deadline:
            return samples, problems, done.stderr
        time.sleep(0.5)


def value(samples, metric, client, name, address):
    return by_source(samples, metric, client).get((name, address))


def expect_values(client, name, address, **metrics):
    """The wanted step: these metrics of the source have these values."""
    def wanted(samples):
        problems = []
        for metric, expected in metrics.items():
            got = value(samples, "resolver_probe_time_source_" + metric, client, name, address)
            if got != expected:
                problems.append(f"{metric} of {name} {address}: {got}, wanted {expected}")
        return problems
    return wanted


def expect_kinds(client, kinds):
    """The wanted step: each name's sources of the kind its line gives."""
    def wanted(samples):
        got = {(l["name"], l["kind"]) for l, _ in samples.get("resolver_probe_time_source_info", [])
               if l["client"] == client and l["name"] in kinds}
        want = set(kinds.items())
        return [] if got == want else [f"kinds {sorted(got)}, wanted {sorted(want)}"]
    return wanted


def absent(client, name, address):
    def wanted(samples):
        got = by_source(samples, "resolver_probe_time_source_info", client)
        return [f"{name} {address} still shown"] if (name, address) in got else []
    return wanted


def any_of(*wants):
    def wanted(samples):
        problems = [want(samples) for want in wants]
        return [] if any(not p for p in problems) else [" or ".join("; ".join(p) for p in problems)]
    return wanted


def all_of(*wants):
    return lambda samples: [p for want in wants for p in want(samples)]


def check_client(checks, companion, probe, world, client, outages):
    start, _ = CLIENTS[client]
    world.set_hosts(HOSTS_BEFORE)
    world.set_installed([client])
    for name in ("A", "D"):
        if name not in world.servers:
            world.start_server(name)
    process = start(world)
    a, b, c, d = (SERVERS[n] for n in "ABCD")
    every = client in TELLS_ALL_SOURCES
    never = (lambda s: [] if any(l["name"] == "never.test" for l, _ in
                                 s.get("resolver_probe_time_source_unresolved", [])) else ["never.test not told"])
    steps = [
        ("the name gives A and A answers", None,
         all_of(expect_values(client, "moving.test", a, reachable=1, address_resolves=1),
                expect_kinds(client, {"moving.test": "server", **({"pool.test": "pool"} if every else {})}),
                *([expect_values(client, "pool.test", c, reachable=1, address_resolves=1), never] if every else []))),
        ("the name moves to B while A answers", lambda: world.set_hosts(HOSTS_MOVED),
         expect_values(client, "moving.test", a, reachable=1, address_resolves=0)),
    ]
    if outages:
        steps.append(("A stops answering", lambda: world.stop_server("A"), AFTER_A_STOPS[client](client, a, b)))
    if every and outages:
        # A member that stopped answering and left the pool's answers:
        # each client drops it, or still holds it, unreachable.
        steps.append(("a pool's member is gone", lambda: (world.set_hosts(HOSTS_SHRUNK), world.stop_server("D")),
                      all_of(any_of(expect_values(client, "pool.test", d, reachable=0, address_resolves=0),
                                    absent(client, "pool.test", d)),
                             expect_values(client, "pool.test", c, reachable=1, address_resolves=1))))
    try:
        for name, change, wanted in steps:
            if change is not None:
                change()
            samples, problems, stderr = settled(companion, probe, client, world.tools, wanted)
            up = [v for l, v in samples.get("resolver_probe_time_client_up", []) if l["client"] == client]
            checks.expect(f"{client}: {name}", not problems and up == [1], f"{problems} up={up}\n{stderr}")
    finally:
        stop(process)
    # Not running: said so, and asking starts nothing.
    done, samples = companion_view(companion, probe)
    up = [v for l, v in samples.get("resolver_probe_time_client_up", []) if l["client"] == client]
    checks.expect(f"{client}: not running", up == [0] and client in done.stderr and
                  not samples.get("resolver_probe_time_source_info"), f"up={up} {done.stderr}")


def check_source_bound(checks, companion, probe, world):
    """A client of more sources than the companion shows: the first 64,
    and the others counted."""
    world.set_installed(["chrony"])
    servers = "".join(f"server 198.51.100.{n} minpoll 6\n" for n in range(1, 71))
    world.write_conf("chrony/chrony.conf", servers + "port 0\nbindcmdaddress 127.0.0.1\n"
                     f"pidfile {world.dir}/chronyd.pid\n")
    chronyd = os.path.join(world.tools, "chrony", "usr", "sbin", "chronyd")
    process = subprocess.Popen([chronyd, "-x", "-d", "-u", "root", "-f", "/etc/chrony/chrony.conf"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while len(chrony_view(world.tools) or {}) < 70 and time.monotonic() < deadline:
            time.sleep(0.1)
        _, samples = companion_view(companion, probe)
        shown = samples.get("resolver_probe_time_source_info", [])
        left = [v for l, v in samples.get("resolver_probe_time_sources_left_out", [])]
        checks.expect("chrony with 70 sources: 64 shown, 6 left out", len(shown) == 64 and left == [6],
                      f"{len(shown)} shown, left out {left}")
    finally:
        stop(process)


def check_closed_command_port(checks, companion, probe, world):
    world.set_installed(["chrony"])
    process = start_chronyd(world, cmdport=0)
    try:
        time.sleep(0.5)
        done, samples = companion_view(companion, probe)
        up = [v for l, v in samples.get("resolver_probe_time_client_up", [])]
        checks.expect("chrony with cmdport 0: not up, said so", process.poll() is None and up == [0] and
                      "chrony's sources cannot be read" in done.stderr, f"up={up} {done.stderr}")
    finally:
        stop(process)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("companion")
    parser.add_argument("probe")
    parser.add_argument("--debian-tools", required=True)
    parser.add_argument("--no-outages", action="store_true")
    args = parser.parse_args()
    companion, probe = os.path.abspath(args.companion), os.path.abspath(args.probe)
    tools = os.path.abspath(args.debian_tools)
    # Fetched before the namespace, which has no way out.
    for package in PACKAGES:
        debian_tools.unpacked(package, tools)
    global FLEET_CLIENTS
    FLEET_CLIENTS = support.collection_module("plugins.plugin_utils.clients")
    support.enter_sandbox()
    for tool in ("ip", "nsenter", "setpriv", "busctl", "dbus-daemon"):
        if shutil.which(tool) is None:
            support.skip(f"{tool} is not installed")
    if not os.path.exists("/var/lib/dpkg/status"):
        support.skip("no dpkg status to stand in for")
    checks = support.Checks()
    with tempfile.TemporaryDirectory(prefix="time-sources-") as folder, World(tools, folder) as world:
        for client in CLIENTS:
            check_client(checks, companion, probe, world, client, not args.no_outages)
        check_source_bound(checks, companion, probe, world)
        check_closed_command_port(checks, companion, probe, world)
    checks.finish()


if __name__ == "__main__":
    main()
