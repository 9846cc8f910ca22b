#!/usr/bin/env python3
"""The probe against the real system resolver, with no network, in a
private namespace (see probe_support): numeric and scoped addresses,
localhost and a name from a hosts file of ours, the default host served by
dnsmasq, unknown services, an empty host, extra arguments, arguments of
100,000 bytes, format characters, bytes that are not UTF-8 and an embedded
newline; then the outputs that take no report (standard output closed, on
/dev/full, a reader gone). The binary must carry its version for what(1).

Usage: local_test.py PROBE VERSION   (the version the binary must carry)
"""

import sys

import probe_support as support

LONG = b"h" * 100_000
NONAME = b"getaddrinfo error: Name or service not known\n"
NOSERVICE = b"getaddrinfo error: Servname not supported for ai_socktype\n"
failing = support.failing


CASES = [
    # arguments, expected report (a file under reports/, or the bytes)
    ([], "local-defaults.txt"),
    (["127.0.0.1"], "local-ipv4-literal.txt"),
    (["::1", "123"], "local-ipv6-literal.txt"),
    (["fe80::1%lo", "ntp"], "local-scoped-literal.txt"),
    (["localhost"], "local-localhost.txt"),
    (["files.test", "ntp", "ignored", "ignored too"], "local-hosts-file.txt"),
    (["localhost", "no-such-service"], failing(b"localhost", b"no-such-service", NOSERVICE)),
    ([""], failing(b"", b"ntp", NONAME)),
    ([LONG], failing(LONG, b"ntp", NONAME)),
    ([LONG, LONG], failing(LONG, LONG, NOSERVICE)),
    (["%s%n%x%%", "%n%s"], failing(b"%s%n%x%%", b"%n%s", NOSERVICE)),
    ([b"\xff\xfe\x80\xc3(", "ntp"], failing(b"\xff\xfe\x80\xc3(", b"ntp", NONAME)),
    (["two\nlines", "ntp"], failing(b"two\nlines", b"ntp", NONAME)),
    (["*", "?"], failing(b"*", b"?", NOSERVICE)),
]


def describe(arg):
    arg = arg.encode() if isinstance(arg, str) else arg
    return repr(arg if len(arg) < 40 else arg[:8] + b"... (%d bytes)" % len(arg))


def main():
    probe, version = sys.argv[1], sys.argv[2]
    support.enter_sandbox()
    checks = support.Checks()
    marks = support.version_marks(probe)
    checks.expect(f"the binary carries its version for what(1): {marks}", marks == [version])
    with support.Resolver(support.HOSTS, [support.POOL_RECORD]):
        for args, expected in CASES:
            if isinstance(expected, str):
                name, expected = expected, support.report_file(expected)
            else:
                name = "report for " + " ".join(describe(arg) for arg in args)
            checks.expect_report(name, support.run(support.probe_command(probe, args)), expected)

        with support.broken_outputs() as sinks:
            for name, sink in sinks:
                process = support.run(support.probe_command(probe, ["localhost"]), **sink)
                checks.expect(name, process.returncode == 0 and process.stderr == b"",
                              f"exit status {process.returncode}, stderr {process.stderr!r}")
    checks.finish()


if __name__ == "__main__":
    main()
