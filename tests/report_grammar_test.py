#!/usr/bin/env python3
"""One grammar for the report: the collection's reader
(ansible/plugins/plugin_utils/report.py), which ships without the probe's
source, against the probe's header (src/report_lines.h) and the
companion's reader (src/metrics/report.cpp, through report_reader_test):
  - its words are the header's;
  - on every case of the companion's reader test (the probe's own reports
    and the hostile ones), and on seeded generated reports made of the
    lines a report holds and lines it must not, both readers give the same
    verdict, section by section.

Usage: report_grammar_test.py REPORT-READER-TEST   (needs ansible-core,
whose text helpers the collection uses)
"""

import os
import random
import re
import subprocess
import sys

import probe_support as support

TOP = os.path.dirname(support.HERE)
GENERATED = 400
SEED = 20261226


def import_report():
    return support.collection_module("plugins.plugin_utils.report")


def header_words():
    """The header's constants, by name, as bytes (a list for the headings)."""
    with open(os.path.join(TOP, "src", "report_lines.h")) as f:
        text = f.read()
    words = {name: value.encode().decode("unicode_escape").encode("latin-1")
             for name, value in re.findall(r'constexpr char (\w+)\[\] = "((?:[^"\\]|\\.)*)";', text)}
    [headings] = re.findall(r"report_headings\[\] = \{([^}]*)\}", text)
    words["report_headings"] = [word.encode() for word in re.findall(r'"([^"]*)"', headings)]
    return words


def check_words(checks, report):
    words = header_words()
    ours = {"report_banner_host": report.BANNER_HOST, "report_banner_service": report.BANNER_SERVICE,
            "report_headings": [heading.encode() for heading in report.HEADINGS],
            "report_heading_end": report.HEADING_END, "report_address": report.ADDRESS,
            "report_resolver_error": report.ERROR, "report_other_family": report.OTHER_FAMILY,
            "report_conversion_error": report.CONVERSION_ERROR}
    checks.expect("the collection's words are the probe's header's, every one of them",
                  ours == words, f"header {words}\ncollection {ours}")


def verdict(report, host, service, data, ran_out):
    """The collection's reading, written as report_reader_test writes the companion's."""
    read = report.read(data, report.banner(host, service), ran_out)
    out = b"banner wrong; " if read["banner_wrong"] else b""
    for heading, section in read["sections"]:
        out += b"%s %d/%d" % (heading.encode(), section["ipv4"], section["ipv6"])
        if section.get("other_families"):
            out += b" +%d" % section["other_families"]
        if section["error"]:
            out += b' error "' + section["error"] + b'"'
        elif section["failed"]:
            out += b" failed"
        if not section["finished"]:
            out += b" unfinished"
        out += (b" resolves" if report.section_resolves(read, section) else b"") + b"; "
    return out + b"%d bad" % read["bad_lines"]


def companion_verdict(reader, host, service, data, ran_out):
    done = subprocess.run([reader, "--read", host.hex(), service.hex(), "1" if ran_out else "0"], input=data,
                          capture_output=True, check=True)
    return done.stdout.rstrip(b"\n")


def check_cases(checks, report, reader):
    listed = subprocess.run([reader, "--cases", os.path.join(support.HERE, "reports")], capture_output=True,
                            check=True).stdout
    differ = []
    count = 0
    for line in listed.splitlines():
        name, data, host, service, ran_out, theirs = line.split(b" ", 5)
        count += 1
        ours = verdict(report, bytes.fromhex(host.decode()), bytes.fromhex(service.decode()),
                       bytes.fromhex(data.decode()), ran_out == b"1")
        if ours != theirs:
            differ.append(f"{bytes.fromhex(name.decode()).decode()}: companion {theirs!r}, collection {ours!r}")
    checks.expect(f"the companion's {count} reader cases: the collection's verdict is the companion's on each",
                  count > 0 and not differ, "\n".join(differ))


ADDRESSES = [b"192.0.2.1", b"2001:db8::1", b"::1", b"::ffff:192.0.2.1", b"fe80::1%lo", b"not-an-address", b":",
             b"1.2.3", b"192.0.2.1 ", b" 192.0.2.1", b"192.0.2.1\0junk", b"\xc0\x80", b"", b"0x7f.1", b"01.2.3.4",
             b"2001:db8::1:2:3:4:5:6:7"]
OTHER_LINES = [b"getaddrinfo error: Name or service not known", b"getaddrinfo error: ", b"getaddrinfo error: caf\xe9",
               b"Unrecognized address family 10", b"Unrecognized address family", b"Unrecognized address family x",
               b"inet_ntop() error 97", b"inet_ntop() error -1", b"inet_ntop() error ", b"inet_ntop() error 12345678901",
               b"", b"junk", b"AF_UNSPEC", b"AF_INET6:", b"AF_INET:", b"AF_UNSPEC:", b"\t", b"\r"]


def generated(rng, report):
    """A report as the probe writes one, then bent: lines swapped for ones no
    report holds, a banner of another name, cut anywhere."""
    host, service = rng.choice([(b"dual.test", b"123"), (b"h", b"ntp"), (b"two\nlines", b"1")])
    lines = [report.banner(host, service) if rng.random() < 0.9 else report.banner(b"other", service)]
    for heading in report.HEADINGS:
        if rng.random() < 0.05:
            break
        lines.append(heading.encode() + b":")
        for _ in range(rng.randrange(4)):
            lines.append(b"\t" + rng.choice(ADDRESSES) if rng.random() < 0.6 else rng.choice(OTHER_LINES))
    data = b"\n".join(lines) + b"\n"
    if rng.random() < 0.3:
        data = data[:rng.randrange(len(data) + 1)]
    if rng.random() < 0.1:
        data = data.replace(b"\n", b"\r\n", 1)
    return host, service, data, rng.random() < 0.7


def check_generated(checks, report, reader):
    rng = random.Random(SEED)
    differ = []
    for number in range(GENERATED):
        host, service, data, ran_out = generated(rng, report)
        ours = verdict(report, host, service, data, ran_out)
        theirs = companion_verdict(reader, host, service, data, ran_out)
        if ours != theirs:
            differ.append(f"report {number} of seed {SEED} ({data!r}, ran out {ran_out}):\n"
                          f"  companion  {theirs!r}\n  collection {ours!r}")
    checks.expect(f"{GENERATED} generated reports (seed {SEED}): the same verdict from both readers, section by "
                  "section", not differ, "\n".join(differ[:5]))


def main():
    reader = os.path.abspath(sys.argv[1])
    report = import_report()
    checks = support.Checks()
    check_words(checks, report)
    check_cases(checks, report, reader)
    check_generated(checks, report, reader)
    checks.finish()


if __name__ == "__main__":
    main()
