#!/usr/bin/env python3
"""The probe linked with the scripted resolver, for the lines no real
resolver gives on demand (mixed families, an entry of another family, a
failed conversion, an empty answer, failures under some or all hints): each
case gives the arguments, the resolver's answer under each hint and the
expected report, and the calls are checked as well (the hints, the
conversion's family and capacity, every answer released). Then runs with
standard output closed, on /dev/full and into a pipe whose reader has gone.

Usage: scripted_test.py PROBE-WITH-SCRIPTED-RESOLVER [--wine WINEPREFIX]

With --wine the probe is the Windows exe: the reports are the same but for
the system's error texts and codes (support.WINDOWS_TEXT) and CR LF line ends.
"""

import os
import sys
import tempfile

import probe_support as support

HINTS = support.HEADINGS
MANY = " ".join(f"198.51.100.{i}" for i in range(1, 251))

CASES = [
    # arguments, answer under AF_UNSPEC / AF_INET / AF_INET6, expected report
    (["dual.example", "ntp"],
     ["2001:db8::1 192.0.2.1 2001:db8::2 192.0.2.2", "192.0.2.1 192.0.2.2", "2001:db8::1 2001:db8::2"],
     "scripted-mixed.txt"),
    (["odd.example", "123"],
     ["192.0.2.1 family:17 192.0.2.2", "192.0.2.1 192.0.2.2", "error:EAI_FAMILY"],
     "scripted-other-family.txt"),
    (["broken.example", "ntp"],
     ["192.0.2.1 unconvertible:2001:db8::2 192.0.2.3", "192.0.2.1 unconvertible:192.0.2.2 192.0.2.3",
      "2001:db8::1"],
     "scripted-conversion-failure.txt"),
    (["empty.example", "ntp"], ["192.0.2.1", "", "::"], "scripted-empty-answer.txt"),
    (["v4only.example", "ntp"], ["192.0.2.1", "192.0.2.1", "error:EAI_NONAME"], "scripted-ipv6-fails.txt"),
    (["any.example", "nosuchservice"], ["error:EAI_AGAIN", "error:EAI_SERVICE", "error:EAI_NONAME"],
     "scripted-all-fail.txt"),
    ([], ["192.0.2.123", "192.0.2.123", "2001:db8::123"], "scripted-defaults.txt"),
    (["only.example"], ["192.0.2.5", "192.0.2.5", "error:EAI_NONAME"], "scripted-one-argument.txt"),
    ([""], ["error:EAI_NONAME"] * 3, "scripted-empty-host.txt"),
    (["first.example", "domain", "third", "fourth"], ["192.0.2.9", "192.0.2.9", "error:EAI_NONAME"],
     "scripted-extra-arguments.txt"),
]


def script(answers):
    return ";".join(f"{hint}={answer}" for hint, answer in zip(HINTS, answers))


def expected_trace(args, answers):
    """The calls the probe must make for a case: one query per hint in
    table order with UDP hints and nothing else set, one conversion per
    address entry (in the entry's own family, into 86 bytes) up to the
    first that fails, and the answer released after every success."""
    host = args[0] if len(args) > 0 else "pool.ntp.org."
    service = args[1] if len(args) > 1 else "ntp"
    lines = []
    for hint, answer in zip(HINTS, answers):
        lines.append(f"getaddrinfo host={len(host)}:{host} service={len(service)}:{service} "
                     f"family={hint} socktype=2 protocol=17 flags=0 addrlen=0 addr=null "
                     "canonname=null next=null")
        if answer.startswith("error:"):
            continue
        for token in answer.split():
            if token.startswith("family:"):
                continue
            address = token.split(":", 1)[1] if token.startswith("unconvertible:") else token
            family = "AF_INET6" if ":" in address else "AF_INET"
            lines.append(f"inet_ntop family={family} addr={address} size=86")
            if token.startswith("unconvertible:"):
                break
        lines.append("freeaddrinfo")
    return "".join(line + "\n" for line in lines)


def run_scripted(probe, args, answers, trace, **kwargs):
    if os.path.exists(trace):
        os.unlink(trace)
    env = {"SCRIPTED_ANSWERS": script(answers), "SCRIPTED_TRACE": trace}
    if probe.wine is None:
        return support.run(support.probe_command(probe.path, args), env=env, **kwargs)
    env["SCRIPTED_TRACE"] = "Z:" + trace.replace("/", "\\")
    return probe.wine.run(probe.path, args, env=env, **kwargs)


def expected_report(probe, name):
    return support.report_file(name) if probe.wine is None else support.windows_report(name)


def read(path):
    with open(path) as f:
        return f.read()


class Probe:
    def __init__(self, path, wine):
        self.path, self.wine = path, wine


def main():
    [probe], wine_prefix = support.wine_option(sys.argv[1:])
    if wine_prefix is None:
        check_all(Probe(probe, None))
    else:
        with support.Wine(wine_prefix) as wine:
            check_all(Probe(probe, wine))


def check_all(probe):
    checks = support.Checks()
    with tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "trace")
        for args, answers, report in CASES:
            process = run_scripted(probe, args, answers, trace)
            checks.expect_report(f"report {report}", process, expected_report(probe, report))
            want = expected_trace(args, answers)
            checks.expect(f"calls  {report}", read(trace) == want,
                          f"expected:\n{want}got:\n{read(trace)}")

        # A report that cannot be written is dropped; the queries still run.
        # The answers are long enough that the report leaves in several writes.
        answers = [MANY, MANY, "error:EAI_NONAME"]
        want = expected_trace(["many.example"], answers)
        with support.broken_outputs() as sinks:
            for name, sink in sinks:
                process = run_scripted(probe, ["many.example"], answers, trace, **sink)
                checks.expect(name, process.returncode == 0 and process.stderr == b""
                              and read(trace) == want,
                              f"exit status {process.returncode}, stderr {process.stderr!r}\n"
                              f"calls:\n{read(trace)}")
    checks.finish()


if __name__ == "__main__":
    main()
