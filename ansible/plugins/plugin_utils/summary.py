"""The fleet run's summary: summary.json for programs, summary.txt for
people, from each host's record (see the probe action).

summary.json: "host" and "service", what every host asked (null where the
hosts asked differently); "timeout", the same way; "hosts", each host's
record by inventory name, with "resolves"; "groups", hosts whose records
are alike but for the message, the report's name and the timeout, each
with its "hosts"; "reports", the reports folder; "reports_of_this_run",
the report files this summary belongs to; "statuses", how many hosts
ended in each status; "run", the run that wrote it: the controller, its
ansible-playbook process, when the run took the folder and when it wrote
the summary (UTC, ISO 8601).

summary.txt: how many hosts resolve the name and how many ended in each
status, then the groups, largest first, their hosts shortened into
ranges; then the hosts that do not resolve the name and why (with the cause their
companion names, plugin_utils/cause.py), the hosts
that are not ok and why, the hosts' time clients (grouped as the
reports are, hosts in ranges: each client's sources, the stale ones,
whose address the resolver no longer gives for their name, the ones that
stopped answering and the names never resolved; plugin_utils/clients.py),
and the run that wrote it. No line
is longer than WIDTH, but for a single word (a host's name) that is.

NOT_OK: the names of the hosts that are not ok, whole, one a line, as
Ansible's own retry files have them, for --limit @FILE: Ansible takes no
range of ours in a host pattern.
"""

import calendar
import json
import os
import re
import textwrap
import time

from ansible.module_utils.common.text.converters import to_text

from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import cause as causes
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import clients
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils.report import ANY_FAMILY, HEADINGS, resolves

STATUS_ORDER = ("ok", "cut short", "not run", "unreachable")
WIDTH = 100
INDENT = "    "
# The host column of the lists of hosts, unless the names are shorter.
NAME_COLUMN = 24
MESSAGE_LENGTH = 300
NOT_OK = "not-ok.hosts"
# What a record says of a host that left the play before its probe: it was
# not probed, whatever stopped it.
NO_OUTCOME = ("failed or unreachable in an earlier task of the play, before its probe (Ansible's own error above "
              "names it)")


def left_the_play(cause):
    """What a record says of a host that left the play before its probe:
    the task and Ansible's message, as the collection's callback kept them
    ({"task", "message", "unreachable"}), or NO_OUTCOME without it."""
    if not cause:
        return NO_OUTCOME
    return one_line('{0} before the role, at the task "{1}": {2}'.format(
        "unreachable" if cause.get("unreachable") else "failed", cause.get("task", ""),
        cause.get("message") or "Ansible gave no message"))
# A number in a name, and where a name splits into text and numbers.
NUMBER = re.compile(r"[0-9]+")


def one_line(text):
    """A message on one line, its lines joined by "; ", cut to MESSAGE_LENGTH."""
    text = "; ".join(" ".join(line.split()) for line in to_text(text, errors="surrogate_then_replace").splitlines()
                     if line.strip())
    return text if len(text) <= MESSAGE_LENGTH else text[:MESSAGE_LENGTH - 3] + "..."


def plural(count, word):
    return "{0} {1}{2}".format(count, word, "" if count == 1 else "s")


def shown(text):
    """A name as the summary shows it: quoted when it is empty or holds
    spaces or control characters."""
    if text and text.isprintable() and not any(c.isspace() for c in text):
        return text
    return json.dumps(text, ensure_ascii=False)


def natural(name):
    """The order people count in: web9 before web10, and a range where its
    first name would be."""
    name = re.sub(r"\[([0-9]+)-[0-9]+\]", r"\1", name)
    return [(0, int(part), part) if part.isdigit() else (1, 0, part) for part in re.split(r"([0-9]+)", name) if part]


def follows(number, previous):
    """Whether number comes right after previous in one run: web09, web10
    are one run, and so are edge99, edge100; web9, web010 are not."""
    if int(number) != int(previous) + 1:
        return False
    padded = (len(n) > 1 and n.startswith("0") for n in (number, previous))
    return len(number) == len(previous) or not any(padded)


def runs_at(names, place):
    """The names, with runs of three or more that differ only in their
    place'th number (0 the first) shortened to text[first-last]text."""
    items, runs = [], {}
    for name in names:
        numbers = list(NUMBER.finditer(name))
        if place >= len(numbers):
            items.append(name)
            continue
        number = numbers[place]
        runs.setdefault((name[:number.start()], name[number.end():]), []).append(number.group())
    for (head, tail), numbers in runs.items():
        numbers.sort(key=lambda number: (int(number), len(number)))
        start = 0
        for at in range(1, len(numbers) + 1):
            if at < len(numbers) and follows(numbers[at], numbers[at - 1]):
                continue
            run = numbers[start:at]
            if len(run) >= 3:
                items.append("{0}[{1}-{2}]{3}".format(head, run[0], run[-1], tail))
            else:
                items.extend(head + number + tail for number in run)
            start = at
    return items


def ranges(names):
    """Names in natural order, shortened into ranges at whichever place of
    their numbers gives the fewest items (the last place on a tie)."""
    names = sorted(set(names), key=natural)
    places = max((len(NUMBER.findall(name)) for name in names), default=0)
    best = names
    for place in range(places):
        items = runs_at(names, place)
        if len(items) <= len(best):
            best = items
    return sorted(best, key=natural)


def listed(head, items):
    """head and items, comma-separated, wrapped at WIDTH under INDENT."""
    lines, line = [], head
    for at, item in enumerate(items):
        piece = item + ("," if at < len(items) - 1 else "")
        if line.strip() and len(line) + 1 + len(piece) > WIDTH:
            lines.append(line)
            line = INDENT + piece
        else:
            line += (" " if line.strip() else "") + piece
    return "\n".join(lines + [line]) + "\n"


def hanging(head, text):
    """head, then text wrapped at word boundaries within WIDTH, its later
    lines under its first; on a line of its own when head leaves it no room."""
    room = WIDTH - len(head)
    if room < 30:
        return head.rstrip() + "\n" + hanging(INDENT * 2, text)
    lines = textwrap.wrap(text, room, break_long_words=False, break_on_hyphens=False) or [""]
    return head + ("\n" + " " * len(head)).join(lines) + "\n"


def cell(section):
    if section["error"] is not None:
        parts = ["error: {0}".format(section["error"]).rstrip()]
    else:
        parts = ["{0} {1}".format(section[family], name) for family, name in (("ipv4", "IPv4"), ("ipv6", "IPv6"))
                 if section[family]] or ["no address"]
    if "other_families" in section:
        parts.append("{0} of another family".format(section["other_families"]))
    if "conversion_error" in section:
        parts.append("inet_ntop() error {0}".format(section["conversion_error"]))
    if section.get("unreadable"):
        parts.append("and a line that is no report's")
    return ", ".join(parts)


def why_not_resolved(record):
    """What the host's AF_UNSPEC section says instead of an address, and
    the cause its companion names where it named one."""
    section = record["sections"].get(ANY_FAMILY)
    said = "no answer before the run was cut" if section is None else cell(section)
    if record.get("cause"):
        said += "; cause: " + causes.words(record["cause"])
    return said


def group_key(record):
    return json.dumps({"status": record["status"], "sections": record.get("sections", {}),
                       "waiting": record.get("waiting"),
                       "asked": [record["asked"]["host"], record["asked"]["service"]]}, sort_keys=True)


def groups_of(records):
    groups = {}
    for name in sorted(records, key=natural):
        record = records[name]
        group = groups.setdefault(group_key(record), dict(
            {key: record[key] for key in ("status", "sections", "waiting") if key in record},
            asked={"host": record["asked"]["host"], "service": record["asked"]["service"]}, hosts=[]))
        group["hosts"].append(name)
    return sorted(groups.values(), key=lambda group: (-len(group["hosts"]), STATUS_ORDER.index(group["status"]),
                                                      natural(group["hosts"][0])))


def one_of(records, key):
    """What every host asked for key, or None when they differ."""
    values = {json.dumps(record["asked"][key]) for record in records.values()}
    return json.loads(values.pop()) if len(values) == 1 else None


def host_list(heading, entries):
    """A heading, then one host a line: its name, and text beside it."""
    if not entries:
        return ""
    width = min(max(len(name) for name, _ in entries), NAME_COLUMN)
    return "\n" + heading + "\n" + "".join(hanging("{0}{1:<{2}}  ".format(INDENT, name, width), text)
                                           for name, text in entries)


def time_clients_of(records):
    """The hosts' time clients, as the groups: hosts that tell the same
    together, the most first."""
    alike = {}
    for name in sorted(records, key=natural):
        told_of = clients.host_text(records[name])
        if told_of is not None:
            alike.setdefault(told_of, []).append(name)
    text = ""
    for told_of, names in sorted(alike.items(), key=lambda item: (-len(item[1]), natural(item[1][0]))):
        text += "\n" + listed("Time clients, {0}:".format(plural(len(names), "host")),
                              [shown(name) for name in ranges(names)])
        text += hanging(INDENT, told_of)
    return text


def text_of(data):
    records, groups, host, service = data["hosts"], data["groups"], data["host"], data["service"]
    asked_alike = host is not None and service is not None
    title = "resolver-probe {0} {1}".format(shown(host), shown(service)) if asked_alike else "resolver-probe"
    text = "{0} on {1}, in {2}{3}\n".format(title, plural(len(records), "host"), plural(len(groups), "group"),
                                           "" if asked_alike else "; the names asked differ")
    answers = [record["resolves"] for record in records.values()]
    yes, no, unknown = answers.count(True), answers.count(False), answers.count(None)
    text += "{0} {1} the name, {2} {3} not, {4} {5} not probed\n".format(
        plural(yes, "host"), "resolves" if yes == 1 else "resolve", no, "does" if no == 1 else "do",
        unknown, "was" if unknown == 1 else "were")
    text += "By status: {0}\n".format(", ".join("{0} {1}".format(data["statuses"][status], status)
                                                for status in STATUS_ORDER if data["statuses"][status]))
    for group in groups:
        head = "{0}, {1}".format(plural(len(group["hosts"]), "host"), group["status"])
        if not asked_alike and group["asked"]["host"] is not None:
            head += ", asked {0} {1}".format(shown(group["asked"]["host"]), shown(group["asked"]["service"] or ""))
        text += "\n" + listed(head + ":", [shown(name) for name in ranges(group["hosts"])])
        for heading in HEADINGS:
            if heading in group["sections"]:
                text += hanging("{0}{1:<10} ".format(INDENT, heading), cell(group["sections"][heading]))
            elif group.get("waiting") == heading:
                text += "{0}{1:<10} waiting\n".format(INDENT, heading)
    ordered = sorted(records.items(), key=lambda item: natural(item[0]))
    text += host_list("Do not resolve the name ({0}):".format(ANY_FAMILY),
                      [(shown(name), why_not_resolved(record)) for name, record in ordered
                       if record["resolves"] is False])
    not_ok = [(shown(name), "{0}: {1}".format(record["status"], record["message"]))
              for name, record in ordered if record["status"] != "ok"]
    text += host_list("Why not ok:", not_ok)
    if not_ok:
        text += "Their names, one a line, for --limit @FILE: {0} in this folder.\n".format(NOT_OK)
    text += time_clients_of(records)
    text += "\n{0} of this run, named in summary.json; any other in this folder is older.\n".format(
        plural(len(data["reports_of_this_run"]), "report"))
    run = data["run"]
    text += hanging("", "Written {0} by ansible-playbook {1} on {2}, whose run took this folder {3}.".format(
        shown_time(run["written"]), run["pid"], shown(run["controller"]), shown_time(run["started"])))
    return text


def told(data, path):
    """What the console shows of the summary at the run's end: its counts,
    the hosts that do not resolve the name, in ranges by what their
    resolver said, the hosts that are not ok with their causes, and where
    the rest is."""
    head = text_of(data).split("\n")[:3]
    records = sorted(data["hosts"].items(), key=lambda item: natural(item[0]))
    causes = {}
    for name, record in records:
        if record["resolves"] is False:
            causes.setdefault(why_not_resolved(record), []).append(name)
    unresolved = ["Do not resolve the name: {0}: {1}".format(", ".join(shown(item) for item in ranges(names)), why)
                  for why, names in sorted(causes.items(), key=lambda item: (-len(item[1]), natural(item[1][0])))]
    unwell = ["{0}: {1}: {2}".format(shown(name), record["status"], record["message"])
              for name, record in records if record["status"] != "ok"]
    again = ["To run them again: --limit @" + os.path.join(os.path.dirname(path), NOT_OK)] if unwell else []
    return head + unresolved + unwell + again + ["The whole summary: " + path]


def not_ok_names(data):
    """NOT_OK's text: the names as Ansible's own retry files write them."""
    return "".join(name + "\n" for name, record in sorted(data["hosts"].items(), key=lambda item: natural(item[0]))
                   if record["status"] != "ok")


def iso_time(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def epoch_of(iso):
    return calendar.timegm(time.strptime(iso, "%Y-%m-%dT%H:%M:%SZ"))


def shown_time(iso):
    return iso.replace("T", " ").replace("Z", " UTC")


def summary_of(records, reports, run):
    """summary.json's data for the records, by host, written by run: the
    lock it holds (plugin_utils/lock.py) and the time it writes."""
    records = {name: dict(record, resolves=resolves(record)) for name, record in records.items()}
    statuses = [record["status"] for record in records.values()]
    return {"host": one_of(records, "host"), "service": one_of(records, "service"),
            "timeout": one_of(records, "timeout"), "hosts": dict(sorted(records.items())),
            "groups": groups_of(records), "reports": reports,
            "reports_of_this_run": sorted(record["report"] for record in records.values() if record["report"]),
            "statuses": {status: statuses.count(status) for status in STATUS_ORDER},
            "run": {"controller": run["host"], "pid": run["pid"], "started": iso_time(run["started"]),
                    "written": iso_time(run["written"])}}
