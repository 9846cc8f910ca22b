#!/usr/bin/env python3
"""What the fleet playbook costs in wall time, from ansible-playbook's start
to its exit, against the same work done by hand, on loopback fleets of
healthy ssh hosts (tests/ssh_fleet), with as many forks (and xargs -P) as
hosts:
  - by hand: three ssh calls per host (make a temporary folder, copy the
    binary, run it as the playbook does, bring the report back, remove the
    folder);
  - the floor: one ssh call per host, the binary on standard input and the
    report on standard output;
  - the playbook, ansible/probe.yml.
The three are run in turn for each size, REPEAT times, and the medians
shown; every report is compared with the expected one. Then where the
playbook's time goes: Ansible's start (ansible-playbook of an empty play on
the same inventory), and the fixed and the per-host parts of the playbook
(a straight line through its medians). Prints Markdown tables; the goal is
at most 1.3 times the time by hand at every size.

Usage: fleet.py PROBE VERSION
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import fleet_test  # noqa: E402
import probe_support as support  # noqa: E402
import ssh_fleet  # noqa: E402

SIZES = [int(size) for size in os.environ.get("FLEET_SIZES", "10 50 100").split()]
REPEAT = int(os.environ.get("FLEET_REPEAT", "3"))
GOAL = 1.3
ZONE = [support.POOL_RECORD]
# One host by hand: by-hand NAME ADDRESS, with $SSH_OPTS, $PROBE and $OUT.
BY_HAND = """\
host=fleet@$2
d=$(ssh $SSH_OPTS "$host" mktemp -d) &&
  scp -q $SSH_OPTS "$PROBE" "$host:$d/resolver-probe" &&
  ssh $SSH_OPTS "$host" "cd $d && timeout 60 stdbuf -oL ./resolver-probe >report.txt; cat report.txt; rm -rf $d" \
    >"$OUT/$1.txt"
"""
FLOOR = """\
ssh $SSH_OPTS "fleet@$2" 'd=$(mktemp -d) && cat >"$d/p" && chmod 700 "$d/p" && cd "$d" &&
  timeout 60 stdbuf -oL ./p; rm -rf "$d"' <"$PROBE" >"$OUT/$1.txt"
"""
EMPTY_PLAY = "- name: Nothing\n  hosts: all\n  gather_facts: false\n  tasks: []\n"


def address(index):
    return f"127.0.{1 + index // 250}.{1 + index % 250}"


def xargs(fleet, probe, size, out, script_text):
    """xargs -P: one shell per host, its ssh reaching the host as the playbook's does."""
    os.makedirs(out, exist_ok=True)
    script = os.path.join(fleet.world, "per-host")
    with open(script, "w") as f:
        f.write(script_text)
    lines = "".join(f"host-{i} {address(i)}\n" for i in range(size))
    env = dict(fleet.controller_env(), PROBE=probe, OUT=out, SSH_OPTS=" ".join(fleet.ssh_options + ["-i", fleet.key]))
    started = time.monotonic()
    subprocess.run(["xargs", "-P", str(size), "-L", "1", "sh", script], input=lines.encode(), env=env, check=True)
    return time.monotonic() - started


def ansible_playbook(fleet, inventory, playbook, size, args=()):
    # A fresh folder for ssh's master connections: each run connects anew, as by hand.
    masters = tempfile.mkdtemp(dir=fleet.world)
    started = time.monotonic()
    process = subprocess.run(["ansible-playbook", "-i", inventory, "-f", str(size), playbook, *args],
                             env=dict(fleet.controller_env(), ANSIBLE_SSH_CONTROL_PATH_DIR=masters),
                             cwd=fleet.controller,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    elapsed = time.monotonic() - started
    if process.returncode != 0:
        sys.exit(process.stdout.decode(errors="replace")[-3000:])
    return elapsed


def playbook(fleet, inventory, dist, size, out):
    elapsed = ansible_playbook(fleet, inventory, fleet_test.PLAYBOOK, size,
                               ["-e", "resolver_probe_dist=" + dist, "-e", "resolver_probe_reports=" + out])
    with open(os.path.join(out, "summary.txt")) as f:
        if f"on {size} hosts, in 1 group\n" not in f.read():
            sys.exit(f"the summary of {size} hosts is not one group of ok hosts")
    return elapsed


def check_reports(out, size):
    expected = support.report_file("local-defaults.txt")
    bad = [i for i in range(size) if not support.same_up_to_order(open(f"{out}/host-{i}.txt", "rb").read(), expected)]
    if bad:
        sys.exit(f"reports differ on {len(bad)} hosts, host-{bad[0]} first")


def main():
    probe, version = os.path.abspath(sys.argv[1]), sys.argv[2]
    support.enter_sandbox()
    with ssh_fleet.Fleet() as fleet, support.Resolver("127.0.0.1 localhost\n", ZONE):
        dist, probe = fleet_test.make_dist(fleet.world, [probe, version])
        for i in range(max(SIZES)):
            fleet.add(f"host-{i}", address(i), f"nameserver {support.DNSMASQ}\noptions attempts:1 timeout:1\n")
        empty_play = os.path.join(fleet.world, "empty.yml")
        with open(empty_play, "w") as f:
            f.write(EMPTY_PLAY)
        print("| hosts | by hand (3 ssh per host) | floor (1 ssh per host) | the playbook | against by hand "
              "| against the floor | Ansible's start |\n|---|---|---|---|---|---|---|")
        medians = {}
        for size in SIZES:
            inventory = fleet.inventory({f"host-{i}": {"ansible_host": address(i)} for i in range(size)})
            times = {"hand": [], "floor": [], "playbook": [], "start": []}
            for run in range(REPEAT):
                out = os.path.join(fleet.world, f"out-{size}-{run}")
                times["hand"].append(xargs(fleet, probe, size, out + "-hand", BY_HAND))
                check_reports(out + "-hand", size)
                times["floor"].append(xargs(fleet, probe, size, out + "-floor", FLOOR))
                check_reports(out + "-floor", size)
                times["playbook"].append(playbook(fleet, inventory, dist, size, out))
                check_reports(out, size)
                times["start"].append(ansible_playbook(fleet, inventory, empty_play, size))
            hand, floor, played, start = (statistics.median(times[key]) for key in ("hand", "floor", "playbook",
                                                                                    "start"))
            medians[size] = played
            print(f"| {size} | {hand:.2f} s | {floor:.2f} s | {played:.2f} s | {played / hand:.2f} "
                  f"| {played / floor:.2f} | {start:.2f} s |", flush=True)
        if len(SIZES) > 1:
            per_host = (medians[SIZES[-1]] - medians[SIZES[0]]) / (SIZES[-1] - SIZES[0])
            print(f"\nThe playbook: {medians[SIZES[0]] - per_host * SIZES[0]:.2f} s whatever the fleet, "
                  f"and {per_host * 1000:.1f} ms more per host (a line through the medians at "
                  f"{SIZES[0]} and {SIZES[-1]} hosts). Goal: at most {GOAL} times by hand.")


if __name__ == "__main__":
    main()
