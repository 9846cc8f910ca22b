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
directory that cannot be written, a file system that fills up.

Last, the names the companion watches when no watch file names one, from
the time clients' own files: Debian's defaults of chrony, ntpsec and
systemd-timesyncd (from their packages) and edited ones, a client that
dpkg says is gone, no dpkg at all, lines it cannot read.

A cross build runs both under the emulator, the companion starting the
probe through a script as it would start a qemu-user wrapper on a host.

Usage: metrics_test.py COMPANION PROBE VERSION --debian-tools FOLDER
       (FOLDER: where Debian's packages are kept unpacked, see debian_tools)
"""

import contextlib
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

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
        with support.FaultServer(behaviour) if behaviour else contextlib.nullcontext():
            process = companion_run(companion, probe, args, folder)
        with open(os.path.join(folder, "resolver_probe.prom")) as f:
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
        checks.expect(f"{name}: the metrics", process.returncode == 0 and got == (success, counts, complete)
                      and not problems, f"{got}\n{problems}\n{process.stderr.decode()}\n{report!r}")
        checks.expect(f"{name}: each section's duration", all(
            (low is None) == (d is None) and (low is None or d >= low) for low, d in zip(least, durations)),
            f"{durations} against at least {least}")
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
    for name, mount in [("a directory that cannot be written", "ro"), ("a file system that fills up", "size=4k")]:
        full = os.path.join(folder, mount.replace("=", "-"))
        os.mkdir(full)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", full], check=True)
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


CHRONY = ("chrony", "usr/share/chrony/chrony.conf")  # its postinst makes it /etc/chrony/chrony.conf
NTPSEC = ("ntpsec", "etc/ntpsec/ntp.conf")
TIMESYNCD = ("systemd-timesyncd", "etc/systemd/timesyncd.conf")
DEBIAN_POOL = [f"{n}.debian.pool.ntp.org" for n in range(4)]
INSTALLED = "install ok installed"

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
    ("lines that cannot be read", {"chrony": INSTALLED, "systemd-timesyncd": INSTALLED},
     {"etc/chrony/chrony.conf": "server\npool time.example.net\n",
      "etc/systemd/timesyncd.conf": "[Time]\nthis is no setting\nFallbackNTP=fallback.example.org\n"},
     ["time.example.net", "fallback.example.org"], 2),
    ("no time client", {}, {}, ["pool.ntp.org."], 0),
    ("a watch file of comments only", {"ntpsec": INSTALLED},
     {"etc/ntpsec/ntp.conf": "pool ntp.example.com\n", "etc/resolver-probe/watch": "# nothing yet\n"},
     ["ntp.example.com"], 0),
]


def make_root(folder, tools, status, files):
    import debian_tools
    root = tempfile.mkdtemp(dir=folder)
    if status is not None:
        os.makedirs(os.path.join(root, "var", "lib", "dpkg"))
        with open(os.path.join(root, "var", "lib", "dpkg", "status"), "w") as f:
            f.write("".join(f"Package: {package}\nStatus: {state}\n\n" for package, state in status.items()))
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        if isinstance(text, tuple):
            with open(os.path.join(debian_tools.unpacked(text[0], tools), text[1])) as f:
                text = f.read()
        with open(os.path.join(root, path), "w") as f:
            f.write(text)
        os.chmod(os.path.join(root, path), 0o755)
    return root


def check_configurations(checks, companion, tools, folder):
    for name, status, files, names, errors in CONFIGURATIONS:
        root = make_root(folder, tools, status, files)
        process = subprocess.run([companion, "--root", root, "-p", "/bin/true", "-o"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=support.clean_env())
        text = process.stdout.decode()
        watched = re.findall(r'^resolver_probe_run_complete\{query_host="([^"]*)",query_service="123"\}', text, re.M)
        counted = re.search(r"^resolver_probe_watch_errors (\d+)$", text, re.M)
        told = [line for line in process.stderr.decode().splitlines() if root in line]
        checks.expect(f"time clients, {name}: {', '.join(names)}",
                      process.returncode == 0 and watched == names and counted and int(counted[1]) == errors
                      and len(told) == errors, f"{watched}, {errors} errors: {process.stderr.decode()}")


def emulated(folder, binary):
    """A cross-built binary as a program of this machine: a script that
    runs it under the emulator (qemu-user), as the companion must find the
    probe it starts."""
    script = os.path.join(folder, os.path.basename(binary))
    with open(script, "w") as f:
        f.write("#!/bin/sh\nexec " + " ".join(support.EMULATOR) + f' "{binary}" "$@"\n')
    os.chmod(script, 0o755)
    return script


def main():
    args = sys.argv[1:]
    at = args.index("--debian-tools")
    tools = args[at + 1]
    del args[at:at + 2]
    companion, probe, version = os.path.abspath(args[0]), os.path.abspath(args[1]), args[2]
    # Fetched before the sandbox, which has no way out.
    import debian_tools
    promtool = os.path.join(debian_tools.unpacked("prometheus", tools), "usr", "bin", "promtool")
    for package in ("prometheus-node-exporter", "chrony", "ntpsec", "systemd-timesyncd"):
        debian_tools.unpacked(package, tools)
    support.enter_sandbox()
    checks = support.Checks()
    marks = support.version_marks(companion, "resolver-probe-metrics")
    checks.expect(f"the companion carries its version for what(1): {marks}", marks == [version])
    with tempfile.TemporaryDirectory() as folder, support.Resolver(support.HOSTS, ZONE) as resolver:
        if support.EMULATOR:
            companion, probe = (emulated(folder, binary) for binary in (companion, probe))
        textfiles = os.path.join(folder, "textfiles")
        os.mkdir(textfiles)
        with NodeExporter(tools, textfiles) as exporter:
            check_cases(checks, companion, probe, resolver, textfiles, promtool, exporter)
            resolver.set_resolv_conf(support.RESOLV_CONF)
            check_bad_input(checks, companion, probe, textfiles, exporter)
        check_configurations(checks, companion, tools, folder)
    checks.finish()


if __name__ == "__main__":
    main()
