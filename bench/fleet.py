#!/usr/bin/env python3
"""What the fleet's playbook costs in wall time, from ansible-playbook's
start to its exit, against the same work done by hand, on loopback fleets
of healthy ssh hosts (tests/ssh_fleet), from each controller of
tests/ansible_controllers (Debian 12's ansible-core and Debian 13's):
  - by hand: three ssh calls per host (make a temporary folder, copy the
    probe and its companion, run them as the playbook does, bring the
    report back, remove the folder), with xargs -P as many as hosts;
  - the floor: one ssh call per host, both binaries on standard input and
    the report on standard output, the same way;
  - the playbook resolver_probe.fleet.probe, of the collection built from
    the source and installed with ansible-galaxy, with as many forks as
    hosts and with Ansible's default (five).
They are run in turn for each size, REPEAT times, and the medians shown;
every report is compared with the expected one. Ansible's start is
ansible-playbook of an empty play on the same inventory, and Ansible's
floor a play of one raw command on each host (uname -m: one ssh call per
host, through Ansible's connection), with as many forks as hosts. Prints a
Markdown table; the goals, with as many forks as hosts: at most GOAL times
the time by hand, and at 100 hosts at most FLOOR_GOAL times Ansible's
floor.

Each is measured on two fleets, a table of hosts: with no time client
installed, where the playbook sends no companion and the work by hand is
the probe alone; and with chrony installed (not running), where both run
the companion after the probe.

Usage: fleet.py PROBE COMPANION VERSION ROOTS   (ROOTS keeps the trixie root)
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import ansible_controllers  # noqa: E402
import debian_tools  # noqa: E402
import fleet_test  # noqa: E402
import probe_support as support  # noqa: E402
import ssh_fleet  # noqa: E402

SIZES = [int(size) for size in os.environ.get("FLEET_SIZES", "10 100").split()]
REPEAT = int(os.environ.get("FLEET_REPEAT", "3"))
# At most these times the time by hand, with as many forks as hosts, by size.
GOAL = {10: 1.3, 100: 1.0}
# At most these times Ansible's floor (one raw command on each host), by size.
FLOOR_GOAL = {100: 1.2}
DEFAULT_FORKS = 5
ZONE = [support.POOL_RECORD]
# What every host's probe asks about: the fleet's defaults.
ASKED = "pool.ntp.org. 123"
# The companion's run after the probe, as the playbook's host script runs
# it; with no client installed, nothing (and no companion is sent).
COMPANION_RUN = ": >watch; timeout 75 ./resolver-probe-metrics -o -p ./resolver-probe -w ./watch -t 60 >clients 2>&1"
# One host by hand: by-hand NAME ADDRESS, with $SSH_OPTS, $PROBE,
# $COMPANION (named resolver-probe and resolver-probe-metrics, or empty),
# $COMPANION_RUN, $ASKED and $OUT; the floor also with $PROBE_SIZE.
BY_HAND = """\
host=fleet@$2
d=$(ssh $SSH_OPTS "$host" mktemp -d) &&
  scp -q $SSH_OPTS "$PROBE" $COMPANION "$host:$d/" &&
  ssh $SSH_OPTS "$host" "cd $d && timeout 60 stdbuf -oL ./resolver-probe $ASKED >report.txt; $COMPANION_RUN
    cat report.txt; rm -rf $d" >"$OUT/$1.txt"
"""
FLOOR = """\
cat "$PROBE" $COMPANION | ssh $SSH_OPTS "fleet@$2" 'd=$(mktemp -d) && cd "$d" && cat >both &&
  tail -c +'"$((PROBE_SIZE + 1))"' both >resolver-probe-metrics &&
  dd if=both of=resolver-probe bs='"$PROBE_SIZE"' count=1 2>/dev/null && chmod 700 resolver-probe* &&
  timeout 60 stdbuf -oL ./resolver-probe '"$ASKED"'; '"$COMPANION_RUN"' rm -rf "$d"' >"$OUT/$1.txt"
"""
# The fleets: what each host has (ssh_fleet's kinds, by the debian-tools
# folder), and whether the companion runs there.
FLEETS = {
    "no time client": (lambda tools: {}, False),
    "chrony installed": (lambda tools: fleet_test.time_client_kinds(tools, "chrony"), True),
}
EMPTY_PLAY = "- name: Nothing\n  hosts: all\n  gather_facts: false\n  tasks: []\n"
RAW_PLAY = ("- name: One command\n  hosts: all\n  gather_facts: false\n  tasks:\n"
            "    - name: Uname\n      ansible.builtin.raw: uname -m\n      changed_when: false\n")


def address(index):
    return f"127.0.{1 + index // 250}.{1 + index % 250}"


def xargs(fleet, programs, first, size, out, script_text):
    """xargs -P: one shell per host, its ssh reaching the host as the playbook's does."""
    os.makedirs(out, exist_ok=True)
    script = os.path.join(fleet.world, "per-host")
    with open(script, "w") as f:
        f.write(script_text)
    lines = "".join(f"host-{i} {address(first + i)}\n" for i in range(size))
    probe, companion = programs
    env = dict(fleet.controller_env(), PROBE=probe, COMPANION=companion or "", PROBE_SIZE=str(os.path.getsize(probe)),
               COMPANION_RUN=COMPANION_RUN + ";" if companion else "", OUT=out, ASKED=ASKED,
               SSH_OPTS=" ".join(fleet.ssh_options + ["-i", fleet.key]))
    started = time.monotonic()
    subprocess.run(["xargs", "-P", str(size), "-L", "1", "sh", script], input=lines.encode(), env=env, check=True)
    return time.monotonic() - started


def close_masters(folder):
    """Ends the run's ssh master connections once its clock has stopped:
    each would live on for ControlPersist's 60 s, and several runs of 100
    hosts within a minute pile up past the process limit, where fork fails
    and ansible-playbook hangs."""
    for name in os.listdir(folder):
        subprocess.run(["ssh", "-o", "ControlPath=" + os.path.join(folder, name), "-O", "exit", "master"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def ansible_playbook(fleet, controller, inventory, playbook, forks, args=()):
    # A fresh folder for ssh's master connections: each run connects anew, as by hand.
    masters = tempfile.mkdtemp(dir=fleet.world)
    started = time.monotonic()
    process = controller.run(["ansible-playbook", "-i", inventory, "-f", str(forks), playbook, *args],
                             {"ANSIBLE_SSH_CONTROL_PATH_DIR": masters})
    elapsed = time.monotonic() - started
    close_masters(masters)
    if process.returncode != 0:
        sys.exit(process.stdout.decode(errors="replace")[-3000:])
    return elapsed


def playbook(fleet, controller, inventory, size, forks, out):
    elapsed = ansible_playbook(fleet, controller, inventory, fleet_test.PLAYBOOK, forks,
                               ["-e", "resolver_probe_dist=" + fleet.dist, "-e", "resolver_probe_reports=" + out])
    with open(os.path.join(out, "summary.txt")) as f:
        if f"on {size} hosts, in 1 group\n" not in f.read():
            sys.exit(f"the summary of {size} hosts is not one group of ok hosts")
    return elapsed


def check_reports(out, size, expected):
    bad = [i for i in range(size) if not support.same_up_to_order(open(f"{out}/host-{i}.txt", "rb").read(), expected)]
    if bad:
        sys.exit(f"reports differ on {len(bad)} hosts, host-{bad[0]} first")


def measure(fleet, controller, programs, first, size, plays, expected):
    """The medians for size hosts, from the first host's index on."""
    inventory = fleet.inventory({f"host-{i}": {"ansible_host": address(first + i)} for i in range(size)})
    times = {"hand": [], "floor": [], "all forks": [], "default forks": [], "start": [], "raw": []}
    for run in range(REPEAT):
        out = os.path.join(fleet.world, f"out-{controller.version}-{first}-{size}-{run}")
        times["hand"].append(xargs(fleet, programs, first, size, out + "-hand", BY_HAND))
        check_reports(out + "-hand", size, expected)
        times["floor"].append(xargs(fleet, programs, first, size, out + "-floor", FLOOR))
        check_reports(out + "-floor", size, expected)
        for forks, key in ((size, "all forks"), (DEFAULT_FORKS, "default forks")):
            times[key].append(playbook(fleet, controller, inventory, size, forks, f"{out}-{forks}"))
            check_reports(f"{out}-{forks}", size, expected)
        for key, play in plays.items():
            times[key].append(ansible_playbook(fleet, controller, inventory, play, size))
    return {key: statistics.median(values) for key, values in times.items()}


def main():
    probe, companion, version, roots = (os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3],
                                        os.path.abspath(sys.argv[4]))
    # debootstrap and apt-get need the network, which the sandbox has not.
    ansible_controllers.prepare(roots)
    tools = os.path.join(roots, "debian-tools")
    debian_tools.unpacked("chrony", tools)
    support.enter_sandbox()
    with ssh_fleet.Fleet() as fleet, support.Resolver("127.0.0.1 localhost\n", ZONE):
        fleet.dist, probe, companion = fleet_test.make_dist(fleet.world, [probe, version, companion])
        collection = fleet_test.build_collection(fleet.world)
        for number, (kinds_of, _) in enumerate(FLEETS.values()):
            kinds = kinds_of(tools)
            for i in range(max(SIZES)):
                fleet.add(f"host-{number * max(SIZES) + i}", address(number * max(SIZES) + i),
                          f"nameserver {support.DNSMASQ}\noptions attempts:1 timeout:1\n", **kinds)
        # The report every host must bring home, but for the order of its addresses.
        expected = subprocess.run([probe] + ASKED.split(), stdout=subprocess.PIPE, check=True).stdout
        plays = {"start": os.path.join(fleet.world, "empty.yml"), "raw": os.path.join(fleet.world, "raw.yml")}
        for key, text in (("start", EMPTY_PLAY), ("raw", RAW_PLAY)):
            with open(plays[key], "w") as f:
                f.write(text)
        print("| ansible-core | hosts | by hand (3 ssh per host) | floor (1 ssh per host) | the playbook, "
              "forks = hosts | against by hand | against the floor | the playbook, 5 forks | against by hand "
              "| Ansible's start | Ansible's floor (one raw command) | against by hand "
              "| the playbook against Ansible's floor |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        missed = []
        for kind in ansible_controllers.CONTROLLERS:
            with kind(roots) as bare:
                controller = fleet_test.Controller(bare, fleet, collection)
                for number, (name, (_, runs_companion)) in enumerate(FLEETS.items()):
                    for size in SIZES:
                        programs = (probe, companion if runs_companion else None)
                        m = measure(fleet, controller, programs, number * max(SIZES), size, plays, expected)
                        ratio = m["all forks"] / m["hand"]
                        if ratio > GOAL.get(size, max(GOAL.values())):
                            missed.append(f"{controller.version} at {size} hosts, {name} ({ratio:.2f} by hand)")
                        floor_ratio = m["all forks"] / m["raw"]
                        if floor_ratio > FLOOR_GOAL.get(size, float("inf")):
                            missed.append(f"{controller.version} at {size} hosts, {name} "
                                          f"({floor_ratio:.2f} Ansible's floor)")
                        print(f"| {controller.version} | {size}, {name} | {m['hand']:.2f} s | {m['floor']:.2f} s "
                              f"| {m['all forks']:.2f} s | {ratio:.2f} | {m['all forks'] / m['floor']:.2f} "
                              f"| {m['default forks']:.2f} s | {m['default forks'] / m['hand']:.2f} "
                              f"| {m['start']:.2f} s | {m['raw']:.2f} s | {m['raw'] / m['hand']:.2f} "
                              f"| {floor_ratio:.2f} |", flush=True)
        goals = ", ".join(f"{ratio} at {size} hosts" for size, ratio in sorted(GOAL.items()))
        floor_goals = ", ".join(f"{ratio} at {size} hosts" for size, ratio in sorted(FLOOR_GOAL.items()))
        print(f"\nGoals, with forks = hosts: at most {goals} against by hand, {floor_goals} against "
              "Ansible's floor: "
              + ("missed for " + "; ".join(missed) if missed else "met"))


if __name__ == "__main__":
    main()
