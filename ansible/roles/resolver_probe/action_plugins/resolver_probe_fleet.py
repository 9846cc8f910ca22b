"""resolver_probe_fleet: the fleet run's two steps on the controller.

step: check, once before any host is touched: the run-wide settings
(resolver_probe_dist and resolver_probe_reports, which every host of the
run must share, and resolver_probe_timeout when every host has the same bad
value) are checked, and a run folder is made in the reports folder for the
hosts' reports and records (see resolver_probe_host). Returns run, dist and
reports, the folders as absolute paths.

step: summary, once after every host: the reports move from the run folder
into the reports folder, old reports of this run's hosts that have none
now are removed, and summary.txt and summary.json are written; the run
folder goes, whatever happened. With strict, the step fails when a host is
not ok, after the summaries are written.

summary.json: "host" and "service", what every host asked (null where the
hosts asked differently); "timeout", the same way; "hosts", each host's
record by inventory name; "groups", hosts whose records are alike but for
the message, the report's name and the timeout, each with its "hosts";
"reports", the reports folder; "reports_of_this_run", the report files this
summary belongs to.
"""

import json
import os
import re
import shutil
import tempfile

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase

HEADINGS = ("AF_UNSPEC", "AF_INET", "AF_INET6")
STATUS_ORDER = ("ok", "cut short", "not run", "unreachable")
RUN_WIDE = ("resolver_probe_dist", "resolver_probe_reports")
TARBALL = re.compile(r"^resolver-probe-[^-]+-(linux-.+)[.]tar[.]gz$")
WIDTH = 100
NO_OUTCOME = "no outcome came home: the host's task did not run"


def plural(count, word):
    return "{0} {1}{2}".format(count, word, "" if count == 1 else "s")


def shown(text):
    """A name as the summary shows it: quoted when it is empty or holds
    spaces or control characters."""
    if text and text.isprintable() and not any(c.isspace() for c in text):
        return text
    return json.dumps(text, ensure_ascii=False)


def ranges(names):
    """Sorted names, with runs of three or more that differ only in one
    number of the same width shortened to prefix[first-last]suffix."""
    runs, items = {}, []
    for name in sorted(names):
        numbered = re.fullmatch(r"(.*?)([0-9]+)([^0-9]*)", name)
        if numbered is None:
            items.append(name)
            continue
        prefix, digits, suffix = numbered.groups()
        runs.setdefault((prefix, suffix, len(digits)), []).append(digits)
    for (prefix, suffix, _), numbers in runs.items():
        numbers.sort(key=int)
        start = 0
        for at in range(1, len(numbers) + 1):
            if at < len(numbers) and int(numbers[at]) == int(numbers[at - 1]) + 1:
                continue
            run = numbers[start:at]
            if len(run) >= 3:
                items.append("{0}[{1}-{2}]{3}".format(prefix, run[0], run[-1], suffix))
            else:
                items.extend(prefix + number + suffix for number in run)
            start = at
    return sorted(items)


def wrapped(head, items, indent="    "):
    lines, line = [], head
    for at, item in enumerate(items):
        piece = item + ("," if at < len(items) - 1 else "")
        if line.strip() and len(line) + 1 + len(piece) > WIDTH:
            lines.append(line)
            line = indent + piece
        else:
            line += (" " if line.strip() else "") + piece
    return "\n".join(lines + [line]) + "\n"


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
    return ", ".join(parts)


def group_key(record):
    return json.dumps({"status": record["status"], "sections": record.get("sections", {}),
                       "waiting": record.get("waiting"),
                       "asked": [record["asked"]["host"], record["asked"]["service"]]}, sort_keys=True)


def groups_of(records):
    groups = {}
    for name in sorted(records):
        record = records[name]
        group = groups.setdefault(group_key(record), dict(
            {key: record[key] for key in ("status", "sections", "waiting") if key in record},
            asked={"host": record["asked"]["host"], "service": record["asked"]["service"]}, hosts=[]))
        group["hosts"].append(name)
    return sorted(groups.values(),
                  key=lambda group: (-len(group["hosts"]), STATUS_ORDER.index(group["status"]), group["hosts"][0]))


def one_of(records, key):
    """What every host asked for key, or None when they differ."""
    values = {json.dumps(record["asked"][key]) for record in records.values()}
    return json.loads(values.pop()) if len(values) == 1 else None


def summary_text(records, groups, host, service):
    asked_alike = host is not None and service is not None
    title = "resolver-probe {0} {1}".format(shown(host), shown(service)) if asked_alike else "resolver-probe"
    text = "{0} on {1}, in {2}{3}\n".format(title, plural(len(records), "host"), plural(len(groups), "group"),
                                           "" if asked_alike else "; the names asked differ")
    for group in groups:
        head = "{0}, {1}".format(plural(len(group["hosts"]), "host"), group["status"])
        if not asked_alike and group["asked"]["host"] is not None:
            head += ", asked {0} {1}".format(shown(group["asked"]["host"]), shown(group["asked"]["service"] or ""))
        text += "\n" + wrapped(head + ":", [shown(name) for name in ranges(group["hosts"])])
        for heading in HEADINGS:
            if heading in group["sections"]:
                text += "    {0:<10} {1}\n".format(heading, cell(group["sections"][heading]))
            elif group.get("waiting") == heading:
                text += "    {0:<10} waiting\n".format(heading)
    unwell = [(shown(name), record) for name, record in sorted(records.items()) if record["status"] != "ok"]
    if unwell:
        width = min(max(len(name) for name, _ in unwell), 24)
        text += "\nWhy not ok:\n" + "".join("    {0:<{1}}  {2}: {3}\n".format(name, width, record["status"],
                                                                              record["message"])
                                            for name, record in unwell)
    reports = sum(1 for record in records.values() if record["report"])
    text += "\n{0} of this run, named in summary.json; any other in this folder is older.\n".format(
        plural(reports, "report"))
    return text


def write_atomically(folder, name, text):
    fd, path = tempfile.mkstemp(dir=folder, prefix="." + name + ".")
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        os.replace(path, os.path.join(folder, name))
    except BaseException:
        os.unlink(path)
        raise


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        if self._task.check_mode:
            raise AnsibleActionFail("the fleet run does not run in check mode (--check): it would write reports; "
                                    "run it without --check")
        step = self._task.args.get("step")
        if step == "check":
            result.update(self._check(task_vars))
        elif step == "summary":
            result.update(self._summary(task_vars))
        else:
            raise AnsibleActionFail("step must be check or summary, not {0!r}".format(step))
        return result

    def _values(self, task_vars, keys):
        """For each key, each host's value (its own, or the role's
        default) and the hosts that have it."""
        defaults = self._task._role.get_default_vars() if self._task._role else {}
        hostvars = task_vars["hostvars"]
        values = {key: {} for key in keys}
        for name in task_vars["ansible_play_hosts_all"]:
            variables = hostvars[name]
            for key in keys:
                value = variables[key] if key in variables else self._templar.template(defaults.get(key))
                values[key].setdefault(json.dumps(value), []).append(name)
        return values

    @staticmethod
    def _run_wide(values, key):
        if len(values[key]) > 1:
            raise AnsibleActionFail("{0} is run-wide, but the hosts disagree: {1}; set it once (-e or all:vars)"
                                    .format(key, "; ".join("{0} for {1}".format(value, ", ".join(ranges(hosts)))
                                                           for value, hosts in values[key].items())))
        return json.loads(next(iter(values[key])))

    def _check(self, task_vars):
        values = self._values(task_vars, RUN_WIDE + ("resolver_probe_timeout",))
        dist, reports = (self._run_wide(values, key) for key in RUN_WIDE)
        if len(values["resolver_probe_timeout"]) == 1:
            timeout = json.loads(next(iter(values["resolver_probe_timeout"])))
            if isinstance(timeout, bool) or not re.fullmatch(r"[0-9]+", str(timeout).strip()) or int(timeout) <= 0:
                raise AnsibleActionFail("resolver_probe_timeout must be a whole number of seconds above 0, not {0!r}"
                                        .format(timeout))
        if not isinstance(dist, str) or not dist:
            raise AnsibleActionFail("name the folder of release tarballs: -e resolver_probe_dist=DIR")
        dist = os.path.realpath(dist)
        try:
            targets = [TARBALL.match(name).group(1) for name in os.listdir(dist) if TARBALL.match(name)]
        except OSError as error:
            raise AnsibleActionFail("resolver_probe_dist: {0}".format(error))
        if not targets:
            raise AnsibleActionFail("{0} holds no release tarball (resolver-probe-VERSION-linux-TARGET.tar.gz)"
                                    .format(dist))
        twice = sorted({target for target in targets if targets.count(target) > 1})
        if twice:
            raise AnsibleActionFail("{0} holds several releases of {1}: keep one".format(dist, ", ".join(twice)))
        if not isinstance(reports, str) or not reports:
            raise AnsibleActionFail("resolver_probe_reports must name a folder")
        reports = os.path.realpath(reports)
        try:
            os.makedirs(reports, mode=0o755, exist_ok=True)
            run = tempfile.mkdtemp(prefix=".resolver-probe-run-", dir=reports)
        except OSError as error:
            raise AnsibleActionFail("the reports folder cannot take this run's reports: {0}".format(error))
        return {"run": run, "dist": dist, "reports": reports, "changed": False}

    def _summary(self, task_vars):
        args = self._task.args
        run, reports = args["run"], args["reports"]
        try:
            records = self._gather(run, reports, task_vars["ansible_play_hosts_all"])
        finally:
            shutil.rmtree(run, ignore_errors=True)
        groups = groups_of(records)
        host, service = one_of(records, "host"), one_of(records, "service")
        data = {"host": host, "service": service, "timeout": one_of(records, "timeout"),
                "hosts": records, "groups": groups, "reports": reports,
                "reports_of_this_run": sorted(record["report"] for record in records.values() if record["report"])}
        write_atomically(reports, "summary.json", json.dumps(data, indent=2, ensure_ascii=False) + "\n")
        write_atomically(reports, "summary.txt", summary_text(records, groups, host, service))
        unwell = sorted(name for name, record in records.items() if record["status"] != "ok")
        message = "{0} in {1}".format(plural(len(records), "host"), os.path.join(reports, "summary.txt"))
        if unwell and args.get("strict"):
            raise AnsibleActionFail("{0} not ok (resolver_probe_strict): {1}".format(
                plural(len(unwell), "host"), ", ".join(ranges(unwell))))
        return {"changed": True, "msg": message}

    @staticmethod
    def _gather(run, reports, hosts):
        """Each host's record; its report moved into place, or an older one removed."""
        records = {}
        for entry in os.listdir(run):
            if entry.endswith(".json"):
                with open(os.path.join(run, entry)) as f:
                    record = json.load(f)
                records[record.pop("name")] = record
                file = record.pop("file")
                if record["report"]:
                    os.replace(os.path.join(run, entry[:-len(".json")] + ".report"), os.path.join(reports, file))
                elif os.path.exists(os.path.join(reports, file)):
                    os.unlink(os.path.join(reports, file))
        for name in hosts:
            records.setdefault(name, {"status": "unreachable", "asked": {"host": None, "service": None,
                                                                         "timeout": None},
                                      "report": None, "sections": {}, "message": NO_OUTCOME})
        return dict(sorted(records.items()))
