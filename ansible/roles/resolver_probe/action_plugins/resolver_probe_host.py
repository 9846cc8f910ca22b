"""resolver_probe_host: one host's whole part of the fleet run, as one task.

Over the host's ssh connection, in two round trips and with nothing but sh
and the usual utilities on the host: read the userland's machine and word
size; then hand ../files/probe-host.sh to sh with the build for that
userland on its standard input, which makes a folder, runs the probe in it
under timeout(1) and stdbuf(1), frames the report and removes the folder.
A connection that takes no standard input (paramiko) puts the script and
the binary in the home with its file transfer instead.
The report's bytes go to the run folder on the controller, never into the
task's result; the result, and the record beside the report that the
summary reads, say what became of the host:

  status    "ok", "cut short", "not run" or "unreachable"
  asked     {"host", "service", "timeout"} as the probe was run
  report    the report's file name in the reports folder, or null
  sections  the report's complete sections by heading; each {"ipv4": N,
            "ipv6": M, "error": null}, or with "error" the text after
            "getaddrinfo error: "; a section with "Unrecognized address
            family" lines also has "other_families": their count, and one
            that ends in "inet_ntop() error N" has "conversion_error": N
  waiting   for "cut short": the section whose answer the probe was still
            waiting for when it was cut (absent when it was cut before any)
  message   why, for every status but "ok", in the cause's own words

Arguments: run (the run folder on the controller), dist (the folder of
release tarballs), host, service, timeout, targets.
"""

import hashlib
import json
import os
import re
import secrets
import shlex
import signal
import tarfile

from ansible.errors import AnsibleActionFail, AnsibleConnectionFailure
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.plugins.action import ActionBase

HEADINGS = ("AF_UNSPEC", "AF_INET", "AF_INET6")
SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "files", "probe-host.sh")

# What a 64-bit kernel's machine name is called under a 32-bit userland, as
# under linux32.
COMPAT_MACHINE = {"x86_64": "i686", "aarch64": "armv8l"}

# Beyond the probe's own timeout, what a host's whole job may take: the
# connection, the copy and the way home. ssh gives up on a host that says
# nothing for ALIVE_INTERVAL * ALIVE_COUNT seconds once connected; before
# that, Ansible's timeout (ssh's ConnectTimeout) holds.
ALLOWANCE = 30
ALIVE_INTERVAL, ALIVE_COUNT = 5, 2

MESSAGE_LENGTH = 300

# Timeout(1)'s statuses: the run was cut; the probe was found but could not
# start, or was not found.
TIMED_OUT = 124
CANNOT_START = (126, 127)

# Report file names: these bytes stand for themselves, a capital letter is
# "^" and its small letter, and any other byte is "%" and two hex digits.
# No name so made differs from another only in case, starts with a dot,
# holds a slash, or is a summary's.
PLAIN = frozenset(b"abcdefghijklmnopqrstuvwxyz0123456789-_.")
NAME_BYTES = 255


class HostTimedOut(Exception):
    pass


class NotRun(Exception):
    """Why the probe could not be run on the host."""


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


def one_line(text):
    """A message on one line, its lines joined by "; ", cut to MESSAGE_LENGTH."""
    text = "; ".join(" ".join(line.split()) for line in to_text(text, errors="surrogate_then_replace").splitlines()
                     if line.strip())
    return text if len(text) <= MESSAGE_LENGTH else text[:MESSAGE_LENGTH - 3] + "..."


def parse_report(report, banner):
    """The report's sections in order, as (heading, lines); None when it
    does not begin with the banner. A last line without its newline is
    left out, as it was cut while being written."""
    lines = report.split(b"\n")[:-1]
    banner = banner.split(b"\n")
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


def probed(report, banner, status, stderr, timeout):
    """The record of a run that took place: its status, sections and why."""
    stderr = one_line(stderr)
    if status in CANNOT_START:
        return {"status": "not run", "message": "the probe could not start there (status {0})".format(status)
                + (": " + stderr if stderr else "")}
    why = ("no end within {0} s".format(timeout) if status == TIMED_OUT
           else "the probe ended with status {0}".format(status) + (": " + stderr if stderr else ""))
    sections = parse_report(report, banner)
    if sections is None:
        return {"status": "cut short", "message": why + "; the report does not begin with its banner"}
    if status == 0 and len(sections) == len(HEADINGS):
        return {"status": "ok", "sections": {heading: section_summary(lines) for heading, lines in sections}}
    record = {"status": "cut short",
              "sections": {heading: section_summary(lines) for heading, lines in sections[:-1]}, "message": why}
    if sections:
        record["waiting"] = sections[-1][0]
    return record


def framed(stdout, mark):
    """What the host script wrote between its marks: ("failed", why),
    ("ran", report, status, stderr), or None when it never began."""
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
    return ("ran", body[:end.start()], int(end.group(1)), body[end.end():done if done >= 0 else len(body)])


def host_script():
    """The host side's script as sh reads it, without its comments: the
    host reads it a byte at a time."""
    with open(SCRIPT, "rb") as f:
        return b"".join(line for line in f if line.strip() and not line.lstrip().startswith(b"#"))


def checked_timeout(value):
    if isinstance(value, bool) or not re.fullmatch(r"[0-9]+", str(value).strip()) or int(value) <= 0:
        return None
    return int(value)


def checked_text(value):
    if isinstance(value, (str, int)) and not isinstance(value, bool):
        return str(value)
    return None


class ActionModule(ActionBase):
    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        if self._task.check_mode:
            raise AnsibleActionFail("resolver_probe_host does not run in check mode: a run writes reports")
        args = self._task.args
        name = task_vars["inventory_hostname"]
        asked = {"host": checked_text(args.get("host")), "service": checked_text(args.get("service")),
                 "timeout": checked_timeout(args.get("timeout"))}
        record = {"asked": asked, "report": None, "sections": {}}
        report = b""
        previous = signal.signal(signal.SIGALRM, self._out_of_time)
        try:
            why_not = self._why_not_run(asked)
            if why_not:
                record.update(status="not run", message=why_not)
            else:
                signal.alarm(asked["timeout"] + ALLOWANCE)
                report = self._probe(record, args)
        except NotRun as error:
            record.update(status="not run", message=str(error))
        except HostTimedOut:
            record.update(status="unreachable", message="the host's job took longer than {0} s, its connection "
                          "included".format(asked["timeout"] + ALLOWANCE))
        except AnsibleConnectionFailure as error:
            record.update(status="unreachable", message=one_line(error))
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGALRM, previous)
        self._keep(args["run"], name, record, report)
        result.update(record, changed=False)
        if record["status"] == "unreachable":
            result.update(unreachable=True, msg=record["message"])
        elif record["status"] != "ok":
            result.update(failed=True, msg="{0}: {1}".format(record["status"], record["message"]))
        return result

    def _out_of_time(self, signum, frame):
        raise HostTimedOut()

    def _why_not_run(self, asked):
        """Why the host cannot be probed as the inventory has it, before it is touched."""
        for key in ("host", "service"):
            if asked[key] is None:
                return "resolver_probe_{0} must be a text".format(key)
            if "\0" in asked[key]:
                return "resolver_probe_{0} holds a NUL byte, which no argument can".format(key)
        if asked["timeout"] is None:
            return "resolver_probe_timeout must be a whole number of seconds above 0, not {0!r}".format(
                self._task.args.get("timeout"))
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

    def _probe(self, record, args):
        """The host's two round trips: fills in the record, gives the report."""
        self._keep_alive()
        mark = "resolver-probe-" + secrets.token_hex(16)
        binary = self._build(args["dist"], self._target(mark, args.get("targets") or {}))
        asked = record["asked"]
        try:
            if self._connection.has_pipelining:
                stdout, rc, stderr = self._run_on_stdin(mark, asked, binary)
            else:
                stdout, rc, stderr = self._run_from_files(mark, asked, binary, args["run"])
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
        _, report, status, probe_stderr = outcome
        banner = b"Using hostname " + to_bytes(asked["host"], errors="surrogateescape") + b" service " \
            + to_bytes(asked["service"], errors="surrogateescape")
        record.update(probed(report, banner, status, probe_stderr, asked["timeout"]))
        return report if record["status"] in ("ok", "cut short") else b""

    def _keep_alive(self):
        """ssh gives up on a host that falls silent once connected."""
        if self._connection.transport == "ssh":
            extra = self._connection.get_option("ssh_extra_args") or ""
            self._connection.set_option("ssh_extra_args", " ".join(
                [extra, "-o", "ServerAliveInterval={0}".format(ALIVE_INTERVAL),
                 "-o", "ServerAliveCountMax={0}".format(ALIVE_COUNT)]).strip())

    def _target(self, mark, targets):
        """The release target for the host's userland, read in one round
        trip whose command is the same words to sh, csh and fish, whichever
        is the login shell."""
        stdout, rc, stderr = self._execute(
            "sh -c 'printf \"%s\\n\" \"$0\"; uname -m; getconf LONG_BIT 2>/dev/null || echo' " + mark)
        lines = stdout.split(mark.encode() + b"\n", 1)[-1].split(b"\n")
        if rc != 0 or mark.encode() not in stdout or len(lines) < 2:
            raise NotRun(one_line("the host's machine could not be read (status {0}): ".format(rc)
                                  + to_text(stderr or stdout)))
        machine, bits = to_text(lines[0]).strip(), to_text(lines[1]).strip()
        userland = COMPAT_MACHINE.get(machine, machine) if bits == "32" else machine
        if not targets.get(userland):
            raise NotRun(userland + " has no release build: build resolver-probe from source there")
        return targets[userland]

    @staticmethod
    def _script(mark, asked, *more):
        """The host side's script, its arguments set first."""
        return b"set -- " + b" ".join(
            shlex.quote(to_text(value, errors="surrogateescape")).encode("utf-8", "surrogateescape")
            for value in (mark, str(asked["timeout"]), asked["host"], asked["service"]) + more) + b"\n" \
            + host_script()

    def _run_on_stdin(self, mark, asked, binary):
        """The script and the binary on the standard input of one command."""
        script = self._script(mark, asked)
        return self._execute("sh -c 'IFS= read -r n && eval \"$(dd bs=1 count=\"$n\" 2>/dev/null)\"'",
                             in_data=str(len(script)).encode() + b"\n" + script + binary)

    def _run_from_files(self, mark, asked, binary, run):
        """For a connection that takes no standard input: the script and the
        binary put in the home by the connection's file transfer, which the
        script removes (the script itself first)."""
        remote = "." + mark
        script = self._script(mark, asked, remote).replace(b"\n", b"\nrm -f \"$0\"\n", 1)
        local = os.path.join(run, mark)
        try:
            for data, path in ((binary, remote), (script, remote + ".sh")):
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
            if os.path.exists(local):
                os.unlink(local)

    @staticmethod
    def _build(dist, target):
        """The probe's binary from the release tarball of the target."""
        suffix = "-{0}.tar.gz".format(target)
        names = sorted(name for name in os.listdir(dist)
                       if name.startswith("resolver-probe-") and name.endswith(suffix))
        if not names:
            raise NotRun("no tarball of {0} in {1}".format(target, dist))
        with tarfile.open(os.path.join(dist, names[-1])) as tar:
            member = tar.extractfile(names[-1][:-len(".tar.gz")] + "/resolver-probe")
            return member.read()

    @staticmethod
    def _keep(run, name, record, report):
        """The report and the record in the run folder, for the summary,
        under a name of the run folder's own: a report's file name may take
        all of a file name's bytes."""
        staged = os.path.join(run, hashlib.sha256(to_bytes(name, errors="surrogateescape")).hexdigest())
        if record["status"] in ("ok", "cut short"):
            record["report"] = report_file(name)
            with open(staged + ".report", "wb") as f:
                f.write(report)
        with open(staged + ".json", "w") as f:
            json.dump(dict(record, name=name, file=report_file(name)), f)
