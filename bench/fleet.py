#!/usr/bin/env python3
"""What the fleet playbook costs in wall time against the same work done by
hand: loopback fleets of healthy ssh hosts (tests/probe_support.Fleet), each
probed by ansible/probe.yml and by xargs -P over plain ssh (make a temporary
folder, copy the binary, run it as the playbook does, bring the report back,
remove the folder), with as many forks as hosts. Then the levers, each on
the largest fleet: pipelining off, the hosts' python named in the inventory
(no interpreter discovery), and Mitogen's linear strategy (Debian's
ansible-mitogen). Prints Markdown tables; the goal is 100 hosts in at most 3
times the baseline.

Usage: fleet.py PROBE VERSION
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import fleet_test  # noqa: E402
import probe_support as support  # noqa: E402

SIZES = [int(size) for size in os.environ.get("FLEET_SIZES", "10 50 100").split()]
LEVERS_AT = SIZES[-1]
MITOGEN = "/usr/lib/python3/dist-packages/ansible_mitogen/plugins/strategy"
ZONE = [support.POOL_RECORD]
# One host by hand: by-hand NAME ADDRESS, with $SSH_OPTS, $PROBE and $OUT.
BY_HAND = """\
host=fleet@$2
d=$(ssh $SSH_OPTS "$host" mktemp -d) &&
  scp -q $SSH_OPTS "$PROBE" "$host:$d/resolver-probe" &&
  ssh $SSH_OPTS "$host" "cd $d && timeout 60 stdbuf -oL ./resolver-probe >report.txt; cat report.txt; rm -rf $d" \
    >"$OUT/$1.txt"
"""


def address(index):
    return f"127.0.1.{index + 1}"


def by_hand(fleet, probe, size, out):
    """xargs -P: one shell per host, its ssh reaching the host as the playbook's does."""
    os.makedirs(out, exist_ok=True)
    script = os.path.join(fleet.world, "by-hand")
    with open(script, "w") as f:
        f.write(BY_HAND)
    lines = "".join(f"host-{i} {address(i)}\n" for i in range(size))
    env = dict(fleet.controller_env(), PROBE=probe, OUT=out, SSH_OPTS=" ".join(fleet.ssh_options + ["-i", fleet.key]))
    started = time.monotonic()
    subprocess.run(["xargs", "-P", str(size), "-L", "1", "sh", script], input=lines.encode(), env=env, check=True)
    return time.monotonic() - started


def playbook(fleet, inventory, dist, size, out, extra_env=(), extra_args=()):
    env = dict(fleet.controller_env(), **dict(extra_env))
    started = time.monotonic()
    process = subprocess.run(["ansible-playbook", "-i", inventory, "-f", str(size), fleet_test.PLAYBOOK,
                              "-e", "resolver_probe_dist=" + dist, "-e", "resolver_probe_reports=" + out,
                              *extra_args],
                             env=env, cwd=fleet.controller, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    elapsed = time.monotonic() - started
    summary = os.path.join(out, "summary.txt")
    if process.returncode != 0 or not os.path.exists(summary) or \
            f"on {size} hosts, in 1 groups" not in open(summary).read():
        sys.exit(process.stdout.decode(errors="replace")[-3000:])
    return elapsed


def check_reports(out, size):
    expected = support.report_file("local-defaults.txt")
    bad = [i for i in range(size) if not support.same_up_to_order(open(f"{out}/host-{i}.txt", "rb").read(), expected)]
    if bad:
        sys.exit(f"reports differ on {len(bad)} hosts, host-{bad[0]} first")


def main():
    probe, version = os.path.abspath(sys.argv[1]), sys.argv[2]
    support.enter_sandbox()
    with support.Fleet() as fleet, support.Resolver("127.0.0.1 localhost\n", ZONE):
        dist, probe = fleet_test.make_dist(fleet.world, [probe, version])
        for i in range(max(SIZES)):
            fleet.add(f"host-{i}", address(i), f"nameserver {support.DNSMASQ}\noptions attempts:1 timeout:1\n")
        print("| hosts | by hand: xargs -P over ssh | the playbook | ratio |\n|---|---|---|---|")
        for size in SIZES:
            inventory = fleet.inventory({f"host-{i}": {"ansible_host": address(i)} for i in range(size)})
            out = os.path.join(fleet.world, f"out-{size}")
            hand = by_hand(fleet, probe, size, out + "-hand")
            check_reports(out + "-hand", size)
            played = playbook(fleet, inventory, dist, size, out)
            check_reports(out, size)
            print(f"| {size} | {hand:.1f} s | {played:.1f} s | {played / hand:.2f} |", flush=True)

        levers = [("the playbook as it ships (pipelining, linear strategy)", (), ()),
                  ("pipelining off", (), ("-e", "ansible_pipelining=false")),
                  ("the hosts' python named, not discovered", (),
                   ("-e", "ansible_python_interpreter=/usr/bin/python3")),
                  ("Mitogen's linear strategy", (("ANSIBLE_STRATEGY_PLUGINS", MITOGEN),
                                                 ("ANSIBLE_STRATEGY", "mitogen_linear")), ())]
        print(f"\n| {LEVERS_AT} hosts | wall time | against as it ships |\n|---|---|---|")
        first = None
        inventory = fleet.inventory({f"host-{i}": {"ansible_host": address(i)} for i in range(LEVERS_AT)})
        for name, env, args in levers:
            out = os.path.join(fleet.world, f"out-lever-{len(name)}")
            seconds = playbook(fleet, inventory, dist, LEVERS_AT, out, env, args)
            first = first or seconds
            print(f"| {name} | {seconds:.1f} s | {seconds / first:.2f} |", flush=True)


if __name__ == "__main__":
    main()
