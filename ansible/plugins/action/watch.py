"""watch: the watch (resolver-probe-metrics, its timer and its files) on
this host as the role's settings say, from the release folder, with
nothing on the host but sh and the usual utilities, as root.

One round trip reads what the host has (roles/watch/files/watch-host.sh,
step look); what it should have follows from how it can run the watch:

  dpkg    a Debian-family host with systemd: the release's two packages for its
          architecture, installed or moved to the release's version with
          dpkg alone, the watch file and the default file (conffiles of the
          package), and the timer's period as a drop-in;
  local   another Linux host with systemd: the tarball's two binaries and
          manuals under /usr/local, the package's units there too (their
          programs' paths made /usr/local's), the same files;
  cron    a host without systemd (a container, say), Debian's too: the
          binaries and manuals, the watch file, and a line in /etc/cron.d.

When something differs, a second round trip carries out the plan (step
apply), and then runs the companion once, so that the metrics are there at
once. In check mode the plan is only shown (with --diff, as a diff); a host
that has what it should changes nothing. A host for which the release has
no build is skipped with why, "not run" as in the probe's summary.
"""

import base64
import hashlib
import os
import secrets
import shlex

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.plugins.action import ActionBase

from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import host
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import release
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import settings
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils.summary import one_line

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      "roles", "watch", "files", "watch-host.sh")

WATCH_FILE = "/etc/resolver-probe/watch"
DEFAULT_FILE = "/etc/default/resolver-probe-metrics"
OPTIONS_LINE = "RESOLVER_PROBE_METRICS_OPTIONS="
PERIOD_FOLDER = "/etc/systemd/system/resolver-probe-metrics.timer.d"
PERIOD_FILE = PERIOD_FOLDER + "/period.conf"
# The timer's own period, which no drop-in need set.
PACKAGE_PERIOD = 5
CRON_FILE = "/etc/cron.d/resolver-probe-metrics"
TEXTFILE = "/var/lib/prometheus/node-exporter/resolver_probe.prom"
UNITS = ("resolver-probe-metrics.service", "resolver-probe-metrics.timer")
LOCAL_UNITS = "/usr/local/lib/systemd/system/"
# The tarball's files that local and cron hosts get: name, path, mode.
LOCAL_FILES = (
    ("resolver-probe", "/usr/local/bin/resolver-probe", "755"),
    ("resolver-probe-metrics", "/usr/local/bin/resolver-probe-metrics", "755"),
    ("resolver-probe.1", "/usr/local/share/man/man1/resolver-probe.1", "644"),
    ("resolver-probe-metrics.1", "/usr/local/share/man/man1/resolver-probe-metrics.1", "644"),
)
BINARIES = frozenset(path for _, path, _ in LOCAL_FILES)
LOCAL_COMMAND = "/usr/local/bin/resolver-probe-metrics -p /usr/local/bin/resolver-probe"
# How long the first run after a change may take: the companion's own
# deadline and then some.
FIRST_RUN = 300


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
    raise release.NoBuild("cron cannot run every {0} minutes: choose fewer than 60, or whole hours".format(period))


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        check_mode = self._task.check_mode
        wanted = self._settings(task_vars)
        mark = "resolver-probe-" + secrets.token_hex(16)
        try:
            host = self._look(mark)
            # The package's timer is what runs it: without systemd, cron does.
            mode = "cron" if "systemd" not in host else "dpkg" if "dpkg" in host else "local"
            files, packages = self._wanted(mode, host, wanted)
        except release.NoBuild as error:
            result.update(skipped=True, status="not run", msg="not run: {0}".format(error))
            return result
        plan, payload, diff = self._plan(mode, host, wanted, files, packages)
        result.update(changed=bool(plan), mode=mode, status="ok", state=wanted["state"])
        if packages:
            result["version"] = packages["resolver-probe"][0]
        if self._task.diff and diff:
            result["diff"] = diff
        if plan and not check_mode:
            self._apply(mark, plan, payload)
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
        script = host.script(SCRIPT, mark=mark, **script_settings)
        stdout, rc, stderr = self._execute(host.ON_STDIN, host.stdin_of(script, payload))
        prefix = mark.encode() + b" "
        lines = [line[len(prefix):] for line in stdout.split(b"\n") if line.startswith(prefix)]
        failed = [line for line in lines if line.startswith(b"failed ")]
        if failed or rc != 0:
            why = to_text(failed[0][len(b"failed "):]) if failed else to_text(stderr or stdout)
            raise AnsibleActionFail(one_line("the host's watch script failed (status {0}): {1}".format(rc, why)))
        return stdout, prefix

    def _look(self, mark):
        """What the host has: its machine, dpkg's architecture, systemd,
        the packages' states, and the managed files' contents or sums."""
        texts = [WATCH_FILE, DEFAULT_FILE, PERIOD_FILE, CRON_FILE] + [LOCAL_UNITS + unit for unit in UNITS]
        sums = [path for _, path, _ in LOCAL_FILES]
        stdout, prefix = self._host_script(mark, {"step": "look", "texts": " ".join(texts), "sums": " ".join(sums)})
        host = {"texts": {}, "sums": {}, "packages": {}}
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
            elif words[:1] == ["sum"] and len(words) == 3:
                host["sums"][words[1]] = words[2]
            elif words[:1] == ["package"] and len(words) >= 2:
                host["packages"][words[1]] = " ".join(words[2:])
            elif words:
                host[words[0]] = " ".join(words[1:])
        return host

    def _wanted(self, mode, host, wanted):
        """The files the host should have ({path: (bytes, mode)}, None for
        none) and, for dpkg, the packages ({name: (version, path)})."""
        dist = wanted["dist"]
        present = wanted["state"] == "present"
        files, packages = {}, None
        if mode == "dpkg":
            packages = release.packages(dist, host["dpkg"]) if present else {}
            source = packages.get("resolver-probe-metrics", (None, None))[1] if present else None
        else:
            machine = release.userland(host.get("machine", ""), host.get("bits", ""))
            target = (wanted["targets"] or {}).get(machine)
            if not target:
                raise release.NoBuild(machine + " has no release build: build resolver-probe from source there")
            release.tarball(dist, target)
            source = release.any_package(dist, "resolver-probe-metrics") if present else None
            for name, path, file_mode in LOCAL_FILES:
                files[path] = (release.from_tarball(dist, target, name), file_mode) if present else None
        package_file = (lambda path: release.deb_member(source, "." + path)) if source else None
        watch = package_file(WATCH_FILE) + "".join(line + "\n" for line in wanted["names"]).encode() \
            if present else None
        files[WATCH_FILE] = (watch, "644") if present else None
        if mode != "cron":
            files[DEFAULT_FILE] = (to_bytes(with_options(package_file(DEFAULT_FILE), wanted["options"])), "644") \
                if present else None
            period = "[Timer]\nOnUnitActiveSec=\nOnUnitActiveSec={0}min\n".format(wanted["period"]).encode()
            files[PERIOD_FILE] = (period, "644") if present and wanted["period"] != PACKAGE_PERIOD else None
        if mode == "local":
            for unit in UNITS:
                text = release.deb_member(source, "./usr/lib/systemd/system/" + unit).replace(
                    b"ExecStart=/usr/bin/resolver-probe-metrics", b"ExecStart=" + LOCAL_COMMAND.encode()) \
                    if present else None
                files[LOCAL_UNITS + unit] = (text, "644") if present else None
        if mode == "cron":
            command = " ".join([LOCAL_COMMAND] + [shlex.quote(word) for word in wanted["words"]])
            line = "{0} root {1}\n".format(cron_schedule(wanted["period"]), command).encode()
            files[CRON_FILE] = (b"# resolver-probe-metrics, put here by resolver_probe.fleet.watch\n" + line, "644") \
                if present else None
        return files, packages

    @staticmethod
    def _plan(mode, host, wanted, files, packages):
        """The steps that make the host what it should be, the payload they
        take, and the diff they make."""
        plan, payload, diff, changed_files = [], b"", [], []
        present = wanted["state"] == "present"
        installed = {name: state for name, state in host["packages"].items() if state.startswith("installed ")}
        if packages:
            moved = {name: (version, path) for name, (version, path) in sorted(packages.items())
                     if installed.get(name) != "installed " + version}
            if moved:
                for name, (version, path) in sorted(packages.items()):
                    with open(path, "rb") as f:
                        data = f.read()
                    plan.append("deb {0} {1}.deb".format(len(data), name))
                    payload += data
                plan.append("install")
                diff.append({"before_header": "packages", "after_header": "packages",
                             "before": "".join("{0} {1}\n".format(name, installed.get(name, "not installed"))
                                               for name in sorted(packages)),
                             "after": "".join("{0} installed {1}\n".format(name, version)
                                              for name, (version, _) in sorted(packages.items()))})
        elif mode == "dpkg" and not present and host["packages"] and any(
                state and not state.startswith("not-installed") for state in host["packages"].values()):
            plan.append("purge")
            diff.append({"before_header": "packages", "after_header": "packages",
                         "before": "".join("{0} {1}\n".format(name, state) for name, state in
                                           sorted(host["packages"].items()) if state), "after": ""})
        for path, wanted_file in files.items():
            # Binaries are known by their sums, the other files by their text.
            have = host["sums"].get(path) if path in BINARIES else host["texts"].get(path)
            shown = (lambda data: "sha256 {0}\n".format(data)) if path in BINARIES else to_text
            if wanted_file is None:
                # Purging the package takes its conffiles.
                if have is not None and not (mode == "dpkg" and path in (WATCH_FILE, DEFAULT_FILE)):
                    plan.append("remove " + path)
                    changed_files.append(path)
                    diff.append({"before_header": path, "after_header": path, "before": shown(have), "after": ""})
                continue
            data, file_mode = wanted_file
            if have == (sha256(data) if path in BINARIES else data):
                continue
            plan.append("put {0} {1} {2}".format(path, file_mode, len(data)))
            payload += data
            changed_files.append(path)
            diff.append({"before_header": path, "after_header": path, "before": shown(have) if have is not None else "",
                         "after": shown(sha256(data) if path in BINARIES else data)})
        if not plan:
            return plan, payload, diff
        if mode != "cron":
            timer = "resolver-probe-metrics.timer"
            plan.append("systemctl daemon-reload")
            if not present:
                if mode == "local":
                    plan[:0] = ["systemctl disable --now " + timer, "systemctl stop resolver-probe-metrics.service"]
                    plan.append("remove " + TEXTFILE)
                plan.append("remove-folder " + PERIOD_FOLDER)
            elif mode == "local":
                plan += ["systemctl enable " + timer, "systemctl restart " + timer]
            elif PERIOD_FILE in changed_files:
                plan.append("systemctl restart " + timer)
            if present:
                # A run now, whatever systemd counted of earlier starts.
                plan += ["systemctl reset-failed resolver-probe-metrics.service",
                         "systemctl start resolver-probe-metrics.service"]
        elif present:
            plan.append("run-cron")
        else:
            plan.append("remove " + TEXTFILE)
        return plan, payload, diff

    def _apply(self, mark, plan, payload):
        stdout, prefix = self._host_script(mark, {"step": "apply", "plan": "\n".join(plan)}, payload)
        if prefix + b"applied" not in stdout:
            raise AnsibleActionFail("the host's watch script did not end: " + one_line(to_text(stdout)[-300:]))
