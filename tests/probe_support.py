"""What the probe's test scripts share: running the probe, reading its
report, and a private resolver world to run it in.

The private world is a fresh network and mount namespace: loopback only, and
our own hosts, resolv.conf and nsswitch.conf bound over /etc, so that the
system resolver answers from our hosts file and asks nothing but a dnsmasq
of ours on 127.0.0.1:53. Nothing outside it is asked or changed.
"""

import contextlib
import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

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


def report_file(name):
    with open(os.path.join(HERE, "reports", name), "rb") as f:
        return f.read()


def windows_report(name):
    """An expected report as the Windows exe writes it, every line ending
    in CR LF."""
    return report_file(name).replace(b"\n", b"\r\n")


def run(command, env=None, **kwargs):
    """Runs one command with an empty C locale environment, as a user
    would from a plain shell; returns the completed process."""
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "WINEPREFIX", "WINEDEBUG", "HOME"):
        if name in os.environ:
            base[name] = os.environ[name]
    base.update(env or {})
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(command, env=base, timeout=120, **kwargs)


def sections(report):
    """The report as its banner and (heading, sorted lines) pairs, or None
    when it is not made of whole lines under headings."""
    lines = report.split(b"\r\n" if b"\r\n" in report else b"\n")
    if lines[-1] != b"":
        return None
    banner, parts = lines[0], []
    for line in lines[1:-1]:
        if line in (b"AF_UNSPEC:", b"AF_INET:", b"AF_INET6:"):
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


class Resolver:
    """The resolver world of one test script: a hosts file and a DNS zone
    served by dnsmasq. Must run inside enter_sandbox()."""

    def __init__(self, hosts, dnsmasq_args=()):
        self.hosts = hosts
        self.dnsmasq_args = list(dnsmasq_args)
        self.dnsmasq = None

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="resolver-probe-")
        files = {
            "resolv.conf": "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n",
            "hosts": self.hosts,
            "nsswitch.conf": "hosts: files dns\nservices: files\n",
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
        self.start_dnsmasq()
        return self

    def bind(self, source, target):
        subprocess.run(["mount", "--bind", source, target], check=True)

    def start_dnsmasq(self):
        dnsmasq = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
        if not os.path.exists(dnsmasq):
            skip("dnsmasq (Debian package dnsmasq-base) is not installed")
        self.log = open(os.path.join(self.dir, "dnsmasq.log"), "w+")
        self.dnsmasq = subprocess.Popen(
            [dnsmasq, "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
             "--user=root", "--pid-file=", "--listen-address=127.0.0.1", "--bind-interfaces",
             "--port=53", "--local=/test/"] + self.dnsmasq_args,
            stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", 53), timeout=1).close()
                return
            except OSError:
                if self.dnsmasq.poll() is not None or time.monotonic() > deadline:
                    self.log.seek(0)
                    raise RuntimeError("dnsmasq did not start: " + self.log.read())
                time.sleep(0.02)

    def __exit__(self, *exc):
        if self.dnsmasq is not None:
            self.dnsmasq.terminate()
            self.dnsmasq.wait(timeout=10)
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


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
        os.environ["WINEPREFIX"] = prefix
        os.environ["WINEDEBUG"] = "-all"

    def __enter__(self):
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.run([self.server, "-p"], **quiet)
        subprocess.run([self.launcher, "wineboot", "--init"], **quiet, timeout=300)
        return self

    def run(self, exe, args, **kwargs):
        """Runs the exe; what Wine itself says on standard error is dropped,
        and anything else stays for the caller to see."""
        process = run([self.launcher, os.path.abspath(exe)] + args, **kwargs)
        if wine_noise_only(process.stderr):
            process.stderr = b""
        return process

    def __exit__(self, *exc):
        subprocess.run([self.server, "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wine_noise_only(stderr):
    """Wine's loader and debug channels may speak on standard error; the
    probe itself never does."""
    return all(line.startswith(b"wine") or line[4:5] == b":" for line in stderr.splitlines())
