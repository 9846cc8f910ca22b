"""A resolver-probe report as the fleet reads it, and its file's name.

The plugins ship without the probe's source, so the report's words are
written here once more: the banner's, the three headings in the order the
probe asks, and the prefixes of its other lines.
"""

import hashlib

from ansible.module_utils.common.text.converters import to_bytes

HEADINGS = ("AF_UNSPEC", "AF_INET", "AF_INET6")
# The section whose answer a time client gets.
ANY_FAMILY = HEADINGS[0]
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
    return b"Using hostname " + to_bytes(host, errors="surrogateescape") + b" service " \
        + to_bytes(service, errors="surrogateescape")


def sections_of(report, first_line):
    """The report's sections in order, as (heading, lines); None when it
    does not begin with first_line. A last line without its newline is
    left out, as it was cut while being written."""
    lines = report.split(b"\n")[:-1]
    if not lines or lines[0] != first_line:
        return None
    sections = []
    for line in lines[1:]:
        heading = HEADINGS[len(sections)] if len(sections) < len(HEADINGS) else None
        if heading is not None and line == heading.encode() + b":":
            sections.append((heading, []))
        elif sections:
            sections[-1][1].append(line)
        else:
            return None
    return sections


def section_summary(lines):
    """A section's addresses counted by family, and its error's text."""
    section = {"ipv4": 0, "ipv6": 0, "error": None}
    for line in lines:
        if line.startswith(b"\t"):
            section["ipv6" if b":" in line else "ipv4"] += 1
        elif line.startswith(ERROR):
            section["error"] = line[len(ERROR):].decode("utf-8", "replace")
        elif line.startswith(OTHER_FAMILY):
            section["other_families"] = section.get("other_families", 0) + 1
        elif line.startswith(CONVERSION_ERROR):
            section["conversion_error"] = int(line[len(CONVERSION_ERROR):] or 0)
    return section


def resolves(record):
    """Whether the host's resolver gave the name an address when asked as a
    time client asks (no family preference): None without a report, False
    when that section holds no address or was still waited for."""
    if not record.get("report"):
        return None
    section = record.get("sections", {}).get(ANY_FAMILY)
    return bool(section and section["error"] is None and section["ipv4"] + section["ipv6"] > 0)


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
