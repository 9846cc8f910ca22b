#!/usr/bin/env python3
"""The lists the project keeps in more than one place, compared: an entry
added to one and left out of another fails here, naming both; a list that
cannot be read, whatever its layout, fails here in a line that says so.
  - the release targets: scripts/release's targets, the CMake presets and
    scripts/test-all's list of them, the collection's TARGETS, the fleet
    test's copy and the README's table of downloads; their Debian
    architectures in the README's and the watch page's ARCH, their cross
    packages in scripts/packages, a glibc for each in the README; the
    collection's machine names where its settings are told (docs/fleet.md,
    the prepare step's documentation, the role's defaults);
  - the fleet's settings: the role's defaults, the collection's RUN_WIDE
    and HOST_SPEC, docs/fleet.md's table and the prepare step's
    documentation, which of them are run-wide included;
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


def assigned(path, name):
    """What a Python file assigns to name at its top level, as a value, in
    whatever layout it is written."""
    for node in ast.parse(text(path)).body:
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == name for t in node.targets):
            return node.value
    raise LookupError(f"{path} assigns no {name}")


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


SETTINGS = "ansible/plugins/plugin_utils/settings.py"


def collection_machines():
    return ast.literal_eval(assigned(SETTINGS, "TARGETS"))


def collection_targets():
    return sorted(set(collection_machines().values()))


def fleet_test_targets():
    [function] = [node for node in ast.parse(text("tests/fleet_test.py")).body
                  if isinstance(node, ast.FunctionDef) and node.name == "release_target"]
    [table] = [node.value.value for node in ast.walk(function) if isinstance(node, ast.Return)]
    return sorted(set(ast.literal_eval(table).values()))


def release_lines():
    """scripts/release's targets: (target, Debian architecture, GNU triplet)."""
    return re.findall(r'^  "(linux-[\w-]+) (\w+) ([\w-]+)"$', block(text("scripts/release"), "targets=("), re.M)


def architectures(phrase):
    """ "amd64, arm64 or armhf" as a list."""
    return re.split(r", | or ", phrase)


def readme_architectures():
    readme = text("README.md")
    return {"README.md's install line": architectures(re.search(r"ARCH: ((?:\w+, )*\w+ or \w+)", readme)[1]),
            "README.md's metrics download": re.search(r"_ARCH\.deb` \(((?:\w+, )*\w+)\)", readme)[1].split(", "),
            "docs/watch.md's install line": architectures(
                re.search(r"_ARCH\.deb +# ((?:\w+, )*\w+ or \w+)$", text("docs/watch.md"), re.M)[1])}


def packages_of(command):
    """The Debian packages that scripts/packages gives command."""
    found = set()
    for line in text("scripts/packages").splitlines():
        if line and not line.startswith("#") and command in line.partition(":")[0].split():
            found.update(line.partition(":")[2].split())
    return found


def readme_glibcs():
    paragraph = re.search(r"^The probe needs nothing but glibc.*?\n\n", text("README.md"), re.M | re.S)[0]
    return re.findall(r"`GLIBC_[\d.]+` \(([^),]+)", paragraph)


# --- The fleet's settings ---

def defaults_settings():
    """The role's defaults: its top-level keys (a YAML mapping's, read
    without a YAML library, which a package's build root need not have),
    and a setting whose default is the collection's own, named in a
    comment."""
    source = text("ansible/roles/probe/defaults/main.yml")
    return sorted(set(re.findall(r"^(resolver_probe_\w+):", source, re.M)) |
                  set(re.findall(r"^# (resolver_probe_\w+):", source, re.M)))


def collection_settings():
    run_wide = ast.literal_eval(assigned(SETTINGS, "RUN_WIDE"))
    return list(run_wide), [key.value for key in assigned(SETTINGS, "HOST_SPEC").keys]


def fleet_page_settings():
    """docs/fleet.md's table of the settings: each name, and whether it says run-wide."""
    rows = re.findall(r"^\| (`resolver_probe_.*?) \| .*? \| (.*) \|$", text("docs/fleet.md"), re.M)
    return {name: description.startswith("run-wide") for names, description in rows
            for name in re.findall(r"`(resolver_probe_\w+)`", names)}


def prepare_doc_settings():
    """The prepare step's documentation: each setting it tells, and whether run-wide."""
    source = text("ansible/plugins/modules/prepare.py")
    return {name: kind == "run-wide" for name, kind in re.findall(r"(resolver_probe_\w+) \((run-wide|each host's)", source)}


def told_machines():
    """Where the collection's machine names are told beside its table."""
    fleet_row = re.search(r"^\| `resolver_probe_targets` \|(.*)$", text("docs/fleet.md"), re.M)[1]
    prepare_line = re.search(r"^.*resolver_probe_targets \(each host's.*$", text("ansible/plugins/modules/prepare.py"),
                             re.M)[0]
    comment = re.search(r"^# resolver_probe_targets:.*?\n\n", text("ansible/roles/probe/defaults/main.yml"),
                        re.M | re.S)[0]
    defaults = " ".join(line.lstrip("# ") for line in comment.splitlines())
    return {"docs/fleet.md's resolver_probe_targets row": re.findall(r"`(\w+)`", fleet_row),
            "the prepare step's resolver_probe_targets line": re.findall(r"(\w+): linux-", prepare_line),
            "the role's defaults on resolver_probe_targets": re.findall(r"(\w+): linux-", defaults)}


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


# --- The causes the look names ---

def look_causes():
    """The rules' causes, src/metrics/look.cpp: each rule's, then the
    failures the last names by their own names, then "unknown"."""
    source = text("src/metrics/look.cpp")
    rules = block(source, "const Rule rules[] = {")
    failures = block(source, "const Answer named_failures[] = {")
    names = dict(re.findall(r'\{Answer::(\w+), "(\w+)"\}', block(source, "const Named answer_names[] = {")))
    return ([c for c in re.findall(r'\{"(\w*)", \w+\}', rules) if c]
            + [names[a] for a in re.findall(r"Answer::(\w+)", failures)] + ["unknown"])


def manual_causes():
    manual = text("man/resolver-probe-metrics.1")
    section = manual[manual.index("\n.SH THE CAUSE"):manual.index("\n.SH METRICS")]
    return [word for entry in re.findall(r"^\.TP\n\.BR? (.*)$", section, re.M)
            for word in re.findall(r"\b[a-z][a-z0-9_]+\b", entry)]


def field_guide_causes():
    """The causes docs/reading-a-report.md gives beside the error texts."""
    rows = re.findall(r"^\|(.*)\|$", text("docs/reading-a-report.md"), re.M)
    return sorted({cause for row in rows if row.count("|") == 2
                   for cause in re.findall(r"`([a-z][a-z0-9_]+)`", row.split("|")[2])})


def collection_causes():
    return sorted(support.collection_module("plugins.plugin_utils.cause").CAUSES)


# --- Time clients ---

ROOM_ROW = re.compile(r'^extern const TimeClient (\w+) = \{"([\w-]+)", "(/[^"]+)",\s*(\w+),\s*(\w+)\};$',
                      re.M)


def client_rooms():
    """The rows of the time clients' rooms, src/metrics/*.cpp: {row's name:
    (package, program, whether it reads the client's sources)}."""
    rows = {}
    folder = os.path.join(TOP, "src", "metrics")
    for name in sorted(os.listdir(folder)):
        if name.endswith(".cpp"):
            for row, package, program, _, sources in ROOM_ROW.findall(text(f"src/metrics/{name}")):
                rows[row] = (package, program, sources != "nullptr")
    return rows


def client_list():
    """The row names of time_clients() in src/metrics/names.cpp, the one list."""
    listed = re.search(r"clients = \{([^}]*)\};", block(text("src/metrics/names.cpp"),
                                                          "const std::vector<const TimeClient *> &time_clients()\n{"))
    return re.findall(r"&(\w+)", listed.group(1))


def manual_clients(section):
    """The clients the manual's section tells, each a .TP entry's .B word."""
    manual = text("man/resolver-probe-metrics.1")
    at = manual.index(f"\n.SH {section}\n")
    body = manual[at + 1:manual.index("\n.SH ", at + 1)]
    return re.findall(r"^\.TP\n\.B ([\w-]+)$", body, re.M)


# Where the clients are named in prose, each of them by its package's name.
CLIENT_PROSE = ["debian/control", "etc/resolver-probe/watch", "docs/watch.md", "docs/fleet.md",
                "ansible/plugins/plugin_utils/clients.py", "prometheus/resolver-probe.rules.yml",
                "src/metrics/metrics.h"]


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
    """Each of lists (where: entries) holds the same entries as the first;
    a list that could not be read (None) is left out, having failed."""
    lists = {where: entries for where, entries in lists.items() if entries is not None}
    if not lists:
        return
    (first, expected), *others = lists.items()
    checks.expect(f"{what}: {first} has entries", bool(expected))
    for where, entries in others:
        missing, extra = set(expected) - set(entries), set(entries) - set(expected)
        checks.expect(f"{what}: {where} as {first}", sorted(entries) == sorted(expected),
                      f"{where} lacks {sorted(missing)} and has besides {sorted(extra)}")


def read(checks, where, reader):
    """What reader reads; None, and a failed line that says why, where the
    list is not as this test reads it."""
    try:
        return reader()
    except Exception as error:  # any layout: a line, never a traceback
        checks.expect(f"{where} can be read", False, f"{type(error).__name__}: {error}")
        return None


def check_targets(checks):
    same(checks, "release targets", {
        "scripts/release targets": read(checks, "scripts/release's targets", release_targets),
        "CMakePresets.json": read(checks, "CMakePresets.json", preset_targets),
        "scripts/test-all": read(checks, "scripts/test-all's presets", test_all_targets),
        "the collection's TARGETS": read(checks, "the collection's TARGETS", collection_targets),
        "tests/fleet_test.py": read(checks, "tests/fleet_test.py's release_target()", fleet_test_targets),
        "README.md's downloads": read(checks, "README.md's downloads", readme_targets),
    })
    lines = read(checks, "scripts/release's targets, with their architectures", release_lines) or []
    told = read(checks, "the Debian architectures of README.md and docs/watch.md", readme_architectures) or {}
    same(checks, "the targets' Debian architectures", {"scripts/release targets": [arch for _, arch, _ in lines],
                                                        **told})
    glibcs = read(checks, "README.md's glibc of each binary", readme_glibcs)
    if glibcs is not None:
        checks.expect("README.md names a glibc for each target", len(glibcs) == len(lines),
                      f"{glibcs} for {[target for target, _, _ in lines]}")
    cross = [(arch, triplet) for _, arch, triplet in lines if arch != "amd64"]
    tools, release = packages_of("test-all"), packages_of("release")
    for arch, triplet in cross:
        checks.expect(f"scripts/packages: test-all has {arch}'s cross compiler and release its C library",
                      f"g++-{triplet}" in tools and f"libc6-{arch}-cross" in release,
                      f"g++-{triplet} for test-all, libc6-{arch}-cross for release")
        # debian/rules and the preset name it by the triplet.
        checks.expect(f"cmake/{triplet}.cmake, the toolchain file of {arch}",
                      os.path.isfile(os.path.join(TOP, "cmake", f"{triplet}.cmake")))
    machines = read(checks, "the collection's TARGETS", collection_machines)
    if machines:
        for where, named in (read(checks, "where the collection's machine names are told", told_machines)
                             or {}).items():
            checks.expect(f"the collection's machines: {where} as TARGETS", sorted(named) == sorted(machines),
                          f"{where} lacks {sorted(set(machines) - set(named))} and has besides "
                          f"{sorted(set(named) - set(machines))}")


def check_settings(checks):
    collection = read(checks, "the collection's RUN_WIDE and HOST_SPEC", collection_settings)
    run_wide, each_host = collection or (None, None)
    page = read(checks, "docs/fleet.md's table of settings", fleet_page_settings)
    doc = read(checks, "the prepare step's documentation", prepare_doc_settings)
    same(checks, "the fleet's settings", {
        "the collection's RUN_WIDE and HOST_SPEC": None if collection is None else run_wide + each_host,
        "ansible/roles/probe/defaults/main.yml": read(checks, "the role's defaults", defaults_settings),
        "docs/fleet.md's table": None if page is None else list(page),
        "the prepare step's documentation": None if doc is None else list(doc)})
    same(checks, "the fleet's run-wide settings", {
        "the collection's RUN_WIDE": run_wide,
        "docs/fleet.md's table, run-wide:": None if page is None else [n for n, wide in page.items() if wide],
        "the prepare step's documentation, (run-wide": None if doc is None else [n for n, wide in doc.items() if wide]})


def check_clients(checks):
    rooms = read(checks, "the time clients' rooms, src/metrics/*.cpp", client_rooms)
    listed = read(checks, "time_clients() of src/metrics/names.cpp", client_list)
    if rooms is None or listed is None:
        return
    same(checks, "time clients' rows", {"time_clients() of src/metrics/names.cpp": listed,
                                        "the rooms' rows, src/metrics/*.cpp": list(rooms)})
    files = sorted((package, program) for package, program, _ in rooms.values())
    packages = sorted(package for package, _ in files)
    same(checks, "time clients in the manual's TIME CLIENTS", {
        "the rooms' rows": packages,
        "man/resolver-probe-metrics.1 TIME CLIENTS": read(checks, "the manual's TIME CLIENTS",
                                                          lambda: manual_clients("TIME CLIENTS"))})
    same(checks, "time clients whose sources are read, in the manual's TIME SOURCES", {
        "the rooms' rows that read sources": sorted(package for package, _, live in rooms.values() if live),
        "man/resolver-probe-metrics.1 TIME SOURCES": read(checks, "the manual's TIME SOURCES",
                                                          lambda: manual_clients("TIME SOURCES"))})
    for where in CLIENT_PROSE:
        told = read(checks, where, lambda: text(where))
        if told is not None:
            untold = [package for package in packages if not re.search(rf"(?<![\w-]){re.escape(package)}(?![\w-])",
                                                                       told)]
            checks.expect(f"time clients: {where} names each", not untold, f"{where} names none of {untold}")
    suites = read(checks, "the suites' lists of time clients", suite_clients)
    if suites is None:
        return
    listed = {where: [p[0] if isinstance(p, tuple) else p for p in entries] for where, entries in suites.items()}
    same(checks, "time clients' packages", {"the rooms' rows": packages,
                                            "tests/hostile_trees.py CLIENTS": listed["tests/hostile_trees.py CLIENTS"]})
    same(checks, "time clients whose sources are read", {
        "the rooms' rows that read sources": sorted(package for package, _, live in rooms.values() if live),
        "tests/time_sources_test.py CLIENTS": listed["tests/time_sources_test.py CLIENTS"]})
    # The differential suite runs the real client: a client Debian does not
    # ship has no row there.
    unknown = set(listed["tests/client_names_test.py CLIENTS"]) - set(packages)
    checks.expect("time clients: tests/client_names_test.py CLIENTS are the rooms' clients", not unknown,
                  f"no room for {sorted(unknown)}")
    checks.expect("time clients' daemons: tests/hostile_trees.py as the rooms' rows",
                  suites["tests/hostile_trees.py CLIENTS"] == files, str(files))
    same(checks, "time clients and their programs", {
        "the rooms' rows": files,
        "the fleet's probe step": read(checks, "the fleet's probe step's TIME_CLIENTS", probe_action_clients)})


def main():
    checks = support.Checks()
    check_targets(checks)
    check_settings(checks)
    families = read(checks, "src/metrics/exposition.cpp's families", companion_families)
    if families is not None:
        checks.expect("metric families: each once in the companion's table", len(families) == len(set(families)),
                      str(sorted(f for f in families if families.count(f) > 1)))
    same(checks, "metric families", {"src/metrics/exposition.cpp": families,
                                     "the manual's METRICS": read(checks, "the manual's METRICS", manual_families)})
    check_clients(checks)
    causes = read(checks, "src/metrics/look.cpp's causes", look_causes)
    same(checks, "the look's causes", {"src/metrics/look.cpp": causes,
                                       "the manual's THE CAUSE": read(checks, "the manual's THE CAUSE", manual_causes),
                                       "ansible/plugins/plugin_utils/cause.py": read(
                                           checks, "the collection's causes", collection_causes)})
    # The field guide gives the causes its faults lead to: each is one.
    guide = read(checks, "docs/reading-a-report.md's causes", field_guide_causes)
    if causes is not None and guide is not None:
        checks.expect("the look's causes: each the field guide gives is one", bool(guide) and set(guide) <= set(causes),
                      f"not causes: {sorted(set(guide) - set(causes))}")
    checks.finish()


if __name__ == "__main__":
    main()
