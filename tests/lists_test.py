#!/usr/bin/env python3
"""The lists the project keeps in more than one place, compared: an entry
added to one and left out of another fails here, naming both.
  - the release targets: scripts/release's targets, the CMake presets and
    scripts/test-all's list of them, the collection's TARGETS, the fleet
    test's copy and the README's table of downloads;
  - the metric families: the companion's table and the manual's METRICS;
  - the time clients: the companion's two tables (the clients' files and
    their sources), each suite's list of them and the programs the fleet's
    probe step looks for.

Usage: lists_test.py
"""

import ast
import json
import os
import re

import probe_support as support

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def text(path):
    with open(os.path.join(TOP, path)) as f:
        return f.read()


def block(source, start):
    """The lines of source from the one that holds start to the end of that
    table (a line that closes it)."""
    at = source.index(start)
    return source[at:source.index("\n}", at) if "{" in start else source.index("\n)", at)]


# --- Release targets ---

def release_targets():
    return re.findall(r'^  "(linux-[\w-]+) ', block(text("scripts/release"), "targets=("), re.M)


def preset_targets():
    presets = json.loads(text("CMakePresets.json"))["configurePresets"]
    # The native preset builds x86-64; the cross presets are named after their targets.
    return ["linux-x86_64"] + [p["name"] for p in presets if p["name"].startswith("linux-")]


def test_all_targets():
    presets = re.search(r"^presets=\((.*)\)$", text("scripts/test-all"), re.M).group(1).split()
    return (["linux-x86_64"] if "release" in presets else []) + [p for p in presets if p.startswith("linux-")]


def collection_targets():
    found = re.search(r"^TARGETS = (\{.*\})$", text("ansible/plugins/plugin_utils/settings.py"), re.M)
    return sorted(set(ast.literal_eval(found.group(1)).values()))


def fleet_test_targets():
    found = re.search(r'^def release_target\(\):\n.*?return (\{.*?\})\[', text("tests/fleet_test.py"), re.M | re.S)
    return sorted(set(ast.literal_eval(found.group(1)).values()))


def readme_targets():
    rows = re.findall(r"^\|.*$", text("README.md"), re.M)
    return [t for row in rows for t in re.findall(r"`resolver-probe-[\d.]+-(linux-[\w-]+)\.tar\.gz`", row)]


# --- Metric families ---

def companion_families():
    return re.findall(r'\{GAUGE\("(resolver_probe_\w+)"', text("src/metrics/exposition.cpp"))


def manual_families():
    manual = text("man/resolver-probe-metrics.1")
    metrics = manual[manual.index("\n.SH METRICS"):manual.index("\n.SH NOTES")]
    return re.findall(r"^\.B (resolver_probe_\w+)$", metrics, re.M)


# --- Time clients ---

def clients_of_table(path, start):
    return re.findall(r'^    \{"([\w-]+)", "(/[^"]+)", \w+\},$', block(text(path), start), re.M)


def suite_clients():
    import client_names_test
    import hostile_trees
    import time_sources_test
    return {"tests/hostile_trees.py CLIENTS": sorted(hostile_trees.CLIENTS.items()),
            "tests/client_names_test.py CLIENTS": sorted(package for _, package, _, _ in client_names_test.CLIENTS),
            "tests/time_sources_test.py CLIENTS": sorted(time_sources_test.CLIENTS)}


def probe_action_clients():
    """The clients (package, program) the fleet's probe step looks for
    before it sends the companion."""
    found = re.search(r"^TIME_CLIENTS = (\(.*?\))$", text("ansible/plugins/action/probe.py"), re.M | re.S)
    return list(ast.literal_eval(found.group(1))) if found else []


def same(checks, what, lists):
    """Each of lists (where: entries) holds the same entries as the first."""
    (first, expected), *others = lists.items()
    checks.expect(f"{what}: {first} has entries", bool(expected))
    for where, entries in others:
        missing, extra = set(expected) - set(entries), set(entries) - set(expected)
        checks.expect(f"{what}: {where} as {first}", sorted(entries) == sorted(expected),
                      f"{where} lacks {sorted(missing)} and has besides {sorted(extra)}")


def main():
    checks = support.Checks()
    same(checks, "release targets", {
        "scripts/release targets": release_targets(),
        "CMakePresets.json": preset_targets(),
        "scripts/test-all": test_all_targets(),
        "the collection's TARGETS": collection_targets(),
        "tests/fleet_test.py": fleet_test_targets(),
        "README.md's downloads": readme_targets(),
    })
    families = companion_families()
    checks.expect("metric families: each once in the companion's table", len(families) == len(set(families)),
                  str(sorted(f for f in families if families.count(f) > 1)))
    same(checks, "metric families", {"src/metrics/exposition.cpp": families, "the manual's METRICS": manual_families()})
    files = clients_of_table("src/metrics/names.cpp", "const TimeClient time_clients[] = {")
    same(checks, "time clients", {
        "src/metrics/names.cpp time_clients": files,
        "src/metrics/sources.cpp source_readers": clients_of_table("src/metrics/sources.cpp",
                                                                   "const SourceReader source_readers[] = {"),
    })
    packages = sorted(package for package, _ in files)
    same(checks, "time clients' packages", {"src/metrics/names.cpp time_clients": packages,
                                            **{where: [p[0] if isinstance(p, tuple) else p for p in entries]
                                               for where, entries in suite_clients().items()}})
    checks.expect("time clients' daemons: tests/hostile_trees.py as src/metrics/names.cpp",
                  suite_clients()["tests/hostile_trees.py CLIENTS"] == sorted(files), str(sorted(files)))
    same(checks, "time clients and their programs", {
        "src/metrics/names.cpp time_clients": files, "the fleet's probe step": probe_action_clients()})
    checks.finish()


if __name__ == "__main__":
    main()
