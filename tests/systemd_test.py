#!/usr/bin/env python3
"""resolver-probe-metrics' units (debian/*.service, *.timer) under a real
systemd: a Debian 12 root booted in systemd-nspawn (booted_root), and
Debian's node_exporter running there as a user that is not root. With
--debs, the release's resolver-probe and resolver-probe-metrics packages
are installed there with dpkg; without, the built binaries and the units
are copied in and the timer enabled. Then:
  - the timer is enabled and waiting;
  - the service started by systemd, its hardening in force (its exposure
    as systemd-analyze security gives it there at most 2.0), writes the
    textfile, which the node_exporter there serves with scrape error 0;
  - each report it kept equals, byte for byte, the probe's run from a shell
    there (a name of the root's hosts file, in the resolver's order);
  - with the packages: removing resolver-probe-metrics while a run waits
    on a silent name server ends that run, stops the timer and removes the
    textfile, with nothing left to write it again; purging it removes its
    configuration.

Usage: systemd_test.py COMPANION PROBE --debian-tools FOLDER --roots FOLDER
       systemd_test.py --debs FOLDER --debian-tools FOLDER --roots FOLDER
"""

import os
import re
import shutil
import subprocess
import sys
import time

import booted_root
import debian_tools
import probe_support as support

TOP = os.path.dirname(support.HERE)
UNITS = ["resolver-probe-metrics.service", "resolver-probe-metrics.timer"]
TEXTFILES = "var/lib/prometheus/node-exporter"
HOSTS = "127.0.0.1 localhost\n::1 localhost\n192.0.2.55 time.test\n2001:db8::55 time.test\n"
WATCH = "time.test\nlocalhost ntp\n"
# The kept reports go where the service may write, beside the textfile;
# node_exporter reads only *.prom there.
OPTIONS = f"RESOLVER_PROBE_METRICS_OPTIONS=--keep-reports=/{TEXTFILES}\n"
EXPORTER_UNIT = f"""\
[Unit]
Description=node_exporter reading the textfile directory, for the test

[Service]
DynamicUser=yes
ExecStart=/usr/bin/prometheus-node-exporter --web.listen-address=127.0.0.1:9100 \\
  --collector.disable-defaults --collector.textfile --collector.textfile.directory=/{TEXTFILES}

[Install]
WantedBy=multi-user.target
"""
SCRAPE = ("import urllib.request,sys\n"
          "sys.stdout.write(urllib.request.urlopen('http://127.0.0.1:9100/metrics', timeout=10).read().decode())")


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def prepare(root, exporter):
    """What every run has: node_exporter, the hosts file, the textfile directory."""
    shutil.copy(exporter, os.path.join(root, "usr", "bin", "prometheus-node-exporter"))
    write(os.path.join(root, "etc", "systemd", "system", "node-exporter-test.service"), EXPORTER_UNIT)
    write(os.path.join(root, "etc", "hosts"), HOSTS)
    os.makedirs(os.path.join(root, TEXTFILES), mode=0o755)
    subprocess.run(["systemctl", "--root=" + root, "--quiet", "enable", "node-exporter-test.service"], check=True)


def copy_in(root, companion, probe):
    """The built binaries and the units, as the package would lay them out."""
    for binary, name in ((probe, "resolver-probe"), (companion, "resolver-probe-metrics")):
        shutil.copy(binary, os.path.join(root, "usr", "bin", name))
    for unit in UNITS:
        shutil.copy(os.path.join(TOP, "debian", unit), os.path.join(root, "lib", "systemd", "system", unit))
    subprocess.run(["systemctl", "--root=" + root, "--quiet", "enable", "resolver-probe-metrics.timer"], check=True)


def configure(root):
    """The names to watch, and the reports kept, as an administrator sets them."""
    write(os.path.join(root, "etc", "resolver-probe", "watch"), WATCH)
    write(os.path.join(root, "etc", "default", "resolver-probe-metrics"), OPTIONS)


def install_packages(checks, root, debs):
    # The container mounts a /tmp of its own over the root's.
    folder = os.path.join(root.path, "root", "debs")
    os.makedirs(folder)
    names = sorted(name for name in os.listdir(debs) if name.endswith("_amd64.deb")
                   and name.startswith(("resolver-probe_", "resolver-probe-metrics_")))
    for name in names:
        shutil.copy(os.path.join(debs, name), folder)
    installed = root.run(["dpkg", "-i"] + [f"/root/debs/{name}" for name in names],
                         env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    checks.expect(f"dpkg -i {' '.join(names)}", installed.returncode == 0 and len(names) == 2,
                  installed.stdout.decode() + installed.stderr.decode())


def check_removal(checks, root):
    """The package removed while a run waits on a name server that never
    answers: the run is ended first, so that nothing writes the textfile
    again once it is gone."""
    textfile = os.path.join(root.path, TEXTFILES, "resolver_probe.prom")
    write(os.path.join(root.path, "etc", "resolver-probe", "watch"), "silent.test\n")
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
    timer = root.run(["systemctl", "is-active", "resolver-probe-metrics.timer"]).stdout.decode().strip()
    left = [entry for entry in os.listdir(os.path.join(root.path, TEXTFILES)) if entry.startswith("resolver_probe.prom")]
    checks.expect("dpkg -r during a run: the run ended, the timer stopped, the textfile and any temporary file gone",
                  during == "activating" and removed.returncode == 0 and timer == "inactive"
                  and service_state(root) in ("inactive", "failed") and not left,
                  f"{removed.stderr.decode()} during {during}, after {service_state(root)}, timer {timer}, left {left}")
    purged = root.run(["dpkg", "--purge", "resolver-probe-metrics"])
    left = [path for path in ("etc/resolver-probe/watch", "etc/default/resolver-probe-metrics")
            if os.path.exists(os.path.join(root.path, path))]
    checks.expect("dpkg --purge: its configuration gone", purged.returncode == 0 and not left,
                  f"{purged.stderr.decode()} left {left}")


# A name server that takes every query and never answers.
SILENT_DNS = ("import socket, time\n"
              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "s.bind(('127.0.0.9', 53))\n"
              "time.sleep(120)\n")


def service_state(root):
    return root.run(["systemctl", "is-active", "resolver-probe-metrics.service"]).stdout.decode().strip()


def main():
    args = sys.argv[1:]
    options = {}
    for name in ("--debian-tools", "--roots", "--debs"):
        if name in args:
            at = args.index(name)
            options[name] = os.path.abspath(args[at + 1])
            del args[at:at + 2]
    debs = options.get("--debs")
    exporter = os.path.join(debian_tools.unpacked("prometheus-node-exporter", options["--debian-tools"]),
                            "usr", "bin", "prometheus-node-exporter")
    checks = support.Checks()
    with booted_root.BootedRoot(options["--roots"]) as root:
        prepare(root.path, exporter)
        if debs is None:
            companion, probe = (os.path.abspath(path) for path in args)
            copy_in(root.path, companion, probe)
            configure(root.path)
        root.boot()
        if debs is not None:
            install_packages(checks, root, debs)
            configure(root.path)
        timer = root.run(["systemctl", "show", "-p", "UnitFileState", "-p", "ActiveState", "-p", "SubState",
                          "resolver-probe-metrics.timer"]).stdout.decode()
        checks.expect("the timer is enabled and waiting",
                      all(line in timer.splitlines() for line in ("UnitFileState=enabled", "ActiveState=active",
                                                                   "SubState=waiting")), timer)
        started = root.run(["systemctl", "start", "resolver-probe-metrics.service"])
        result = root.run(["systemctl", "show", "-p", "Result", "resolver-probe-metrics.service"]).stdout.decode()
        checks.expect("systemd ran the service to success", started.returncode == 0 and "Result=success" in result,
                      f"{started.stderr.decode()}{result}"
                      + root.run(["journalctl", "-u", "resolver-probe-metrics", "--no-pager"]).stdout.decode())
        security = root.run(["systemd-analyze", "security", "resolver-probe-metrics.service"]).stdout.decode()
        exposure = re.search(r"Overall exposure level for resolver-probe-metrics.service: ([0-9.]+)", security)
        checks.expect(f"its hardening in force: exposure {exposure[1] if exposure else '?'}, at most 2.0",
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
            checks.expect(f"{name} {service}: the service's report is the shell's, byte for byte", kept == direct,
                          f"service {kept!r}\nshell   {direct!r}")
        served = root.run([sys.executable, "-c", SCRAPE], namespaces=("-n",)).stdout.decode()
        checks.expect("the node_exporter there serves it, scrape error 0",
                      os.path.exists(textfile) and "\nnode_textfile_scrape_error 0\n" in served
                      and 'resolver_probe_success{hint="AF_UNSPEC",query_host="time.test",query_service="123"} 1'
                      in served, served[-2000:])
        if debs is not None:
            check_removal(checks, root)
    checks.finish()


if __name__ == "__main__":
    main()
