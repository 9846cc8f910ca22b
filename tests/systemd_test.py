#!/usr/bin/env python3
"""resolver-probe-metrics' units (debian/*.service, *.timer) under a real
systemd: Debian roots booted in systemd-nspawn (booted_root), each linked to
the test's network namespace by a veth pair and reachable over ssh, with
Debian's node_exporter package installed and running there.

Without --debs, the built binaries and the units are copied into Debian 12
and 13 roots (Debian 11's glibc is older than the one the binaries are
built with here) and the timer enabled. With --debs, the release's folder
(its packages, tarballs and the collection resolver_probe-fleet-*.tar.gz)
is put on Debian 11, 12 and 13 roots by the collection's watch playbook,
from Debian 12's ansible-core (and on Debian 12, from Debian 13's too),
over ssh as root, with no python3 and no package mirror there. The roots of
the releases are booted side by side. For each root:
  - the timer is enabled and waiting (or running the service it started);
  - the service started by systemd, its hardening in force (its exposure
    as systemd-analyze security gives it there at most 2.0), writes the
    textfile, which the node_exporter there serves with scrape error 0;
  - each report it kept equals, byte for byte, the probe's run from a shell
    there (a name of the root's hosts file, in the resolver's order);
  - after a reboot the timer runs the service within its boot delay.
With --debs also:
  - over an earlier build of the same version, with dpkg busy, the watch
    playbook waits and installs both packages at the release's version,
    their very contents, with the inventory's names in the watch file, and
    runs the service at once, leaving nothing in /tmp; a second run changes
    nothing; --check with another period reports a change and makes none;
    the period set by the playbook is the timer's only one, the boot
    trigger kept, and the metrics' period at once; after a reboot the
    timer runs the service within its boot delay with that period;
  - options the companion refuses fail the host in its words before any
    change; a service that fails fails the host at each run;
  - the textfile directory moved by the manual's drop-in takes the
    textfile;
  - removing resolver-probe-metrics while a run waits on a silent name
    server ends that run, stops the timer and removes the textfile from
    the moved directory, with nothing left to write it again; purging it
    removes its configuration, without a warning from dpkg;
  - the playbook with resolver_probe_watch_state=absent, after a present
    one, takes the packages, the period's drop-in and the textfile away;
  - on a Debian 13 root booted with its dpkg out of sight (a Linux host
    with systemd and no dpkg), and on one entered with chroot and reached
    through an sshd there (a host without systemd), the playbook puts the
    tarball's files under /usr/local with the units, or the cron line, and
    the textfile at once; changes nothing a second time; and leaves nothing
    when absent.

Usage: systemd_test.py COMPANION PROBE --roots FOLDER
       systemd_test.py --debs FOLDER --roots FOLDER
"""

import contextlib
import copy
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import ansible_controllers
import booted_root
import probe_support as support
from fleet_test import noise

TOP = os.path.dirname(support.HERE)
UNITS = ["resolver-probe-metrics.service", "resolver-probe-metrics.timer"]
TEXTFILES = "var/lib/prometheus/node-exporter"
HOSTS = "127.0.0.1 localhost\n::1 localhost\n192.0.2.55 time.test\n2001:db8::55 time.test\n"
WATCH = "time.test\nlocalhost ntp\n"
# The kept reports go where the service may write, beside the textfile;
# node_exporter reads only *.prom there.
OPTIONS = f"RESOLVER_PROBE_METRICS_OPTIONS=--keep-reports=/{TEXTFILES}\n"
SCRAPE = ("import urllib.request,sys\n"
          "sys.stdout.write(urllib.request.urlopen('http://127.0.0.1:9100/metrics', timeout=10).read().decode())")


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def prepare(root):
    """What every run has: the hosts file."""
    write(os.path.join(root, "etc", "hosts"), HOSTS)


def copy_in(root, companion, probe):
    """The built binaries and the units, as the package would lay them out."""
    for binary, name in ((probe, "resolver-probe"), (companion, "resolver-probe-metrics")):
        shutil.copy(binary, os.path.join(root, "usr", "bin", name))
    for unit in UNITS:
        shutil.copy(os.path.join(TOP, "debian", unit), os.path.join(root, "usr", "lib", "systemd", "system", unit))
    subprocess.run(["systemctl", "--root=" + root, "--quiet", "enable", "resolver-probe-metrics.timer"], check=True)


def configure(root):
    """The names to watch, and the reports kept, as an administrator sets them."""
    write(os.path.join(root, "etc", "resolver-probe", "watch"), WATCH)
    write(os.path.join(root, "etc", "default", "resolver-probe-metrics"), OPTIONS)


# The roots: release, and whether the binaries built here run there (they
# need the glibc they were built with; the release's packages are built
# for Debian 11's).
ROOTS = [("bullseye", False), ("bookworm", True), ("trixie", True)]
# Debian 11's dpkg warns on purge that /usr/lib/systemd/system is not
# empty: no other package of Debian 11 ships there, so dpkg takes the
# folder for the package's alone. Debian 13's would warn of /lib in turn.
PURGE_WARNING = {"bullseye": "dpkg: warning: while removing resolver-probe-metrics, directory "
                             "'/usr/lib/systemd/system' not empty so not removed\n"}
MOVED = "var/lib/node-textfiles"
# The manual's drop-in that moves the textfile directory.
MOVE_DROP_IN = f"""\
[Unit]
ConditionPathIsDirectory=
ConditionPathIsDirectory=/{MOVED}
[Service]
ReadWritePaths=
ReadWritePaths=/{MOVED}
Environment=RESOLVER_PROBE_METRICS_DIRECTORY=/{MOVED}
"""
MOVE_FILE = "etc/systemd/system/resolver-probe-metrics.service.d/directory.conf"
PERIOD_FILE = "etc/systemd/system/resolver-probe-metrics.timer.d/period.conf"


class Controller:
    """A controller of ansible_controllers (Debian 12's ansible-core unless
    told) with the release's collection installed, reaching the root as
    root over its veth link, with a key of ours."""

    def __init__(self, folder, debs, root):
        self.folder, self.debs, self.root = folder, debs, root
        self.ansible = ansible_controllers.Native()
        os.makedirs(folder)
        self.key = os.path.join(folder, "id")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.key], check=True)
        self.install("collections")

    def install(self, name):
        [collection] = [entry for entry in os.listdir(self.debs) if entry.startswith("resolver_probe-fleet-")]
        self.collections = os.path.join(self.folder, name)
        installed = self.run(["ansible-galaxy", "collection", "install", os.path.join(self.debs, collection),
                              "-p", self.collections])
        if installed.returncode != 0:
            raise RuntimeError(installed.stdout[-2000:])

    def using(self, ansible):
        """The same controller, on another ansible-core."""
        other = copy.copy(self)
        other.ansible = ansible
        for folder in (self.folder, self.debs):
            ansible.bind(folder)
        other.install("collections-" + ansible.name.split()[-1])
        return other

    def authorize(self):
        """Our key in the root's authorized_keys, its host key in our known_hosts."""
        with open(self.key + ".pub") as f:
            write(os.path.join(self.root.path, "root", ".ssh", "authorized_keys"), f.read(), 0o600)
        os.chmod(os.path.join(self.root.path, "root", ".ssh"), 0o700)
        with open(os.path.join(self.root.path, "etc", "ssh", "ssh_host_ed25519_key.pub")) as f:
            host_key = " ".join(f.read().split()[:2])
        self.known_hosts = os.path.join(self.folder, "known_hosts")
        write(self.known_hosts, f"{self.root.address} {host_key}\n")
        options = ["-o", f"UserKnownHostsFile={self.known_hosts}", "-o", "GlobalKnownHostsFile=/dev/null",
                   "-o", "StrictHostKeyChecking=yes", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes"]
        self.inventory = os.path.join(self.folder, "inventory.json")
        write(self.inventory, json.dumps({"all": {"hosts": {self.root.machine: {
            "ansible_host": self.root.address, "ansible_user": "root", "ansible_ssh_private_key_file": self.key,
            "ansible_ssh_common_args": " ".join(options), "resolver_probe_watch_names": WATCH.splitlines(),
            "resolver_probe_watch_options": f"--keep-reports=/{TEXTFILES}"}}}}))

    def run(self, argv):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.folder, "LC_ALL": "C.UTF-8",
               "ANSIBLE_NOCOLOR": "1", "ANSIBLE_COLLECTIONS_PATH": self.collections}
        return subprocess.run(self.ansible.command(argv, self.folder), env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=600)

    def watch(self, *args):
        """The watch playbook on the root: its exit status, the host's changed count, and its output."""
        done = self.run(["ansible-playbook", "resolver_probe.fleet.watch", "-i", self.inventory,
                         "-e", "resolver_probe_dist=" + self.debs, *args])
        recap = re.search(rf"^{self.root.machine}\s+: ok=\d+\s+changed=(\d+)", done.stdout, re.M)
        return done.returncode, int(recap[1]) if recap else None, done.stdout


def release_version(debs):
    return re.match(r"resolver-probe_([^_]+)_amd64[.]deb$",
                    next(name for name in os.listdir(debs) if re.match(r"resolver-probe_[^_]+_amd64[.]deb$",
                                                                       name)))[1]


def earlier_build(debs, folder):
    """The release's packages built again with one more file: another build
    of the same version, as a host may have from an earlier release."""
    built = []
    for name in ("resolver-probe", "resolver-probe-metrics"):
        [deb] = [entry for entry in os.listdir(debs) if re.match(rf"{name}_[^_]+_amd64[.]deb$", entry)]
        tree = os.path.join(folder, name)
        subprocess.run(["dpkg-deb", "-R", os.path.join(debs, deb), tree], check=True)
        extra = f"usr/share/doc/{name}/an-earlier-build"
        write(os.path.join(tree, extra), "another build of the same version\n")
        with open(os.path.join(tree, "DEBIAN", "md5sums"), "a") as f:
            f.write(f"{subprocess.run(['md5sum', os.path.join(tree, extra)], capture_output=True, text=True, check=True).stdout.split()[0]}  {extra}\n")
        built.append(os.path.join(folder, deb))
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, built[-1]], check=True, stdout=subprocess.DEVNULL)
    return built


def earlier_release(debs, folder, version="1.1.0"):
    """The release's packages as an earlier version: what a host has that
    was installed by hand from an earlier release, to be upgraded by dpkg."""
    built = []
    for name in ("resolver-probe", "resolver-probe-metrics"):
        [deb] = [entry for entry in os.listdir(debs) if re.match(rf"{name}_[^_]+_amd64[.]deb$", entry)]
        tree = os.path.join(folder, name)
        subprocess.run(["dpkg-deb", "-R", os.path.join(debs, deb), tree], check=True)
        control = os.path.join(tree, "DEBIAN", "control")
        with open(control) as f:
            text = f.read()
        text = re.sub(r"^Version: .*$", f"Version: {version}", text, flags=re.M)
        text = re.sub(r"resolver-probe \(= [^)]*\)", f"resolver-probe (= {version})", text)
        with open(control, "w") as f:
            f.write(text)
        built.append(os.path.join(folder, f"{name}_{version}_amd64.deb"))
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, built[-1]], check=True, stdout=subprocess.DEVNULL)
    return built


def dpkg_install(root, debs):
    """dpkg -i of packages from outside the root, as a user copies them in."""
    for deb in debs:
        shutil.copy(deb, os.path.join(root.path, "root"))
    try:
        return root.run(["dpkg", "-i"] + [f"/root/{os.path.basename(deb)}" for deb in debs])
    finally:
        for deb in debs:
            os.unlink(os.path.join(root.path, "root", os.path.basename(deb)))


@contextlib.contextmanager
def dpkg_busy(root, seconds):
    """dpkg's frontend lock held, as another dpkg or apt holds it, for seconds."""
    path = os.path.join(root.path, "var", "lib", "dpkg", "lock-frontend")
    with open(path, "a") as lock:
        fcntl.lockf(lock, fcntl.LOCK_EX)
        release = threading.Timer(seconds, fcntl.lockf, (lock, fcntl.LOCK_UN))
        release.start()
        try:
            yield
        finally:
            release.cancel()


def installed_md5sums(root, name):
    """dpkg's md5sums of an installed package, or None."""
    try:
        with open(os.path.join(root.path, "var", "lib", "dpkg", "info", f"{name}.md5sums"), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def package_md5sums(deb):
    return subprocess.run(["dpkg-deb", "--info", deb, "md5sums"], capture_output=True, check=True).stdout


def check_watch(checks, root, controller, release):
    """The watch put by the playbook on a root that has an earlier build of
    the same version, while dpkg is busy; again; in check mode with another
    period; with that period."""
    with tempfile.TemporaryDirectory() as folder:
        earlier = earlier_build(controller.debs, folder)
        # Not /tmp, a file system of the container's own.
        for deb in earlier:
            shutil.copy(deb, os.path.join(root.path, "root"))
        installed = root.run(["dpkg", "-i"] + [f"/root/{os.path.basename(deb)}" for deb in earlier])
        for deb in earlier:
            os.unlink(os.path.join(root.path, "root", os.path.basename(deb)))
    busy = 4
    with dpkg_busy(root, busy):
        started = time.monotonic()
        status, changed, output = controller.watch()
        took = time.monotonic() - started
    same = all(installed_md5sums(root, name) == package_md5sums(deb) for name, deb in (
        (name, os.path.join(controller.debs, entry)) for entry in os.listdir(controller.debs)
        for name in ("resolver-probe", "resolver-probe-metrics") if re.match(rf"{name}_[^_]+_amd64[.]deb$", entry)))
    # The container's /tmp, as the host script sees it.
    left = [entry for entry in root.run(["ls", "-A", "/tmp"]).stdout.decode().split() if entry.startswith("tmp.")]
    checks.expect(f"{release}: over an earlier build of the same version, with dpkg busy for {busy} s, the playbook "
                  "waits and installs the release's very packages, leaving nothing in /tmp",
                  installed.returncode == 0 and status == 0 and changed == 1 and same and took >= busy and not left,
                  f"{installed.stderr.decode()} same {same} took {took:.1f} s, left {left}\n{output[-3000:]}")
    version = release_version(controller.debs)
    packages = root.run(["dpkg-query", "-W", "-f", "${Package} ${Version} ${db:Status-Status}\n",
                         "resolver-probe", "resolver-probe-metrics"]).stdout.decode()
    with open(os.path.join(root.path, "etc", "resolver-probe", "watch")) as f:
        watched = [line for line in f.read().splitlines() if line and not line.startswith("#")]
    textfile = os.path.join(root.path, TEXTFILES, "resolver_probe.prom")
    checks.expect(f"{release}: the watch playbook installs both packages at {version}, the inventory's names in "
                  "the watch file, and the textfile at once, saying no error or warning of ours",
                  status == 0 and changed == 1 and not noise(output) and packages == f"resolver-probe {version} installed\n"
                  f"resolver-probe-metrics {version} installed\n" and watched == WATCH.splitlines()
                  and os.path.exists(textfile), f"{packages}{watched}\n{output[-3000:]}")
    status, changed, output = controller.watch()
    checks.expect(f"{release}: a second run changes nothing", status == 0 and changed == 0, output[-3000:])
    status, changed, output = controller.watch("--check", "--diff", "-e", "resolver_probe_watch_period=15")
    checks.expect(f"{release}: --check --diff with another period shows the change and makes none",
                  status == 0 and changed == 1 and "OnUnitActiveSec=15min" in output
                  and not os.path.exists(os.path.join(root.path, PERIOD_FILE)), output[-3000:])
    status, changed, output = controller.watch("-e", "resolver_probe_watch_period=15",
                                               "-e", "resolver_probe_watch_options=")
    timers = root.run(["systemctl", "show", "-p", "TimersMonotonic", "resolver-probe-metrics.timer"]).stdout.decode()
    with open(os.path.join(root.path, TEXTFILES, "resolver_probe.prom")) as f:
        period = re.findall(r"^resolver_probe_period_seconds (\S+)$", f.read(), re.M)
    checks.expect(f"{release}: the period set by the playbook is the timer's only one, its boot trigger kept, "
                  "and the metrics' at once",
                  status == 0 and changed == 1 and re.findall(r"OnUnitActiveUSec=(\S+)", timers) == ["15min"]
                  and re.findall(r"OnBootUSec=(\S+)", timers) == ["1min"] and period == ["900"],
                  f"{timers} period {period}\n{output[-3000:]}")


def check_reboot(checks, root, release, period="15min"):
    """After a reboot the timer runs the service within its boot delay
    (OnBootSec= and RandomizedDelaySec=, a minute each), with its period:
    the playbook's, or the package's own."""
    root.reboot()
    deadline = time.monotonic() + 150
    shown = ""
    while time.monotonic() < deadline:
        shown = root.run(["systemctl", "show", "-p", "ExecMainStartTimestampMonotonic", "-p", "ActiveState",
                          "-p", "Result", "resolver-probe-metrics.service"]).stdout.decode()
        if "ExecMainStartTimestampMonotonic=0\n" not in shown and "ActiveState=inactive" in shown:
            break
        time.sleep(2)
    timers = root.run(["systemctl", "show", "-p", "TimersMonotonic", "resolver-probe-metrics.timer"]).stdout.decode()
    checks.expect(f"{release}: after a reboot, the timer runs the service within its boot delay, its period "
                  f"{period} kept", "ExecMainStartTimestampMonotonic=0\n" not in shown and "Result=success" in shown
                  and re.findall(r"OnUnitActiveUSec=(\S+)", timers) == [period], shown + timers)


# 1.1.0's page and manual: the drop-in systemctl edit kept, which clears
# the timer's boot trigger with its list.
EARLIER_DROP_IN = "[Timer]\nOnUnitActiveSec=\nOnUnitActiveSec=60min\n"
EARLIER_DROP_IN_FILE = "etc/systemd/system/resolver-probe-metrics.timer.d/override.conf"
SERVICE_PERIOD_FILE = "etc/systemd/system/resolver-probe-metrics.service.d/period.conf"


def textfile_period(root):
    with open(os.path.join(root.path, TEXTFILES, "resolver_probe.prom")) as f:
        return re.findall(r"^resolver_probe_period_seconds (\S+)$", f.read(), re.M)


def check_upgrade(checks, root, debs, release, drop_in):
    """dpkg -i of the release over 1.1.0 installed by hand, with or without
    1.1.0's own period drop-in; then a reboot, a run by hand, and a purge."""
    named = "with 1.1.0's drop-in of 60 minutes" if drop_in else "without a drop-in"
    with tempfile.TemporaryDirectory() as folder:
        earlier = dpkg_install(root, earlier_release(debs, folder))
    if drop_in:
        write(os.path.join(root.path, EARLIER_DROP_IN_FILE), EARLIER_DROP_IN)
        root.run(["systemctl", "daemon-reload"])
    upgraded = dpkg_install(root, [os.path.join(debs, entry) for entry in sorted(os.listdir(debs))
                                   if re.match(r"resolver-probe(-metrics)?_[^_]+_amd64[.]deb$", entry)])
    said = upgraded.stdout.decode() + upgraded.stderr.decode()
    timers = root.run(["systemctl", "show", "-p", "TimersMonotonic", "resolver-probe-metrics.timer"]).stdout.decode()
    environment = root.run(["systemctl", "show", "-p", "Environment", "resolver-probe-metrics.service"]).stdout.decode()
    period, seconds = ("1h", "3600") if drop_in else ("5min", "300")
    checks.expect(f"{release}: dpkg -i over 1.1.0 {named}: "
                  + ("the drop-in repaired and said, " if drop_in else "nothing said, ")
                  + "the boot trigger kept, the timer and the service at one period",
                  earlier.returncode == 0 and upgraded.returncode == 0
                  and (("cleared the timer's boot trigger" in said and "every 3600 s" in said) if drop_in
                       else "resolver-probe-metrics:" not in said)
                  and re.findall(r"OnBootUSec=(\S+)", timers) == ["1min"]
                  and re.findall(r"OnUnitActiveUSec=(\S+)", timers) == [period]
                  and re.findall(r"RESOLVER_PROBE_METRICS_PERIOD=([0-9]+)", environment)[-1:] == [seconds],
                  f"{earlier.stderr.decode()}{said}\n{timers}{environment}")
    check_reboot(checks, root, release, period)
    checks.expect(f"{release}: {named}, after the reboot the metrics tell the timer's period",
                  textfile_period(root) == [seconds], str(textfile_period(root)))
    by_hand = root.run(["resolver-probe-metrics"])
    checks.expect(f"{release}: {named}, a run by hand from a root shell tells the timer's period",
                  by_hand.returncode == 0 and textfile_period(root) == [seconds],
                  f"{by_hand.stderr.decode()} {textfile_period(root)}")
    purged = root.run(["dpkg", "--purge", "resolver-probe-metrics", "resolver-probe"])
    left = [path for path in (EARLIER_DROP_IN_FILE, SERVICE_PERIOD_FILE, PERIOD_FILE)
            if os.path.exists(os.path.join(root.path, path))]
    checks.expect(f"{release}: {named}, dpkg --purge takes the period's drop-ins too",
                  purged.returncode == 0 and not left, f"{purged.stderr.decode()} left {left}")


def check_failures(checks, root, controller, release):
    """Options the companion refuses fail the host in its words before
    anything changes; a service that fails fails the host, again and again,
    in the service's words."""
    default = os.path.join(root.path, "etc", "default", "resolver-probe-metrics")
    with open(default) as f:
        before = f.read()
    status, changed, output = controller.watch("-e", "resolver_probe_watch_period=15",
                                               "-e", "resolver_probe_watch_options=-t 0")
    with open(default) as f:
        after = f.read()
    checks.expect(f"{release}: options the companion refuses: the host fails with its words, nothing changed",
                  status != 0 and "--timeout takes whole seconds" in output and after == before, output[-3000:])
    broken = os.path.join(root.path, "etc", "systemd", "system", "resolver-probe-metrics.service.d", "zz-broken.conf")
    write(broken, "[Service]\nEnvironment=RESOLVER_PROBE_METRICS_PERIOD=0\n")
    root.run(["systemctl", "daemon-reload"])
    root.run(["systemctl", "start", "resolver-probe-metrics.service"])
    runs = [controller.watch("-e", "resolver_probe_watch_period=15", "-e", "resolver_probe_watch_options=")
            for _ in range(2)]
    os.unlink(broken)
    root.run(["systemctl", "daemon-reload"])
    root.run(["systemctl", "reset-failed", "resolver-probe-metrics.service"])
    checks.expect(f"{release}: a service that fails fails the host at each run, in the service's words",
                  all(status != 0 and "failed at its last run" in output and "--period takes whole seconds" in output
                      for status, _, output in runs), "\n".join(output[-2000:] for _, _, output in runs))


def check_timer_states(checks, root, controller, release):
    """A timer disabled, stopped or masked by hand: the playbook enables and
    starts it again, saying it changed it, or fails the host on a masked
    one; options that name a folder that is not there are refused before
    any change. With check_watch's last settings."""
    settings = ("-e", "resolver_probe_watch_period=15", "-e", "resolver_probe_watch_options=")
    timer = "resolver-probe-metrics.timer"

    def state():
        return root.run(["systemctl", "show", "-p", "UnitFileState", "-p", "ActiveState", timer]).stdout.decode()
    for name, commands in (("disabled and stopped", [["systemctl", "disable", "--now", timer]]),
                           ("stopped", [["systemctl", "stop", timer]])):
        for command in commands:
            root.run(command)
        before = state()
        status, changed, output = controller.watch(*settings)
        after = state()
        checks.expect(f"{release}: a timer {name} by hand: the playbook says it changed it, and it is enabled and "
                      "waiting again", status == 0 and changed == 1 and "UnitFileState=enabled" in after
                      and "ActiveState=active" in after, f"before {before} after {after}\n{output[-3000:]}")
    root.run(["systemctl", "mask", timer])
    status, changed, output = controller.watch(*settings)
    root.run(["systemctl", "unmask", timer])
    root.run(["systemctl", "enable", "--now", timer])
    checks.expect(f"{release}: a masked timer fails the host, saying so", status != 0 and "is masked" in output,
                  output[-3000:])
    default = os.path.join(root.path, "etc", "default", "resolver-probe-metrics")
    with open(default) as f:
        before = f.read()
    status, changed, output = controller.watch(settings[0], settings[1], "-e",
                                               json.dumps({"resolver_probe_watch_options": "-d /var/lib/elsewhere"}))
    with open(default) as f:
        after = f.read()
    checks.expect(f"{release}: options that name a folder that is not there: refused in the companion's words, "
                  "nothing changed", status != 0 and "--directory /var/lib/elsewhere: No such file or directory"
                  in output and after == before and '"changed": false' in output, output[-3000:])


def check_other_ansible(checks, controller, release):
    """The watch as Debian 13's ansible-core finds and changes it, with the
    settings of check_watch's last run."""
    status, changed, output = controller.watch("-e", "resolver_probe_watch_period=15",
                                               "-e", "resolver_probe_watch_options=")
    checks.expect(f"{release}, from {controller.ansible.name}: the watch as it is changes nothing, quietly",
                  status == 0 and changed == 0 and not noise(output), "\n".join(noise(output)) + output[-3000:])
    status, changed, output = controller.watch("-e", "resolver_probe_watch_period=10")
    checks.expect(f"{release}, from {controller.ansible.name}: another period changes it",
                  status == 0 and changed == 1 and not noise(output), output[-3000:])


def check_moved(checks, root, release):
    """The textfile directory moved by the manual's drop-in."""
    os.makedirs(os.path.join(root.path, MOVED), mode=0o755)
    write(os.path.join(root.path, MOVE_FILE), MOVE_DROP_IN)
    root.run(["systemctl", "daemon-reload"])
    started = root.run(["systemctl", "start", "resolver-probe-metrics.service"])
    checks.expect(f"{release}: the manual's drop-in moves the textfile directory",
                  started.returncode == 0 and os.path.exists(os.path.join(root.path, MOVED, "resolver_probe.prom")),
                  started.stderr.decode() + root.run(["journalctl", "-u", "resolver-probe-metrics",
                                                      "--no-pager"]).stdout.decode()[-2000:])


def check_absent(checks, root, controller, release):
    status, changed, output = controller.watch()
    present = status == 0 and changed == 1 and os.path.exists(os.path.join(root.path, TEXTFILES,
                                                                           "resolver_probe.prom"))
    before = f"present: status {status}, changed {changed}\n" + output[-2000:] + root.run(
        ["journalctl", "-u", "resolver-probe-metrics", "--no-pager"]).stdout.decode()[-3000:]
    status, changed, output = controller.watch("-e", "resolver_probe_watch_state=absent")
    packages = root.run(["dpkg-query", "-W", "-f", "${db:Status-Status}\n", "resolver-probe",
                         "resolver-probe-metrics"]).stdout.decode().split()
    left = [path for path in (PERIOD_FILE, f"{TEXTFILES}/resolver_probe.prom", "etc/resolver-probe/watch")
            if os.path.exists(os.path.join(root.path, path))]
    checks.expect(f"{release}: resolver_probe_watch_state=absent takes the packages, the period and the textfile",
                  present and status == 0 and changed == 1 and all(state == "not-installed" for state in packages)
                  and not left, f"{before}\n{packages} left {left}\n{output[-3000:]}")


def check_removal(checks, root, release):
    """The package removed while a run waits on a name server that never
    answers: the run is ended first, so that nothing writes the textfile
    again once it is gone."""
    folder = os.path.join(root.path, MOVED)
    write(os.path.join(root.path, "etc", "resolver-probe", "watch"), "silent.test\n")
    resolv_conf = root.run(["cat", "/etc/resolv.conf"]).stdout.decode()
    root.run(["sh", "-c", "printf 'nameserver 127.0.0.9\\noptions attempts:2 timeout:5\\n' >/etc/resolv.conf"])
    silent = subprocess.Popen(["nsenter", "-t", str(root.leader()), "-n", "--", sys.executable, "-c", SILENT_DNS])
    try:
        root.run(["systemctl", "start", "--no-block", "resolver-probe-metrics.service"])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and service_state(root) != "activating":
            time.sleep(0.1)
        during = service_state(root)
        removed = root.run(["dpkg", "-r", "resolver-probe-metrics"])
    finally:
        silent.kill()
        silent.wait()
        root.run(["sh", "-c", f"printf '%s' '{resolv_conf}' >/etc/resolv.conf"])
    timer = root.run(["systemctl", "is-active", "resolver-probe-metrics.timer"]).stdout.decode().strip()
    left = [entry for entry in os.listdir(folder) if entry.startswith("resolver_probe.prom")]
    checks.expect(f"{release}: dpkg -r during a run: the run ended, no failed unit left, the timer stopped, the "
                  "textfile and any temporary file gone from the moved directory",
                  during == "activating" and removed.returncode == 0 and timer == "inactive"
                  and service_state(root) == "inactive" and not left,
                  f"{removed.stderr.decode()} during {during}, after {service_state(root)}, timer {timer}, left {left}")
    purged = root.run(["dpkg", "--purge", "resolver-probe-metrics"])
    left = [path for path in ("etc/resolver-probe/watch", "etc/default/resolver-probe-metrics")
            if os.path.exists(os.path.join(root.path, path))]
    expected = PURGE_WARNING.get(release, "")
    checks.expect(f"{release}: dpkg --purge: its configuration gone, " + ("with only Debian 11's warning of "
                                                                        "/usr/lib" if expected else "without a warning"),
                  purged.returncode == 0 and not left and purged.stderr.decode() == expected,
                  f"{purged.stderr.decode()} left {left}")
    os.unlink(os.path.join(root.path, MOVE_FILE))
    root.run(["systemctl", "daemon-reload"])


# A name server that takes every query and never answers.
SILENT_DNS = ("import socket, time\n"
              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "s.bind(('127.0.0.9', 53))\n"
              "time.sleep(120)\n")


def service_state(root):
    return root.run(["systemctl", "is-active", "resolver-probe-metrics.service"]).stdout.decode().strip()


def check_running(checks, root, release):
    """The timer waiting, the service run by systemd as hardened, its
    reports the shell's, its textfile served."""
    timer = root.run(["systemctl", "show", "-p", "UnitFileState", "-p", "ActiveState", "-p", "SubState",
                      "resolver-probe-metrics.timer"]).stdout.decode()
    states = timer.splitlines()
    # Waiting, or running the service it started: a boot's first run comes
    # a minute or two after the boot, which a slow machine reaches here.
    checks.expect(f"{release}: the timer is enabled and waiting (or running its service)",
                  "UnitFileState=enabled" in states and "ActiveState=active" in states
                  and ("SubState=waiting" in states or "SubState=running" in states), timer)
    started = root.run(["systemctl", "start", "resolver-probe-metrics.service"])
    result = root.run(["systemctl", "show", "-p", "Result", "resolver-probe-metrics.service"]).stdout.decode()
    checks.expect(f"{release}: systemd ran the service to success", started.returncode == 0
                  and "Result=success" in result, f"{started.stderr.decode()}{result}"
                  + root.run(["journalctl", "-u", "resolver-probe-metrics", "--no-pager"]).stdout.decode())
    security = root.run(["systemd-analyze", "security", "resolver-probe-metrics.service"]).stdout.decode()
    exposure = re.search(r"Overall exposure level for resolver-probe-metrics.service: ([0-9.]+)", security)
    checks.expect(f"{release}: its hardening in force: exposure {exposure[1] if exposure else '?'}, at most 2.0",
                  exposure is not None and float(exposure[1]) <= 2.0, security[-1500:])
    textfile = os.path.join(root.path, TEXTFILES, "resolver_probe.prom")
    for number, line in enumerate(WATCH.splitlines(), 1):
        name, service = (line.split() + ["123"])[:2]
        direct = root.run(["resolver-probe", name, service]).stdout
        try:
            with open(os.path.join(root.path, TEXTFILES, f"{number}.txt"), "rb") as f:
                kept = f.read()
        except OSError as error:
            kept = str(error).encode()
        checks.expect(f"{release}: {name} {service}: the service's report is the shell's, byte for byte",
                      kept == direct, f"service {kept!r}\nshell   {direct!r}")
    served = root.run([sys.executable, "-c", SCRAPE], namespaces=("-n",)).stdout.decode()
    checks.expect(f"{release}: the node_exporter there serves it, scrape error 0",
                  os.path.exists(textfile) and "\nnode_textfile_scrape_error 0\n" in served
                  and 'resolver_probe_success{hint="AF_UNSPEC",query_host="time.test",query_service="123"} 1'
                  in served, served[-2000:] + root.run(["systemctl", "status", "prometheus-node-exporter.service"])
                  .stdout.decode()[-2000:])


def one_root(checks, options, release, number, args):
    debs = options.get("--debs")
    with booted_root.BootedRoot(options["--roots"], release, number) as root:
        prepare(root.path)
        controller = None
        if debs is None:
            companion, probe = (os.path.abspath(path) for path in args)
            copy_in(root.path, companion, probe)
            configure(root.path)
        else:
            controller = Controller(os.path.join(root.folder, "controller"), debs, root)
            controller.authorize()
        root.boot()
        if controller is not None:
            check_watch(checks, root, controller, release)
            check_reboot(checks, root, release)
            check_failures(checks, root, controller, release)
            check_timer_states(checks, root, controller, release)
            if release == "bookworm":
                with ansible_controllers.Trixie(options["--roots"]) as trixie:
                    check_other_ansible(checks, controller.using(trixie), release)
            # The kept reports, for check_running, and the names it compares.
            configure(root.path)
        check_running(checks, root, release)
        if controller is None:
            check_reboot(checks, root, release, "5min")
        if controller is not None:
            check_moved(checks, root, release)
            check_removal(checks, root, release)
            check_absent(checks, root, controller, release)
            for drop_in in (True, False):
                check_upgrade(checks, root, debs, release, drop_in)


# The files a host without dpkg gets, and the cron line of one without systemd.
LOCAL_FILES = ["usr/local/bin/resolver-probe", "usr/local/bin/resolver-probe-metrics",
               "usr/local/share/man/man1/resolver-probe.1", "usr/local/share/man/man1/resolver-probe-metrics.1"]
LOCAL_UNITS = [f"usr/local/lib/systemd/system/{unit}" for unit in UNITS]
CRON_FILE = "etc/cron.d/resolver-probe-metrics"
# The inventory's options (the kept reports) at its end.
CRON_LINE = ("*/5 * * * * root /usr/local/bin/resolver-probe-metrics -p /usr/local/bin/resolver-probe --period=300 "
             f"--keep-reports=/{TEXTFILES}\n")


def check_elsewhere(checks, root, controller, kind, files):
    """The watch on a host that runs it another way than dpkg: its files
    there and the textfile at once, nothing changed a second time, and
    nothing of it left when absent."""
    status, changed, output = controller.watch()
    missing = [path for path in files if not os.path.exists(os.path.join(root.path, path))]
    textfile = os.path.exists(os.path.join(root.path, TEXTFILES, "resolver_probe.prom"))
    extra = ""
    if kind == "cron":
        with open(os.path.join(root.path, CRON_FILE)) as f:
            extra = f.read()
    else:
        extra = root.run(["systemctl", "is-enabled", "resolver-probe-metrics.timer"]).stdout.decode()
    checks.expect(f"{kind}: the watch playbook puts the binaries, the manuals and "
                  + ("the cron line" if kind == "cron" else "the units, the timer enabled,")
                  + " and the textfile at once",
                  status == 0 and changed == 1 and not missing and textfile
                  and (extra.endswith(CRON_LINE) if kind == "cron" else extra == "enabled\n"),
                  f"missing {missing}, textfile {textfile}, {extra}\n{output[-3000:]}")
    status, changed, output = controller.watch()
    checks.expect(f"{kind}: a second run changes nothing", status == 0 and changed == 0, output[-3000:])
    status, changed, output = controller.watch("-e", "resolver_probe_watch_state=absent")
    left = [path for path in files + [f"{TEXTFILES}/resolver_probe.prom", "etc/resolver-probe/watch"]
            if os.path.exists(os.path.join(root.path, path))]
    checks.expect(f"{kind}: resolver_probe_watch_state=absent leaves nothing of it",
                  status == 0 and changed == 1 and not left, f"left {left}\n{output[-3000:]}")


def local_host(checks, options, number):
    """A Linux host with systemd and without dpkg: a booted root whose dpkg is out of sight."""
    with booted_root.BootedRoot(options["--roots"], "trixie", number) as root:
        prepare(root.path)
        for tool in ("dpkg", "dpkg-query"):
            os.rename(os.path.join(root.path, "usr", "bin", tool), os.path.join(root.path, "usr", "bin", tool + "~"))
        controller = Controller(os.path.join(root.folder, "controller"), options["--debs"], root)
        controller.authorize()
        root.boot()
        check_elsewhere(checks, root, controller, "local", LOCAL_FILES + LOCAL_UNITS)


class ChrootHost:
    """A host without systemd: sshd in a root entered with chroot, on its
    own loopback address, in a mount namespace of its own."""

    def __init__(self, root, address):
        self.root, self.path, self.address, self.machine = root, root.path, address, "rp-chroot"

    def __enter__(self):
        setup = (f'mount -t proc proc "{self.path}/proc" && mount --rbind /dev "{self.path}/dev" && '
                 f'mkdir -p "{self.path}/run/sshd" && exec chroot "{self.path}" /usr/sbin/sshd -D -e '
                 f'-o ListenAddress={self.address} -o PidFile=none')
        self.log = os.path.join(self.root.folder, "sshd.log")
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", setup],
                                            stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            with open(self.log) as f:
                said = f.read()
            if "Server listening" in said:
                return self
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("sshd in the chroot did not start: " + said)
            time.sleep(0.05)

    def run(self, command):
        return subprocess.run(["chroot", self.path] + command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def __exit__(self, *exc):
        support.stop(self.process)


def cron_host(checks, options, number):
    support.loopback_up()
    with booted_root.BootedRoot(options["--roots"], "trixie", number) as root:
        prepare(root.path)
        host = ChrootHost(root, "127.0.0.77")
        controller = Controller(os.path.join(root.folder, "controller"), options["--debs"], host)
        controller.authorize()
        with host:
            check_elsewhere(checks, host, controller, "cron", LOCAL_FILES + [CRON_FILE])


def main():
    args = sys.argv[1:]
    options = {}
    for name in ("--roots", "--debs"):
        if name in args:
            at = args.index(name)
            options[name] = os.path.abspath(args[at + 1])
            del args[at:at + 2]
    releases = [release for release, built_here_runs in ROOTS if "--debs" in options or built_here_runs]
    # What a booted root needs, which a package's build root (say) has not.
    if os.geteuid() != 0:
        support.skip("the roots are made with debootstrap and booted with systemd-nspawn, as root")
    for tool, package in (("debootstrap", "debootstrap"), ("systemd-nspawn", "systemd-container")):
        if shutil.which(tool) is None:
            support.skip(f"{tool} is not installed ({package})")
    # debootstrap needs the network, which the sandbox has not.
    for release in releases:
        booted_root.cached_root(options["--roots"], release)
    if "--debs" in options:
        ansible_controllers.prepare(options["--roots"])
    support.enter_sandbox()
    checks = support.Checks()
    jobs = {release: [lambda release=release, number=number: one_root(checks, options, release, number, args)]
            for number, release in enumerate(releases, 1)}
    if "--debs" in options:
        # Trixie roots too, and so the same machine name: after trixie's own.
        jobs["trixie"] += [lambda: local_host(checks, options, len(releases) + 1),
                           lambda: cron_host(checks, options, len(releases) + 2)]
    side_by_side(list(jobs.values()))
    checks.finish()


def side_by_side(queues):
    """Runs each queue of jobs in a thread of its own, the roots of one
    release one after another: most of a booted root's time is spent
    waiting on it. Raises the first exception, once every queue is done."""
    errors = []

    def run(queue):
        try:
            for job in queue:
                job()
        except BaseException as error:  # a skip too, raised again below
            errors.append(error)
    threads = [threading.Thread(target=run, args=(queue,)) for queue in queues]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]


if __name__ == "__main__":
    main()
