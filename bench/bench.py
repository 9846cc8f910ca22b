#!/usr/bin/env python3
"""What a run of resolver-probe costs against the tools users reach for, on
the same names: a hosts-file name and DNS names with 1, 10 and 100
addresses, served by a dnsmasq in a private namespace (tests/probe_support).

Per command and name it measures whole-process wall time with hyperfine and
the instructions of the whole process (loader and start-up included) with
valgrind's callgrind, which are stable on a noisy machine. The getent row is
`getent ahosts`, `ahostsv4` and `ahostsv6` one after another (the same three
questions), summed. Prints a Markdown table of ratios against resolver-probe.

Usage: bench.py PROBE FLOOR
"""

import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import probe_support as support  # noqa: E402

NAMES = [("hosts file", "files.test"), ("DNS, 1 address", "one.test"),
         ("DNS, 10 addresses", "ten.test"), ("DNS, 100 addresses", "hundred.test")]
PYTHON_ONE_LINER = ("import socket,sys\n"
                    "for f in (0, socket.AF_INET, socket.AF_INET6):\n"
                    " try:\n"
                    "  for a in socket.getaddrinfo(sys.argv[1], 'ntp', f, socket.SOCK_DGRAM, "
                    "socket.IPPROTO_UDP): print(a[4][0])\n"
                    " except OSError as e: print(e)")


def commands(probe, floor, python, host):
    """Each tool's run for one host: a list of commands whose costs add up."""
    return [
        ("resolver-probe", [[probe, host]]),
        ("bare C floor", [[floor, host]]),
        ("getent ahosts + v4 + v6", [["getent", kind, host] for kind in ("ahosts", "ahostsv4", "ahostsv6")]),
        ("Python socket.getaddrinfo", [[python, "-c", PYTHON_ONE_LINER, host]]),
    ]


def instructions(command):
    process = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(re.search(r"Collected : (\d+)", process.stderr).group(1))


def wall_seconds(command, tmp):
    export = os.path.join(tmp, "hyperfine.json")
    # --ignore-failure: getent's status is 2 when a name has no address of a family.
    subprocess.run(["hyperfine", "--shell=none", "--ignore-failure", "--warmup", "5", "--min-runs", "40",
                    "--style", "none",
                    "--export-json", export, "--output=null", subprocess.list2cmdline(command)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    with open(export) as f:
        return json.load(f)["results"][0]["mean"]


def main():
    probe, floor = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    for tool in ("valgrind", "hyperfine", "getent"):
        if shutil.which(tool) is None:
            sys.exit(f"bench: {tool} is needed")
    support.enter_sandbox()

    results = {}  # (tool, host) -> (instructions, seconds)
    with tempfile.TemporaryDirectory() as tmp:
        zone = os.path.join(tmp, "zone.hosts")
        with open(zone, "w") as f:
            for name, count in (("one.test", 1), ("ten.test", 10), ("hundred.test", 100)):
                f.writelines(f"10.2.{count}.{i} {name}\n" for i in range(1, count + 1))
        with support.Resolver("127.0.0.1 localhost\n192.0.2.7 files.test\n", ["--addn-hosts=" + zone]):
            for _, host in NAMES:
                for tool, runs in commands(probe, floor, python, host):
                    results[tool, host] = (sum(instructions(c) for c in runs),
                                           sum(wall_seconds(c, tmp) for c in runs))

    tools = [tool for tool, _ in commands(probe, floor, python, "")]
    print(f"Measured {datetime.date.today().isoformat()}; ratios are against resolver-probe.\n")
    print("Instructions per run (callgrind):\n")
    table(tools, lambda tool, host: results[tool, host][0], lambda n: f"{n:,}")
    print("\nWall time per run (hyperfine mean):\n")
    table(tools, lambda tool, host: results[tool, host][1], lambda s: f"{s * 1000:.2f} ms")

    def per_address(tool):
        return (results[tool, "hundred.test"][0] - results[tool, "one.test"][0]) / 99

    print("\nInstructions per extra address (100 against 1):\n")
    print("| | per address | ratio |\n|---|---|---|")
    for tool in tools:
        print(f"| {tool} | {per_address(tool):,.0f} | {per_address(tool) / per_address(tools[0]):.2f} |")

    hosts_file = {tool: results[tool, "files.test"][0] for tool in tools}
    goals = [  # what it says, the measured ratio, the bound it must stay within
        ("instructions on the hosts-file name at most 1.5 times the floor's",
         hosts_file["resolver-probe"] / hosts_file["bare C floor"], 1.5),
        ("instructions on the hosts-file name below the three getent runs",
         hosts_file["resolver-probe"] / hosts_file["getent ahosts + v4 + v6"], 1.0),
        ("instructions per extra address at most 1.2 times the floor's",
         per_address("resolver-probe") / per_address("bare C floor"), 1.2),
    ]
    print("\nGoals:\n")
    for text, ratio, bound in goals:
        print(f"- {'met' if ratio <= bound else 'NOT MET'} ({ratio:.2f}): {text}")


def table(tools, value, show):
    print("| | " + " | ".join(label for label, _ in NAMES) + " |")
    print("|---|" + "---|" * len(NAMES))
    for tool in tools:
        cells = []
        for _, host in NAMES:
            ratio = value(tool, host) / value(tools[0], host)
            cells.append(f"{show(value(tool, host))} ({ratio:.2f})")
        print(f"| {tool} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
