#!/usr/bin/env python3
"""The Windows exe under Wine, against the real resolver path in a private
namespace: Wine's ws2_32 asks the system resolver, which reads our hosts
file and our dnsmasq. Expected reports are written with "\\n"; the exe must
end every line with CR LF.

The exe's own file is checked too: its version resource, and no link time
in its header (a rebuild must give the same bytes).

Usage: windows_test.py RESOLVER-PROBE.EXE VERSION --wine WINEPREFIX
"""

import os
import re
import struct
import sys
import tempfile

import probe_support as support

NOSERVICE = b"getaddrinfo error: Servname not supported for ai_socktype\n"

CASES = [
    # arguments, expected report: as the POSIX build writes it (a file under
    # reports/ or the bytes), or a Windows report file where Wine answers
    # otherwise
    ([], "local-defaults.txt"),
    (["localhost"], "windows-localhost.txt"),  # each address once under AF_INET
    (["127.0.0.1"], "local-ipv4-literal.txt"),
    (["::1", "123"], "local-ipv6-literal.txt"),
    (["files.test", "ntp", "third"], "local-hosts-file.txt"),
    (["missing.test"], "dns-missing.txt"),
    (["localhost", "no-such-service"], support.failing(b"localhost", b"no-such-service", NOSERVICE)),
    # Run among files that the wildcards would match if they were expanded.
    (["*", "?.txt"], support.failing(b"*", b"?.txt", NOSERVICE)),
]


def version_string(exe_bytes, key):
    """A value of the version resource's string table: the key in UTF-16,
    its NUL, padding to four bytes, then the value up to its NUL."""
    at = exe_bytes.find(key.encode("utf-16-le") + b"\0\0")
    if at < 0:
        return None
    at += len(key) * 2 + 2
    while at % 4:
        at += 1
    end = at
    while exe_bytes[end:end + 2] != b"\0\0":
        end += 2
    return exe_bytes[at:end].decode("utf-16-le")


def check_file(checks, exe, version):
    with open(exe, "rb") as f:
        exe_bytes = f.read()
    for key, expected in [("FileVersion", version), ("ProductVersion", version),
                          ("ProductName", "resolver-probe"),
                          ("FileDescription",
                           "Shows what the system resolver answers for a host and a service")]:
        value = version_string(exe_bytes, key)
        checks.expect(f"version resource {key}", value == expected, f"expected {expected!r}, got {value!r}")
    marks = support.version_marks(exe)
    checks.expect(f"the exe carries its version for what(1): {marks}", marks == [version])
    pe_header = struct.unpack_from("<I", exe_bytes, 0x3C)[0]
    timestamp = struct.unpack_from("<I", exe_bytes, pe_header + 8)[0]
    checks.expect("no link time in the PE header", timestamp == 0, f"time stamp {timestamp:#x}")


def check_texts(checks, folder):
    """The ZIP's texts beside the exe, as a Windows user reads them: ASCII
    with CR LF line ends, no Markdown, and a manual without the Linux-only
    parts."""
    texts = {}
    for name in ("README.txt", "resolver-probe.txt", "LICENSE.txt"):
        with open(os.path.join(folder, name), "rb") as f:
            texts[name] = f.read()
        text = texts[name]
        checks.expect(f"{name}: ASCII with CR LF line ends",
                      text.isascii() and text.count(b"\n") == text.count(b"\r\n") > 0)
    readme = texts["README.txt"].decode()
    markdown = [mark for mark in ("`", "\n#", "<!--", '""""', "**", "](") if mark in readme]
    checks.expect(f"README.txt: no Markdown left {markdown}", not markdown)
    checks.expect("README.txt: how to check the download",
                  "certutil -hashfile" in readme and "Get-FileHash" in readme)
    manual = texts["resolver-probe.txt"].decode()
    linux = [word for word in ("/etc/", "stdbuf", "glibc", "grep") if word in manual]
    checks.expect(f"resolver-probe.txt: no Linux-only parts {linux}", not linux)
    checks.expect("resolver-probe.txt: the Windows examples", "findstr" in manual and "resolver-probe.exe" in manual)
    broken = [line.strip() for line in manual.splitlines() if re.search(r"[a-z]-$", line)]
    checks.expect(f"resolver-probe.txt: no word broken across lines {broken}", not broken)
    checks.expect("resolver-probe.txt: the line grammar reads right without fonts",
                  "Unrecognized address family<code>" in manual and "familycode" not in manual)
    checks.expect("resolver-probe.txt: Windows' own getaddrinfo, not the C library's",
                  "getaddrinfo(3)" not in manual and "Windows Sockets' getaddrinfo" in " ".join(manual.split()))


def main():
    [exe, version], prefix = support.wine_option(sys.argv[1:])
    support.enter_sandbox()
    checks = support.Checks()
    check_file(checks, exe, version)
    check_texts(checks, os.path.dirname(os.path.abspath(exe)))
    with support.Resolver(support.HOSTS, [support.POOL_RECORD]), support.Wine(prefix) as wine, \
            tempfile.TemporaryDirectory() as folder:
        for name in ("a.txt", "b.txt", "ntp"):
            open(os.path.join(folder, name), "w").close()
        for args, report in CASES:
            process = wine.run(exe, args, cwd=folder)
            name = report if isinstance(report, str) else f"report for {args}"
            checks.expect_report(name, process, support.windows_report(report))
    checks.finish()


if __name__ == "__main__":
    main()
