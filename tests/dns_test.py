#!/usr/bin/env python3
"""The probe against a real DNS server through the real system resolver:
a dnsmasq of ours on 127.0.0.1 serves the zone "test.", and the resolver
asks it alone (see probe_support). dnsmasq rotates the records of a name on
every answer, so sections are compared as sets of lines; the banner, the
headings and the error lines are compared exactly.

Usage: dns_test.py PROBE [--wine WINEPREFIX]   (--wine: PROBE is the exe)
"""

import os
import sys
import tempfile

import probe_support as support

MANY = 120  # A records: the answer outgrows a UDP reply and comes over TCP.
ZONE = ["--host-record=dual.test,192.0.2.10,2001:db8::10",
        "--host-record=v4.test,192.0.2.4",
        "--host-record=v6.test,2001:db8::6"]

LINUX_CASES = [
    # arguments, expected report under reports/
    (["dual.test"], "dns-dual-stack.txt"),
    (["v4.test"], "dns-ipv4-only.txt"),
    (["v6.test"], "dns-ipv6-only.txt"),
    (["missing.test"], "dns-missing.txt"),
    (["dual.test", "123"], "dns-numeric-service.txt"),
    (["many.test"], "dns-many-addresses.txt"),
]
WINDOWS_CASES = [
    (["dual.test"], "windows-dns-dual-stack.txt"),
    (["v4.test"], "windows-dns-ipv4-only.txt"),
    (["missing.test"], "windows-dns-missing.txt"),
]


def main():
    probe, wine_prefix = sys.argv[1], sys.argv[3] if sys.argv[2:3] == ["--wine"] else None
    support.enter_sandbox()
    checks = support.Checks()
    with tempfile.TemporaryDirectory() as tmp:
        many = os.path.join(tmp, "many.hosts")
        with open(many, "w") as f:
            f.writelines(f"10.1.{i // 256}.{i % 256} many.test\n" for i in range(1, MANY + 1))
        with support.Resolver("127.0.0.1 localhost\n", ZONE + ["--addn-hosts=" + many]):
            if wine_prefix is None:
                for args, report in LINUX_CASES:
                    process = support.run([probe] + args)
                    checks.expect_report(report, process, support.report_file(report),
                                         support.same_up_to_order)
            else:
                with support.Wine(wine_prefix) as wine:
                    for args, report in WINDOWS_CASES:
                        checks.expect_report(report, wine.run(probe, args),
                                             support.windows_report(report), support.same_up_to_order)
    checks.finish()


if __name__ == "__main__":
    main()
