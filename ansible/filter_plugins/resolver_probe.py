"""Reading resolver-probe's reports on the controller and summing a fleet up.

The playbook leaves on every host of the run its resolver_probe_outcome:
{"status": "unreachable" | "not run", "message": WHY} for a host that was
not probed, or {"status": "probed", ...} for one where the probe was to
run; then resolver_probe_run, the registered result of the run (its
command line names the timeout, host and service it was run with, and its
rc and stderr tell how it ended), and resolver_probe_fetched once the
report is home as REPORTS/HOST.txt. resolver_probe_summary reads
them and the reports, and gives the summary both ways: "json" for programs
and "text" for people, with "stale" the report files of this run's hosts
that hold no report of this run.

A host's record in summary.json:
  status    "ok", "cut short", "not run" or "unreachable"
  sections  the report's complete sections by heading; each {"ipv4": N,
            "ipv6": M, "error": null}, or with "error" the text after
            "getaddrinfo error: "; a section with "Unrecognized address
            family" lines also has "other_families": their count, and one
            that ends in "inet_ntop() error N" has "conversion_error": N
  waiting   for "cut short": the section whose answer the probe was still
            waiting for when it was cut (absent when it was cut before any)
  message   why, for every status but "ok"
Hosts whose records are alike but for the message fall into one group.
"""

import json
import os

HEADINGS = ("AF_UNSPEC", "AF_INET", "AF_INET6")
STATUS_ORDER = ("ok", "cut short", "not run", "unreachable")
TIMED_OUT = 124  # timeout(1): the run was cut
CANNOT_START = (126, 127)  # timeout(1) or stdbuf(1): found but not started, or not found


def parse_report(report, host, service):
    """The report's sections in order, as (heading, lines); None when it
    does not begin with the banner for this host and service. A last line
    without its newline is left out, as it was cut while being written."""
    lines = report.replace(b"\r\n", b"\n").split(b"\n")[:-1]
    banner = f"Using hostname {host} service {service}".encode("utf-8", "surrogateescape").split(b"\n")
    if lines[:len(banner)] != banner:
        return None
    sections = []
    for line in lines[len(banner):]:
        heading = HEADINGS[len(sections)] if len(sections) < len(HEADINGS) else None
        if heading is not None and line == heading.encode() + b":":
            sections.append((heading, []))
        elif sections:
            sections[-1][1].append(line)
        else:
            return None
    return sections


def section_summary(lines):
    section = {"ipv4": 0, "ipv6": 0, "error": None}
    for line in lines:
        if line.startswith(b"\t"):
            section["ipv6" if b":" in line else "ipv4"] += 1
        elif line.startswith(b"getaddrinfo error: "):
            section["error"] = line[len(b"getaddrinfo error: "):].decode("utf-8", "replace")
        elif line.startswith(b"Unrecognized address family"):
            section["other_families"] = section.get("other_families", 0) + 1
        elif line.startswith(b"inet_ntop() error "):
            section["conversion_error"] = int(line[len(b"inet_ntop() error "):] or 0)
    return section


LOST = "the connection was lost before the report came home"


def why_cut(timeout, rc, stderr):
    if rc == TIMED_OUT:
        return f"no end within {timeout} s"
    return f"the probe ended with status {rc}" + (f": {stderr}" if stderr else "")


def host_record(name, variables, reports):
    outcome = variables.get("resolver_probe_outcome") or {"status": "unreachable", "message": LOST}
    if outcome["status"] != "probed":
        return {"status": outcome["status"], "sections": {}, "message": str(outcome["message"]).strip()}
    run = variables.get("resolver_probe_run") or {}
    fetched = variables.get("resolver_probe_fetched") or {}
    if run.get("rc") is None or not fetched or fetched.get("failed") or fetched.get("unreachable"):
        return {"status": "unreachable", "sections": {}, "message": LOST}
    rc, stderr = int(run["rc"]), str(run.get("stderr") or "").strip()
    timeout, host, service = run["cmd"][-3:]
    if rc in CANNOT_START:
        return {"status": "not run", "sections": {},
                "message": f"the probe could not start there (status {rc})" + (f": {stderr}" if stderr else "")}
    with open(os.path.join(reports, name + ".txt"), "rb") as f:
        sections = parse_report(f.read(), host, service)
    if sections is None:
        return {"status": "cut short", "sections": {},
                "message": why_cut(timeout, rc, stderr) + "; the report does not begin with its banner"}
    if rc == 0 and len(sections) == len(HEADINGS):
        return {"status": "ok", "sections": {heading: section_summary(lines) for heading, lines in sections}}
    record = {"status": "cut short",
              "sections": {heading: section_summary(lines) for heading, lines in sections[:-1]},
              "message": why_cut(timeout, rc, stderr)}
    if sections:
        record["waiting"] = sections[-1][0]
    return record


def group_key(record):
    return json.dumps({key: value for key, value in record.items() if key != "message"}, sort_keys=True)


def groups_of(records):
    groups = {}
    for name in sorted(records):
        record = records[name]
        group = groups.setdefault(group_key(record), {key: value for key, value in record.items() if key != "message"})
        group.setdefault("hosts", []).append(name)
    return sorted(groups.values(),
                  key=lambda group: (-len(group["hosts"]), STATUS_ORDER.index(group["status"]), group["hosts"][0]))


def cell(group, heading):
    if heading in group["sections"]:
        section = group["sections"][heading]
        if section["error"] is not None:
            parts = [f"error: {section['error']}".rstrip()]
        else:
            parts = [f"{section[family]} {name}" for family, name in (("ipv4", "IPv4"), ("ipv6", "IPv6"))
                     if section[family]] or ["no address"]
        if "other_families" in section:
            parts.append(f"{section['other_families']} of another family")
        if "conversion_error" in section:
            parts.append(f"inet_ntop() error {section['conversion_error']}")
        return ", ".join(parts)
    return "waiting" if group.get("waiting") == heading else "-"


def table(rows):
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]) - 1)]
    return "".join("  ".join(text.ljust(width) for text, width in zip(row, widths)) + "  " + row[-1] + "\n"
                   for row in rows)


def summary_text(host, service, records, groups):
    text = f"resolver-probe {host} {service} on {len(records)} hosts, in {len(groups)} groups\n\n"
    if groups:
        rows = [["hosts", "status"] + list(HEADINGS)]
        rows += [[", ".join(group["hosts"]), group["status"]] + [cell(group, heading) for heading in HEADINGS]
                 for group in groups]
        text += table(rows)
    unprobed = [(name, record) for name, record in sorted(records.items()) if "message" in record]
    if unprobed:
        text += "\n" + table([[name, record["status"] + ":", record["message"]] for name, record in unprobed])
    return text


def resolver_probe_summary(hostvars, hosts, reports, host, service):
    records = {name: host_record(name, hostvars[name], reports) for name in hosts}
    groups = groups_of(records)
    data = {"host": host, "service": service, "hosts": dict(sorted(records.items())), "groups": groups}
    stale = [os.path.join(reports, name + ".txt") for name, record in records.items()
             if record["status"] in ("not run", "unreachable")]
    return {"json": json.dumps(data, indent=2) + "\n", "text": summary_text(host, service, records, groups),
            "stale": sorted(path for path in stale if os.path.exists(path))}


class FilterModule:
    def filters(self):
        return {"resolver_probe_summary": resolver_probe_summary}
