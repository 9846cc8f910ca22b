#!/usr/bin/env python3
"""What a watch run costs against the probe alone: resolver-probe-metrics
over one and over ten names from a hosts file (in a private namespace, as
bench.py), against as many runs of the probe by itself. Instructions of
every process (callgrind with --trace-children=yes, each process's log
apart, as the companion gives the probe no standard error) and wall time
(hyperfine). Prints a Markdown table; the goals are at most 1.3 times the
probe alone for one name and 1.15 times for ten.

Then what asking a running time client for its sources adds to a run of
one name: Debian's chronyd, ntpd and systemd-timesyncd as the
time-sources test runs them,
with the client installed (its sources read) and not (none read).

Then the look below the resolver for a failing name: its own seconds (the
companion's resolver_probe_look_duration_seconds) and the whole run's,
against nameservers that fail at once and ones that never answer, with
resolv.conf's defaults (timeout 5, attempts 2) and the deadline -t LOOK_DEADLINE.

Usage: watch.py COMPANION PROBE DEBIAN_TOOLS
"""

import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import debian_tools  # noqa: E402
import probe_support as support  # noqa: E402
import time_sources_test as sources  # noqa: E402

NAMES = [f"watched-{i}.test" for i in range(10)]
HOSTS = "127.0.0.1 localhost\n" + "".join(f"192.0.2.{i + 1} {name}\n" for i, name in enumerate(NAMES))
GOALS = {1: 1.3, 10: 1.15}
LOOK_DEADLINE = 20
FAULT = support.FaultServer.ADDRESS
# fault, its nameservers (each fault server's behaviour by address)
LOOKS = [
    ("one nameserver, SERVFAIL", {FAULT: "servfail"}),
    ("one nameserver, nothing listens", {"127.0.0.3": None}),
    ("one nameserver, silent", {FAULT: "silent"}),
    ("three nameservers, silent", {FAULT: "silent", "127.0.0.6": "silent", "127.0.0.7": "silent"}),
]


def instructions(command, tmp):
    for old in glob.glob(os.path.join(tmp, "callgrind.*")):
        os.unlink(old)
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", "--trace-children=yes",
                    "--log-file=" + os.path.join(tmp, "callgrind.%p")] + command,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    total = 0
    for log in glob.glob(os.path.join(tmp, "callgrind.*")):
        with open(log) as f:
            total += sum(int(n) for n in re.findall(r"Collected : (\d+)", f.read()))
    return total


def wall_seconds(command, tmp):
    export = os.path.join(tmp, "hyperfine.json")
    subprocess.run(["hyperfine", "--shell=none", "--warmup", "5", "--min-runs", "40", "--style", "none",
                    "--export-json", export, "--output=null", subprocess.list2cmdline(command)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    with open(export) as f:
        return json.load(f)["results"][0]["mean"]


def time_client_rows(companion, probe, tools):
    """(client, without, with): instructions and seconds of a run of one
    name, the client installed or not."""
    rows = []
    # The name from the watch file: names on the command line leave the clients unasked.
    command = [companion, "-o", "-p", probe]
    with tempfile.TemporaryDirectory() as tmp:
        # The view's own folders on a file system of their own, as the
        # time-sources suite makes them: this machine's, the clients over it.
        layers = os.path.join(tmp, "layers")
        os.makedirs(layers)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", layers], check=True)
        try:
            with sources.World(sources.layers(sources.host_release(), tools, None, tmp), tmp) as world:
                world.write_conf("resolver-probe/watch", "moving.test\n")
                for client, (start, view) in sources.CLIENTS.items():
                    process = start(world)
                    try:
                        while not any(address for _, address in (view(world) or {})):
                            time.sleep(0.2)
                        measured = []
                        for installed in ([], [client]):
                            world.set_installed(installed)
                            measured.append((instructions(command, tmp), wall_seconds(command, tmp)))
                        rows.append((client, *measured))
                    finally:
                        sources.stop(process)
        finally:
            subprocess.run(["umount", "--lazy", layers], check=False)
    return rows


def look_rows(resolver, companion, probe):
    """(fault, the look's seconds, the run's seconds, the cause) for a
    failing name, the median of three runs."""
    rows = []
    for fault, servers in LOOKS:
        resolver.set_resolv_conf("".join(f"nameserver {address}\n" for address in servers))
        faults = [support.FaultServer(behaviour, address) for address, behaviour in servers.items() if behaviour]
        runs = []
        for fault_server in faults:
            fault_server.__enter__()
        try:
            for _ in range(3):
                started = time.monotonic()
                done = subprocess.run([companion, "-o", "-p", probe, "-t", str(LOOK_DEADLINE), "fails.test"],
                                      stdout=subprocess.PIPE, text=True, check=True)
                took = time.monotonic() - started
                look = re.search(r"^resolver_probe_look_duration_seconds\{.*\} (\S+)$", done.stdout, re.M)
                cause = re.search(r'^resolver_probe_cause_info\{.*cause="(\w+)"', done.stdout, re.M)
                runs.append((float(look.group(1)) if look else -1, took, cause.group(1) if cause else "none"))
        finally:
            for fault_server in faults:
                fault_server.__exit__(None, None, None)
        runs.sort()
        rows.append((fault, *runs[1]))
    return rows


def main():
    companion, probe = (os.path.abspath(path) for path in sys.argv[1:3])
    tools = os.path.abspath(sys.argv[3])
    # Fetched before the namespace, which has no way out.
    for package in sources.PACKAGES:
        debian_tools.unpacked(package, tools)
    support.enter_sandbox()
    rows = []
    with tempfile.TemporaryDirectory() as tmp, support.Resolver(HOSTS) as resolver:
        alone = instructions([probe, NAMES[0], "123"], tmp), wall_seconds([probe, NAMES[0], "123"], tmp)
        for count in (1, 10):
            command = [companion, "-o", "-p", probe] + NAMES[:count]
            rows.append((count, instructions(command, tmp), wall_seconds(command, tmp)))
        looks = look_rows(resolver, companion, probe)
    client_rows = time_client_rows(companion, probe, tools)
    print("| names | the probe alone, that many times | resolver-probe-metrics | against the probe alone |")
    print("|---|---|---|---|")
    for count, counted, seconds in rows:
        print(f"| {count} | {alone[0] * count:,} instructions, {alone[1] * count * 1000:.2f} ms "
              f"| {counted:,} instructions, {seconds * 1000:.2f} ms "
              f"| {counted / (alone[0] * count):.2f} instructions, {seconds / (alone[1] * count):.2f} wall |")
    print("\nGoals, instructions against the probe alone:")
    for count, counted, _ in rows:
        ratio = counted / (alone[0] * count)
        print(f"- {'met' if ratio <= GOALS[count] else 'not met'} ({ratio:.2f}): at most {GOALS[count]} times "
              f"for {count} name{'s' if count > 1 else ''}")
    print(f"\n| a failing name, resolv.conf's defaults, -t {LOOK_DEADLINE} | the look | the whole run | the cause |")
    print("|---|---|---|---|")
    for fault, look, took, cause in looks:
        print(f"| {fault} | {look * 1000:.1f} ms | {took:.3f} s | {cause} |")
    print("\n| time client | a run of one name, its sources not read | read | added |")
    print("|---|---|---|---|")
    for client, (counted, seconds), (with_counted, with_seconds) in client_rows:
        print(f"| {client} | {counted:,} instructions, {seconds * 1000:.2f} ms "
              f"| {with_counted:,} instructions, {with_seconds * 1000:.2f} ms "
              f"| {with_counted - counted:,} instructions, {(with_seconds - seconds) * 1000:.2f} ms |")


if __name__ == "__main__":
    main()
