"""probe: one host's whole part of the fleet run, as one task.

Over the host's ssh connection, in two round trips (a third for a failed
report, below) and with nothing but sh
and the usual utilities on the host: read the userland's machine and word
size, whether a time client is installed, and whether gzip and tar are
there; then hand the role's files/probe-host.sh to sh in the command
itself (plugin_utils/host.py), with the build for that userland alone on
its standard input (the probe, and its companion where a time client is
installed; compressed where the host has gzip: the release tarball as it
is, or the probe alone as a gzip stream), which makes a folder, puts the
programs there, runs
the probe under timeout(1) and stdbuf(1), then the companion for the time
clients' sources and, for a report that failed, for its cause, frames
them and removes the folder. A host whose report failed and that was not
sent the companion (it has no time client) gets a third round trip: the
companion, and the report, whose cause it names. A connection that takes
no standard input (paramiko) puts the script and the programs in the home
with its file transfer instead, the programs as they are.

What goes over the connection is compressed already, so where ssh_args is
Ansible's default, the step leaves out its -C: ssh's compression would
work through every byte again, on both sides.

The report's bytes go to the reports folder on the controller, never into
the task's result; the result says what became of the host, and the
summary reads it as Ansible registered it (settings.records):

  status    "ok", "cut short", "not run" or "unreachable"
  asked     {"host", "service", "timeout"} as the probe was run
  report    the report's file name in the reports folder, or null
  sections  the report's complete sections by heading, read as the
            companion reads them (plugin_utils/report.py); each {"ipv4": N,
            "ipv6": M, "error": null}, or with "error" the text after
            "getaddrinfo error: "; a section with "Unrecognized address
            family" lines also has "other_families": their count, one that
            ends in "inet_ntop() error N" has "conversion_error": N, and one
            with a line that is no report's has "unreadable": true
  report_errors  the report's lines that are not a report's (and 1 for a
            banner of another name), as the companion counts them
  waiting   for "cut short": the section whose answer the probe was still
            waiting for when it was cut (absent when it was cut before any)
  message   why, for every status but "ok", in the cause's own words
  resolves  as in summary.json: whether the AF_UNSPEC section holds an
            address (null without a report)
  time_clients, time_clients_error
            what the companion, run after the probe where the release has
            it, tells of the host's time clients (plugin_utils/clients.py)
  cause, cause_error
            for a report whose AF_UNSPEC section holds no address, where
            the release has the companion: the cause it names
            (plugin_utils/cause.py)
  told      only where the hosts' own steps summed the batch up (see
            plugin_utils/batch.py), for the last of them: what the console
            tells of the summary, as that host's result, whatever the
            verbosity

A host that is not ok is a skipped task, not a failed one: the run goes
on, and the summary says why. Under resolver_probe_strict it is a failed
task: the host leaves the play (the summary still counts it), and Ansible's
recap and retry file name it.
"""

import os
import re
import secrets
import signal
import tarfile
import tempfile
import time

from ansible import constants
from ansible.errors import AnsibleActionFail, AnsibleConnectionFailure, AnsibleError
from ansible.module_utils.common.text.converters import to_bytes, to_text

from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import batch
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import cause as causes
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import clients
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import host
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import release
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import report as reports
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import settings
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils.step import FleetStep, write_atomically
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils.summary import one_line

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      "roles", "probe", "files", "probe-host.sh")

# Beyond the probe's own timeout, what a host's whole job may take: the
# companion's run after it (the timeout and COMPANION_EXTRA seconds, for
# asking the time clients), the connection, the copy and the way home. ssh
# gives up on a host that says nothing for ALIVE_INTERVAL * ALIVE_COUNT
# seconds once connected; before that, Ansible's timeout (ssh's
# ConnectTimeout) holds.
ALLOWANCE = 30
COMPANION_EXTRA = 15
ALIVE_INTERVAL = 5
ALIVE_COUNT = 2

PROBE, COMPANION = "resolver-probe", "resolver-probe-metrics"
# The largest report the look's round trip hands back to the host, in a
# shell variable: a failed report is a few hundred bytes.
LOOKED_AT_LIMIT = 65536
# The host's part of the first round trip, in sh: whether it can unpack a
# release tarball as it is.
UNPACKS_SH = "{ command -v gzip && command -v tar; } >/dev/null 2>&1 && echo unpacks || echo"

# The time clients, as the companion knows them: (package, program).
TIME_CLIENTS = (("chrony", "/usr/sbin/chronyd"), ("ntpsec", "/usr/sbin/ntpd"),
                ("systemd-timesyncd", "/lib/systemd/systemd-timesyncd"))

def job_bound(timeout):
    """Seconds a host's whole job may take: the probe's run, the
    companion's, and the allowance."""
    return 2 * timeout + COMPANION_EXTRA + ALLOWANCE


def uncompressed(ssh_args, default):
    """ssh_args for the step: Ansible's default without its -C; a user's own
    as they are."""
    if ssh_args and ssh_args == default and ssh_args.split()[0] == "-C":
        return ssh_args.split(None, 1)[1] if len(ssh_args.split()) > 1 else ""
    return ssh_args


class HostTimedOut(Exception):
    pass


class NotRun(Exception):
    """Why the probe could not be run on the host."""


def with_reason(message, otherwise):
    """A message that ends in its colon, as ssh's does when ssh says
    nothing, with what is known in its place."""
    if not message.strip():
        return otherwise
    return message + " " + otherwise if message.rstrip().endswith(":") else message


def probed(report, first_line, status, stderr, timeout):
    """The record of a run that took place: its status, sections and why."""
    stderr = one_line(stderr)
    if status in host.CANNOT_START:
        return {"status": "not run", "message": "the probe could not start there (status {0})".format(status)
                + (": " + stderr if stderr else "")}
    why = ("no end within {0} s".format(timeout) if status == host.TIMED_OUT
           else "the probe ended with status {0}".format(status) + (": " + stderr if stderr else ""))
    read = reports.read(report, first_line, status != host.TIMED_OUT)
    if read["banner_wrong"]:
        return {"status": "cut short", "message": why + "; the report does not begin with its banner",
                "report_errors": read["bad_lines"]}
    sections = read["sections"]
    finished = {heading: reports.section_record(section) for heading, section in sections if section["finished"]}
    if status == 0 and len(finished) == len(reports.HEADINGS):
        return {"status": "ok", "sections": finished, "report_errors": read["bad_lines"]}
    record = {"status": "cut short", "message": why, "sections": finished, "report_errors": read["bad_lines"]}
    if sections and not sections[-1][1]["finished"]:
        record["waiting"] = sections[-1][0]
    return record


def block(text, mark, name):
    """A block of the companion's, MARK NAME to MARK NAME-end STATUS, cut
    from text: (what came before it, (metrics, status, stderr)), status
    None where it was lost on the way; or (text, None) without one."""
    started = re.search(rb"(?:^|(?<=\n))" + mark + b" " + name + rb"\n", text)
    if not started:
        return text, None
    metrics = text[started.end():]
    ended = re.search(rb"\n" + mark + b" " + name + rb"-end (\d+)\n", metrics)
    return text[:started.start()], ((metrics[:ended.start()], int(ended.group(1)), metrics[ended.end():]) if ended
                                    else (metrics, None, b""))


def framed_cause(stdout, mark):
    """What the host script wrote of the look alone (looked_at): (metrics,
    status, stderr), or None when it never began."""
    mark = mark.encode()
    done = stdout.find(mark + b" done\n")
    return block(stdout[:done] if done >= 0 else stdout, mark, b"cause")[1]


def framed(stdout, mark):
    """What the host script wrote between its marks: ("failed", why),
    ("ran", report, status, stderr, clients, cause), ("lost", what came),
    or None when it never began. clients and cause are what the companion
    wrote of the time clients and of the report's cause: (metrics, status,
    stderr), or (metrics, None, b"") when it was lost on the way; None
    where it was not run."""
    mark = mark.encode()
    failed = re.search(rb"(?:^|\n)" + mark + rb" failed ([^\n]*)", stdout)
    if failed:
        return ("failed", failed.group(1))
    begin = stdout.find(mark + b" begin\n")
    if begin < 0:
        return None
    body = stdout[begin + len(mark) + len(b" begin\n"):]
    end = re.search(rb"\n" + mark + rb" end (\d+)\n", body)
    if end is None:
        return ("lost", body)
    done = body.find(mark + b" done\n", end.end())
    rest = body[end.end():done if done >= 0 else len(body)]
    rest, cause = block(rest, mark, b"cause")
    rest, clients = block(rest, mark, b"clients")
    return ("ran", body[:end.start()], int(end.group(1)), rest, clients, cause)


class ActionModule(FleetStep):

    def step(self, task_vars):
        strategy = settings.unordered_strategy(self._task)
        if strategy:
            raise AnsibleActionFail(settings.UNORDERED.format(strategy))
        prepared, shared = task_vars.get(settings.SETTINGS), None
        if isinstance(prepared, dict) and prepared.get("skipped"):
            # Skipped for every host, as a when: on the role leaves the
            # batch's first host out: the hosts that take part do it.
            shared = batch.Shared(self._task, task_vars)
            prepared = shared.prepared(lambda: batch.prepare(self._task, self._loader, task_vars))
        if not isinstance(prepared, dict) or prepared.get("play") != settings.play_id(self._task) \
                or task_vars["inventory_hostname"] not in prepared.get("hosts", {}):
            raise AnsibleActionFail("the host took no settings in this play: the role's tasks run in their order")
        taken = prepared["hosts"][task_vars["inventory_hostname"]]
        values = taken["host"]
        asked = {"host": values.get("resolver_probe_host"), "service": values.get("resolver_probe_service"),
                 "timeout": values.get("resolver_probe_timeout")}
        record = {"play": prepared["play"], "asked": asked, "report": None, "sections": {}}
        report = b""
        previous = signal.signal(signal.SIGALRM, self._out_of_time)
        try:
            why_not = taken.get("not_run") or self._why_not_run()
            if why_not:
                record.update(status="not run", message=one_line(why_not))
            else:
                signal.alarm(job_bound(asked["timeout"]))
                report = self._probe(record, taken["run_wide"]["resolver_probe_dist"],
                                     values["resolver_probe_targets"])
        except NotRun as error:
            record.update(status="not run", message=str(error))
        except HostTimedOut:
            record.update(status="unreachable", message="the host's job took longer than {0} s, its connection "
                          "included".format(job_bound(asked["timeout"])))
        except AnsibleConnectionFailure as error:
            record.update(status="unreachable", message=with_reason(one_line(error), "ssh gave no reason"))
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGALRM, previous)
        self._keep(taken["run_wide"]["resolver_probe_reports"], task_vars["inventory_hostname"], record, report)
        told = shared.finished(task_vars["inventory_hostname"], record, task_vars) if shared is not None else None
        result = dict(record, changed=False, resolves=reports.resolves(record))
        if told is not None:
            # Shown whatever the verbosity, as summarize's result is.
            result.update(told=told, _ansible_verbose_always=True)
        if record["status"] != "ok":
            # Failed under strict, so that exactly these hosts fail and a
            # retry file names them; the summary is written all the same.
            failed = taken["run_wide"]["resolver_probe_strict"]
            result.update(msg="{0}: {1}{2}".format(record["status"], record["message"],
                                                    " (resolver_probe_strict)" if failed else ""),
                          **{"failed" if failed else "skipped": True})
        return result

    def _out_of_time(self, signum, frame):
        raise HostTimedOut()

    def _why_not_run(self):
        """Why the host cannot be probed over this connection, before it is touched."""
        if getattr(self._connection._shell, "_IS_WINDOWS", False):
            return "a Windows host: run resolver-probe.exe there (see docs/windows.md)"
        if self._connection.transport not in ("ssh", "paramiko"):
            return "the {0} connection is not covered: the playbook reaches hosts over ssh".format(
                self._connection.transport)
        return None

    def _execute(self, command, in_data=None):
        """One round trip, never as another user: stdout as bytes, and rc and stderr."""
        done = self._low_level_execute_command(command, sudoable=False, in_data=in_data, executable=False,
                                               encoding_errors="surrogateescape")
        return (to_bytes(done.get("stdout", ""), errors="surrogateescape"), done.get("rc"),
                to_bytes(done.get("stderr", ""), errors="surrogateescape"))

    def _probe(self, record, dist, targets):
        """The host's two round trips: fills in the record, gives the report."""
        self._ssh_settings()
        mark = "resolver-probe-" + secrets.token_hex(16)
        asked = record["asked"]
        target, has_client, unpacks = self._logged_in(mark, targets, asked["timeout"])
        payload, has_companion, sizes = self._payload(dist, target, unpacks, has_client,
                                                      self._connection.has_pipelining)
        companion_timeout = asked["timeout"] + COMPANION_EXTRA
        # The companion after the probe, where the release has one and the
        # host a time client installed: without one, it would find none.
        if has_companion and has_client:
            sizes["companion_timeout"] = companion_timeout
        script = host.script(SCRIPT, mark=mark, timeout=asked["timeout"], host=asked["host"],
                             service=asked["service"], **sizes)
        try:
            if self._connection.has_pipelining:
                stdout, rc, stderr = self._run_on_stdin(script, payload)
            else:
                stdout, rc, stderr = self._run_from_files(script, payload, "." + mark)
        except AnsibleConnectionFailure as error:
            # Ansible's words for ssh's status 255 once the binary went out; ssh's own follow them.
            said = str(error).split(" reached over ssh:", 1)[-1].strip() or "ssh ended with status 255"
            raise AnsibleConnectionFailure("the connection was lost during the run: " + said)
        outcome = framed(stdout, mark)
        if outcome is None:
            raise NotRun(one_line("the host's script did not begin (status {0}): ".format(rc)
                                  + to_text(stderr or stdout)))
        if outcome[0] == "failed":
            raise NotRun(one_line(outcome[1]))
        if outcome[0] == "lost":
            raise AnsibleConnectionFailure(one_line("the connection was lost while the probe ran (status {0}): "
                                                    .format(rc) + to_text(stderr)))
        _, report, status, probe_stderr, told_of_clients, told_of_cause = outcome
        record.update(probed(report, reports.banner(asked["host"], asked["service"]), status, probe_stderr,
                             asked["timeout"]))
        if record["status"] != "not run" and told_of_clients is not None:
            record.update(clients.outcome(told_of_clients, companion_timeout))
        elif record["status"] != "not run" and has_companion and not has_client:
            record["time_clients"] = []
        if record["status"] not in ("ok", "cut short"):
            return b""
        if told_of_cause is not None:
            record.update(causes.outcome(told_of_cause, companion_timeout))
        elif has_companion and not has_client and not reports.any_family_answers(record):
            record.update(self._look(mark, asked, (dist, target, unpacks), report, companion_timeout))
        return report

    def _look(self, mark, asked, where, report, companion_timeout):
        """A round trip for a host whose report failed and to which the
        companion was not sent with the probe (it has no time client): the
        companion, and the report, whose cause it names. Only for a report
        a shell variable can hold."""
        if b"\0" in report or len(report) > LOOKED_AT_LIMIT:
            return {"cause": None, "cause_error": "the report is too large or holds a NUL byte to be looked at"}
        # The host's record stands as the probe left it, whatever becomes of this.
        try:
            payload, _, sizes = self._payload(*where, True, self._connection.has_pipelining)
            script = host.script(SCRIPT, mark=mark, timeout=asked["timeout"], host=asked["host"],
                                 service=asked["service"], companion_timeout=companion_timeout,
                                 looked_at=to_text(report, errors="surrogateescape"), **sizes)
            if self._connection.has_pipelining:
                stdout, _, _ = self._run_on_stdin(script, payload)
            else:
                stdout, _, _ = self._run_from_files(script, payload, "." + mark)
        except (NotRun, AnsibleError) as error:
            return {"cause": None, "cause_error": one_line("the companion could not be run: {0}".format(error))}
        told = framed_cause(stdout, mark)
        return causes.outcome(told if told is not None else (b"", None, b""), companion_timeout)

    def _logged_in(self, mark, targets, timeout):
        """The first round trip (_target's), within ssh's own time to
        connect and the probe's timeout: past that, ssh has connected (or
        it would have given up itself) and the login holds the command
        back."""
        whole = signal.alarm(0)
        started = time.monotonic()
        bound = min(self._connect_timeout() + timeout, whole)
        signal.alarm(bound)
        try:
            found = self._target(mark, targets)
        except HostTimedOut:
            # The session would stay with the login that holds it: ended
            # with the connection's master.
            try:
                self._connection.reset()
            except Exception:  # pylint: disable=broad-except
                pass
            raise NotRun("logged in, but the login did not run the command within {0} s: a login file of the "
                         "account (~/.bashrc, ~/.profile) waits for input or runs exec; let it return at once "
                         "when the shell is not interactive".format(bound))
        signal.alarm(max(1, whole - int(time.monotonic() - started)))
        return found

    def _connect_timeout(self):
        """ssh's time to connect, as the connection takes it (paramiko's
        from the play context)."""
        try:
            return int(self._connection.get_option("timeout"))
        except (KeyError, AnsibleError, TypeError, ValueError):
            return int(self._play_context.timeout)

    def _ssh_settings(self):
        """ssh gives up on a host that falls silent once connected; and
        without Ansible's -C, where ssh_args is Ansible's own, as what the
        step sends is compressed already (a user's own ssh_args, ssh_extra_args
        and ssh_config stay as they are: Compression=yes there keeps it)."""
        if self._connection.transport == "ssh":
            defined = constants.config.get_configuration_definition("ssh_args", plugin_type="connection",
                                                                     plugin_name="ssh") or {}
            self._connection.set_option("ssh_args", uncompressed(self._connection.get_option("ssh_args"),
                                                                 defined.get("default")))
            extra = self._connection.get_option("ssh_extra_args") or ""
            self._connection.set_option("ssh_extra_args", " ".join(
                [extra, "-o", "ServerAliveInterval={0}".format(ALIVE_INTERVAL),
                 "-o", "ServerAliveCountMax={0}".format(ALIVE_COUNT)]).strip())

    def _target(self, mark, targets):
        """The release target for the host's userland, whether a time
        client is installed there (clients.any_installed), and whether gzip
        and tar are there to unpack the release tarball, read in one round
        trip whose command is the same words to sh, csh and fish, whichever
        is the login shell."""
        stdout, rc, stderr = self._execute(
            "sh -c 'printf \"%s\\n\" \"$0\"; uname -m; getconf LONG_BIT 2>/dev/null || echo; "
            + UNPACKS_SH + "; "
            + clients.INSTALLED_SH.format(programs=" ".join(program for _, program in TIME_CLIENTS),
                                          packages=" ".join(package for package, _ in TIME_CLIENTS),
                                          status=clients.DPKG_STATUS)
            + "; :' " + mark)
        lines = stdout.split(mark.encode() + b"\n", 1)[-1].split(b"\n")
        if rc != 0 or mark.encode() not in stdout or len(lines) < 3:
            raise NotRun(one_line("the host's machine could not be read (status {0}): ".format(rc)
                                  + to_text(stderr or stdout)))
        machine, bits = to_text(lines[0]).strip(), to_text(lines[1]).strip()
        userland = release.userland(machine, bits)
        if not targets.get(userland):
            raise NotRun(userland + " has no release build: build resolver-probe from source there")
        return (targets[userland], clients.any_installed([to_text(line) for line in lines[3:]], TIME_CLIENTS),
                lines[2].strip() == b"unpacks")

    def _run_on_stdin(self, script, payload):
        """The script in one command, its payload on its standard input."""
        command, data = host.on_stdin(script, payload)
        return self._execute(command, in_data=data)

    def _run_from_files(self, script, payload, remote):
        """For a connection that takes no standard input: the script and its
        payload put in the home by the connection's file transfer, which the
        script removes (the script itself first)."""
        script = host.from_file(script, remote)
        fd, local = tempfile.mkstemp(prefix="resolver-probe-")
        os.close(fd)
        try:
            for data, path in ((payload, remote), (script, remote + ".sh")):
                with open(local, "wb") as f:
                    f.write(data)
                self._connection.put_file(local, path)
            return self._execute("sh {0}.sh".format(remote))
        except AnsibleConnectionFailure:
            raise
        except Exception as error:
            self._execute("rm -f {0} {0}.sh".format(remote))
            raise NotRun(one_line("the probe could not be put on the host: {0}".format(error)))
        finally:
            os.unlink(local)

    @staticmethod
    def _payload(dist, target, unpacks, has_client, on_stdin):
        """What follows the host's script, whether the release has the
        companion, and the script's settings for what follows. Where the
        host has gzip and tar: where a time client is installed, the
        release tarball as it is, two fifths of the two programs' bytes,
        with nothing to decompress here; where none is, the probe alone as
        a gzip stream, made once for the run (release.gzipped), a fifth of
        its bytes. Otherwise, and over a connection that takes no standard
        input, the programs themselves: the probe's binary, and the
        companion's after it where it runs."""
        packed = unpacks and has_client
        gzipped = unpacks and not has_client and on_stdin
        try:
            path = release.tarball(dist, target)
            found = (release.names_held(path, (PROBE, COMPANION), constants.DEFAULT_LOCAL_TMP) if packed or gzipped
                     else release.held(path, (PROBE, COMPANION), read=(PROBE, COMPANION)[:1 + has_client]))
            if packed and PROBE in found:
                with open(path, "rb") as f:
                    return f.read(), COMPANION in found, {"packed": release.folder_of(path)}
            if gzipped and PROBE in found:
                return release.gzipped(path, PROBE, constants.DEFAULT_LOCAL_TMP), COMPANION in found, \
                    {"gzipped": 1}
        except release.NoBuild as error:
            raise NotRun(str(error))
        except (OSError, tarfile.TarError) as error:
            raise NotRun(one_line("the release tarball of {0} cannot be read: {1}".format(target, error)))
        if PROBE not in found:
            raise NotRun("the release of {0} holds no {1}".format(target, PROBE))
        if COMPANION in found and has_client:
            return found[PROBE] + found[COMPANION], True, {"probe_size": len(found[PROBE])}
        return found[PROBE], COMPANION in found, {}

    @staticmethod
    def _keep(folder, name, record, report):
        """The host's report in the reports folder, in place of an older one;
        a host without a report this time loses its older one."""
        path = os.path.join(os.path.realpath(folder), reports.report_file(name))
        if record["status"] in ("ok", "cut short"):
            record["report"] = reports.report_file(name)
            write_atomically(path, report)
        elif os.path.exists(path):
            os.unlink(path)
