"""A resolver-probe report as the fleet reads it, and its file's name.

The plugins ship without the probe's source, so the report's words are
written here once more (the release's tests hold them to the probe's
header, src/report_lines.h), and the report is read by the same rules as
resolver-probe-metrics reads it (src/metrics/report.cpp), which the tests
hold to the same verdicts: the banner of the name asked; the headings in
their order; in a section, address lines whose text is a numeric address
of a family its hint allows, an error line first and alone, "Unrecognized
address family" lines and a last "inet_ntop() error" line, each with its
decimal number. Any other line fails its section and counts as a report
error.
"""

import hashlib
import socket

from ansible.module_utils.common.text.converters import to_bytes

BANNER_HOST = b"Using hostname "
BANNER_SERVICE = b" service "
HEADINGS = ("AF_UNSPEC", "AF_INET", "AF_INET6")
HEADING_END = b":"
# The families each heading's answers may hold, by its place.
FAMILIES = ((socket.AF_INET, socket.AF_INET6), (socket.AF_INET,), (socket.AF_INET6,))
# The section whose answer a time client gets.
ANY_FAMILY = HEADINGS[0]
ADDRESS = b"\t"
ERROR = b"getaddrinfo error: "
OTHER_FAMILY = b"Unrecognized address family"
CONVERSION_ERROR = b"inet_ntop() error "

# Report file names: these bytes stand for themselves, a capital letter is
# "^" and its small letter, and any other byte is "%" and two hex digits.
# No name so made differs from another only in case, starts with a dot,
# holds a slash, or is a summary's.
PLAIN = frozenset(b"abcdefghijklmnopqrstuvwxyz0123456789-_.")
NAME_BYTES = 255


def banner(host, service):
    return BANNER_HOST + to_bytes(host, errors="surrogateescape") + BANNER_SERVICE \
        + to_bytes(service, errors="surrogateescape")


def decimal(text):
    """The number of an "Unrecognized address family" or "inet_ntop() error"
    line, as the probe writes an int."""
    digits = text[1:] if text.startswith(b"-") else text
    return 0 < len(digits) <= 10 and digits.isdigit()


def family_of(text, families):
    """The family of a numeric address among families, or None."""
    if b"\0" in text:
        return None
    try:
        address = text.decode("ascii")
    except UnicodeDecodeError:
        return None
    for family in families:
        try:
            socket.inet_pton(family, address)
            return family
        except (OSError, ValueError):
            continue
    return None


def new_section():
    return {"ipv4": 0, "ipv6": 0, "error": None, "failed": False, "finished": False, "closed": False}


def section_line(section, families, line):
    """Takes one line of a section: whether it is one the probe writes there."""
    if section["closed"]:
        return False
    first = section["ipv4"] + section["ipv6"] + section.get("other_families", 0) == 0
    if line.startswith(ADDRESS):
        family = family_of(line[len(ADDRESS):], families)
        if family is not None:
            section["ipv4" if family == socket.AF_INET else "ipv6"] += 1
        return family is not None
    if line.startswith(ERROR) and first:
        section["error"] = line[len(ERROR):]
        section["failed"] = section["closed"] = True
        return True
    if line.startswith(OTHER_FAMILY):
        section["other_families"] = section.get("other_families", 0) + 1
        return decimal(line[len(OTHER_FAMILY):])
    if line.startswith(CONVERSION_ERROR):
        section["failed"] = section["closed"] = True
        number = line[len(CONVERSION_ERROR):]
        if decimal(number):
            section["conversion_error"] = int(number)
            return True
        return False
    return False


def read(report, first_line, ran_out):
    """The report as the companion reads it: {"banner_wrong", "bad_lines",
    "sections": [(heading, section)]}, each section {"ipv4", "ipv6",
    "error" (bytes or None), "failed", "finished"} and, where they came,
    "other_families" and "conversion_error". ran_out: the probe ended by
    itself, so that its last section is finished."""
    read_so_far = {"banner_wrong": False, "bad_lines": 0, "sections": []}
    if not report.startswith(first_line + b"\n"):
        read_so_far.update(banner_wrong=True, bad_lines=1)
        return read_so_far
    sections = read_so_far["sections"]

    def fail():
        read_so_far["bad_lines"] += 1
        if sections:
            sections[-1][1]["failed"] = True

    lines = report[len(first_line) + 1:].split(b"\n")
    for line in lines[:-1]:
        at = len(sections)
        if at < len(HEADINGS) and line == HEADINGS[at].encode() + HEADING_END:
            if sections:
                sections[-1][1]["finished"] = True
            sections.append((HEADINGS[at], new_section()))
        elif not sections or not section_line(sections[-1][1], FAMILIES[at - 1], line):
            fail()
    if lines[-1]:
        fail()  # a last line without its newline
    if sections and not sections[-1][1]["finished"]:
        sections[-1][1]["finished"] = ran_out
    for _, section in sections:
        del section["closed"]
    return read_so_far


def section_resolves(read_report, section):
    return not read_report["banner_wrong"] and section["finished"] and not section["failed"] \
        and section["ipv4"] + section["ipv6"] > 0


def section_record(section):
    """A section as the run's record keeps it: the error as text, and
    "unreadable": true for one that failed for a line that is no report's
    (an error line or a conversion error says the rest)."""
    kept = {key: section[key] for key in ("ipv4", "ipv6", "error", "other_families", "conversion_error")
            if key in section}
    if kept["error"] is not None:
        kept["error"] = kept["error"].decode("utf-8", "replace")
    elif section["failed"] and "conversion_error" not in section:
        kept["unreadable"] = True
    return kept


def resolves(record):
    """Whether the host's resolver gave the name an address when asked as a
    time client asks (no family preference): None without a report, False
    when that section holds no address or was still waited for."""
    if not record.get("report"):
        return None
    return any_family_answers(record)


def any_family_answers(record):
    """Whether the record's AF_UNSPEC section holds an address."""
    section = record.get("sections", {}).get(ANY_FAMILY)
    return bool(section and section["error"] is None and not section.get("unreadable")
                and "conversion_error" not in section and section["ipv4"] + section["ipv6"] > 0)


def report_file(name):
    """The report's file name for an inventory name: NAME.txt for a plain
    name, one-to-one for the rest, within NAME_BYTES."""
    data = to_bytes(name, errors="surrogateescape")
    stem = "".join(chr(byte) if byte in PLAIN and not (at == 0 and byte == ord("."))
                   else "^" + chr(byte).lower() if chr(byte).isupper() and byte < 128
                   else "%{:02x}".format(byte)
                   for at, byte in enumerate(data)) or "%"
    if stem == "summary":
        stem = "%73ummary"
    if len(stem) + len(".txt") > NAME_BYTES:
        # "~" is never written for itself, so the digest cannot meet a name.
        digest = hashlib.sha256(data).hexdigest()[:16]
        stem = stem[:NAME_BYTES - len(".txt") - len(digest) - 1] + "~" + digest
    return stem + ".txt"
