#!/usr/bin/env python3
"""The Windows exe under Wine, against the real resolver path in a private
namespace: Wine's ws2_32 asks the system resolver, which reads our hosts
file and our dnsmasq. Expected reports are written with "\\n"; the exe must
end every line with CR LF.

Usage: windows_test.py RESOLVER-PROBE.EXE WINEPREFIX
"""

import os
import sys
import tempfile

import probe_support as support

HOSTS = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n192.0.2.7 files.test\n"
ZONE = ["--host-record=pool.ntp.org,192.0.2.123,2001:db8::123"]

CASES = [
    # arguments, expected report under reports/
    ([], "windows-defaults.txt"),
    (["localhost"], "windows-localhost.txt"),
    (["127.0.0.1"], "windows-ipv4-literal.txt"),
    (["::1", "123"], "windows-ipv6-literal.txt"),
    (["files.test", "ntp", "third"], "windows-extra-arguments.txt"),
    (["missing.test"], "windows-unknown-host.txt"),
    (["localhost", "no-such-service"], "windows-unknown-service.txt"),
    # Run among files that the wildcards would match if they were expanded.
    (["*", "?.txt"], "windows-wildcards.txt"),
]


def main():
    exe, prefix = sys.argv[1], sys.argv[2]
    support.enter_sandbox()
    checks = support.Checks()
    with support.Resolver(HOSTS, ZONE), support.Wine(prefix) as wine, \
            tempfile.TemporaryDirectory() as folder:
        for name in ("a.txt", "b.txt", "ntp"):
            open(os.path.join(folder, name), "w").close()
        for args, report in CASES:
            process = wine.run(exe, args, cwd=folder)
            checks.expect_report(report, process, support.windows_report(report))
    checks.finish()


if __name__ == "__main__":
    main()
