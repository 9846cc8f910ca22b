"""watch: the watch (resolver-probe-metrics, its timer and its files) on
this host as the role's settings say, from the release folder, with
nothing on the host but sh and the usual utilities, as root.

One round trip reads what the host has (roles/watch/files/watch-host.sh,
step look); what it should have follows from how it can run the watch:

  dpkg    a Debian-family host with systemd: the release's two packages for its
          architecture, installed or moved to the release's build with
          dpkg alone, the watch file and the default file (conffiles of the
          package), and the period as drop-ins of the timer and the service;
  local   another Linux host with systemd: the tarball's two binaries and
          manuals under /usr/local, the package's units there too (their
          programs' paths made /usr/local's), the same files;
  cron    a host without systemd (a container, say), Debian's too: the
          binaries and manuals, the watch file, and a line in /etc/cron.d.

Packages are known by what they hold (the sum of dpkg's md5sums of each),
so that another build of the same version is replaced too. Each file the
playbook writes, but the binaries and manuals, begins with a line that
names the playbook, the setting it comes from and a digest of the rest: a
file edited since, and one set up by hand that the playbook replaces, are
named with their diff, a warning a line, whatever the verbosity. The
package's timer is enabled and started again where it was disabled or
stopped; a masked one fails the host.

When something differs, a second round trip carries out the plan (step
apply): the companion that will run checks the options first, before
anything changes; then the files and packages; then the companion runs
once, so that the metrics are there at once, and a failure of that run is
the host's, in the service's own words. In check mode the plan is only
shown (with --diff, as a diff). A host that has what it should changes
nothing, but fails when its service failed at its last run. A host for
which the release has no build is skipped with why, "not run" as in the
probe's summary.

The decisions (wanted_files, plan_of, warnings_of, failure_of) take what the
host said and the settings, and touch no host; "changed" is whether the
plan's host side got to a step that changes anything, failed or not.
"""

import base64
import difflib
import hashlib
import os
import re
import secrets
import shlex

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.plugins.action import ActionBase

from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import host as host_script
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import release
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import settings
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils.summary import one_line

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      "roles", "watch", "files", "watch-host.sh")

WATCH_FILE = "/etc/resolver-probe/watch"
DEFAULT_FILE = "/etc/default/resolver-probe-metrics"
OPTIONS_LINE = "RESOLVER_PROBE_METRICS_OPTIONS="
# The period, for the timer and for the companion's metrics.
PERIOD_FOLDER = "/etc/systemd/system/resolver-probe-metrics.timer.d"
PERIOD_FILE = PERIOD_FOLDER + "/period.conf"
SERVICE_PERIOD_FOLDER = "/etc/systemd/system/resolver-probe-metrics.service.d"
SERVICE_PERIOD_FILE = SERVICE_PERIOD_FOLDER + "/period.conf"
# The timer's own period, which no drop-in need set.
PACKAGE_PERIOD = 5
# An empty OnUnitActiveSec= clears every monotonic trigger of the timer,
# the package's OnBootSec= too, which the drop-in sets again.
TIMER_PERIOD = "[Timer]\nOnUnitActiveSec=\nOnBootSec=1min\nOnUnitActiveSec={0}min\n"
SERVICE_PERIOD = "[Service]\nEnvironment=RESOLVER_PROBE_METRICS_PERIOD={0}\n"
CRON_FILE = "/etc/cron.d/resolver-probe-metrics"
TEXTFILES = "/var/lib/prometheus/node-exporter"
TEXTFILE = TEXTFILES + "/resolver_probe.prom"
SERVICE = "resolver-probe-metrics.service"
TIMER = "resolver-probe-metrics.timer"
UNITS = (SERVICE, TIMER)
LOCAL_UNITS = "/usr/local/lib/systemd/system/"
# The tarball's files that local and cron hosts get: name, path, mode.
LOCAL_FILES = (
    ("resolver-probe", "/usr/local/bin/resolver-probe", "755"),
    ("resolver-probe-metrics", "/usr/local/bin/resolver-probe-metrics", "755"),
    ("resolver-probe.1", "/usr/local/share/man/man1/resolver-probe.1", "644"),
    ("resolver-probe-metrics.1", "/usr/local/share/man/man1/resolver-probe-metrics.1", "644"),
)
BINARIES = frozenset(path for _, path, _ in LOCAL_FILES)
LOCAL_COMPANION = "/usr/local/bin/resolver-probe-metrics"
LOCAL_COMMAND = LOCAL_COMPANION + " -p /usr/local/bin/resolver-probe"
PACKAGE_COMPANION = "./usr/bin/resolver-probe-metrics"
# How long a busy dpkg is waited for, as apt-get waits for its lock.
DPKG_WAIT = 300
MANAGED = re.compile(rb"^# Written by resolver_probe[.]fleet[.]watch from (.+); an edit here is replaced "
                     rb"[(]([0-9a-f]{16})[)]$")
# The first line of a period drop-in that the package's postinst wrote.
PACKAGE_MARK = b"# Written by the resolver-probe-metrics package for the timer's period;"
# The timer's drop-in as 1.1.0's playbook wrote it, with no first line:
# the playbook's own, which it repairs without a word.
EARLIER_TIMER_PERIOD = re.compile(rb"\A\[Timer\]\nOnUnitActiveSec=\nOnUnitActiveSec=[0-9]+min\n\Z")


def quoted_options(options):
    """The options as the default file's line gives them to systemd."""
    if not options:
        return ""
    return '"' + options.replace("\\", "\\\\").replace('"', '\\"') + '"'


def with_options(default_file, options):
    lines = [OPTIONS_LINE + quoted_options(options) if line.startswith(OPTIONS_LINE) else line
             for line in to_text(default_file).split("\n")]
    return "\n".join(lines)


def cron_schedule(period):
    if period < 60:
        return "*/{0} * * * *".format(period)
    if period % 60 == 0 and period < 24 * 60:
        return "0 */{0} * * *".format(period // 60)
    raise AnsibleActionFail("resolver_probe_watch_period: cron cannot run every {0} minutes: choose fewer than 60, "
                            "or whole hours".format(period))


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def managed(setting, body):
    """A file the playbook writes: a first line that names the playbook, the
    setting the file comes from, and a digest of the rest."""
    return "# Written by resolver_probe.fleet.watch from {0}; an edit here is replaced ({1})\n".format(
        setting, sha256(body)[:16]).encode() + body


def edited(text):
    """Whether a file the playbook wrote was changed since; False for any
    other file, whose past is not known."""
    first, _, body = text.partition(b"\n")
    matched = MANAGED.match(first)
    return matched is not None and matched.group(2).decode() != sha256(body)[:16]


def body_of(text):
    """A file's text without the first line that says who wrote it."""
    first, newline, rest = text.partition(b"\n")
    return rest if newline and (MANAGED.match(first) or first.startswith(PACKAGE_MARK)) else text


def diff_lines(path, before, after, label):
    """A diff, a warning a line: Ansible folds each warning into one."""
    lines = difflib.unified_diff(to_text(before, errors="replace").splitlines(),
                                 to_text(after, errors="replace").splitlines(), path, path + " (the playbook's)",
                                 lineterm="")
    # A number each, as Ansible shows the same warning only once.
    return ["{0} {1} {2}: {3}".format(path, label, number, line) for number, line in enumerate(lines, 1)]


def option_words(mode, wanted):
    """The companion's words for its options: systemd splits the default
    file's variable at white space; cron's shell splits the line as sh does."""
    return wanted["words"] if mode == "cron" else wanted["options"].split()


def encoded(word):
    return base64.b64encode(to_bytes(word, errors="surrogateescape")).decode()


def companion_package(mode, host, wanted):
    """The release's package of the companion that the host's files are made from."""
    if mode == "dpkg":
        return release.packages(wanted["dist"], host["dpkg"]).get("resolver-probe-metrics", (None, None))[1]
    return release.any_package(wanted["dist"], "resolver-probe-metrics")


def wanted_files(mode, host, wanted):
    """The files the host should have ({path: (bytes, mode)}, None for
    none) and, for dpkg, the packages ({name: (version, path)})."""
    dist = wanted["dist"]
    present = wanted["state"] == "present"
    files, packages = {}, None
    if mode == "dpkg":
        packages = release.packages(dist, host["dpkg"]) if present else {}
        source = companion_package(mode, host, wanted) if present else None
    else:
        machine = release.userland(host.get("machine", ""), host.get("bits", ""))
        target = (wanted["targets"] or {}).get(machine)
        if not target:
            raise release.NoBuild(machine + " has no release build: build resolver-probe from source there")
        release.tarball(dist, target)
        source = companion_package(mode, host, wanted) if present else None
        for name, path, file_mode in LOCAL_FILES:
            files[path] = (release.from_tarball(dist, target, name), file_mode) if present else None
    if not present:
        for path in (WATCH_FILE,) + ((CRON_FILE,) if mode == "cron" else
                                     (DEFAULT_FILE, PERIOD_FILE, SERVICE_PERIOD_FILE)):
            files[path] = None
        if mode == "local":
            for unit in UNITS:
                files[LOCAL_UNITS + unit] = None
        return files, packages

    def package_file(path):
        return release.deb_member(source, "." + path)

    names = package_file(WATCH_FILE) + "".join(line + "\n" for line in wanted["names"]).encode()
    files[WATCH_FILE] = (managed("resolver_probe_watch_names", names), "644")
    period = wanted["period"]
    if mode == "cron":
        command = " ".join([LOCAL_COMMAND, "--period={0}".format(period * 60)] +
                           [shlex.quote(word) for word in wanted["words"]])
        line = "{0} root {1}\n".format(cron_schedule(period), command).encode()
        files[CRON_FILE] = (managed("resolver_probe_watch_period and resolver_probe_watch_options", line), "644")
        return files, packages
    default = to_bytes(with_options(package_file(DEFAULT_FILE), wanted["options"]))
    files[DEFAULT_FILE] = (managed("resolver_probe_watch_options", default), "644")
    own_period = period != PACKAGE_PERIOD
    files[PERIOD_FILE] = (managed("resolver_probe_watch_period", TIMER_PERIOD.format(period).encode()), "644") \
        if own_period else None
    files[SERVICE_PERIOD_FILE] = (managed("resolver_probe_watch_period", SERVICE_PERIOD.format(period * 60).encode()),
                                  "644") if own_period else None
    if mode == "local":
        for unit in UNITS:
            text = release.deb_member(source, "./usr/lib/systemd/system/" + unit).replace(
                b"ExecStart=/usr/bin/resolver-probe-metrics", b"ExecStart=" + LOCAL_COMMAND.encode())
            files[LOCAL_UNITS + unit] = (managed("resolver_probe_dist", text), "644")
    return files, packages


def package_sum(path):
    """What a package holds, as look says it of an installed one: the
    SHA-256 of its md5sums."""
    return sha256(release.deb_member(path, "./md5sums", b"control.tar"))


def packages_moved(host, packages):
    """The packages whose installed build is not the release's: another
    version, or the same version with other contents."""
    installed = {name: state for name, state in host["packages"].items() if state.startswith("installed ")}
    held = host.get("md5sums", {})
    moved = []
    for name, (version, path) in sorted(packages.items()):
        same = installed.get(name) == "installed " + version and \
            held.get(name) == package_sum(path)
        if not same:
            moved.append(name)
    return moved


def package_state(host, name):
    state = host["packages"].get(name) or "not installed"
    return state if state.startswith("not") else state + " (" + host.get("md5sums", {}).get(name, "?")[:16] + ")"


def plan_of(mode, host, wanted, files, packages):
    """The steps that make the host what it should be, the payload they
    take, and the diff they make."""
    plan, payload, diff, changed_files = [], b"", [], []
    present = wanted["state"] == "present"
    installing = packages and packages_moved(host, packages)
    if installing:
        for name, (_, path) in sorted(packages.items()):
            with open(path, "rb") as f:
                data = f.read()
            plan.append("take {0} {1}.deb".format(len(data), name))
            payload += data
        diff.append({"before_header": "packages", "after_header": "packages",
                     "before": "".join("{0} {1}\n".format(name, package_state(host, name)) for name in sorted(packages)),
                     "after": "".join("{0} installed {1} ({2})\n".format(
                         name, version, package_sum(path)[:16])
                         for name, (version, path) in sorted(packages.items()))})
    elif mode == "dpkg" and not present and host["packages"] and any(
            state and not state.startswith("not-installed") for state in host["packages"].values()):
        diff.append({"before_header": "packages", "after_header": "packages",
                     "before": "".join("{0} {1}\n".format(name, state) for name, state in
                                       sorted(host["packages"].items()) if state), "after": ""})
        plan.append("purge")
    # The files' steps, and what they take, in order.
    steps, taken = [], b""
    for path, wanted_file in files.items():
        # Binaries are known by their sums, the other files by their text.
        have = host["sums"].get(path) if path in BINARIES else host["texts"].get(path)
        shown = (lambda data: "sha256 {0}\n".format(data)) if path in BINARIES else to_text
        if wanted_file is None:
            # Purging the package takes its conffiles.
            if have is not None and not (mode == "dpkg" and path in (WATCH_FILE, DEFAULT_FILE)):
                steps.append("remove " + path)
                changed_files.append(path)
                diff.append({"before_header": path, "after_header": path, "before": shown(have), "after": ""})
            continue
        data, file_mode = wanted_file
        if have == (sha256(data) if path in BINARIES else data):
            continue
        if path == LOCAL_COMPANION:
            # Taken first as well, so that it checks the options before anything changes.
            plan.append("take {0} companion".format(len(data)))
            payload += data
        steps.append("put {0} {1} {2}".format(path, file_mode, len(data)))
        taken += data
        changed_files.append(path)
        diff.append({"before_header": path, "after_header": path, "before": shown(have) if have is not None else "",
                     "after": shown(sha256(data) if path in BINARIES else data)})
    if present and (installing or steps):
        # The companion that will run takes the options, or refuses them in its own words.
        companion = "resolver-probe-metrics.deb" if installing else "companion" \
            if LOCAL_COMPANION in changed_files else "/usr/bin/resolver-probe-metrics" if mode == "dpkg" \
            else LOCAL_COMPANION
        plan.append(" ".join(["options", companion] + [encoded(word) for word in option_words(mode, wanted)]))
    if installing:
        plan.append(" ".join(["install"] + ["{0}.deb".format(name) for name in sorted(packages)]))
    plan += steps
    payload += taken
    enable, start = timer_repairs(host) if present and mode != "cron" else (False, False)
    if enable or start:
        diff.append({"before_header": TIMER, "after_header": TIMER, "before": host["timer"] + "\n",
                     "after": "enabled active\n"})
    if not plan and not (enable or start):
        return plan, payload, diff
    if mode != "cron":
        if plan:
            plan.append("systemctl daemon-reload")
        if not present:
            if mode == "local":
                plan[:0] = ["systemctl disable --now " + TIMER, "systemctl stop " + SERVICE]
                plan.append("remove " + TEXTFILE)
            plan += ["remove-folder " + PERIOD_FOLDER, "remove-folder " + SERVICE_PERIOD_FOLDER]
            # A run stopped on the way out leaves no failed unit behind.
            plan.append("forget-failure " + SERVICE)
        elif mode == "local" and steps:
            plan += ["systemctl enable " + TIMER, "systemctl restart " + TIMER]
        else:
            if enable:
                plan.append("systemctl enable " + TIMER)
            if enable or start or PERIOD_FILE in changed_files:
                plan.append("systemctl restart " + TIMER)
        if present:
            # A run now, whatever systemd counted of earlier starts; its
            # failure is the host's, in the service's words.
            plan += ["forget-failure " + SERVICE, "run-service"]
    elif present:
        plan.append("run-cron")
    else:
        plan.append("remove " + TEXTFILE)
    return plan, payload, diff


def timer_repairs(host):
    """Whether the package's timer, as the host's systemd tells it, must be
    enabled again, and started again: the watch runs only while it is both.
    A timer that is not there yet (the package comes now) needs neither."""
    enabled, _, active = host.get("timer", "unknown unknown").partition(" ")
    if enabled in ("unknown", "not-found") or enabled.startswith("masked"):
        return False, False
    return enabled == "disabled", active != "active"


def warnings_of(host, wanted, files, shipped=None):
    """What the host should know beyond the plan: the files the plan
    replaces that were edited since the playbook wrote them, or that it
    did not write (set up by hand), but for the package's own and what the
    playbook would write anyway; and a watch whose metrics no node_exporter
    reads. shipped: the package's own text of its conffiles."""
    said = []
    present = wanted["state"] == "present"
    for path, wanted_file in sorted(files.items()):
        have = host["texts"].get(path)
        if have is None or path in BINARIES:
            continue
        after = wanted_file[0] if wanted_file is not None else b""
        if edited(have):
            said.append("{0} was edited since the playbook wrote it, and the playbook's is put back "
                        "(the diff follows, a line each):".format(path))
        elif present and wanted_file is not None and not MANAGED.match(have.partition(b"\n")[0]) \
                and body_of(have) != body_of(after) and have != (shipped or {}).get(path) \
                and not EARLIER_TIMER_PERIOD.match(have):
            said.append("{0} was not written by the playbook (set up by hand?), and the playbook's replaces it: "
                        "set resolver_probe_watch_names, _options or _period instead (the diff follows, a line "
                        "each):".format(path))
        else:
            continue
        said += diff_lines(path, have, after, "diff")
    if present and "textfiles" not in host:
        directory = host.get("directory") or TEXTFILES
        said.append("{0} (the textfile directory the companion writes, node_exporter's) is missing: {1}; install "
                    "prometheus-node-exporter there, or make the directory".format(
                        directory, "the service is skipped by its condition and nothing is written"
                        if "systemd" in host else "the cron line's runs fail to write there"))
    return said


def failure_of(host, wanted, plan, check_mode):
    """Why the host fails before any change, or None: a masked timer, which
    the playbook does not undo, or a service that failed at its last run,
    which no change of this run will run again."""
    present = wanted["state"] == "present"
    if present and host.get("timer", "").startswith("masked"):
        return "{0} is masked, so the watch never runs: unmask it (systemctl unmask {0}) and run the " \
               "playbook again".format(TIMER)
    if host.get("service") == "failed" and present and (check_mode or not plan):
        return one_line("{0} failed at its last run: {1}".format(
            SERVICE, to_text(host["texts"].get("journal", b""), errors="replace")))
    return None


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        try:
            result.update(self._watch(task_vars))
        except AnsibleActionFail as error:
            # Its message alone: the traceback it carries is of no exception.
            result.update(failed=True, msg=error.result["msg"], changed=error.result.get("changed", False))
        return result

    def _watch(self, task_vars):
        check_mode = self._task.check_mode
        wanted = self._settings(task_vars)
        mark = "resolver-probe-" + secrets.token_hex(16)
        try:
            host = self._look(mark)
            # The package's timer is what runs it: without systemd, cron does.
            mode = "cron" if "systemd" not in host else "dpkg" if "dpkg" in host else "local"
            files, packages = wanted_files(mode, host, wanted)
        except release.NoBuild as error:
            return {"skipped": True, "status": "not run", "msg": "not run: {0}".format(error)}
        plan, payload, diff = plan_of(mode, host, wanted, files, packages)
        result = {"changed": bool(plan), "mode": mode, "status": "ok", "state": wanted["state"]}
        shipped = {path: release.deb_member(companion_package(mode, host, wanted), "." + path)
                   for path in (WATCH_FILE, DEFAULT_FILE)} if wanted["state"] == "present" else {}
        warnings = warnings_of(host, wanted, files, shipped)
        if warnings:
            result["warnings"] = warnings
        if packages:
            result["version"] = packages["resolver-probe"][0]
        if self._task.diff and diff:
            result["diff"] = diff
        failure = failure_of(host, wanted, plan, check_mode)
        if failure:
            raise AnsibleActionFail(failure)
        if plan and not check_mode:
            changing = self._apply(mark, plan, payload)
            if changing is not None:
                # Steps that change the host were carried out before the one that failed.
                raise AnsibleActionFail(changing, result={"changed": True})
        return result

    def _settings(self, task_vars):
        values, whys = settings.templated_all(self._templar, task_vars, settings.WATCH_SPEC)
        if whys:
            raise AnsibleActionFail("; ".join(whys))
        checked = ArgumentSpecValidator(settings.WATCH_SPEC).validate(values)
        if checked.error_messages:
            raise AnsibleActionFail("; ".join(checked.error_messages))
        values = checked.validated_parameters
        names = values["resolver_probe_watch_names"]
        for line in names:
            if not line.strip() or len(line.split()) > 2 or any(c in line for c in "\n\r\0#"):
                raise AnsibleActionFail("resolver_probe_watch_names: {0!r} is not a line HOST [SERVICE]".format(line))
        options = values["resolver_probe_watch_options"]
        try:
            words = shlex.split(options)
        except ValueError as error:
            raise AnsibleActionFail("resolver_probe_watch_options: {0}".format(error))
        if any(not c.isprintable() for c in options):
            raise AnsibleActionFail("resolver_probe_watch_options must be one line of printable text")
        if values["resolver_probe_watch_period"] < 1:
            raise AnsibleActionFail("resolver_probe_watch_period must be a whole number of minutes above 0")
        return {"dist": values["resolver_probe_dist"], "names": names, "options": options, "words": words,
                "period": values["resolver_probe_watch_period"], "state": values["resolver_probe_watch_state"],
                "targets": values["resolver_probe_targets"]}

    def _execute(self, command, in_data):
        done = self._low_level_execute_command(command, sudoable=True, in_data=in_data, executable=False,
                                               encoding_errors="surrogateescape")
        return to_bytes(done.get("stdout", ""), errors="surrogateescape"), done.get("rc"), \
            to_bytes(done.get("stderr", ""), errors="surrogateescape")

    def _host_script(self, mark, script_settings, payload=b""):
        script = host_script.script(SCRIPT, mark=mark, **script_settings)
        # The script on standard input too, so that there is always some:
        # under become, a command with none would be given a terminal.
        stdout, rc, stderr = self._execute(host_script.ON_STDIN, host_script.stdin_of(script, payload))
        prefix = mark.encode() + b" "
        lines = [line[len(prefix):] for line in stdout.split(b"\n") if line.startswith(prefix)]
        failed = [line for line in lines if line.startswith(b"failed ")]
        if failed:
            # Its own words, which name the step, the whole message allows for them.
            raise AnsibleActionFail(one_line(to_text(base64.b64decode(failed[0][len(b"failed "):]), errors="replace")),
                                    result={"changing": b"changing" in lines})
        if rc != 0:
            raise AnsibleActionFail(one_line("the host's watch script failed (status {0}): {1}".format(
                rc, to_text(stderr or stdout))), result={"changing": b"changing" in lines})
        return stdout, prefix

    def _look(self, mark):
        """What the host has: its machine, dpkg's architecture, systemd,
        the packages' states and contents, the service's last result and
        journal, and the managed files' contents or sums."""
        texts = [WATCH_FILE, DEFAULT_FILE, PERIOD_FILE, SERVICE_PERIOD_FILE, CRON_FILE] + \
            [LOCAL_UNITS + unit for unit in UNITS]
        sums = [path for _, path, _ in LOCAL_FILES]
        stdout, prefix = self._host_script(mark, {"step": "look", "texts": " ".join(texts), "sums": " ".join(sums),
                                                  "textfiles": TEXTFILES})
        host = {"texts": {}, "sums": {}, "packages": {}, "md5sums": {}}
        text, chunks = None, []
        for line in stdout.split(b"\n"):
            if text is not None:
                if line == prefix + b"end":
                    host["texts"][text] = base64.b64decode(b"".join(chunks))
                    text = None
                else:
                    chunks.append(line)
                continue
            if not line.startswith(prefix):
                continue
            words = to_text(line[len(prefix):]).split()
            if words[:1] == ["text"] and len(words) == 2:
                text, chunks = words[1], []
            elif words[:1] in (["sum"], ["md5sums"]) and len(words) == 3:
                host["sums" if words[0] == "sum" else "md5sums"][words[1]] = words[2]
            elif words[:1] == ["package"] and len(words) >= 2:
                host["packages"][words[1]] = " ".join(words[2:])
            elif words:
                host[words[0]] = " ".join(words[1:])
        return host

    def _apply(self, mark, plan, payload):
        """Carries out the plan; None when it was, else why not, where the
        host had begun to change (a failure before that is raised)."""
        try:
            stdout, prefix = self._host_script(mark, {"step": "apply", "plan": "\n".join(plan),
                                                      "dpkg_wait": str(DPKG_WAIT)}, payload)
        except AnsibleActionFail as error:
            if error.result.get("changing"):
                return error.result["msg"]
            raise
        if prefix + b"applied" not in stdout:
            return "the host's watch script did not end: " + one_line(to_text(stdout)[-300:])
        return None
