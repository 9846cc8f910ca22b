#!/usr/bin/env python3
"""The fleet summary's host ranges and line wrapping
(ansible/plugins/plugin_utils/summary.py), without hosts.

A table of names and the ranges they must shorten to, in natural order;
then, over seeded generated fleets of names as inventories have them
(several numbers in a name, zero-padded and not, gaps, runs crossing a
power of ten), the promises that hold for any input: the ranges name
exactly the hosts given, each once, in natural order; and a wrapped line
keeps its words, in order, within 100 columns, but for a word longer than
the room beside its host; and over generated fleets whose hosts tell of
their time clients in every way, each host that tells is in one block of
the time clients' part, with its own words, within 100 columns.

Usage: fleet_summary_test.py   (needs ansible-core, whose text helpers the
summary uses)
"""

import os
import random
import re

import probe_support as support

TOP = os.path.dirname(support.HERE)

RANGES = [
    # names, what the summary shows
    (["web-01", "web-02", "web-03"], ["web-[01-03]"]),
    (["web-01", "web-02"], ["web-01", "web-02"]),
    ([f"web{i:02}.dc1.example.net" for i in range(1, 61)] + ["web61.dc2.example.net"],
     ["web[01-60].dc1.example.net", "web61.dc2.example.net"]),
    ([f"edge{i}" for i in range(92, 101)], ["edge[92-100]"]),
    (["edge100", "edge92", "edge93", "edge94"], ["edge[92-94]", "edge100"]),
    (["rack1-node1", "rack1-node2", "rack1-node3", "rack2-node1"], ["rack1-node[1-3]", "rack2-node1"]),
    (["r1n1", "r2n1", "r3n1", "r4n1", "r1n2"], ["r[1-4]n1", "r1n2"]),
    (["db9", "db10", "db11"], ["db[9-11]"]),
    (["db09", "db010", "db011"], ["db09", "db010", "db011"]),
    (["host", "host1", "host2", "host3"], ["host", "host[1-3]"]),
    (["a", "b", "c"], ["a", "b", "c"]),
]


def import_summary():
    """The summary module as the collection's plugins import it."""
    return support.collection_module("plugins.plugin_utils.summary")


def expanded(item):
    """The names a summary item stands for."""
    found = re.fullmatch(r"(.*)\[([0-9]+)-([0-9]+)\](.*)", item)
    if found is None:
        return [item]
    head, first, last, tail = found.groups()
    width = len(first) if len(first) > 1 and first.startswith("0") else 1
    return [head + str(number).zfill(width) + tail for number in range(int(first), int(last) + 1)]


def generated_fleet(rng):
    """Names as inventories have them: a few patterns, each with a run or
    two of numbers, some padded, some with gaps."""
    names = set()
    for _ in range(rng.randint(1, 4)):
        words = [rng.choice(["web", "db", "ntp", "edge", "gps", "rack", "pi"]) for _ in range(rng.randint(1, 3))]
        pad = rng.choice([0, 2, 3])
        place = rng.randrange(len(words))
        start = rng.choice([0, 1, 8, 95, 998])
        for number in range(start, start + rng.randint(1, 40)):
            if rng.random() < 0.15:
                continue
            parts = [word + (str(number).zfill(pad) if at == place else str(rng.choice([1, 1, 2])))
                     for at, word in enumerate(words)]
            names.add(rng.choice(["-", "."]).join(parts) + rng.choice(["", ".example.net"]))
    return sorted(names)


# The records of a host in each status, as the probe action gives them.
def record(status, unspec=None, message=""):
    sections = {} if unspec is None else {"AF_UNSPEC": unspec}
    return {"status": status, "asked": {"host": "pool.ntp.org.", "service": "123", "timeout": 10},
            "report": None if status in ("not run", "unreachable") else "h.txt", "sections": sections,
            "message": message}


ADDRESS = {"ipv4": 2, "ipv6": 0, "error": None}
FAILED = {"ipv4": 0, "ipv6": 0, "error": "Name or service not known"}
# 2026-12-26 14:00:00 UTC and 20 s later.
RUN = {"host": "ctl", "pid": 4242, "started": 1798293600, "written": 1798293620}
HEADS = [
    # records, the summary's counts
    ({"a": record("ok", ADDRESS)},
     ["1 host resolves the name, 0 do not, 0 were not probed", "By status: 1 ok"]),
    ({"a": record("ok", ADDRESS), "b": record("ok", FAILED), "c": record("cut short", None, "no end within 2 s"),
      "d": record("cut short", ADDRESS, "no end within 2 s"), "e": record("not run", None, "no build"),
      "f": record("unreachable", None, "ssh: connect to host")},
     ["2 hosts resolve the name, 2 do not, 2 were not probed",
      "By status: 2 ok, 2 cut short, 1 not run, 1 unreachable"]),
    ({"e": record("not run", None, "no build"), "f": record("unreachable", None, "ssh: connect to host")},
     ["0 hosts resolve the name, 0 do not, 2 were not probed", "By status: 1 not run, 1 unreachable"]),
]
WRITTEN = "Written 2026-12-26 14:00:20 UTC by ansible-playbook 4242 on ctl, whose run took this folder 2026-12-26 14:00:00 UTC."


# What the hosts' companions may tell of their time clients.
SOURCE = {"name": "ntp1.example.net", "kind": "server", "address": "192.0.2.10", "reachable": True,
          "selected": True, "address_resolves": True}
CLIENT_WORDS = [
    None, [], [{"client": "chrony", "up": False, "sources": [], "unresolved": [], "left_out": 0}],
    [{"client": "chrony", "up": True, "sources": [SOURCE, dict(SOURCE, address="192.0.2.11", address_resolves=False,
                                                               selected=False, name="a-rather-long-name." * 4)],
      "unresolved": [{"name": "never.example.net", "kind": "pool", "sources": 4}], "left_out": 2}],
    [{"client": "ntpsec", "up": True, "sources": [dict(SOURCE, reachable=False)], "unresolved": [], "left_out": 0},
     {"client": "systemd-timesyncd", "up": False, "sources": [], "unresolved": [], "left_out": 0}],
]


def time_client_blocks(text):
    """{host: what its block says} of the summary's time clients part."""
    told = {}
    for block in text.split("\n\nTime clients, ")[1:]:
        lines = block.split("\n\n")[0].rstrip("\n").split("\n")
        names_end = next(at for at, line in enumerate(lines) if not line.endswith(","))
        names = " ".join(lines[:names_end + 1]).split(": ", 1)[1]
        words = " ".join(line.strip() for line in lines[names_end + 1:])
        for item in names.split(", "):
            for name in expanded(item.strip()):
                told.setdefault(name, []).append(words)
    return told


def check_time_clients(checks, summary, clients, rng):
    """Over generated fleets whose hosts tell of their time clients in
    every way: each host that has a word is in one block, with its own
    words; the others in none; every line within 100 columns."""
    bad = []
    for _ in range(100):
        names = generated_fleet(rng)
        records = {}
        for name in names:
            records[name] = record("ok", ADDRESS)
            words = rng.choice(CLIENT_WORDS)
            if words is not None:
                records[name]["time_clients"] = words
        text = summary.text_of(summary.summary_of(records, "/reports", RUN))
        told = time_client_blocks(text)
        expected = {name: [" ".join(clients.host_text(r).split())] for name, r in records.items()
                    if "time_clients" in r}
        wide = [line for line in text.split("\n") if len(line) > summary.WIDTH and " " in line.strip()]
        if told != expected or wide:
            bad.append((told, expected, wide))
    checks.expect("100 generated fleets: each host's time clients told once, in its own words, within 100 columns",
                  not bad, repr(bad[:1])[:3000])


def check_console(checks, summary, rng, count=200):
    """Over generated fleets, the console's lines of the hosts that do not
    resolve: their ranges name exactly those hosts, each once, on the line
    of what their resolver said, one line a cause."""
    causes = ["Name or service not known", "Temporary failure in name resolution",
              "Servname not supported for ai_socktype"]
    bad = []
    for _ in range(count):
        names = generated_fleet(rng)
        records, wanted = {}, {}
        for name in names:
            kind = rng.choice(["resolves", "fails", "cut", "not run"])
            if kind == "resolves":
                records[name] = record("ok", ADDRESS)
            elif kind == "fails":
                cause = rng.choice(causes)
                records[name] = record("ok", dict(FAILED, error=cause))
                # As summary.txt gives a section's error.
                wanted.setdefault("error: " + cause, set()).add(name)
            elif kind == "cut":
                records[name] = record("cut short", None, "no end within 10 s")
                wanted.setdefault("no answer before the run was cut", set()).add(name)
            else:
                records[name] = record("not run", None, "no build")
        lines = summary.told(summary.summary_of(records, "/reports", RUN), "/reports/summary.txt")
        got = {}
        for line in lines:
            if line.startswith("Do not resolve the name: "):
                items, _, cause = line[len("Do not resolve the name: "):].partition(": ")
                hosts = [host for item in items.split(", ") for host in expanded(item)]
                if cause in got or len(hosts) != len(set(hosts)):
                    bad.append(("twice", line))
                got[cause] = set(hosts)
        if got != wanted:
            bad.append((wanted, got))
    checks.expect(f"{count} generated fleets: the console names each host that does not resolve, once, in ranges, "
                  "on the line of its resolver's words", not bad, repr(bad[:2])[:3000])


def check_heads(checks, summary):
    """The summary's counts and the run it names, for fleets of each status."""
    for records, counts in HEADS:
        data = summary.summary_of(records, "/reports", RUN)
        lines = summary.text_of(data).splitlines()
        written = " ".join(lines[lines.index(next(l for l in lines if "of this run" in l)) + 1:])
        states = {status: sum(r["status"] == status for r in records.values()) for status in summary.STATUS_ORDER}
        checks.expect(f"summary of {', '.join(r['status'] for r in records.values())}: "
                      "the counts, every status, and the run that wrote it",
                      lines[1:3] == counts and written == WRITTEN and data["statuses"] == states
                      and data["run"] == {"controller": "ctl", "pid": 4242, "started": "2026-12-26T14:00:00Z",
                                          "written": "2026-12-26T14:00:20Z"},
                      f"{lines[1:3]} ... {written!r}\n{data['statuses']} {data['run']}")


def main():
    summary = import_summary()
    checks = support.Checks()
    for names, expected in RANGES:
        got = summary.ranges(names)
        checks.expect(f"{', '.join(names)[:60]}: {', '.join(expected)[:60]}", got == expected, repr(got))

    check_heads(checks, summary)
    check_console(checks, summary, random.Random(20270103))
    check_time_clients(checks, summary, support.collection_module("plugins.plugin_utils.clients"),
                       random.Random(20261226))

    rng = random.Random(20261224)
    bad_ranges, bad_wraps = [], []
    for _ in range(300):
        names = generated_fleet(rng)
        items = summary.ranges(names)
        again = [name for item in items for name in expanded(item)]
        if sorted(again) != sorted(names) or len(items) != len(set(items)) \
                or items != sorted(items, key=summary.natural):
            bad_ranges.append((names, items))
        text = " ".join(rng.choice(names + ["error:", "a", "very-" * rng.randint(1, 30) + "long"])
                        for _ in range(rng.randint(1, 60)))
        head = "    " + rng.choice(names)[:30].ljust(rng.randint(4, 24)) + "  "
        lines = summary.hanging(head, text).rstrip("\n").split("\n")
        # A word longer than the room there is may stand alone past the width.
        beyond = [line for line in lines if len(line) > summary.WIDTH and len(line[len(head):].split()) > 1]
        if " ".join(" ".join(lines).split()) != " ".join((head + text).split()) or beyond:
            bad_wraps.append((head, text, lines))
    checks.expect("300 generated fleets: the ranges name every host once, in natural order", not bad_ranges,
                  repr(bad_ranges[:2]))
    checks.expect("300 generated causes: wrapped within 100 columns, every word kept in order", not bad_wraps,
                  repr(bad_wraps[:2]))
    checks.finish()


if __name__ == "__main__":
    main()
