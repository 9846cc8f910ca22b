#!/usr/bin/env python3
"""What resolver-probe-metrics says of the time clients' sources against
what the clients themselves say, with one Debian release's own chronyd,
ntpd and systemd-timesyncd running in the test's network namespace,
timesyncd on a system bus of the test's. Each runs, with its own tools,
in a view (chroot) of that release: this machine's files with the
packages unpacked over them for its own release, or a root kept in the
roots' folder for another (their dependencies installed, the packages
unpacked: they conflict, each being the system's time daemon). The
companion runs on this machine, where the clients' programs and tools
are wrappers that run the view's own, as on a host of that release.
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
then the client stopped; the three running at once; chronyd stopped and
restarted between the companion's two questions; chronyd with more
sources than the companion shows; chronyd with its command port closed;
and ntpd refusing mode 6 queries from loopback. At each
step the companion's metrics must agree with the client's own word, read
by the client's own tool (chronyc; ntpsec's python library for ntpq;
busctl's JSON for timesyncd, which tells only the server it uses); so
must the fleet's reader of the same metrics (the collection's
plugin_utils/clients.py), and the alerts promtool fires over the
samples, labelled as a scrape labels them and held past the alerts'
"for", against those the client's word and the hosts file call for.

--no-outages leaves out the steps where a server stops, which wait for
ntpd to find it silent (about 40 s): the sanitizers' run, where the
release's has waited.

Usage: time_sources_test.py COMPANION PROBE --release NAME --debian-tools FOLDER --roots FOLDER
                           [--no-outages]
(RESOLVER_PROBE_ROOTS, where set, names the roots' folder instead.)
"""

import argparse
import contextlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import booted_root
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
    """The servers' namespace, the hosts file, and a view of one release's
    root in which the clients and their own tools run (chroot), the
    test's files over its /etc. The companion runs on this machine, where
    mounts make /etc, the clients' programs, their tools (wrappers that run
    the view's own) and dpkg's status the test's, as on a host of that
    release."""

    def __init__(self, layers, folder):
        self.layers = layers  # the view's folders, the top one first
        self.dir = folder
        self.view = os.path.join(folder, "view")
        self.servers = {}

    def __enter__(self):
        self.holder = self.bus = None
        try:
            return self.made()
        except BaseException:
            self.__exit__()
            raise

    def made(self):
        support.loopback_up()
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"], stdout=subprocess.DEVNULL)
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
        top = os.path.join(self.dir, "layers", "top")
        etc = os.path.join(top, "etc")
        for folder in ("chrony", "ntpsec", "resolver-probe", "systemd"):
            os.makedirs(os.path.join(etc, folder), exist_ok=True)
        with open(os.path.join(etc, "resolver-probe", "watch"), "w") as f:
            f.write("# the time clients' names\n")
        with open(os.path.join(etc, "nsswitch.conf"), "w") as f:
            f.write("hosts: files\nservices: files\n")
        self.set_hosts(HOSTS_BEFORE)
        self.status = os.path.join(self.dir, "status")
        self.set_installed([])
        hosts = os.path.join(self.dir, "hosts")
        view = self.view
        os.makedirs(view)
        # Read-only: what the clients write goes to the mounts over it.
        mounts = [["mount", "-t", "overlay", "overlay", "-o", "lowerdir=" + ":".join([top] + self.layers), view],
                  ["mount", "-t", "tmpfs", "tmpfs", "/run"],
                  ["mount", "-t", "tmpfs", "tmpfs", "/var/lib/systemd"],
                  ["mount", "--rbind", "/dev", view + "/dev"],
                  ["mount", "--rbind", "/proc", view + "/proc"],
                  ["mount", "--bind", "/run", view + "/run"],
                  ["mount", "--bind", "/var/lib/systemd", view + "/var/lib/systemd"],
                  ["mount", "-t", "tmpfs", "tmpfs", view + "/tmp"],
                  ["mkdir", "-p", view + self.dir],
                  ["mount", "--bind", self.dir, view + self.dir],
                  ["mount", "--bind", hosts, view + "/etc/hosts"],
                  ["mount", "-t", "overlay", "overlay", "-o", f"lowerdir={etc}:/etc", "/etc"],
                  ["mount", "--bind", hosts, "/etc/hosts"],
                  ["mount", "--bind", self.status, "/var/lib/dpkg/status"]]
        # The clients' programs and tools where their packages put them,
        # each running the view's own.
        for folder, programs in WRAPPED.items():
            wrappers = os.path.join(self.dir, "wrappers" + folder.replace("/", "-"))
            os.makedirs(wrappers)
            for program in programs:
                with open(os.path.join(wrappers, program), "w") as f:
                    f.write(f'#!/bin/sh\nexec chroot "{view}" {folder}/{program} "$@"\n' if program != "chronyc"
                            else CHRONYC_WRAPPER.format(view=view, dir=self.dir))
                os.chmod(os.path.join(wrappers, program), 0o755)
            mounts.append(["mount", "-t", "overlay", "overlay", "-o", f"lowerdir={wrappers}:{folder}", folder])
        for mount in mounts:
            subprocess.run(mount, check=True)
        for name in SERVERS:
            self.start_server(name)
        self.start_bus()
        return self

    def in_view(self, command):
        return ["chroot", self.view, "/usr/bin/env", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"] + command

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
        """Rewritten in place: the bind mounts follow the file."""
        self.names = {name: {SERVERS[server] for server in servers} for name, servers in names.items()}
        lines = [f"{SERVERS[server]} {name}\n" for name, servers in names.items() for server in servers]
        with open(os.path.join(self.dir, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n" + "".join(lines))

    def set_installed(self, packages):
        with open(self.status, "w") as f:
            f.write("".join(f"Package: {p}\nStatus: install ok installed\n\n" for p in packages))

    def write_conf(self, path, text):
        with open(os.path.join(self.dir, "layers", "top", "etc", path), "w") as f:
            f.write(text)

    def user(self, *names):
        """The first of names the view's passwd has: (uid, gid)."""
        with open(os.path.join(self.view, "etc", "passwd")) as f:
            users = {fields[0]: (int(fields[2]), int(fields[3])) for fields in
                     (line.split(":") for line in f) if len(fields) > 3}
        return next(users[name] for name in names if name in users)

    def start_server(self, name):
        conf = os.path.join(self.dir, f"server-{name}.conf")
        with open(conf, "w") as f:
            f.write(SERVER_CONF.format(address=SERVERS[name], dir=self.dir, name=name))
        self.servers[name] = subprocess.Popen(
            self.inside + self.in_view(NO_CLOCK + ["/usr/sbin/chronyd", "-4", "-x", "-d", "-u", "root", "-f", conf]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_answering(self, name, seconds=20):
        """Until the server answers a client's request: a client started
        before may give up on it and keep another for good (timesyncd)."""
        deadline = time.monotonic() + seconds
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            while time.monotonic() < deadline:
                s.sendto(b"\x23" + bytes(47), (SERVERS[name], 123))  # NTPv4, mode 3
                try:
                    if len(s.recv(512)) >= 48:
                        return
                except OSError:  # not listening yet, or no answer in time
                    time.sleep(0.1)
        raise RuntimeError(f"time server {name} does not answer")

    def stop_server(self, name):
        stop(self.servers.pop(name))

    def __exit__(self, *exc):
        for name in list(self.servers):
            self.stop_server(name)
        for process in (self.bus, self.holder):
            if process is not None:
                stop(process)
        # Before the folder goes: its files are the view's too.
        subprocess.run(["umount", "--recursive", "--lazy", self.view], stderr=subprocess.DEVNULL)


# The programs the companion looks for and runs, by folder.
WRAPPED = {"/usr/bin": ("chronyc", "busctl"), "/usr/sbin": ("chronyd", "ntpd"),
           "/usr/lib/systemd": ("systemd-timesyncd",)}

# chronyc as the others, and then, once, a step of the test's between the
# companion's two questions (the file between-chronyc, which it takes).
CHRONYC_WRAPPER = """#!/bin/sh
chroot "{view}" /usr/bin/chronyc "$@"
status=$?
if mv "{dir}/between-chronyc" "{dir}/between-chronyc.taken" 2>/dev/null; then
  sh "{dir}/between-chronyc.taken" >/dev/null 2>&1 </dev/null
fi
exit $status
"""

# Before each client and time server: it may not set the clock.
NO_CLOCK = ["setpriv", "--inh-caps=-sys_time", "--bounding-set=-sys_time"]


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# --- What each client says itself ---

def chrony_view(world):
    return chronyc_view(world.in_view(["/usr/bin/chronyc"]))


def chronyc_view(chronyc):
    """{(name, address or ""): (reachable, selected)} as chronyc (a command) tells."""
    lines = []
    for flag in ("-n", "-N"):
        done = run_quiet(chronyc + ["-c", flag, "-h", "127.0.0.1", "sources", "-a"], timeout=20)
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


# ntpq's own library, in the view's python: each association as
# [name, address, reachable, selected], in JSON.
NTPSEC_READER = """
import json, ntp.packet
session = ntp.packet.ControlSession()
session.primary_timeout = 2000
if not session.openhost("127.0.0.1"):
    raise SystemExit(1)
try:
    entries = [(a.status, session.readvar(a.associd)) for a in session.readstat()]
except ntp.packet.ControlException:
    raise SystemExit(1)
pools = [v.get("srchost", "") for _, v in entries if v.get("refid") == "POOL"]
rows = []
for status, v in entries:
    if v.get("refid") == "POOL":
        continue
    configured = bool(status & 0x8000)
    address = "" if v.get("srcadr") in (None, "0.0.0.0", "::") else str(v["srcadr"])
    # ntpq names an association that ntpd tells without srchost (one
    # configured by address) by its address, as the companion does.
    name = (v.get("srchost") or address) if configured else (pools[0] if len(pools) == 1 else "")
    reach = v.get("reach", 0)
    reachable = (int(reach, 0) if isinstance(reach, str) else reach) != 0
    rows.append([name, address, reachable, ((status >> 8) & 7) in (6, 7)])
print(json.dumps(rows))
"""


def ntpsec_view(world):
    """The same, as ntpsec's own python library (ntpq's) reads ntpd."""
    done = subprocess.run(world.in_view(["/usr/bin/python3", "-c", NTPSEC_READER]), stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, timeout=30)
    if done.returncode != 0:
        return None
    view = {}
    for name, address, reachable, selected in json.loads(done.stdout):
        view[(name, address)] = view.get((name, address), ()) + ((reachable, selected),)
    return view


def start_chronyd(world, cmdport=323):
    world.write_conf("chrony/chrony.conf", CHRONY_CONF.format(dir=world.dir, cmdport=cmdport))
    return subprocess.Popen(world.in_view(NO_CLOCK + ["/usr/sbin/chronyd", "-x", "-d", "-u", "root", "-f",
                                                      "/etc/chrony/chrony.conf"]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_ntpd(world):
    world.write_conf("ntpsec/ntp.conf", NTPSEC_CONF)
    # -n: in the foreground; it keeps root, but holds no CAP_SYS_TIME.
    return subprocess.Popen(world.in_view(NO_CLOCK + ["/usr/sbin/ntpd", "-n", "-c", "/etc/ntpsec/ntp.conf", "-l",
                                                      os.path.join(world.dir, "ntpd.log")]),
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

def timesyncd_view(world):
    """The one server it uses, as busctl reads its properties in JSON
    (the companion reads busctl's plain form)."""
    done = run_quiet(world.in_view(["/usr/bin/busctl", "--system", "--auto-start=no", "--json=short",
                                    "get-property", "org.freedesktop.timesync1", "/org/freedesktop/timesync1",
                                    "org.freedesktop.timesync1.Manager", "ServerName", "ServerAddress",
                                    "NTPMessage", "PollIntervalUSec"]), timeout=20)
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
    uid, gid = world.user("systemd-timesync", "nobody")
    os.makedirs("/var/lib/systemd/timesync", exist_ok=True)
    os.chown("/var/lib/systemd/timesync", uid, gid)
    return subprocess.Popen(world.in_view(["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups",
                                           "--inh-caps=-all", "--bounding-set=-all",
                                           "/lib/systemd/systemd-timesyncd"]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# Debian's packages the world is made of: unpacked over this machine's
# files for its own release, installed or unpacked in a root for another.
PACKAGES = ("chrony", "ntpsec", "python3-ntp", "systemd-timesyncd")
# They conflict, each being the system's time daemon: in a root, their
# dependencies are installed, and those that conflict unpacked.
ROOT_INSTALLED = "chrony python3-ntp systemd netbase"
ROOT_UNPACKED = "ntpsec systemd-timesyncd"

CLIENTS = {
    # package: (start, its own view)
    "chrony": (start_chronyd, chrony_view),
    "ntpsec": (start_ntpd, ntpsec_view),
    "systemd-timesyncd": (start_timesyncd, timesyncd_view),
}


# --- What the companion says ---

# The fleet's reader of the companion's metrics (main() imports it).
FLEET_CLIENTS = None
RULES = os.path.join(os.path.dirname(support.HERE), "prometheus", "resolver-probe.rules.yml")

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


# The alerts as Prometheus fires them over the companion's samples, as a
# scrape labels them, held for 20 minutes (their "for" is 15).
FIRING = 'count by (alertname, client, name, address) (ALERTS{alertstate="firing"})'
POOLS = {"pool.test"}


def alerts_called_for(view, names, client):
    """The alerts the client's own view calls for, with what the hosts file
    gives (names): {alertname: {(name, address)}}."""
    held = {key for key, states in view.items() for _ in states}
    stale = {(name, address) for (name, address), states in view.items()
             if address and name not in POOLS and address not in names.get(name, set())
             and not any(reachable for reachable, _ in states)}
    never = {(name, "") for name, address in held if not address and
             (name not in POOLS or not any(n == name and a for n, a in held))}
    reachable = any(reachable for states in view.values() for reachable, _ in states)
    return {"ResolverProbeTimeSourceStale": stale, "ResolverProbeTimeSourceNeverResolved": never,
            "ResolverProbeNoReachableTimeSource": set() if reachable else {("", "")}}


def alerts_agreement(promtool, folder, stdout, view, names, client):
    """What promtool finds between the alerts the rules fire over the
    samples and those the client's view calls for."""
    series = []
    for line in stdout.splitlines():
        match = SAMPLE.match(line)
        if match:
            series.append({"series": f'{match.group(1)}{{{match.group(2)},job="node",instance="host"}}',
                           "values": f"{match.group(3)}x20"})
    expected = []
    for alert, sources in alerts_called_for(view, names, client).items():
        for name, address in sorted(sources):
            labels = {"alertname": alert, "client": client, "name": name, "address": address}
            text = ",".join(f'{key}="{value}"' for key, value in labels.items() if value)
            expected.append({"labels": "{" + text + "}", "value": 1})
    test = {"rule_files": [RULES], "evaluation_interval": "1m",
            "tests": [{"interval": "1m", "input_series": series,
                       "promql_expr_test": [{"expr": FIRING, "eval_time": "16m", "exp_samples": expected}]}]}
    path = os.path.join(folder, "alerts.test.yml")
    with open(path, "w") as f:
        json.dump(test, f)  # JSON is YAML
    done = run_quiet([promtool, "test", "rules", path], timeout=60)
    return [] if done.returncode == 0 else ["the alerts: " + done.stdout.strip()[-1500:]]


def settled(companion, probe, client, world, wanted, seconds=60):
    """Runs the companion until it and the client agree and wanted holds of
    the companion's samples; the last samples, and what was wrong."""
    view_of = CLIENTS[client][1]
    deadline = time.monotonic() + seconds
    while True:
        before = view_of(world)
        done, samples = companion_view(companion, probe)
        after = view_of(world)
        problems = ["the client's view changed during the run"] if before != after else []
        problems += agreement(samples, client, after or {}) if after is not None else ["the client did not answer"]
        problems += wanted(samples) + fleet_agreement(FLEET_CLIENTS, done.stdout, samples, client)
        if not problems:
            problems = alerts_agreement(world.promtool, world.dir, done.stdout, after, world.names, client)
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
    for name in SERVERS:
        world.wait_answering(name)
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
            samples, problems, stderr = settled(companion, probe, client, world, wanted)
            up = [v for l, v in samples.get("resolver_probe_time_client_up", []) if l["client"] == client]
            checks.expect(f"{client}: {name}", not problems and up == [1], f"{problems} up={up}\n{stderr}")
    finally:
        stop(process)
    # Not running: said so, and asking starts nothing.
    done, samples = companion_view(companion, probe)
    up = [v for l, v in samples.get("resolver_probe_time_client_up", []) if l["client"] == client]
    checks.expect(f"{client}: not running", up == [0] and client in done.stderr and
                  not samples.get("resolver_probe_time_source_info"), f"up={up} {done.stderr}")


def check_every_client_at_once(checks, companion, probe, world):
    """chrony, ntpsec and systemd-timesyncd installed and running side by
    side, as on a host where a second one was installed: one run of the
    companion tells each, up, with its own sources as its own tool tells
    them."""
    world.set_hosts(HOSTS_BEFORE)
    world.set_installed(list(CLIENTS))
    for name in ("A", "D"):
        if name not in world.servers:
            world.start_server(name)
    for name in SERVERS:
        world.wait_answering(name)
    processes = [start(world) for start, _ in CLIENTS.values()]
    a = SERVERS["A"]
    try:
        deadline = time.monotonic() + 60
        while True:
            before = {client: view(world) for client, (_, view) in CLIENTS.items()}
            done, samples = companion_view(companion, probe)
            after = {client: view(world) for client, (_, view) in CLIENTS.items()}
            up = {labels["client"]: v for labels, v in samples.get("resolver_probe_time_client_up", [])}
            problems = [] if before == after else ["a client's view changed during the run"]
            for client in CLIENTS:
                if after[client] is None:
                    problems.append(f"{client} did not answer")
                    continue
                problems += [f"{client}: {problem}" for problem in agreement(samples, client, after[client])
                             + expect_values(client, "moving.test", a, reachable=1)(samples)]
                problems += [] if up.get(client) == 1 else [f"{client}: up {up.get(client)}"]
            if not problems or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        checks.expect("chrony, ntpsec and systemd-timesyncd running at once: one run tells each, up, with its "
                      "own sources", not problems, "; ".join(problems) + "\n" + done.stderr)
    finally:
        for process in processes:
            stop(process)


def check_chrony_between_questions(checks, companion, probe, world):
    """chronyd stopped, then chronyd restarted, between the companion's two
    questions to chronyc: the run says so and shows no source, or shows
    each as the client holds it; never a name beside another's address."""
    world.set_hosts(HOSTS_BEFORE)
    world.set_installed(["chrony"])
    if "A" not in world.servers:
        world.start_server("A")
    world.wait_answering("A")
    a = SERVERS["A"]
    pidfile = os.path.join(world.dir, "chronyd.pid")
    restart = " ".join(world.in_view(NO_CLOCK + ["/usr/sbin/chronyd", "-x", "-d", "-u", "root", "-f",
                                                 "/etc/chrony/chrony.conf"]))
    cases = [
        ("stopped", f'kill "$(cat {pidfile})"; while kill -0 "$(cat {pidfile})" 2>/dev/null; do sleep 0.05; done'),
        ("restarted", f'kill "$(cat {pidfile})"; while kill -0 "$(cat {pidfile})" 2>/dev/null; do sleep 0.05; done; '
                      f'setsid {restart} >/dev/null 2>&1 & for _ in $(seq 100); do sleep 0.05; '
                      f'{" ".join(world.in_view(["/usr/bin/chronyc", "-h", "127.0.0.1", "tracking"]))} '
                      '>/dev/null 2>&1 && break; done'),
    ]
    process = start_chronyd(world)
    try:
        for name, between in cases:
            if process.poll() is not None:
                process = start_chronyd(world)
            settled(companion, probe, "chrony", world, expect_values("chrony", "moving.test", a, reachable=1))
            with open(os.path.join(world.dir, "between-chronyc"), "w") as f:
                f.write(between)
            done, samples = companion_view(companion, probe)
            view = chrony_view(world)
            up = [v for l, v in samples.get("resolver_probe_time_client_up", []) if l["client"] == "chrony"]
            shown = by_source(samples, "resolver_probe_time_source_info", "chrony")
            said = "chrony's sources cannot be read" in done.stderr or "changed while they were read" in done.stderr
            ok = (up == [0] and not shown and said) or (up == [1] and view is not None
                                                        and not agreement(samples, "chrony", view))
            checks.expect(f"chrony {name} between the companion's two questions: said so and no source shown, "
                          "or each as chronyc tells it", ok and not os.path.exists(
                              os.path.join(world.dir, "between-chronyc")),
                          f"up={up} shown={sorted(shown)} chronyc {view}\n{done.stderr}")
    finally:
        stop(process)
        # The chronyd the step started, an orphan of this namespace's first
        # process, which reaps it: a zombie in the pid file would keep the
        # next chronyd from starting.
        with contextlib.suppress(OSError, ValueError):
            with open(pidfile) as f:
                pid = int(f.read().strip())
            os.kill(pid, signal.SIGKILL)
            with contextlib.suppress(ChildProcessError):
                os.waitpid(pid, 0)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(pidfile)


def check_source_bound(checks, companion, probe, world):
    """A client of more sources than the companion shows: the first 64,
    and the others counted."""
    world.set_installed(["chrony"])
    servers = "".join(f"server 198.51.100.{n} minpoll 6\n" for n in range(1, 71))
    world.write_conf("chrony/chrony.conf", servers + "port 0\nbindcmdaddress 127.0.0.1\n"
                     f"pidfile {world.dir}/chronyd.pid\n")
    process = subprocess.Popen(world.in_view(NO_CLOCK + ["/usr/sbin/chronyd", "-x", "-d", "-u", "root", "-f",
                                                         "/etc/chrony/chrony.conf"]),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while len(chrony_view(world) or {}) < 70 and time.monotonic() < deadline:
            time.sleep(0.1)
        _, samples = companion_view(companion, probe)
        shown = samples.get("resolver_probe_time_source_info", [])
        left = [v for l, v in samples.get("resolver_probe_time_sources_left_out", [])]
        checks.expect("chrony with 70 sources: 64 shown, 6 left out", len(shown) == 64 and left == [6],
                      f"{len(shown)} shown, left out {left}")
    finally:
        stop(process)


# Two names that give one address, as a DHCP server equal to a configured
# one does: chronyd takes one source of the address, and holds the other
# name without one, though it resolves.
SHARED_CONF = """server moving.test iburst minpoll -4 maxpoll -4
server alias.test iburst minpoll -4 maxpoll -4
port 0
cmdport 323
bindcmdaddress 127.0.0.1
pidfile {dir}/chronyd.pid
"""


def check_shared_address(checks, companion, probe, world):
    """A name whose address is another source's is told as such, not as
    never resolved, and no alert fires for it."""
    world.set_installed(["chrony"])
    world.set_hosts({"moving.test": ["A"], "alias.test": ["A"]})
    world.write_conf("chrony/chrony.conf", SHARED_CONF.format(dir=world.dir))
    process = subprocess.Popen(world.in_view(NO_CLOCK + ["/usr/sbin/chronyd", "-x", "-d", "-u", "root", "-f",
                                                         "/etc/chrony/chrony.conf"]),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    a = SERVERS["A"]
    try:
        deadline = time.monotonic() + 30
        view = {}
        # Until chronyd has heard A, so that the alerts do not hang on its first poll.
        while time.monotonic() < deadline:
            view = chrony_view(world) or {}
            if any(reachable for reachable, _ in view.get(("moving.test", a), ())) and ("alias.test", "") in view:
                break
            time.sleep(0.2)
        done, samples = companion_view(companion, probe)
        view = chrony_view(world) or view
        shared = {(l["name"], l["address"]): v for l, v in samples.get("resolver_probe_time_source_shared", [])}
        unresolved = [l["name"] for l, _ in samples.get("resolver_probe_time_source_unresolved", [])]
        checks.expect("chrony with two names of one address: chronyd holds the second without a source, the "
                      "companion tells it shared with the first's address, not unresolved",
                      ("alias.test", "") in view and shared == {("alias.test", a): 1} and unresolved == [],
                      f"chronyc {view}\nshared {shared}, unresolved {unresolved}\n{done.stderr}")
        # The rules over these samples fire what the client's view calls for, but for the shared name.
        resolving = {key: states for key, states in view.items() if key != ("alias.test", "")}
        problems = alerts_agreement(world.promtool, world.dir, done.stdout, resolving, world.names, "chrony")
        checks.expect("chrony with two names of one address: no alert for the shared name", not problems,
                      "; ".join(problems))
    finally:
        stop(process)


def check_refused_control(checks, companion, probe, world):
    """ntpd whose ntp.conf refuses mode 6 queries from loopback (noquery):
    not up, said so, and no source shown."""
    world.set_installed(["ntpsec"])
    world.write_conf("ntpsec/ntp.conf", NTPSEC_CONF + "restrict 127.0.0.1 noquery\nrestrict ::1 noquery\n")
    process = subprocess.Popen(world.in_view(NO_CLOCK + ["/usr/sbin/ntpd", "-n", "-c", "/etc/ntpsec/ntp.conf", "-l",
                                                         os.path.join(world.dir, "ntpd.log")]),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        done, samples = companion_view(companion, probe)
        up = [v for l, v in samples.get("resolver_probe_time_client_up", []) if l["client"] == "ntpsec"]
        shown = by_source(samples, "resolver_probe_time_source_info", "ntpsec")
        checks.expect("ntpsec refusing mode 6 from loopback (noquery): not up, said so, no source shown",
                      process.poll() is None and up == [0] and not shown
                      and "ntpsec's sources cannot be read" in done.stderr, f"up={up} {sorted(shown)} {done.stderr}")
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


def world_versions(world):
    """What each client's program says it is, in the view."""
    for command in (["/usr/sbin/chronyd", "-v"], ["/usr/sbin/ntpd", "--version"], ["/usr/bin/busctl", "--version"]):
        yield run_quiet(world.in_view(command)).stdout.splitlines()[0].split(" (+")[0]


def host_release():
    with open("/etc/os-release") as f:
        fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return fields.get("VERSION_CODENAME", "").strip('"')


def release_root(roots, release):
    """The pristine root of release with its clients, made once in roots."""
    return booted_root.made_root(roots, f"root-{release}-time-clients", release, "", ROOT_INSTALLED, ROOT_UNPACKED)


def layers(release, tools, roots, folder):
    """The view's folders under the test's files (folder/layers): this machine's own,
    with the clients' packages unpacked over it, for its own release;
    a root with them, kept in roots, for another."""
    if release != host_release():
        return [release_root(roots, release)]
    packages = os.path.join(folder, "layers", "packages")
    for package in PACKAGES:
        debian_tools.merge_into(os.path.join(tools, package), packages, "/")
    return [packages, "/"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("companion")
    parser.add_argument("probe")
    parser.add_argument("--release", required=True)
    parser.add_argument("--debian-tools", required=True)
    parser.add_argument("--roots", required=True)
    parser.add_argument("--no-outages", action="store_true")
    args = parser.parse_args()
    companion, probe = os.path.abspath(args.companion), os.path.abspath(args.probe)
    tools = os.path.abspath(args.debian_tools)
    # The release's run takes the roots its clone keeps.
    roots = os.path.abspath(os.environ.get("RESOLVER_PROBE_ROOTS") or args.roots)
    if os.geteuid() != 0:
        support.skip("the clients run in a chroot, which needs root")
    # Fetched before the namespace, which has no way out.
    promtool = os.path.join(debian_tools.unpacked("prometheus", tools), "usr", "bin", "promtool")
    if args.release == host_release():
        for package in PACKAGES:
            debian_tools.unpacked(package, tools)
    else:
        release_root(roots, args.release)
    global FLEET_CLIENTS
    FLEET_CLIENTS = support.collection_module("plugins.plugin_utils.clients")
    support.enter_sandbox()
    for tool in ("ip", "nsenter", "setpriv", "chroot", "dbus-daemon"):
        if shutil.which(tool) is None:
            support.skip(f"{tool} is not installed")
    if not os.path.exists("/var/lib/dpkg/status"):
        support.skip("no dpkg status to stand in for")
    checks = support.Checks()
    with tempfile.TemporaryDirectory(prefix="time-sources-") as folder:
        # The view's own folders on a file system of their own: overlayfs
        # takes no layer inside another, and this machine's / is one.
        os.makedirs(os.path.join(folder, "layers"))
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", os.path.join(folder, "layers")], check=True)
        with World(layers(args.release, tools, roots, folder), folder) as world:
            world.promtool = promtool
            print("the clients:", ", ".join(world_versions(world)))
            for client in CLIENTS:
                check_client(checks, companion, probe, world, client, not args.no_outages)
            check_every_client_at_once(checks, companion, probe, world)
            check_chrony_between_questions(checks, companion, probe, world)
            check_source_bound(checks, companion, probe, world)
            check_shared_address(checks, companion, probe, world)
            check_closed_command_port(checks, companion, probe, world)
            check_refused_control(checks, companion, probe, world)
        subprocess.run(["umount", "--lazy", os.path.join(folder, "layers")], check=True)
    checks.finish()


if __name__ == "__main__":
    main()
