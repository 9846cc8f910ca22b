#!/usr/bin/env python3
"""resolver-probe-metrics against real DNS servers (dnsmasq and the fault
server of probe_support, as in dns_test), each case one run of the
companion over the real probe:
  - the metrics agree with the report of the same run (kept with
    --keep-reports), read here on their own, and hold what the case must
    show: which sections have addresses, their counts, the error texts, a
    run cut at its deadline, and the time a silent first nameserver costs;
  - promtool check metrics passes, and a real node_exporter on loopback
    serves the file with node_textfile_scrape_error 0.
Then bad input, each time with a good file in place that must survive where
nothing new can be written: a garbled watch file, names with quotes,
backslashes and a newline, a name that is not UTF-8, a missing probe, a
directory that cannot be written, a file system that fills up. Then hostile
probes (sh scripts that write what they like and end as they like: the
deadline kept, nothing left behind, memory bounded) and a few hundred
seeded hostile roots (hostile_trees), each file written judged by promtool
and node_exporter; refused options, -k's numbering, SIGTERM at random
moments, a standard output that takes nothing, and the usage text against
the manual.

Last, the names the companion watches when no watch file names one, from
the time clients' own files: Debian's defaults of chrony, ntpsec and
systemd-timesyncd (from their packages) and edited ones, a client that
dpkg says is gone, no dpkg at all, lines it cannot read.

A cross build runs both under the emulator, the companion starting the
probe through a script as it would start a qemu-user wrapper on a host.
qemu-user gives no PR_SET_CHILD_SUBREAPER, so there a descendant that
leaves the probe's session is not looked for; the native run checks it.

Usage: metrics_test.py COMPANION PROBE VERSION --debian-tools FOLDER
       (FOLDER: where Debian's packages are kept unpacked, see debian_tools)
"""

import contextlib
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

import hostile_trees
import probe_support as support

ZONE = ["--host-record=dual.test,192.0.2.10,2001:db8::10",
        "--host-record=v4.test,192.0.2.4",
        "--host-record=v6.test,2001:db8::6"]
DNSMASQ = support.DNSMASQ
FAULT = support.FaultServer.ADDRESS
NOBODY = "127.0.0.3"
QUICK = "options attempts:1 timeout:1\n"
SLOW = "options attempts:2 timeout:5\n"
HINTS = support.HEADINGS
TEMPORARY = "Temporary failure in name resolution"

CASES = [
    # name, fault server's behaviour, nameservers, options, companion's timeout,
    # then: success per hint, (inet, inet6) per hint, run complete, the least
    # duration of each section reached (None: not reached)
    ("dual.test", None, [DNSMASQ], QUICK, 10, (1, 1, 1), ((1, 1), (1, 0), (0, 1)), 1, (0, 0, 0)),
    ("v4.test", None, [DNSMASQ], QUICK, 10, (1, 1, 0), ((1, 0), (1, 0), (0, 0)), 1, (0, 0, 0)),
    ("missing.test", None, [DNSMASQ], QUICK, 10, (0, 0, 0), ((0, 0),) * 3, 1, (0, 0, 0)),
    ("dual.test", None, [NOBODY], QUICK, 10, (0, 0, 0), ((0, 0),) * 3, 1, (0, 0, 0)),
    ("dual.test", "servfail", [FAULT], QUICK, 10, (0, 0, 0), ((0, 0),) * 3, 1, (0, 0, 0)),
    # A silent first server, a second that answers: each query waits out
    # the first server's timeout of 1 s, twice for AF_UNSPEC (A and AAAA).
    ("dual.test", "silent", [FAULT, DNSMASQ], QUICK, 20, (1, 1, 1), ((1, 1), (1, 0), (0, 1)), 1, (1, 1, 1)),
    # Cut at the deadline while the first query waits: nothing after it.
    ("dual.test", "silent", [FAULT], SLOW, 2, (0, 0, 0), ((0, 0),) * 3, 0, (1.9, None, None)),
]

LABEL = re.compile(r'([a-z_]+)="((?:[^"\\]|\\.)*)"')


def unescaped(value):
    return re.sub(r"\\(.)", lambda m: "\n" if m[1] == "n" else m[1], value)


def parse(text):
    """{(name, frozenset of labels): value}, with HELP and TYPE each once per name."""
    samples, helps, types = {}, [], []
    for line in text.splitlines():
        if line.startswith("# HELP "):
            helps.append(line.split()[2])
        elif line.startswith("# TYPE "):
            types.append(line.split()[2])
        else:
            name, rest = re.match(r"([a-z_]+)(.*)", line).groups()
            labels, value = (rest[1:].rsplit("} ", 1) if rest.startswith("{") else ("", rest.strip()))
            key = (name, frozenset((k, unescaped(v)) for k, v in LABEL.findall(labels)))
            assert key not in samples, f"the same series twice: {line}"
            samples[key] = float(value)
    assert helps == types and len(set(helps)) == len(helps), "HELP and TYPE once for each metric"
    assert all(name in helps for name, _ in samples), "a sample without its HELP"
    return samples


def parsed(checks, name, text):
    """The samples, or None with a failed check when the text is no
    exposition format."""
    try:
        return parse(text)
    except (AssertionError, AttributeError, ValueError) as error:
        checks.expect(f"{name}: the metrics parse", False, f"{error}\n{text}")
        return None


def report_sections(report, host, service):
    """The kept report read on its own: per heading reached, its lines."""
    banner = f"Using hostname {host} service {service}\n".encode("utf-8", "surrogateescape")
    assert report.startswith(banner), report
    sections, lines = {}, report[len(banner):].split(b"\n")
    for line in lines[:-1]:
        heading = line.decode()[:-1] if line.decode(errors="replace").rstrip(":") in HINTS else None
        if heading and heading not in sections and line.endswith(b":"):
            sections[heading] = []
        else:
            sections[list(sections)[-1]].append(line)
    return sections


def agree(samples, report, host, service, complete):
    """The metrics say what the report says."""
    sections = report_sections(report, host, service)
    query = {("query_host", host), ("query_service", service)}
    problems = []
    for hint in HINTS:
        labels = frozenset(query | {("hint", hint)})
        lines = sections.get(hint, [])
        inet = sum(1 for line in lines if line.startswith(b"\t") and b":" not in line)
        inet6 = sum(1 for line in lines if line.startswith(b"\t") and b":" in line)
        errors = [line[len(b"getaddrinfo error: "):].decode() for line in lines if line.startswith(b"getaddrinfo error: ")]
        finished = hint in sections and (list(sections)[-1] != hint or complete)
        want = {("resolver_probe_success", labels): float(finished and inet + inet6 > 0 and not errors),
                ("resolver_probe_addresses", labels | {("family", "inet")}): float(inet),
                ("resolver_probe_addresses", labels | {("family", "inet6")}): float(inet6)}
        for error in errors:
            want[("resolver_probe_error_info", labels | {("error", error)})] = 1.0
        for key, value in want.items():
            if samples.get(key) != value:
                problems.append(f"{key[0]} {hint}: {samples.get(key)} against the report's {value}")
        if hint == "AF_UNSPEC":
            first = [line for line in lines if line.startswith(b"\t")][:1]
            family = {("family", "inet6" if b":" in first[0] else "inet")} if first and want[
                ("resolver_probe_success", labels)] else set()
            got = {labels for key, labels in samples if key == "resolver_probe_first_family_info"
                   and ("query_host", host) in labels}
            if got != ({frozenset(query | family)} if family else set()):
                problems.append(f"first family: {got} against the report's {family}")
        has_duration = ("resolver_probe_duration_seconds", labels) in samples
        if has_duration != (hint in sections):
            problems.append(f"duration of {hint}: {'present' if has_duration else 'absent'}")
    return problems


def companion_run(companion, probe, args, folder):
    return subprocess.run([companion, "-p", probe, "-d", folder] + args, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=support.clean_env(), timeout=120)


class NodeExporter:
    """Debian's node_exporter on 127.0.0.1, reading one textfile folder."""

    def __init__(self, tools, folder):
        import debian_tools
        self.binary = os.path.join(debian_tools.unpacked("prometheus-node-exporter", tools),
                                   "usr", "bin", "prometheus-node-exporter")
        self.folder = folder

    def __enter__(self):
        self.process = subprocess.Popen([self.binary, "--web.listen-address=127.0.0.1:9100",
                                         "--collector.disable-defaults", "--collector.textfile",
                                         "--collector.textfile.directory=" + self.folder],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def scrape(self):
        deadline = time.monotonic() + 10
        while True:
            try:
                with urllib.request.urlopen("http://127.0.0.1:9100/metrics", timeout=5) as answer:
                    return answer.read().decode()
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def __exit__(self, *exc):
        support.stop(self.process)


def check_served(checks, name, exporter, text):
    """node_exporter read the file without error and serves every sample of it."""
    served = exporter.scrape()
    ours = parsed(checks, name, text)
    theirs = parsed(checks, name + ", as served", "\n".join(
        line for line in served.splitlines()
        if line.startswith(("resolver_probe_", "# HELP resolver_probe_", "# TYPE resolver_probe_"))))
    checks.expect(f"{name}: node_exporter serves it, scrape error 0",
                  "\nnode_textfile_scrape_error 0\n" in served and ours is not None and ours == theirs,
                  served[-2000:])


def check_cases(checks, companion, probe, resolver, folder, promtool, exporter):
    for host, behaviour, nameservers, options, timeout, success, counts, complete, least in CASES:
        resolver.set_resolv_conf("".join(f"nameserver {server}\n" for server in nameservers) + options)
        servers = {DNSMASQ: "dnsmasq", FAULT: behaviour, NOBODY: "nothing"}
        name = f"{host} ({', then '.join(servers[server] for server in nameservers)}, deadline {timeout} s)"
        kept = tempfile.mkdtemp(dir=folder)
        args = ["-t", str(timeout), "-k", kept, "-s", "ntp", host]
        textfile = os.path.join(folder, "resolver_probe.prom")
        previous = os.stat(textfile).st_mtime if os.path.exists(textfile) else None
        started = time.time()
        with support.FaultServer(behaviour) if behaviour else contextlib.nullcontext():
            process = companion_run(companion, probe, args, folder)
        with open(textfile) as f:
            text = f.read()
        with open(os.path.join(kept, "1.txt"), "rb") as f:
            report = f.read()
        samples = parsed(checks, name, text)
        if samples is None:
            continue
        query = {("query_host", host), ("query_service", "ntp")}
        got = (tuple(int(samples[("resolver_probe_success", frozenset(query | {("hint", h)}))]) for h in HINTS),
               tuple(tuple(int(samples[("resolver_probe_addresses", frozenset(query | {("hint", h), ("family", f)}))])
                           for f in ("inet", "inet6")) for h in HINTS),
               int(samples[("resolver_probe_run_complete", frozenset(query))]))
        durations = [samples.get(("resolver_probe_duration_seconds", frozenset(query | {("hint", h)}))) for h in HINTS]
        problems = agree(samples, report, host, "ntp", complete)
        if samples.get(("resolver_probe_timeout_seconds", frozenset())) != timeout:
            problems.append(f"timeout {samples.get(('resolver_probe_timeout_seconds', frozenset()))}")
        interval = samples.get(("resolver_probe_interval_seconds", frozenset()))
        if (interval is None) != (previous is None) or (
                interval is not None and not started - previous - 1 <= interval <= time.time() - previous + 1):
            problems.append(f"interval {interval} with the previous file written at {previous}, this run at {started}")
        checks.expect(f"{name}: the metrics", process.returncode == 0 and got == (success, counts, complete)
                      and not problems, f"{got}\n{problems}\n{process.stderr.decode()}\n{report!r}")
        # A section is timed from its heading's arrival to the next one's,
        # so on a busy machine it can come out a little under the
        # resolver's timeout; one that did not wait at all is far below.
        checks.expect(f"{name}: each section's duration", all(
            (low is None) == (d is None) and (low is None or d >= 0.9 * low) for low, d in zip(least, durations)),
            f"{durations} against at least 0.9 times {least}")
        lint = subprocess.run([promtool, "check", "metrics"], input=text.encode(), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        checks.expect(f"{name}: promtool check metrics", lint.returncode == 0, lint.stdout.decode())
        check_served(checks, name, exporter, text)


def check_bad_input(checks, companion, probe, folder, exporter):
    good = companion_run(companion, probe, ["-s", "ntp", "localhost"], folder)
    path = os.path.join(folder, "resolver_probe.prom")
    watch = os.path.join(folder, "watch")
    with open(watch, "w") as f:
        f.write("# a comment\nlocalhost ntp\n\nfiles.test 123 and more\nfiles.test\n")
    odd = ['quo"te', "back\\slash", "new\nline"]
    cases = [
        # name, companion arguments, exit status, words on stderr, what the metrics must hold
        ("a garbled watch file", ["-w", watch], 0, "watch:4: more than HOST and SERVICE",
         ['resolver_probe_watch_errors 1', 'query_host="localhost",query_service="ntp"',
          'query_host="files.test",query_service="123"']),
        ("names with quotes, backslashes and a newline", ["-s", "ntp"] + odd, 0, "",
         ['query_host="quo\\"te"', 'query_host="back\\\\slash"', 'query_host="new\\nline"']),
        ("a name that is not UTF-8", ["-s", "ntp", "localhost", b"caf\xe9".decode("utf-8", "surrogateescape")], 0,
         "not valid UTF-8", ['resolver_probe_watch_errors 1', 'query_host="localhost"']),
        ("a missing probe", ["-p", "/nonexistent/resolver-probe", "localhost"], 0, "No such file",
         ['resolver_probe_run_complete{query_host="localhost",query_service="123"} 0',
          'resolver_probe_success{query_host="localhost",query_service="123",hint="AF_UNSPEC"} 0']),
    ]
    for name, args, status, words, holds in cases:
        process = companion_run(companion, probe, args, folder)
        with open(path) as f:
            text = f.read()
        checks.expect(f"{name}: status {status}, the metrics written", process.returncode == status
                      and words in process.stderr.decode(errors="replace") and all(h in text for h in holds),
                      f"status {process.returncode}, stderr {process.stderr!r}\n{text}")
        check_served(checks, name, exporter, text)

    with open(path) as f:
        last_good = f.read()
    for name, mount in [("a directory that cannot be written", "ro"), ("a file system that fills up", "size=16k")]:
        full = os.path.join(folder, mount.replace("=", "-"))
        os.mkdir(full)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", full], check=True)
        try:
            with open(os.path.join(full, "resolver_probe.prom"), "w") as f:
                f.write(last_good)
            if mount == "ro":
                subprocess.run(["mount", "-o", "remount,ro", full], check=True)
            # Enough names that the new file cannot fit beside the old one.
            args = ["-s", "ntp"] + [f"name-{i}.invalid" for i in range(40)]
            process = companion_run(companion, probe, args, full)
            with open(os.path.join(full, "resolver_probe.prom")) as f:
                kept = f.read()
            leftovers = [entry for entry in os.listdir(full) if entry != "resolver_probe.prom"]
            checks.expect(f"{name}: status 1, the directory named, the last good file kept",
                          process.returncode == 1 and full in process.stderr.decode() and kept == last_good
                          and not leftovers, f"status {process.returncode}, stderr {process.stderr!r}, {leftovers}")
        finally:
            subprocess.run(["umount", full], check=True)
    checks.expect("the first good run", good.returncode == 0, good.stderr.decode())


# The hostile probes: sh scripts that write what they like and end as they like.
BANNER = "printf 'Using hostname %s service %s\\n' \"$1\" \"$2\"\n"
SECTIONS = "printf 'AF_UNSPEC:\\n\\t192.0.2.1\\n\\t2001:db8::1\\nAF_INET:\\n\\t192.0.2.1\\nAF_INET6:\\n\\t2001:db8::1\\n'\n"
GOOD = BANNER + SECTIONS
# What every descendant a probe leaves behind runs, to find it by: a sleep
# of this script's own length, which no other run of it on the machine uses.
LEFT_BEHIND = str(100000 + os.getpid())
EXITED = ("exited", "0")

HOSTILE_PROBES = [
    # name, the probe's script, the companion's timeout, then: success per
    # hint, how the run ended (end, code), report errors, words on stderr
    ("a good report, its banner in pieces",
     "printf 'Using hostname '; sleep 0.2; printf '%s service %s\\n' \"$1\" \"$2\"\n" + SECTIONS, 5,
     (1, 1, 1), EXITED, 0, ""),
    ("a wrong banner in pieces", "printf 'Using hostname other.example'; sleep 0.2; printf ' service 1\\n'\n" + SECTIONS,
     5, (0, 0, 0), EXITED, 1, "the banner is not the name's"),
    ("no newline at the end", BANNER + "printf 'AF_UNSPEC:\\n\\t192.0.2.1'", 5, (0, 0, 0), EXITED, 1,
     "without its newline"),
    ("binary", BANNER + "printf 'AF_UNSPEC:\\n\\t\\377\\376\\n\\0\\0\\n\\300\\200\\n'", 5, (0, 0, 0), EXITED, 3,
     "not a report's"),
    ("fake headings", BANNER + "printf 'AF_UNSPEC:\\n\\t192.0.2.1\\nAF_INET6:\\n\\t2001:db8::1\\nAF_INET:\\n'", 5,
     (0, 0, 0), EXITED, 1, "not a report's under AF_UNSPEC"),
    ("addresses of the wrong family", BANNER + "printf 'AF_UNSPEC:\\n\\t:\\nAF_INET:\\n\\t::1\\nAF_INET6:\\n\\t192.0.2.1\\n'",
     5, (0, 0, 0), EXITED, 3, "not a report's"),
    ("a flood", BANNER + "printf 'AF_UNSPEC:\\n'\nexec yes \"$(printf '\\t192.0.2.1')\"", 10, (0, 0, 0),
     ("report_too_large", ""), 0, "a report over 1048576 bytes"),
    ("never exits", GOOD + "exec sleep " + LEFT_BEHIND, 2, (1, 1, 0), ("deadline", ""), 0, "cut at the deadline"),
    ("closes its output and sleeps", BANNER + "printf 'AF_UNSPEC:\\n\\t192.0.2.1\\n'\nexec >&-\nexec sleep " + LEFT_BEHIND,
     2, (0, 0, 0), ("deadline", ""), 0, "cut at the deadline"),
    ("a descendant in its own session", f"setsid sleep {LEFT_BEHIND} &\n" + GOOD, 5, (1, 1, 1), EXITED, 0, ""),
    ("a descendant in its own session, the probe asleep",
     BANNER + f"setsid sleep {LEFT_BEHIND} </dev/null >/dev/null 2>&1 &\nexec >&-\nexec sleep {LEFT_BEHIND}", 2,
     (0, 0, 0), ("deadline", ""), 0, "cut at the deadline"),
    ("exits 1", GOOD + "exit 1", 5, (0, 0, 0), ("exited", "1"), 0, "the probe exited with status 1"),
    ("dies by a signal", GOOD + "kill -SEGV $$", 5, (0, 0, 0), ("signal", "11"), 0, "killed by signal 11"),
    ("an error text that is not UTF-8",
     BANNER + "printf 'AF_UNSPEC:\\ngetaddrinfo error: caf\\351 \\377\\nAF_INET:\\n\\t192.0.2.1\\nAF_INET6:\\n\\t::1\\n'", 5,
     (0, 1, 1), EXITED, 0, ""),
]


def fake_probe(folder, name, script):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script + "\n")
    os.chmod(path, 0o755)
    return path


def left_behind():
    """The processes that a hostile probe left, by what they run."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError), open(f"/proc/{pid}/cmdline", "rb") as f:
            if f.read() == b"sleep\0" + LEFT_BEHIND.encode() + b"\0":
                found.append(int(pid))
    return found


def measured_run(command):
    """Runs the command; its status, output, error text, seconds, and the
    most memory it or any descendant it reaped held, in KiB."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        started = time.monotonic()
        process = subprocess.Popen(command, stdout=out, stderr=err, env=support.clean_env())
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.monotonic() - started
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return process.returncode, out.read(), err.read(), seconds, usage.ru_maxrss


def check_hostile_probes(checks, companion, folder, promtool, exporter):
    textfile = os.path.join(exporter.folder, "resolver_probe.prom")
    quick = fake_probe(folder, "quick-probe", "exit 0")
    for name, script, timeout, success, end, errors, words in HOSTILE_PROBES:
        # What a run that waits on nothing takes here and now: the bound
        # below allows for a machine too loaded to start a process at once
        # (the suites side by side on two cores, under the sanitizers), and
        # still catches a run that waits on the probe past its deadline.
        overhead = measured_run([companion, "-p", quick, "-o", "-t", "5", "hostile.test"])[3]
        probe = fake_probe(folder, "hostile-probe", script)
        status, _, stderr, seconds, memory = measured_run(
            [companion, "-p", probe, "-d", exporter.folder, "-t", str(timeout), "hostile.test"])
        stderr = stderr.decode(errors="replace")
        leftovers = left_behind()
        for pid in leftovers:
            os.kill(pid, signal.SIGKILL)
        if support.EMULATOR and "own session" in name:
            # qemu-user gives no subreaper: such a descendant is init's,
            # out of the companion's reach. The native run checks it.
            leftovers = []
        with open(textfile) as f:
            text = f.read()
        samples = parsed(checks, name, text) or {}
        query = {("query_host", "hostile.test"), ("query_service", "123")}
        got = (tuple(int(samples.get(("resolver_probe_success", frozenset(query | {("hint", h)})), -1)) for h in HINTS),
               [dict(labels) for key, labels in samples if key == "resolver_probe_run_end_info"],
               samples.get(("resolver_probe_report_errors", frozenset(query))))
        want_end = dict(query, end=end[0], code=end[1])
        checks.expect(f"hostile probe, {name}: the metrics, the deadline ({timeout} s) kept, nothing left behind",
                      status == 0 and got == (success, [want_end], errors) and words in stderr
                      and seconds < timeout + 2 + 3 * overhead and not leftovers and memory < 150 * 1024,
                      f"status {status}, {got}, {seconds:.2f} s (a quick run {overhead:.2f} s), {memory} KiB, "
                      f"left {leftovers}\n{stderr}")
        if name == "an error text that is not UTF-8":
            labels = frozenset(query | {("hint", "AF_UNSPEC"), ("error", "caf\ufffd \ufffd")})
            checks.expect(f"hostile probe, {name}: each invalid byte replaced",
                          samples.get(("resolver_probe_error_info", labels)) == 1, text)
        lint = subprocess.run([promtool, "check", "metrics"], input=text.encode(), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        checks.expect(f"hostile probe, {name}: promtool check metrics", lint.returncode == 0, lint.stdout.decode())
        check_served(checks, f"hostile probe, {name}", exporter, text)


def pids_cgroup(name):
    """A new cgroup of the pids controller, or None where this machine has
    none to make: v1's own hierarchy, or v2's where its root hands pids down."""
    top = "/sys/fs/cgroup/pids"
    if not os.path.exists(os.path.join(top, "cgroup.procs")):
        top = "/sys/fs/cgroup"
        try:
            with open(os.path.join(top, "cgroup.subtree_control")) as f:
                if "pids" not in f.read().split():
                    return None
        except OSError:
            return None
    path = os.path.join(top, name)
    try:
        os.mkdir(path)
    except OSError:
        return None
    return path


# Many more names than processes: a probe that cannot start must never
# take a process per name, and one that can must wait for a process
# rather than fail its name.
PIDS_MAX = 12
CGROUP_CASES = [
    # name, the probe, names, -j, exit status, how many runs complete, stderr lines
    ("a probe that cannot be executed", "/nonexistent/resolver-probe", [f"n{i}.invalid" for i in range(3000)], 8,
     0, 0, 2),
    ("a probe that runs, more jobs than processes", None, [f"127.0.0.{i}" for i in range(1, 61)], 30, 0, 60, 0),
]


def check_in_cgroup(checks, companion, probe, folder):
    """Runs the companion in a cgroup of PIDS_MAX processes: forks refused
    by the limit are counted by the kernel in pids.events."""
    if support.EMULATOR:
        # Each run under qemu-user is several threads, which the limit counts too.
        print("(the pids-limited runs are the native suite's: qemu-user's threads count against the limit)")
        return
    for name, which, names, jobs, status, complete, lines in CGROUP_CASES:
        cgroup = pids_cgroup(f"resolver-probe-test-{os.getpid()}")
        if cgroup is None:
            support.skip("no pids cgroup can be made here")
        try:
            with open(os.path.join(cgroup, "pids.max"), "w") as f:
                f.write(str(PIDS_MAX))

            def enter():
                with open(os.path.join(cgroup, "cgroup.procs"), "w") as procs:
                    procs.write(str(os.getpid()))
            # LeakSanitizer stops the world at a sanitized process's exit
            # with a thread of its own, which the limit would refuse; the
            # other cases look for leaks.
            env = support.clean_env()
            if "ASAN_OPTIONS" in env:
                env["ASAN_OPTIONS"] += ":detect_leaks=0"
            process = subprocess.run([companion, "-o", "-j", str(jobs), "-t", "10", "-p", which or probe] + names,
                                     capture_output=True, preexec_fn=enter, env=env, timeout=120)
            with open(os.path.join(cgroup, "pids.events")) as f:
                refused = int(f.read().split()[1])
        finally:
            os.rmdir(cgroup)
        text = process.stdout.decode()
        got = (process.returncode, text.count("resolver_probe_run_complete{"),
               len(re.findall(r"^resolver_probe_run_complete\{.*\} 1$", text, re.M)),
               len(process.stderr.splitlines()))
        # A probe that cannot start: one fork in all, so none refused.
        checks.expect(f"{len(names)} names in a cgroup of {PIDS_MAX} processes, -j {jobs}, {name}: "
                      f"every name in the metrics, {complete} complete, {lines} lines on stderr",
                      got == (status, len(names), complete, lines) and (which is None or refused == 0),
                      f"(status, names, complete, stderr lines) {got}, {refused} forks refused\n"
                      f"{process.stderr.decode(errors='replace')[:2000]}")


# What a probe finds open beyond its standard three, fd 3 to 9 (sh keeps
# its script at 10 and above); written where the test reads it.
DESCRIPTORS = "for fd in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done >{list}\n" + GOOD


def check_descriptors(checks, companion, folder):
    listing = os.path.join(folder, "descriptors")
    probe = fake_probe(folder, "descriptors-probe", DESCRIPTORS.replace("{list}", listing))
    process = subprocess.run([companion, "-o", "-p", probe, "fd.test"], capture_output=True, env=support.clean_env())
    with open(listing) as f:
        found = f.read()
    checks.expect("the probe inherits no descriptor but its standard three", process.returncode == 0 and found == "",
                  f"status {process.returncode}, open: {found!r}\n{process.stderr.decode(errors='replace')}")


def tree_problem(process, root, before, after, promtool, exporter):
    """What the companion did wrong with one generated root, or None."""
    stderr = process.stderr.decode(errors="replace")
    if process.returncode not in (0, 2):
        return f"exit status {process.returncode}: {stderr[-2000:]}"
    if "Sanitizer" in stderr or "runtime error" in stderr:
        return "a sanitizer report: " + stderr[-2000:]
    if hostile_trees.ESCAPED.encode() in process.stderr + after:
        return "a file outside the root was read"
    if process.returncode != 0:
        return None if after == before else "the last good file was not kept"
    try:
        text = after.decode("utf-8")
        samples = parse(text)
    except (AssertionError, AttributeError, ValueError, UnicodeDecodeError) as error:
        return f"the file does not parse: {error}"
    lint = subprocess.run([promtool, "check", "metrics"], input=after, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if lint.returncode != 0:
        return "promtool: " + lint.stdout.decode(errors="replace")
    served = exporter.scrape()
    if "\nnode_textfile_scrape_error 0\n" not in served:
        return "node_exporter could not read it"
    named = [line for line in stderr.splitlines() if root in line or "is not valid UTF-8" in line]
    if samples[("resolver_probe_watch_errors", frozenset())] != len(named):
        return f"{samples[('resolver_probe_watch_errors', frozenset())]} errors counted, {len(named)} named: {stderr}"
    return None


def check_generated_trees(checks, companion, probe, folder, promtool, exporter, count):
    outside = hostile_trees.make_outside(folder)
    textfile = os.path.join(exporter.folder, "resolver_probe.prom")
    hostile_text = fake_probe(folder, "hostile-text", BANNER + (
        "printf 'AF_UNSPEC:\\ngetaddrinfo error: \\300\\200 \\355\\240\\200 \\0 \\365\\200 \\377 \\\\ \\042\\n"
        "AF_INET:\\n\\t192.0.2.1\\nAF_INET6:\\n\\t::1\\n'"))
    problems = []
    for seed in range(count):
        root = tempfile.mkdtemp(dir=folder)
        hostile_trees.make_tree(seed, root, outside)
        with open(textfile, "rb") as f:
            before = f.read()
        process = companion_run(companion, probe if seed % 2 else hostile_text, ["--root", root, "-t", "5"],
                                exporter.folder)
        with open(textfile, "rb") as f:
            after = f.read()
        problem = tree_problem(process, root, before, after, promtool, exporter)
        if problem:
            problems.append(f"seed {seed}: {problem}")
        shutil.rmtree(root)
    checks.expect(f"{count} generated hostile roots: each time a file that promtool and node_exporter take, "
                  "or the last good one kept; nothing read outside the root; every error counted named",
                  not problems, "\n".join(problems[:10]))


def check_refusals(checks, companion, probe, folder):
    """Options and watch files the companion refuses: exit status 2, the
    reason said, the last good file kept."""
    fifo = os.path.join(folder, "watch-fifo")
    os.mkfifo(fifo)
    textfile = os.path.join(folder, "resolver_probe.prom")
    refusals = [
        # name, arguments, words on stderr
        ("-w naming a folder", ["-w", folder], "a folder, not a file"),
        ("-w naming no file", ["-w", "/nonexistent/watch"], "No such file"),
        ("-w naming a FIFO", ["-w", fifo], "not a regular file"),
        ("--service that is not UTF-8", ["-s", b"\xc0\x80".decode("utf-8", "surrogateescape"), "localhost"],
         "--service is not valid UTF-8"),
        ("--jobs over its bound", ["-j", "100000", "localhost"], "from 1 to 86400"),
        ("an unknown option", ["--no-such-option"], "usage:"),
        # A folder that is not there is refused as the options are read,
        # so that --version after them, the watch playbook's check, does too.
        ("-d naming no folder, checked with --version", ["-d", "/nonexistent/textfiles", "--version"],
         "--directory /nonexistent/textfiles: No such file or directory"),
        ("-k naming a file", ["-k", fifo, "localhost"], "--keep-reports " + fifo + ": Not a directory"),
        ("--root naming no folder", ["--root", "/nonexistent/root", "localhost"], "--root /nonexistent/root: No such"),
    ]
    for name, args, words in refusals:
        with open(textfile, "rb") as f:
            before = f.read()
        process = companion_run(companion, probe, args, folder)
        with open(textfile, "rb") as f:
            after = f.read()
        checks.expect(f"{name}: status 2, said, the last good file kept",
                      process.returncode == 2 and words in process.stderr.decode(errors="replace") and after == before,
                      f"status {process.returncode}, stderr {process.stderr!r}")


def check_period_kept(checks, companion, probe, folder):
    """A run not told its period (by hand, say) keeps the one the textfile
    it replaces tells, so that the stale alert follows the timer whatever
    ran last; one told its period tells that one."""
    textfiles = tempfile.mkdtemp(dir=folder)
    textfile = os.path.join(textfiles, "resolver_probe.prom")
    period = re.compile(r"^resolver_probe_period_seconds (.*)$", re.M)
    cases = [
        # name, the textfile before (None: none), --period, the period after (None: no sample)
        ("no textfile before, not told", None, None, None),
        ("the timer's 3600 before, a run by hand", "resolver_probe_period_seconds 3600\n", None, "3600"),
        ("3600 before, told 300", "resolver_probe_period_seconds 3600\n", "300", "300"),
        ("a textfile with no period, not told", "resolver_probe_timeout_seconds 60\n", None, None),
        ("a period over its bound before", "resolver_probe_period_seconds 86401\n", None, None),
        ("a period that is not a number before", "resolver_probe_period_seconds 1e3\n", None, None),
        ("a period cut short before", "resolver_probe_period_seconds 900", None, None),
    ]
    for name, before, told, after in cases:
        if os.path.exists(textfile):
            os.unlink(textfile)
        if before is not None:
            with open(textfile, "w") as f:
                f.write("# HELP resolver_probe_period_seconds a sample of an earlier run\n" + before)
        process = companion_run(companion, probe, ["-t", "5", "localhost"] + (["--period", told] if told else []),
                                textfiles)
        with open(textfile) as f:
            got = period.findall(f.read())
        checks.expect(f"the period kept: {name}: " + (f"tells {after}" if after else "tells none"),
                      process.returncode == 0 and got == ([after] if after else []),
                      f"status {process.returncode}, got {got}, {process.stderr.decode(errors='replace')}")


def check_kept_reports(checks, companion, probe, folder):
    """-k numbers each report by its name's place among the names given."""
    watch = os.path.join(folder, "numbered-watch")
    with open(watch, "wb") as f:
        f.write(b"caf\xe9\nlocalhost ntp\nlocalhost ntp\nfiles.test ntp\n")
    kept = tempfile.mkdtemp(dir=folder)
    process = companion_run(companion, probe, ["-w", watch, "-k", kept, "-o"], folder)
    reports = {}
    for entry in sorted(os.listdir(kept)):
        with open(os.path.join(kept, entry), "rb") as f:
            reports[entry] = f.read().split(b"\n")[0]
    checks.expect("-k: reports numbered by the name's place, the names left out and counted once skipped",
                  process.returncode == 0 and reports == {"2.txt": b"Using hostname localhost service ntp",
                                                          "4.txt": b"Using hostname files.test service ntp"},
                  f"{reports}\n{process.stderr.decode(errors='replace')}")


def check_stopped(checks, companion, folder):
    """SIGTERM ends the companion as a signal would, at any moment: no
    temporary file, no descendant, and the textfile the last whole one."""
    textfile = os.path.join(folder, "resolver_probe.prom")
    sleeper = fake_probe(folder, "sleeper", BANNER + f"setsid sleep {LEFT_BEHIND} </dev/null >/dev/null 2>&1 &\n"
                                                     f"exec >&-\nexec sleep {LEFT_BEHIND}")
    quick = fake_probe(folder, "quick", "sleep 0.02\n" + GOOD)
    rng = random.Random(20261224)
    problems = []
    for attempt in range(25):
        with open(textfile, "rb") as f:
            before = f.read()
        # The first attempt stops it while the probes sleep; the others at
        # random moments of a run of many quick ones, the write among them.
        probe, delay = (sleeper, 0.5) if attempt == 0 else (quick, rng.uniform(0, 0.8))
        process = subprocess.Popen([companion, "-p", probe, "-d", folder, "-t", "30", "-j", "4"]
                                   + [f"n{i}.test" for i in range(100)], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, env=support.clean_env())
        time.sleep(delay)
        process.send_signal(signal.SIGTERM)
        _, stderr = process.communicate(timeout=10)
        with open(textfile, "rb") as f:
            after = f.read()
        leftovers = [entry for entry in os.listdir(folder) if entry.startswith("resolver_probe.prom.")]
        behind = left_behind()
        for pid in behind:
            os.kill(pid, signal.SIGKILL)
        if support.EMULATOR and attempt == 0:
            behind = []  # the sleeper's descendant left its session: see check_hostile_probes
        # A signal that comes after the rename finds a new file in place,
        # whole: the textfile is always the last whole one, old or new.
        whole = after == before or after.splitlines()[-1].startswith(b"resolver_probe_build_info{")
        if process.returncode not in (0, -signal.SIGTERM) or (attempt == 0 and process.returncode == 0) or \
                leftovers or behind or not whole:
            problems.append(f"attempt {attempt} after {delay:.3f} s: status {process.returncode}, temporary "
                            f"{leftovers}, left {behind}, {len(after)} bytes; {stderr!r}")
    checks.expect("SIGTERM while the probes sleep and at random moments: ended by it, nothing left behind, "
                  "the textfile whole", not problems, "\n".join(problems))


def check_broken_stdout(checks, companion, probe):
    with support.broken_outputs() as outputs:
        for name, redirect in outputs:
            process = subprocess.run([companion, "-o", "-p", probe, "localhost"], stderr=subprocess.PIPE,
                                     env=support.clean_env(), timeout=60, **redirect)
            checks.expect(f"-o with {name}: status 1, said", process.returncode == 1 and
                          b"cannot write the metrics on standard output" in process.stderr,
                          f"status {process.returncode}, stderr {process.stderr!r}")


def manual_options():
    """The options the manual's OPTIONS section describes, each by its first spelling."""
    with open(os.path.join(support.HERE, "..", "man", "resolver-probe-metrics.1")) as f:
        manual = f.read()
    section = manual.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    items = re.findall(r"^\.TP\n\.[BIR]+ (\S+)", section, re.M)
    return {re.match(r"[-a-z]+", item.replace("\\-", "-"))[0] for item in items if item.startswith("\\-")}


def check_usage(checks, companion):
    usage = subprocess.run([companion, "--no-such-option"], stderr=subprocess.PIPE, env=support.clean_env()).stderr
    usage = usage.decode().split("usage:", 1)[-1]
    in_usage = set(re.findall(r"(?<![a-z])(--?[a-z][a-z-]*)", usage))
    checks.expect("the usage text names every option of the manual, and no other",
                  in_usage == manual_options(), f"usage {sorted(in_usage)}, manual {sorted(manual_options())}")


CHRONY = ("chrony", "usr/share/chrony/chrony.conf")  # its postinst makes it /etc/chrony/chrony.conf
NTPSEC = ("ntpsec", "etc/ntpsec/ntp.conf")
TIMESYNCD = ("systemd-timesyncd", "etc/systemd/timesyncd.conf")
DEBIAN_POOL = [f"{n}.debian.pool.ntp.org" for n in range(4)]
INSTALLED = "install ok installed"
TIMESYNCD_PASSWD = "systemd-timesync:x:996:996::/:/usr/sbin/nologin\n"
# The servers Debian builds systemd-timesyncd with.
TIMESYNCD_COMPILED_IN = [f"{n}.debian.pool.ntp.org" for n in range(4)]
CHRONY_PASSWD = "root:x:0:0:root:/root:/bin/sh\n_chrony:x:100:101:Chrony daemon,,,:/var/lib/chrony:/usr/sbin/nologin\n"

CONFIGURATIONS = [
    # name, dpkg's status of each package (None: no dpkg, the programs there),
    # files of the root (text, or a package's own file), names watched, errors
    ("Debian's chrony", {"chrony": INSTALLED}, {"etc/chrony/chrony.conf": CHRONY}, ["2.debian.pool.ntp.org"], 0),
    ("Debian's ntpsec", {"ntpsec": INSTALLED}, {"etc/ntpsec/ntp.conf": NTPSEC}, DEBIAN_POOL, 0),
    ("Debian's timesyncd: the defaults its comment shows", {"systemd-timesyncd": INSTALLED},
     {"etc/systemd/timesyncd.conf": TIMESYNCD}, DEBIAN_POOL, 0),
    ("all three, each name once", {"chrony": INSTALLED, "ntpsec": INSTALLED, "systemd-timesyncd": INSTALLED},
     {"etc/chrony/chrony.conf": CHRONY, "etc/ntpsec/ntp.conf": NTPSEC, "etc/systemd/timesyncd.conf": TIMESYNCD},
     ["2.debian.pool.ntp.org", "0.debian.pool.ntp.org", "1.debian.pool.ntp.org", "3.debian.pool.ntp.org"], 0),
    ("chrony with conf.d, sources.d and a numeric server", {"chrony": INSTALLED},
     {"etc/chrony/chrony.conf": "confdir /etc/chrony/conf.d\nsourcedir /etc/chrony/sources.d\n"
                                "server 192.0.2.1 iburst\n! pool commented.example\npool time.example.net iburst\n",
      "etc/chrony/conf.d/gps.conf": "server gps.example.net prefer\nserver 2001:db8::1\n",
      "etc/chrony/sources.d/dhcp.sources": "server dhcp.example.net iburst\n"},
     ["time.example.net", "gps.example.net", "dhcp.example.net"], 0),
    ("timesyncd with a drop-in", {"systemd-timesyncd": INSTALLED},
     {"etc/systemd/timesyncd.conf": TIMESYNCD,
      "etc/systemd/timesyncd.conf.d/local.conf": "[Time]\nNTP=ntp1.example.org ntp2.example.org\n"},
     ["ntp1.example.org", "ntp2.example.org"], 0),
    ("chrony removed, its conffile left", {"chrony": "deinstall ok config-files"},
     {"etc/chrony/chrony.conf": CHRONY}, ["pool.ntp.org."], 0),
    ("no dpkg: chrony's program is there", None,
     {"etc/chrony/chrony.conf": "pool time.example.net\n", "usr/sbin/chronyd": "#!/bin/sh\n"}, ["time.example.net"], 0),
    ("lines that cannot be read: a server line chronyd cannot parse stops it, so none of its names",
     {"chrony": INSTALLED, "systemd-timesyncd": INSTALLED},
     {"etc/chrony/chrony.conf": "server\npool time.example.net\n",
      "etc/systemd/timesyncd.conf": "[Time]\nthis is no setting\nFallbackNTP=fallback.example.org\n"},
     ["fallback.example.org"], 2),
    ("no time client", {}, {}, ["pool.ntp.org."], 0),
    ("a watch file of comments only", {"ntpsec": INSTALLED},
     {"etc/ntpsec/ntp.conf": "pool ntp.example.com\n", "etc/resolver-probe/watch": "# nothing yet\n"},
     ["ntp.example.com"], 0),
    ("timesyncd: spaces around =, an indented line", {"systemd-timesyncd": INSTALLED},
     {"etc/systemd/timesyncd.conf": "[Time]\nNTP = spaced.example.net\n  NTP=indented.test\n"},
     ["spaced.example.net", "indented.test"], 0),
    ("timesyncd: NTP and #FallbackNTP without =, never names", {"systemd-timesyncd": INSTALLED},
     {"etc/systemd/timesyncd.conf": "[Time]\nNTP\n#FallbackNTP\nFallbackNTP=fallback.example.org\n"},
     ["fallback.example.org"], 1),
    ("timesyncd: a drop-in in /etc hides its namesake in /usr/lib, an empty NTP= clears, other sections left out",
     {"systemd-timesyncd": INSTALLED},
     {"etc/systemd/timesyncd.conf": "[Time]\nNTP=main.example.org\n",
      "usr/lib/systemd/timesyncd.conf.d/50-vendor.conf": "[Time]\nNTP=vendor.example.org\n",
      "etc/systemd/timesyncd.conf.d/50-vendor.conf": "[Time]\nNTP=\nNTP=local.example.org\n",
      "etc/systemd/timesyncd.conf.d/60-other.conf": "[Other]\nNTP=other-section.example.org\n"},
     ["local.example.org"], 0),
    ("ntpsec, as ntpd 1.2's parser takes them: one -4 or -6 before the address, both a line passed over, "
     "--ipv6 the address itself, a numeric address in brackets", {"ntpsec": INSTALLED},
     {"etc/ntpsec/ntp.conf": "server -4 ntp4.example.net iburst\npool --ipv6 ntp6.example.net\n"
                             "server [2001:db8::1]\nserver -6\nserver -4 -6 both.example.net\n"
                             "peer peer.example.net # a comment\n"},
     ["ntp4.example.net", "--ipv6", "peer.example.net"], 2),
    ("ntpsec as Debian's wrapper runs it: the DHCP hook's file, its ntp.d folder, includefile of a file and "
     "of a folder, a quoted name, a scoped address", {"ntpsec": INSTALLED},
     {"etc/ntpsec/ntp.conf": "pool default.example.net\n",
      "etc/ntpsec/ntp.d/local.conf": "server not-with-dhcp.example.net\n",
      "run/ntpsec/ntp.conf.dhcp": 'server dhcp.example.net\nincludefile extra.conf\nincludefile /etc/ntpsec/more\n'
                                  'server "quoted.example.net"\nserver [fe80::1]%lo\n',
      "run/ntpsec/extra.conf": "server extra.example.net\n",
      "etc/ntpsec/more/a.conf": "server more.example.net\n", "etc/ntpsec/more/a.txt": "server not-conf.example.net\n",
      "run/ntpsec/ntp.d/10-dhcp.conf": "pool dhcp-folder.example.net\n"},
     ["dhcp.example.net", "extra.example.net", "more.example.net", "quoted.example.net", "dhcp-folder.example.net"],
     0),
    ("ntpsec: IGNORE_DHCP=yes, and -c in NTPD_OPTS", {"ntpsec": INSTALLED},
     {"etc/default/ntpsec": 'NTPD_OPTS="-g -N -c /etc/ntpsec/site.conf"\nIGNORE_DHCP="yes"\n',
      "etc/ntpsec/ntp.conf": "pool default.example.net\n", "etc/ntpsec/site.conf": "server site.example.net\n",
      "run/ntpsec/ntp.conf.dhcp": "server dhcp.example.net\n", "etc/ntpsec/ntp.d/x.conf": "peer peer.example.net\n"},
     ["site.example.net", "peer.example.net"], 0),
    # Read depth first, as ntpd reads them: 00 to 04 nest five deep, and
    # each of 04 to 29 then includes the folder once too deep.
    ("ntpsec: a folder of files that each include the folder: each file read once, the includes too deep named",
     {"ntpsec": INSTALLED},
     dict({"etc/ntpsec/ntp.conf": "includefile /etc/ntpsec/loop\n"},
          **{f"etc/ntpsec/loop/{n:02}.conf": f"server n{n:02}.example.net\nincludefile /etc/ntpsec/loop\n"
             for n in range(30)}),
     [f"n{n:02}.example.net" for n in range(30)], 26),
    ("timesyncd: the servers networkd learned, in its state file, first, then NTP=; the defaults then unused",
     {"systemd-timesyncd": INSTALLED},
     {"etc/systemd/timesyncd.conf": TIMESYNCD,
      "run/systemd/netif/state": "# This is private data. Do not parse.\nOPER_STATE=routable\n"
                                 "NTP=link.example.net 192.0.2.123\nDNS=192.0.2.53\n",
      "run/systemd/netif/links/3": "ADMIN_STATE=configured\n"},
     ["link.example.net"], 0),
    ("chrony: two sourcedir folders, include with a pattern, confdir in an included file, "
     "a file of the first confdir hiding its namesake in the second", {"chrony": INSTALLED},
     {"etc/chrony/chrony.conf": "sourcedir /etc/chrony/sources.d\nsourcedir /run/chrony-dhcp\n"
                                "include /etc/chrony/extra/*.conf\nconfdir /etc/chrony/conf.d /usr/share/chrony/conf.d\n",
      "etc/chrony/sources.d/a.sources": "server a.example.net\n",
      "run/chrony-dhcp/b.sources": "server b.example.net\n",
      "etc/chrony/extra/one.conf": "pool one.example.net\nconfdir /etc/chrony/more\n",
      "etc/chrony/extra/not-this.txt": "server not-this.example.net\n",
      "etc/chrony/more/two.conf": "server two.example.net\n",
      "etc/chrony/conf.d/same.conf": "server first.example.net\n",
      "usr/share/chrony/conf.d/same.conf": "server hidden.example.net\n",
      "usr/share/chrony/conf.d/other.conf": "server other.example.net\n"},
     ["a.example.net", "b.example.net", "one.example.net", "other.example.net", "first.example.net",
      "two.example.net"], 0),
    # chronyd reads its sourcedir folders once it runs as its user (Debian's
    # _chrony, or -u's, which wins over the user directive's): a file or a
    # folder that user may not read is passed over, named.
    ("chrony: a sourcedir file and a sourcedir folder that _chrony may not read", {"chrony": INSTALLED},
     {"etc/passwd": CHRONY_PASSWD,
      "etc/chrony/chrony.conf": "server main.example.net\nsourcedir /etc/chrony/sources.d\nsourcedir /run/chrony-dhcp\n",
      "etc/chrony/sources.d/a.sources": ("mode", 0o600, "server secret.example.net\n"),
      "etc/chrony/sources.d/b.sources": "server b.example.net\n",
      "run/chrony-dhcp/c.sources": "server dhcp.example.net\n", "run/chrony-dhcp": ("folder", 0o700)},
     ["main.example.net", "b.example.net"], 2),
    ("chrony: -u root in DAEMON_OPTS, over the user directive: every sourcedir file read", {"chrony": INSTALLED},
     {"etc/passwd": CHRONY_PASSWD, "etc/default/chrony": 'DAEMON_OPTS="-F 1 -u root"\n',
      "etc/chrony/chrony.conf": "user _chrony\nsourcedir /etc/chrony/sources.d\n",
      "etc/chrony/sources.d/a.sources": ("mode", 0o600, "server secret.example.net\n")},
     ["secret.example.net"], 0),
    ("chrony: the user directive names the user", {"chrony": INSTALLED},
     {"etc/passwd": CHRONY_PASSWD, "etc/chrony/chrony.conf": "user root\nsourcedir /etc/chrony/sources.d\n",
      "etc/chrony/sources.d/a.sources": ("mode", 0o600, "server secret.example.net\n")},
     ["secret.example.net"], 0),
    ("timesyncd: a link's own file, which timesyncd does not read (networkd's state file gathers its servers)",
     {"systemd-timesyncd": INSTALLED},
     {"etc/systemd/timesyncd.conf": TIMESYNCD,
      "run/systemd/netif/links/1": "ADMIN_STATE=configured\nNTP=link.example.net\n"},
     TIMESYNCD_COMPILED_IN, 0),
    # What differs by the installed version, dpkg's, as Debian 11's, 12's and
    # 13's clients do.
    ("chrony 4.0 (Debian 11's) takes a .sources file's last line without its newline; 4.3 (12's) does not",
     {"chrony": INSTALLED + "\nVersion: 4.0-8+deb11u2"},
     {"etc/chrony/chrony.conf": "sourcedir /etc/chrony/sources.d\n",
      "etc/chrony/sources.d/a.sources": "server first.example.net\nserver unended.example.net"},
     ["first.example.net", "unended.example.net"], 0),
    ("chrony 4.3 (Debian 12's) passes over a .sources file's last line without its newline",
     {"chrony": INSTALLED + "\nVersion: 4.3-2+deb12u1"},
     {"etc/chrony/chrony.conf": "sourcedir /etc/chrony/sources.d\n",
      "etc/chrony/sources.d/a.sources": "server first.example.net\nserver unended.example.net"},
     ["first.example.net"], 0),
    ("timesyncd 257 (Debian 13's): an empty FallbackNTP= asks for no server",
     {"systemd-timesyncd": INSTALLED + "\nVersion: 257.9-1~deb13u1"},
     {"etc/systemd/timesyncd.conf": "[Time]\nFallbackNTP=\n"}, [], 0),
    ("timesyncd 252 (Debian 12's): an empty FallbackNTP= leaves the compiled-in servers",
     {"systemd-timesyncd": INSTALLED + "\nVersion: 252.38-1~deb12u1"},
     {"etc/systemd/timesyncd.conf": "[Time]\nFallbackNTP=\n"},
     TIMESYNCD_COMPILED_IN, 0),
    ("timesyncd 257: a drop-in it may not read, and none of its files counts: the compiled-in servers",
     {"systemd-timesyncd": INSTALLED + "\nVersion: 257.9-1~deb13u1"},
     {"etc/passwd": TIMESYNCD_PASSWD,
      "etc/systemd/timesyncd.conf": "[Time]\nNTP=main.example.net\nFallbackNTP=fallback.example.net\n",
      "etc/systemd/timesyncd.conf.d/10-a.conf": ("mode", 0o600, "[Time]\nNTP=secret.example.net\n")},
     TIMESYNCD_COMPILED_IN, 1),
    ("timesyncd 247 (Debian 11's): a drop-in it may not read ends the reading, what came before counts",
     {"systemd-timesyncd": INSTALLED + "\nVersion: 247.3-7+deb11u6"},
     {"etc/passwd": TIMESYNCD_PASSWD,
      "etc/systemd/timesyncd.conf": "[Time]\nNTP=main.example.net\n",
      "etc/systemd/timesyncd.conf.d/10-a.conf": ("mode", 0o600, "[Time]\nNTP=secret.example.net\n")},
     ["main.example.net"], 1),
    ("--root: an absolute link stays inside the root; a link and a relative folder that lead out stop at it",
     {"chrony": INSTALLED},
     {"etc/chrony/chrony.conf": ("link", "/etc/chrony/real.conf"),
      "etc/chrony/real.conf": "server inside.example.net\nconfdir ESCAPE/conf.d\ninclude /etc/chrony/escape*.conf\n",
      "etc/chrony/escape.conf": ("link", "OUTSIDE/escape.conf")},
     ["inside.example.net"], 0),
    ("files that are not files: a FIFO, a device, a file over the bound, a folder, which ends timesyncd's "
     "reading before its settings, so its compiled-in servers",
     {"chrony": INSTALLED, "ntpsec": INSTALLED, "systemd-timesyncd": INSTALLED},
     {"etc/chrony/chrony.conf": ("fifo",), "etc/default/ntpsec": ("device",), "etc/ntpsec/ntp.conf": ("big",),
      "etc/systemd/timesyncd.conf": ("folder",)},
     DEBIAN_POOL, 4),
    ("no name from any client: chrony's file a FIFO, ntpsec's of numeric servers", {"chrony": INSTALLED,
                                                                                   "ntpsec": INSTALLED},
     {"etc/chrony/chrony.conf": ("fifo",), "etc/ntpsec/ntp.conf": "server 192.0.2.1\n"}, [], 1),
    ("a client of numeric addresses only: nothing to resolve, nothing watched", {"chrony": INSTALLED},
     {"etc/chrony/chrony.conf": "server 192.0.2.1 iburst\npool 2001:db8::1\npeer fe80::1%eth0\n"}, [], 0),
    ("dpkg's status a FIFO: named, and the programs looked for", None,
     {"var/lib/dpkg/status": ("fifo",), "usr/sbin/chronyd": "#!/bin/sh\n", "etc/chrony/chrony.conf": "pool t.example\n"},
     ["t.example"], 1),
    ("a watch file: a NUL byte, a name twice, a name that is not UTF-8", {},
     {"etc/resolver-probe/watch": "dual.test\0evil\nlocalhost\nlocalhost 123\ncaf\udce9\nv4.test\n"},
     ["localhost", "v4.test"], 2),
]



def make_root(folder, tools, status, files, outside):
    """A root with dpkg's status and the files: a text, a package's own
    file (package, path), or what a file must not be: ("link", target),
    ("fifo",), ("device",), ("folder",), ("big",) over the bound. In texts
    and link targets, OUTSIDE is a folder outside the root and ESCAPE the
    same reached by "..", from the root's top."""
    import debian_tools
    root = tempfile.mkdtemp(dir=folder)
    if status is not None:
        os.makedirs(os.path.join(root, "var", "lib", "dpkg"))
        with open(os.path.join(root, "var", "lib", "dpkg", "status"), "w") as f:
            f.write("".join(f"Package: {package}\nStatus: {state}\n\n" for package, state in status.items()))
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if os.path.lexists(full) and not os.path.isdir(full):
            os.unlink(full)
        kind = text[0] if isinstance(text, tuple) else None
        if kind == "link":
            os.symlink(text[1].replace("OUTSIDE", outside), full)
        elif kind == "fifo":
            os.mkfifo(full)
        elif kind == "device":
            os.mknod(full, 0o600 | stat.S_IFCHR, os.makedev(1, 5))
        elif kind == "folder":
            os.makedirs(full, exist_ok=True)
            if len(text) > 1:
                os.chmod(full, text[1])
        else:
            if kind == "big":
                text = "# " + "x" * hostile_trees.CONFIG_FILE_LIMIT + "\n"
            elif kind == "mode":
                mode, text = text[1], text[2]
            elif kind not in FILE_KINDS and kind is not None:
                with open(os.path.join(debian_tools.unpacked(text[0], tools), text[1])) as f:
                    text = f.read()
            text = text.replace("ESCAPE", "../" * 12 + outside.lstrip("/")).replace("OUTSIDE", outside)
            with open(full, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(text)
            os.chmod(full, mode if kind == "mode" else 0o755)
    return root


# The kinds of make_root's files that are not (package, path) of Debian's own.
FILE_KINDS = {"link", "fifo", "device", "folder", "big", "mode"}


def debian_files():
    return sorted({text[0] for _, _, files, _, _ in CONFIGURATIONS for text in files.values()
                   if isinstance(text, tuple) and text[0] not in FILE_KINDS})


def check_configurations(checks, companion, tools, folder):
    outside = hostile_trees.make_outside(folder)
    for name, status, files, names, errors in CONFIGURATIONS:
        root = make_root(folder, tools, status, files, outside)
        process = subprocess.run([companion, "--root", root, "-p", "/bin/true", "-o"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=support.clean_env(), timeout=60)
        text = process.stdout.decode()
        watched = re.findall(r'^resolver_probe_run_complete\{query_host="([^"]*)",query_service="123"\}', text, re.M)
        counted = re.search(r"^resolver_probe_watch_errors (\d+)$", text, re.M)
        told = [line for line in process.stderr.decode().splitlines() if root in line]
        checks.expect(f"time clients, {name}: {', '.join(names)}",
                      process.returncode == 0 and watched == names and counted and int(counted[1]) == errors
                      and len(told) == errors, f"{watched}, {errors} errors: {process.stderr.decode()}")


def main():
    args = sys.argv[1:]
    at = args.index("--debian-tools")
    tools = args[at + 1]
    del args[at:at + 2]
    companion, probe, version = os.path.abspath(args[0]), os.path.abspath(args[1]), args[2]
    # Fetched before the sandbox, which has no way out.
    import debian_tools
    promtool = os.path.join(debian_tools.unpacked("prometheus", tools), "usr", "bin", "promtool")
    # Only the packages whose own files a case takes: a client Debian does
    # not ship is a row like any other, its files the case's own.
    for package in ("prometheus-node-exporter", *debian_files()):
        debian_tools.unpacked(package, tools)
    support.enter_sandbox()
    checks = support.Checks()
    marks = support.version_marks(companion, "resolver-probe-metrics")
    checks.expect(f"the companion carries its version for what(1): {marks}", marks == [version])
    with tempfile.TemporaryDirectory() as folder, support.Resolver(support.HOSTS, ZONE) as resolver:
        if support.EMULATOR:
            companion, probe = (support.emulated(folder, binary) for binary in (companion, probe))
        textfiles = os.path.join(folder, "textfiles")
        os.mkdir(textfiles)
        with NodeExporter(tools, textfiles) as exporter:
            check_cases(checks, companion, probe, resolver, textfiles, promtool, exporter)
            resolver.set_resolv_conf(support.RESOLV_CONF)
            check_bad_input(checks, companion, probe, textfiles, exporter)
            check_hostile_probes(checks, companion, folder, promtool, exporter)
            # A few hundred natively; fewer under the emulator, where each run costs more.
            trees = 40 if support.EMULATOR else 300
            check_generated_trees(checks, companion, probe, folder, promtool, exporter, trees)
        check_refusals(checks, companion, probe, textfiles)
        check_kept_reports(checks, companion, probe, folder)
        check_period_kept(checks, companion, probe, folder)
        check_stopped(checks, companion, textfiles)
        check_broken_stdout(checks, companion, probe)
        check_in_cgroup(checks, companion, probe, folder)
        check_descriptors(checks, companion, folder)
        check_usage(checks, companion)
        check_configurations(checks, companion, tools, folder)
    checks.finish()


if __name__ == "__main__":
    main()
