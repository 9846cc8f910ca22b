#!/usr/bin/env python3
"""The probe against real DNS servers through the real system resolver: a
dnsmasq of ours on 127.0.0.1 serves the zone "test.", and a fault server
(see probe_support) fails in the ways a broken network does. The resolver
asks only the servers that each case's resolv.conf names. dnsmasq rotates
the records of a name on every answer, so sections are compared as sets of
lines; the banner, the headings and the error lines are compared exactly.

The Windows exe under Wine runs the same table, with Windows' texts.
A load case (POSIX build) starts many probes at once against one dnsmasq.

Usage: dns_test.py PROBE [--wine WINEPREFIX]   (--wine: PROBE is the exe)
"""

import os
import subprocess
import sys
import tempfile
import time

import probe_support as support

MANY = 120  # A records: the answer outgrows a UDP reply and comes over TCP.
ZONE = ["--host-record=dual.test,192.0.2.10,2001:db8::10",
        "--host-record=v4.test,192.0.2.4",
        "--host-record=v6.test,2001:db8::6"]

DNSMASQ = support.DNSMASQ
FAULT = support.FaultServer.ADDRESS
NOBODY = "127.0.0.3"  # nothing listens there: each query is refused at once

CASES = [
    # arguments, fault server's behaviour, nameservers in order, expected report
    (["dual.test"], None, [DNSMASQ], "dns-dual-stack.txt"),
    (["v4.test"], None, [DNSMASQ], "dns-ipv4-only.txt"),
    (["v6.test"], None, [DNSMASQ], "dns-ipv6-only.txt"),
    (["missing.test"], None, [DNSMASQ], "dns-missing.txt"),  # NXDOMAIN
    (["dual.test", "123"], None, [DNSMASQ], "dns-numeric-service.txt"),
    (["many.test"], None, [DNSMASQ], "dns-many-addresses.txt"),
    (["dual.test"], None, [NOBODY], "dns-temporary-failure.txt"),
    (["outside.example"], None, [DNSMASQ], "dns-refused.txt"),  # no upstream: REFUSED
    (["dual.test"], "servfail", [FAULT], "dns-temporary-failure.txt"),
    (["dual.test"], "silent", [FAULT], "dns-temporary-failure.txt"),
    (["dual.test"], "truncated", [FAULT], "dns-temporary-failure.txt"),
    # glibc reads the end of the stream as NXDOMAIN for the lone A query only.
    (["dual.test"], "tcp-closed", [FAULT], "dns-tcp-closed.txt"),
    (["dual.test"], "formerr", [FAULT], "dns-formerr.txt"),
    # The AF_UNSPEC query's A and AAAA are answered, then the server is gone.
    (["dual.test"], "gone-after:2", [FAULT], "dns-server-gone.txt"),
    (["dual.test"], "servfail", [FAULT, DNSMASQ], "dns-dual-stack.txt"),
    (["dual.test"], "truncated", [FAULT, DNSMASQ], "dns-dual-stack.txt"),
    (["dual.test"], "silent", [FAULT, DNSMASQ], "dns-dual-stack.txt"),
    # A FORMERR is final: the next server is not asked.
    (["dual.test"], "formerr", [FAULT, DNSMASQ], "dns-formerr.txt"),
]

LOAD_RUNS = 200  # started at once, for dual.test


def resolv_conf(nameservers, options="attempts:1 timeout:1"):
    # One attempt of one second per server keeps the silent cases short.
    return "".join(f"nameserver {server}\n" for server in nameservers) + f"options {options}\n"


def check_table(checks, resolver, run_probe, expected_report):
    for args, behaviour, nameservers, report in CASES:
        resolver.set_resolv_conf(resolv_conf(nameservers))
        servers = {DNSMASQ: "dnsmasq", FAULT: behaviour, NOBODY: "nothing"}
        name = f"{report} ({', then '.join(servers[server] for server in nameservers)})"
        if behaviour is None:
            process = run_probe(args)
        else:
            with support.FaultServer(behaviour):
                process = run_probe(args)
        checks.expect_report(name, process, expected_report(report), support.same_up_to_order)


def check_load(checks, resolver, probe):
    """Every run of many at once gives the whole report; the figures are
    printed, not asserted. The resolver waits as long as its defaults let
    it, not the table's one second: under emulation on a machine of two
    busy cores, dnsmasq takes longer than that for some of the hundreds of
    queries, which would make this a test of speed."""
    resolver.set_resolv_conf(resolv_conf([DNSMASQ], "attempts:2 timeout:5"))
    expected = support.report_file("dns-dual-stack.txt")
    started = time.monotonic()
    runs = [subprocess.Popen(support.probe_command(probe, ["dual.test"]), env=support.clean_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(LOAD_RUNS)]
    bad = []
    for run in runs:
        try:
            stdout, stderr = run.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            run.kill()
            stdout, stderr = run.communicate()
        if not (run.returncode == 0 and stderr == b"" and support.same_up_to_order(stdout, expected)):
            bad.append(f"exit status {run.returncode}, stderr {stderr[:200]!r}, report {stdout[:300]!r}")
    elapsed = time.monotonic() - started
    checks.expect(f"{LOAD_RUNS} probes at once: {LOAD_RUNS - len(bad)} whole reports "
                  f"in {elapsed:.2f} s", not bad, "\n".join(bad[:5]))


def main():
    [probe], wine_prefix = support.wine_option(sys.argv[1:])
    support.enter_sandbox()
    checks = support.Checks()
    with tempfile.TemporaryDirectory() as tmp:
        many = os.path.join(tmp, "many.hosts")
        with open(many, "w") as f:
            f.writelines(f"10.1.{i // 256}.{i % 256} many.test\n" for i in range(1, MANY + 1))
        with support.Resolver("127.0.0.1 localhost\n", ZONE + ["--addn-hosts=" + many]) as resolver:
            if wine_prefix is None:
                check_table(checks, resolver, lambda args: support.run(support.probe_command(probe, args)),
                            support.report_file)
                check_load(checks, resolver, probe)
            else:
                with support.Wine(wine_prefix) as wine:
                    check_table(checks, resolver, lambda args: wine.run(probe, args),
                                support.windows_report)
    checks.finish()


if __name__ == "__main__":
    main()
