"""What the probe's test scripts share: running the probe, reading its
report, and a private resolver world to run it in.

The private world is a fresh network and mount namespace: loopback only, and
our own hosts, resolv.conf and nsswitch.conf bound over /etc, so that the
system resolver answers from our hosts file and asks nothing but a dnsmasq
of ours on 127.0.0.1:53. Nothing outside it is asked or changed.
"""

import contextlib
import fcntl
import importlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import warnings

SKIP = 77
SANDBOX_MARK = "RESOLVER_PROBE_SANDBOX"
HERE = os.path.dirname(os.path.abspath(__file__))


def skip(reason):
    """Ends the script as skipped; under CI a skip is a failure."""
    if os.environ.get("CI") == "true":
        print(f"FAILED: would be skipped, and CI=true does not allow it: {reason}")
        sys.exit(1)
    print(f"skipped: {reason}")
    sys.exit(SKIP)


def run_whole(command, timeout, **kwargs):
    """subprocess.run of a command that starts daemons of its own (a time
    client behind a shell, say): in a process group of its own, which goes
    whole at the timeout, before TimeoutExpired is raised again, so that no
    daemon outlives the step."""
    process = subprocess.Popen(command, start_new_session=True, **kwargs)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    finally:
        # A daemon left by a command that ended by itself goes too.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
    return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)


def need_pseudo_terminals():
    """Skips, saying why, where no pseudo-terminal can be had (a package's
    build root without /dev/pts, say): the companion runs each probe on one."""
    try:
        leader, follower = os.openpty()
    except OSError as error:
        skip(f"no pseudo-terminal here, and the companion runs each probe on one: {error}")
    os.close(leader)
    os.close(follower)


def collection_module(name):
    """A module of the fleet's collection (ansible/), by its name there
    (plugins.plugin_utils.summary, say), imported as ansible-playbook
    imports it: through Ansible's own collection finder. Skips, saying why,
    without ansible-core."""
    folder = tempfile.mkdtemp(prefix="resolver-probe-collection-")
    os.makedirs(os.path.join(folder, "ansible_collections", "resolver_probe"))
    os.symlink(os.path.join(os.path.dirname(HERE), "ansible"),
               os.path.join(folder, "ansible_collections", "resolver_probe", "fleet"))
    try:
        from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder
        _AnsibleCollectionFinder(paths=[folder])._install()
        # The plugin loader says the finder is in place already: it is this one.
        warnings.filterwarnings("ignore", "AnsibleCollectionFinder has already been configured")
        return importlib.import_module("ansible_collections.resolver_probe.fleet." + name)
    except ImportError as error:
        skip(f"the collection's {name} cannot be imported (ansible-core is needed): {error}")


def report_headings():
    """The report's headings, in the order the probe asks, as the header
    that the probe and the companion share defines them."""
    with open(os.path.join(HERE, "..", "src", "report_lines.h")) as f:
        table = re.search(r"report_headings\[\] = \{([^}]*)\}", f.read())[1]
    return tuple(re.findall(r'"([^"]+)"', table))


HEADINGS = report_headings()

# The hosts file of the probe's own runs: localhost both ways, and a name
# that only the file knows.
HOSTS = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n192.0.2.7 files.test\n"

# The probe's default host, served by dnsmasq, so that a run without
# arguments shows addresses without reaching out.
POOL_RECORD = "--host-record=pool.ntp.org,192.0.2.123,2001:db8::123"


def report_file(name):
    with open(os.path.join(HERE, "reports", name), "rb") as f:
        return f.read()


# The reports hold glibc's texts and errno; Wine's message table and ws2_32
# give these for the same codes (no message at all for some).
WINDOWS_TEXT = [
    (b"Name or service not known", b"Host not found. "),
    (b"No address associated with hostname", b"Host not found. "),
    (b"Servname not supported for ai_socktype", b""),
    (b"Temporary failure in name resolution", b"Nonauthoritative host not found. "),
    (b"ai_family not supported", b""),
    (b"Address family for hostname not supported", b""),
    (b"inet_ntop() error 28", b"inet_ntop() error 87"),
]


def failing(host, service, line):
    """The report of a run in which every query fails with the same line."""
    return (b"Using hostname " + host + b" service " + service + b"\n"
            + b"".join(heading.encode() + b":\n" + line for heading in HEADINGS))


def windows_report(report):
    """An expected report (the bytes, or a file under reports/) as the
    Windows exe writes it under Wine: every line ending in CR LF, and
    Windows' texts and codes for glibc's."""
    report = report_file(report) if isinstance(report, str) else report
    report = report.replace(b"\n", b"\r\n")
    for posix, windows in WINDOWS_TEXT:
        report = report.replace(posix, windows)
    return report


# A cross-built probe runs under this command (qemu-user and its options).
EMULATOR = os.environ.get("RESOLVER_PROBE_EMULATOR", "").split()
# The emulator may be a root's own loader, which runs the probe under that
# root's C library (scripts/release); our other programs then run as they are.
LOADER = bool(EMULATOR) and os.path.basename(EMULATOR[0]).startswith("ld-")


def probe_command(probe, args):
    return EMULATOR + [probe] + list(args)


def tool_command(tool, args):
    """A program of ours other than the probe, run as this build runs it."""
    return ([] if LOADER else EMULATOR) + [tool] + list(args)


def emulated(folder, binary):
    """A cross-built binary as a program of this machine: a script that
    runs it under the emulator (qemu-user), as the companion must find the
    probe it starts."""
    script = os.path.join(folder, os.path.basename(binary))
    with open(script, "w") as f:
        f.write("#!/bin/sh\nexec " + " ".join(EMULATOR) + f' "{binary}" "$@"\n')
    os.chmod(script, 0o755)
    return script


def clean_env(env=None):
    """An environment with the C locale and little else, as a user would
    have from a plain shell, plus env."""
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "HOME"):
        if name in os.environ:
            base[name] = os.environ[name]
    base.update(env or {})
    return base


def run(command, env=None, **kwargs):
    """Runs one command in clean_env(env); returns the completed process."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(command, env=clean_env(env), timeout=120, **kwargs)


def wine_option(args):
    """The test script's arguments without "--wine WINEPREFIX", and that
    prefix (None without it: the probe is a Linux binary)."""
    if "--wine" not in args:
        return list(args), None
    at = args.index("--wine")
    return list(args[:at]) + list(args[at + 2:]), args[at + 1]


def sections(report):
    """The report as its banner and (heading, sorted lines) pairs, or None
    when it is not made of whole lines under headings."""
    lines = report.split(b"\r\n" if b"\r\n" in report else b"\n")
    if lines[-1] != b"":
        return None
    banner, parts = lines[0], []
    for line in lines[1:-1]:
        if line in [heading.encode() + b":" for heading in HEADINGS]:
            parts.append((line, []))
        elif parts:
            parts[-1][1].append(line)
        else:
            return None
    return banner, [(heading, sorted(body)) for heading, body in parts]


def same_up_to_order(report, expected):
    """dnsmasq rotates the records of a name on each answer, so a section
    with several addresses is compared as a set of lines; the line ends
    are compared as they are."""
    return (report.count(b"\r\n") == expected.count(b"\r\n")
            and report.count(b"\n") == expected.count(b"\n")
            and sections(report) is not None and sections(report) == sections(expected))


@contextlib.contextmanager
def broken_outputs():
    """Standard outputs that take no report, as (name, run arguments)."""
    reader_gone_r, reader_gone_w = os.pipe()
    os.close(reader_gone_r)
    try:
        with open("/dev/full", "wb") as full:
            yield [("standard output closed", {"preexec_fn": lambda: os.close(1)}),
                   ("standard output on /dev/full", {"stdout": full}),
                   ("reader gone before the first write", {"stdout": reader_gone_w})]
    finally:
        os.close(reader_gone_w)


def enter_sandbox():
    """Runs the calling script again inside fresh namespaces, and returns
    there; outside, it ends with that run's status."""
    if os.environ.get(SANDBOX_MARK) == "1":
        return
    unshare = shutil.which("unshare")
    if unshare is None:
        skip("unshare (util-linux) is not installed")
    command = [unshare, "--net", "--mount"]
    if os.geteuid() != 0:
        command.append("--map-root-user")
    trial = subprocess.run(command + ["true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    if trial.returncode != 0:
        skip("cannot make network and mount namespaces here: " + trial.stderr.strip())
    env = dict(os.environ, **{SANDBOX_MARK: "1"})
    sys.exit(subprocess.run(command + [sys.executable] + sys.argv, env=env).returncode)


def loopback_up():
    siocsifflags, iff_up, iff_loopback, iff_running = 0x8914, 0x1, 0x8, 0x40
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", iff_up | iff_loopback | iff_running)
        fcntl.ioctl(s, siocsifflags, request)


DNSMASQ = "127.0.0.1"
RESOLV_CONF = f"nameserver {DNSMASQ}\noptions attempts:1 timeout:2\n"


class Resolver:
    """The resolver world of one test script: a hosts file and a DNS zone
    served by dnsmasq. Must run inside enter_sandbox()."""

    def __init__(self, hosts, dnsmasq_args=(), files=None):
        self.hosts = hosts
        self.dnsmasq_args = list(dnsmasq_args)
        self.files = dict(files or {})  # more of /etc: name -> text

    def __enter__(self):
        # Whatever fails on the way, what was made so far is undone.
        with contextlib.ExitStack() as undo:
            self.dir = tempfile.mkdtemp(prefix="resolver-probe-")
            undo.callback(shutil.rmtree, self.dir, ignore_errors=True)
            files = {
                "resolv.conf": RESOLV_CONF,
                "hosts": self.hosts,
                "nsswitch.conf": "hosts: files dns\nservices: files\n",
                **self.files,
            }
            loopback_up()
            for name, text in files.items():
                path = os.path.join(self.dir, name)
                with open(path, "w") as f:
                    f.write(text)
                self.bind(path, "/etc/" + name)
            # A name service cache outside would answer from the machine's view.
            for cache in ("/run/nscd", "/var/run/nscd"):
                if os.path.isdir(cache) and not os.path.islink(cache):
                    self.bind(self.dir, cache)
            self.start_dnsmasq(undo)
            self.undo = undo.pop_all()
        return self

    def set_resolv_conf(self, text):
        self.set_file("resolv.conf", text)

    def set_file(self, name, text):
        """Rewritten in place: the bind mount follows the file, not its name."""
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    def start_stub(self, address, args):
        """A forwarder of our own on address, as a local stub resolver is."""
        self.start_dnsmasq(self.undo, address, args)

    def bind(self, source, target):
        subprocess.run(["mount", "--bind", source, target], check=True)

    def start_dnsmasq(self, undo, address=DNSMASQ, args=None):
        """A dnsmasq on address:53 with args (the world's zone unless
        told), ended by undo."""
        dnsmasq = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
        if not os.path.exists(dnsmasq):
            skip("dnsmasq (Debian package dnsmasq-base) is not installed")
        log = undo.enter_context(open(os.path.join(self.dir, f"dnsmasq-{address}.log"), "w+"))
        # Ready when it answers with a token of this run's own: a port that
        # takes queries may belong to another server.
        token = os.urandom(8).hex()
        process = subprocess.Popen(
            [dnsmasq, "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
             "--user=root", "--pid-file=", "--listen-address=" + address, "--bind-interfaces",
             "--port=53", f"--txt-record={READY_NAME},{token}"]
            + (["--local=/test/"] + self.dnsmasq_args if args is None else args),
            stdout=log, stderr=log)
        undo.callback(stop, process)
        deadline = time.monotonic() + 10
        while ready_token(address) != token:
            if process.poll() is not None or time.monotonic() > deadline:
                log.seek(0)
                raise RuntimeError("dnsmasq did not start: " + log.read())
            time.sleep(0.01)

    def __exit__(self, *exc):
        self.undo.close()


def stop(process):
    if process.poll() is None:
        process.terminate()
        process.wait(timeout=10)


READY_NAME = "resolver-probe-ready.test"


def ready_token(address):
    """The TXT record of READY_NAME that the DNS server on address:53
    gives within 0.2 s, or None."""
    query_id = 0x5250
    name = b"".join(bytes([len(label)]) + label.encode() for label in READY_NAME.split(".")) + b"\0"
    query = struct.pack("!6H", query_id, 0x0100, 1, 0, 0, 0) + name + struct.pack("!2H", 16, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        try:
            s.sendto(query, (address, 53))
            reply = s.recv(512)
        except OSError:
            return None
    # One answer, its name a pointer to the question: then type, class,
    # TTL, length, and the text as one length-prefixed string.
    answer = len(query)
    if len(reply) < answer + 13 or struct.unpack("!H", reply[:2])[0] != query_id or \
            struct.unpack("!H", reply[6:8])[0] != 1:
        return None
    text = reply[answer + 13:answer + 13 + reply[answer + 12]]
    return text.decode("ascii", "replace")


class FaultServer:
    """A DNS server on port 53 (of 127.0.0.2 unless told) that fails on purpose, in the ways no
    real server does on demand. Each behaviour answers a UDP query so:
      servfail     an empty answer with rcode SERVFAIL
      formerr      an empty answer with rcode FORMERR
      refused      an empty answer with rcode REFUSED
      notimp       an empty answer with rcode NOTIMP
      heal-after:N SERVFAIL to the first N queries, then dnsmasq's answers,
                   as a server that recovered
      drop-aaaa    dnsmasq's answer, passed on, to any query but AAAA,
                   which gets nothing, as behind a middlebox that drops them
      silent       nothing at all
      truncated    an empty answer with TC set, so the client asks again
                   over TCP: refused, as nothing listens there
      tcp-closed   the same, but TCP is accepted, the query read, and the
                   connection closed with no answer
      gone-after:N dnsmasq's answer, passed on for the first N queries;
                   then the server closes, as one that went away
    It runs in a thread of the test script; needs dnspython (Debian
    package python3-dnspython)."""

    ADDRESS = "127.0.0.2"
    BEHAVIOURS = ("servfail", "formerr", "refused", "notimp", "silent", "truncated", "tcp-closed", "gone-after",
                  "heal-after", "drop-aaaa")
    RCODES = {"servfail": "SERVFAIL", "formerr": "FORMERR", "refused": "REFUSED", "notimp": "NOTIMP"}

    def __init__(self, behaviour, address=ADDRESS):
        self.address = address
        try:
            import dns.flags
            import dns.message
            import dns.rcode
        except ImportError:
            skip("dnspython is not installed (Debian package python3-dnspython)")
        self.dns = dns
        self.behaviour, _, count = behaviour.partition(":")
        if self.behaviour not in self.BEHAVIOURS or (self.behaviour in ("gone-after", "heal-after")) != bool(count.isdigit()):
            raise ValueError(f"no such fault server behaviour: {behaviour!r}")
        self.answers_left = int(count or 0)
        self.queries = 0

    def __enter__(self):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((self.address, 53))
        self.tcp = None
        if self.behaviour == "tcp-closed":
            self.tcp = socket.create_server((self.address, 53))
            threading.Thread(target=self.close_connections, daemon=True).start()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        return self

    def serve(self):
        while True:
            try:
                query, client = self.udp.recvfrom(4096)
            except OSError:
                return
            if not query:
                return  # shut down
            self.queries += 1
            reply = self.reply(query)
            if reply is not None:
                self.udp.sendto(reply, client)
            if self.behaviour == "gone-after":
                self.answers_left -= 1
                if self.answers_left <= 0:
                    self.udp.close()
                    return

    def reply(self, query):
        dns = self.dns
        if self.behaviour == "silent":
            return None
        if self.behaviour == "drop-aaaa" and dns.message.from_wire(query).question[0].rdtype == 28:
            return None
        healing = self.behaviour == "heal-after" and self.queries <= self.answers_left
        if self.behaviour in ("gone-after", "drop-aaaa") or (self.behaviour == "heal-after" and not healing):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as upstream:
                upstream.settimeout(5)
                upstream.sendto(query, (DNSMASQ, 53))
                return upstream.recv(65535)
        response = dns.message.make_response(dns.message.from_wire(query))
        # As a recursive server: glibc takes an answer without RA as from a
        # server that cannot help, and never asks it over TCP.
        response.flags |= dns.flags.RA
        if self.behaviour in self.RCODES or healing:
            response.set_rcode(dns.rcode.from_text(self.RCODES.get(self.behaviour, "SERVFAIL")))
        else:  # truncated, tcp-closed
            response.flags |= dns.flags.TC
        return response.to_wire()

    def close_connections(self):
        while True:
            try:
                connection, _ = self.tcp.accept()
            except OSError:
                return
            with connection:
                # Closed once the query is in, so the client always meets
                # the end of the stream where it waits for the answer.
                connection.settimeout(5)
                with contextlib.suppress(OSError):
                    connection.recv(65535)

    def __exit__(self, *exc):
        for server in (self.udp, self.tcp):
            if server is not None:
                # shutdown wakes a thread blocked on the socket; close alone does not.
                with contextlib.suppress(OSError):
                    server.shutdown(socket.SHUT_RDWR)
                server.close()
        self.thread.join(timeout=5)


def version_marks(path, program="resolver-probe"):
    """The versions that what(1) would find in the binary, as
    "@(#)PROGRAM VERSION" texts up to their NUL."""
    with open(path, "rb") as f:
        data = f.read()
    mark = b"@(#)" + program.encode() + b" "
    marks, at = [], data.find(mark)
    while at >= 0:
        end = data.find(b"\0", at)
        marks.append(data[at + len(mark):end].decode("ascii", "replace"))
        at = data.find(mark, end)
    return marks


class Checks:
    """Collects the outcome of each case, so that one run shows them all."""

    def __init__(self):
        self.failed = 0

    def expect(self, name, ok, detail=""):
        print(("ok     " if ok else "FAILED ") + name)
        if not ok:
            self.failed += 1
            if detail:
                print("       " + detail.replace("\n", "\n       "))

    def expect_report(self, name, process, expected, compare=bytes.__eq__):
        """The probe's contract for every run: the report on standard
        output, nothing on standard error, exit status 0."""
        ok = process.returncode == 0 and process.stderr == b"" and compare(process.stdout, expected)
        self.expect(name, ok, f"exit status {process.returncode}\n"
                    f"stderr:   {process.stderr[:500]!r}\n"
                    f"expected: {expected[:2000]!r}\n"
                    f"got:      {process.stdout[:2000]!r}")

    def finish(self):
        print(f"{self.failed} failed" if self.failed else "all passed")
        sys.exit(1 if self.failed else 0)


def find_wine():
    """Debian's wine64 keeps its launcher off PATH, in /usr/lib/wine."""
    for name in ("wine64", "wine"):
        if shutil.which(name):
            return shutil.which(name)
    if os.path.exists("/usr/lib/wine/wine64"):
        return "/usr/lib/wine/wine64"
    skip("Wine is not installed (Debian package wine64)")


class Wine:
    """A Wine session for the probe's Windows runs: its prefix made and its
    server and services started first, with their output on /dev/null, so
    that each run's pipes belong to the probe alone and close when it ends."""

    def __init__(self, prefix):
        self.launcher = find_wine()
        server = os.path.join(os.path.dirname(os.path.realpath(self.launcher)), "wineserver")
        self.server = server if os.path.exists(server) else shutil.which("wineserver") or "wineserver"
        self.env = {"WINEPREFIX": prefix, "WINEDEBUG": "-all"}

    def __enter__(self):
        self.quietly([self.server, "-p"])
        self.quietly([self.launcher, "wineboot", "--init"], timeout=300)
        return self

    def quietly(self, command, **kwargs):
        subprocess.run(command, env=dict(os.environ, **self.env), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, **kwargs)

    def run(self, exe, args, env=None, **kwargs):
        """Runs the exe; what Wine itself says on standard error is dropped,
        and anything else stays for the caller to see."""
        process = run([self.launcher, os.path.abspath(exe)] + args, env=dict(self.env, **(env or {})), **kwargs)
        if wine_noise_only(process.stderr):
            process.stderr = b""
        return process

    def __exit__(self, *exc):
        self.quietly([self.server, "-k"])


def wine_noise_only(stderr):
    """Wine's loader and debug channels may speak on standard error; the
    probe itself never does."""
    return all(line.startswith(b"wine") or line[4:5] == b":" for line in stderr.splitlines())
