#!/usr/bin/env python3
"""The watch's decisions (ansible/plugins/action/watch.py), without a host:
for each state a host can be in and the settings, the plan of steps, the
warnings and the refusal, against a release folder of small packages and
a tarball made here with dpkg-deb; and, for every case, the payload walked
as the host side reads it, each step taking exactly the bytes meant for it.
Then the host side's own waiting for a busy dpkg (roles/watch/files/
watch-host.sh), with a dpkg that says its lock is held; and both host
sides (the watch's and the probe's) failing before they read their payload,
which they must read to its end first. Then the package's maintainer
scripts (debian/resolver-probe-metrics.postinst, .postrm) as a table of
the period's drop-ins a host may have, each run in a root of its own
(DPKG_ROOT), and their reading of the timer's time spans against systemd's
own parser (systemd-analyze timespan) over seeded generated spans.

Usage: watch_plan_test.py   (needs ansible-core, dpkg-deb and systemd-analyze)
"""

import base64
import hashlib
import io
import os
import random
import re
import shutil
import subprocess
import tarfile
import tempfile
import threading

import probe_support as support

TOP = os.path.dirname(support.HERE)
HOST_SCRIPT = os.path.join(TOP, "ansible", "roles", "watch", "files", "watch-host.sh")
PROBE_SCRIPT = os.path.join(TOP, "ansible", "roles", "probe", "files", "probe-host.sh")
VERSION = "1.2.0"
UNIT_TEXTS = {name: open(os.path.join(TOP, "debian", name), "rb").read()
              for name in ("resolver-probe-metrics.service", "resolver-probe-metrics.timer")}
DEFAULT_TEXT = open(os.path.join(TOP, "debian", "resolver-probe-metrics.default"), "rb").read()
WATCH_TEXT = b"# HOST [SERVICE] lines\n"


def import_watch():
    return support.collection_module("plugins.action.watch")


def build_deb(folder, name, version, files, build):
    """A package of files ({path: bytes}), its md5sums as dh_md5sums makes them."""
    root = os.path.join(folder, f"{name}-{build}")
    os.makedirs(os.path.join(root, "DEBIAN"))
    sums = []
    for path, data in files.items():
        target = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
        sums.append(f"{hashlib.md5(data).hexdigest()}  {path.lstrip('/')}\n")
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write(f"Package: {name}\nVersion: {version}\nArchitecture: amd64\nMaintainer: test <t@example.net>\n"
                "Description: a package of the test\n")
    with open(os.path.join(root, "DEBIAN", "md5sums"), "w") as f:
        f.write("".join(sums))
    dist = os.path.join(folder, f"dist-{build}")
    os.makedirs(dist, exist_ok=True)
    out = os.path.join(dist, f"{name}_{version}_amd64.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root, out], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(root)
    return out


def make_dist(folder, build):
    """A release folder: the two packages (build tells builds of one version
    apart) and the x86-64 tarball."""
    companion = b"#!/bin/sh\n# companion, build " + build.encode() + b"\n"
    build_deb(folder, "resolver-probe-metrics", VERSION, {
        "/usr/bin/resolver-probe-metrics": companion,
        "/etc/resolver-probe/watch": WATCH_TEXT,
        "/etc/default/resolver-probe-metrics": DEFAULT_TEXT,
        **{f"/usr/lib/systemd/system/{name}": text for name, text in UNIT_TEXTS.items()}}, build)
    build_deb(folder, "resolver-probe", VERSION, {"/usr/bin/resolver-probe": b"probe " + build.encode()}, build)
    dist = os.path.join(folder, f"dist-{build}")
    name = f"resolver-probe-{VERSION}-linux-x86_64"
    with tarfile.open(os.path.join(dist, name + ".tar.gz"), "w:gz") as tar:
        for member, data in (("resolver-probe", b"probe"), ("resolver-probe-metrics", companion),
                             ("resolver-probe.1", b".TH 1"), ("resolver-probe-metrics.1", b".TH 1")):
            info = tarfile.TarInfo(f"{name}/{member}")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return dist


def settings(dist, **changes):
    wanted = {"dist": dist, "names": ["time.example.net"], "options": "-t 20", "words": ["-t", "20"],
              "period": 5, "state": "present", "targets": {"x86_64": "linux-x86_64"}}
    wanted.update(changes)
    return wanted


def sums_of(watch, dist):
    """What look says of a host with the packages of dist installed."""
    found = {}
    for name, (version, path) in watch.release.packages(dist, "amd64").items():
        found[name] = watch.package_sum(path)
    return found


def host_with(watch, mode, wanted, installed=None, md5sums=None, texts=None, **said):
    """A host as look says it: the release installed as wanted (or not at
    all, installed=False), then the texts given changed."""
    host = {"texts": {}, "sums": {}, "packages": {}, "md5sums": {}, "textfiles": "", "service": "inactive",
            "directory": "/var/lib/prometheus/node-exporter"}
    if mode != "cron":
        host["systemd"] = ""
        host["timer"] = "enabled active" if installed is not False else "unknown inactive"
    if mode == "dpkg":
        host["dpkg"] = "amd64"
    host["machine"], host["bits"] = "x86_64", "64"
    if installed is not False:
        files, packages = watch.wanted_files(mode, host, wanted)
        for path, wanted_file in files.items():
            if wanted_file is not None:
                data = wanted_file[0]
                if path in watch.BINARIES:
                    host["sums"][path] = watch.sha256(data)
                else:
                    host["texts"][path] = data
        if packages:
            host["packages"] = {name: installed or f"installed {version}" for name, (version, _) in packages.items()}
            host["md5sums"] = md5sums or sums_of(watch, wanted["dist"])
    for path, text in (texts or {}).items():
        if text is None:
            host["texts"].pop(path, None)
        else:
            host["texts"][path] = text
    for key, value in said.items():
        if value is None:
            host.pop(key, None)
        else:
            host[key] = value
    return host


def verbs(plan):
    """The plan with sizes and base64 words left out, to compare by."""
    shown = []
    for step in plan:
        words = step.split()
        if words[0] in ("take", "put"):
            words = [words[0], words[-1] if words[0] == "take" else words[1]]
        elif words[0] == "options":
            words = words[:2] + [base64.b64decode(word).decode() for word in words[2:]]
        shown.append(" ".join(words))
    return shown


def payload_problem(watch, plan, payload, files, packages):
    """Walks the payload as the host side reads it; what went wrong, or None."""
    at = 0
    for step in plan:
        words = step.split()
        if words[0] == "take":
            size, name = int(words[1]), words[2]
            want = open(packages[name[:-4]][1], "rb").read() if name.endswith(".deb") else \
                files[watch.LOCAL_COMPANION][0]
        elif words[0] == "put":
            size, want = int(words[3]), files[words[1]][0]
        else:
            continue
        if payload[at:at + size] != want:
            return f"{step}: not the bytes meant for it"
        at += size
    return None if at == len(payload) else f"{len(payload) - at} bytes of payload left over"


SERVICE_DROP_IN = "/etc/systemd/system/resolver-probe-metrics.service.d/period.conf"
TIMER_DROP_IN = "/etc/systemd/system/resolver-probe-metrics.timer.d/period.conf"
INSTALL = ["take resolver-probe.deb", "take resolver-probe-metrics.deb",
           "options resolver-probe-metrics.deb -t 20", "install resolver-probe.deb resolver-probe-metrics.deb"]
CONFFILES = ["put /etc/resolver-probe/watch", "put /etc/default/resolver-probe-metrics"]
RUN = ["forget-failure resolver-probe-metrics.service", "run-service"]
RESTART = "systemctl restart resolver-probe-metrics.timer"
LOCAL_PUTS = ["put /usr/local/bin/resolver-probe", "put /usr/local/bin/resolver-probe-metrics",
              "put /usr/local/share/man/man1/resolver-probe.1", "put /usr/local/share/man/man1/resolver-probe-metrics.1"]


def cases(watch, dist, other):
    """name, mode, the host, the settings, check mode, then the plan's
    verbs, words each warning must hold, and words of the refusal (or None)."""
    want = settings(dist)
    old_timer = b"[Timer]\nOnUnitActiveSec=\nOnUnitActiveSec=15min\n"
    edited_watch = watch.managed("resolver_probe_watch_names", WATCH_TEXT + b"time.example.net\n") + b"by.hand\n"
    return [
        ("fresh Debian host", "dpkg", host_with(watch, "dpkg", want, installed=False), want, False,
         INSTALL + CONFFILES + ["systemctl daemon-reload"] + RUN, [], None),
        ("the release as wanted: nothing to do", "dpkg", host_with(watch, "dpkg", want), want, False, [], [], None),
        ("the same version of another build", "dpkg", host_with(watch, "dpkg", want, md5sums=sums_of(watch, other)),
         want, False, INSTALL + ["systemctl daemon-reload"] + RUN, [], None),
        ("an older version", "dpkg", host_with(watch, "dpkg", want, installed="installed 1.1.0"), want, False,
         INSTALL + ["systemctl daemon-reload"] + RUN, [], None),
        ("the watch file edited by hand", "dpkg",
         host_with(watch, "dpkg", want, texts={watch.WATCH_FILE: edited_watch}), want, False,
         ["options /usr/bin/resolver-probe-metrics -t 20", "put /etc/resolver-probe/watch",
          "systemctl daemon-reload"] + RUN, ["/etc/resolver-probe/watch was edited", ": -by.hand"], None),
        ("other options", "dpkg", host_with(watch, "dpkg", want), settings(dist, options="-t 30 -j 2"), False,
         ["options /usr/bin/resolver-probe-metrics -t 30 -j 2", "put /etc/default/resolver-probe-metrics",
          "systemctl daemon-reload"] + RUN, [], None),
        ("a failed service, nothing to change", "dpkg",
         host_with(watch, "dpkg", want, service="failed", texts={"journal": b"--timeout takes whole seconds"}),
         want, False, [], [], "failed at its last run: --timeout takes whole seconds"),
        ("a failed service, in check mode with a change", "dpkg",
         host_with(watch, "dpkg", want, service="failed", texts={"journal": b"bad"}),
         settings(dist, options="-t 30"), True,
         ["options /usr/bin/resolver-probe-metrics -t 30", "put /etc/default/resolver-probe-metrics",
          "systemctl daemon-reload"] + RUN, [], "failed at its last run: bad"),
        ("a failed service that a change runs again", "dpkg",
         host_with(watch, "dpkg", want, service="failed"), settings(dist, options="-t 30"), False,
         ["options /usr/bin/resolver-probe-metrics -t 30", "put /etc/default/resolver-probe-metrics",
          "systemctl daemon-reload"] + RUN, [], None),
        ("a period of 15 minutes, new", "dpkg", host_with(watch, "dpkg", want), settings(dist, period=15), False,
         ["options /usr/bin/resolver-probe-metrics -t 20", f"put {TIMER_DROP_IN}", f"put {SERVICE_DROP_IN}",
          "systemctl daemon-reload", "systemctl restart resolver-probe-metrics.timer"] + RUN, [], None),
        ("1.1.0's period drop-in, which clears the boot trigger", "dpkg",
         host_with(watch, "dpkg", settings(dist, period=15), texts={TIMER_DROP_IN: old_timer}),
         settings(dist, period=15), False,
         ["options /usr/bin/resolver-probe-metrics -t 20", f"put {TIMER_DROP_IN}", "systemctl daemon-reload",
          "systemctl restart resolver-probe-metrics.timer"] + RUN, [], None),
        ("back to the package's period", "dpkg", host_with(watch, "dpkg", settings(dist, period=15)), want, False,
         ["options /usr/bin/resolver-probe-metrics -t 20", f"remove {TIMER_DROP_IN}", f"remove {SERVICE_DROP_IN}",
          "systemctl daemon-reload", "systemctl restart resolver-probe-metrics.timer"] + RUN, [], None),
        ("no node_exporter", "dpkg", host_with(watch, "dpkg", want, installed=False, textfiles=None), want, False,
         INSTALL + CONFFILES + ["systemctl daemon-reload"] + RUN, ["the textfile directory the companion writes"], None),
        ("absent, from present with a period", "dpkg", host_with(watch, "dpkg", settings(dist, period=15)),
         settings(dist, state="absent"), False,
         ["purge", f"remove {TIMER_DROP_IN}", f"remove {SERVICE_DROP_IN}", "systemctl daemon-reload",
          "remove-folder /etc/systemd/system/resolver-probe-metrics.timer.d",
          "remove-folder /etc/systemd/system/resolver-probe-metrics.service.d",
          "forget-failure resolver-probe-metrics.service"], [], None),
        ("absent, and nothing there", "dpkg", host_with(watch, "dpkg", want, installed=False),
         settings(dist, state="absent"), False, [], [], None),
        ("fresh host without dpkg", "local", host_with(watch, "local", want, installed=False), want, False,
         ["take companion", "options companion -t 20"] + LOCAL_PUTS + CONFFILES +
         ["put /usr/local/lib/systemd/system/resolver-probe-metrics.service",
          "put /usr/local/lib/systemd/system/resolver-probe-metrics.timer", "systemctl daemon-reload",
          "systemctl enable resolver-probe-metrics.timer", "systemctl restart resolver-probe-metrics.timer"] + RUN,
         [], None),
        ("fresh host without systemd", "cron", host_with(watch, "cron", want, installed=False), want, False,
         ["take companion", "options companion -t 20"] + LOCAL_PUTS +
         ["put /etc/resolver-probe/watch", "put /etc/cron.d/resolver-probe-metrics", "run-cron"], [], None),
        ("without systemd, options quoted as sh does", "cron", host_with(watch, "cron", want),
         settings(dist, options="-s 'ntp'", words=["-s", "ntp"]), False,
         ["options /usr/local/bin/resolver-probe-metrics -s ntp", "put /etc/cron.d/resolver-probe-metrics",
          "run-cron"], [], None),
        ("absent without systemd", "cron", host_with(watch, "cron", want), settings(dist, state="absent"), False,
         ["remove /usr/local/bin/resolver-probe", "remove /usr/local/bin/resolver-probe-metrics",
          "remove /usr/local/share/man/man1/resolver-probe.1", "remove /usr/local/share/man/man1/resolver-probe-metrics.1",
          "remove /etc/resolver-probe/watch", "remove /etc/cron.d/resolver-probe-metrics",
          "remove /var/lib/prometheus/node-exporter/resolver_probe.prom"], [], None),
    ]


def more_cases(watch, dist):
    """The timer as systemd tells it, files set up by hand, node_exporter's
    directory; the same columns as cases'."""
    want = settings(dist)
    pristine_watch, pristine_default = WATCH_TEXT, DEFAULT_TEXT
    by_hand = {watch.WATCH_FILE: WATCH_TEXT + b"time.example.net\nby.hand\n",
               TIMER_DROP_IN: b"[Timer]\nOnUnitActiveSec=\nOnBootSec=1min\nOnUnitActiveSec=15min\n",
               SERVICE_DROP_IN: b"[Service]\nEnvironment=RESOLVER_PROBE_METRICS_PERIOD=900\n"}
    period_15 = ["options /usr/bin/resolver-probe-metrics -t 20", f"put {TIMER_DROP_IN}", f"put {SERVICE_DROP_IN}",
                 "systemctl daemon-reload"]
    return [
        ("the timer disabled, nothing else to change", "dpkg", host_with(watch, "dpkg", want, timer="disabled inactive"),
         want, False, ["systemctl enable resolver-probe-metrics.timer",
                       "systemctl restart resolver-probe-metrics.timer"] + RUN, [], None),
        ("the timer stopped", "dpkg", host_with(watch, "dpkg", want, timer="enabled inactive"), want, False,
         ["systemctl restart resolver-probe-metrics.timer"] + RUN, [], None),
        ("the timer disabled, in check mode", "dpkg", host_with(watch, "dpkg", want, timer="disabled inactive"),
         want, True, ["systemctl enable resolver-probe-metrics.timer",
                      "systemctl restart resolver-probe-metrics.timer"] + RUN, [], None),
        ("the timer disabled and another period", "dpkg", host_with(watch, "dpkg", want, timer="disabled active"),
         settings(dist, period=15), False,
         period_15 + ["systemctl enable resolver-probe-metrics.timer", RESTART] + RUN, [], None),
        ("the timer masked: refused", "dpkg", host_with(watch, "dpkg", want, timer="masked inactive"), want, False,
         [], [], "resolver-probe-metrics.timer is masked"),
        ("the timer masked, another period: refused before the change", "dpkg",
         host_with(watch, "dpkg", want, timer="masked inactive"), settings(dist, period=15), False,
         period_15 + [RESTART] + RUN, [], "is masked, so the watch never runs"),
        ("without dpkg, the timer disabled", "local", host_with(watch, "local", want, timer="disabled inactive"),
         want, False, ["systemctl enable resolver-probe-metrics.timer",
                       "systemctl restart resolver-probe-metrics.timer"] + RUN, [], None),
        ("set up by hand as the page says: each file the playbook replaces named, with its diff", "dpkg",
         host_with(watch, "dpkg", settings(dist, period=15), texts=by_hand), settings(dist, period=15), False,
         ["options /usr/bin/resolver-probe-metrics -t 20", "put /etc/resolver-probe/watch", f"put {TIMER_DROP_IN}",
          f"put {SERVICE_DROP_IN}", "systemctl daemon-reload", RESTART] + RUN,
         ["/etc/resolver-probe/watch was not written by the playbook", "/etc/resolver-probe/watch diff 1: --- ",
          "/etc/resolver-probe/watch diff 7: -by.hand"], None),
        ("the package's conffiles as it installed them: put, without a word", "dpkg",
         host_with(watch, "dpkg", want, texts={watch.WATCH_FILE: pristine_watch,
                                              watch.DEFAULT_FILE: pristine_default}), want, False,
         ["options /usr/bin/resolver-probe-metrics -t 20"] + CONFFILES + ["systemctl daemon-reload"] + RUN, [], None),
        ("the period's drop-ins as the package wrote them: put, without a word", "dpkg",
         host_with(watch, "dpkg", settings(dist, period=15), texts={
             TIMER_DROP_IN: PACKAGE_MARK.encode() + watch.TIMER_PERIOD.format(15).encode(),
             SERVICE_DROP_IN: PACKAGE_MARK.encode() + watch.SERVICE_PERIOD.format(900).encode()}),
         settings(dist, period=15), False, period_15 + [RESTART] + RUN, [], None),
        ("no node_exporter, with systemd", "dpkg", host_with(watch, "dpkg", want, textfiles=None), want, False, [],
         ["/var/lib/prometheus/node-exporter (the textfile directory",
          "the service is skipped by its condition and nothing is written"], None),
        ("the textfile directory moved by the manual's drop-in, and there", "dpkg",
         host_with(watch, "dpkg", want, directory="/var/lib/node_exporter/textfile_collector"), want, False, [], [],
         None),
        ("the textfile directory moved, and not there", "dpkg",
         host_with(watch, "dpkg", want, directory="/var/lib/node_exporter/textfile_collector", textfiles=None), want,
         False, [], ["/var/lib/node_exporter/textfile_collector (the textfile directory"], None),
        ("no node_exporter, without systemd", "cron", host_with(watch, "cron", want, textfiles=None), want, False, [],
         ["the cron line's runs fail to write there"], None),
    ]


def check_plans(checks, watch, dist, other):
    for name, mode, host, wanted, check_mode, plan, warned, refused in cases(watch, dist, other) + \
            more_cases(watch, dist):
        files, packages = watch.wanted_files(mode, host, wanted)
        got, payload, _ = watch.plan_of(mode, host, wanted, files, packages)
        shipped = {watch.WATCH_FILE: WATCH_TEXT, watch.DEFAULT_FILE: DEFAULT_TEXT}
        said = watch.warnings_of(host, wanted, files, shipped)
        failure = watch.failure_of(host, wanted, got, check_mode)
        problem = payload_problem(watch, got, payload, files, packages)
        checks.expect(f"{name}: the plan, its payload, the warnings and the refusal",
                      verbs(got) == plan and problem is None and bool(said) == bool(warned)
                      and all(any(word in line for line in said) for word in warned)
                      and all("\n" not in line for line in said)
                      and (failure is None if refused is None else refused in (failure or "")),
                      f"plan {verbs(got)}\nwant {plan}\npayload: {problem}\nwarnings {said}\nrefusal {failure}")


def check_files(checks, watch, dist):
    """Every written file names its playbook and setting first, and the
    timer's drop-in keeps the boot trigger that its cleared list drops."""
    host = host_with(watch, "dpkg", settings(dist), installed=False)
    files, _ = watch.wanted_files("dpkg", host, settings(dist, period=15))
    firsts = {path: data.split(b"\n", 1)[0] for path, (data, _) in
              ((path, wanted) for path, wanted in files.items() if wanted is not None)}
    checks.expect("each file written begins with the line that names the playbook and its setting",
                  all(watch.MANAGED.match(first) and not watch.edited(files[path][0]) for path, first in firsts.items()),
                  str(firsts))
    timer = files[TIMER_DROP_IN][0].decode().split("\n", 1)[1]
    checks.expect("the timer's drop-in clears its triggers, then sets the boot trigger and the period",
                  timer == "[Timer]\nOnUnitActiveSec=\nOnBootSec=1min\nOnUnitActiveSec=15min\n"
                  and "OnBootSec=1min" in UNIT_TEXTS["resolver-probe-metrics.timer"].decode()
                  and files[SERVICE_DROP_IN][0].decode().endswith("Environment=RESOLVER_PROBE_METRICS_PERIOD=900\n"),
                  timer)


# A dpkg whose lock is held, then free: it says so as Debian 11's to 13's
# dpkg does, as often as the file "busy" in its folder says; a package it
# is given must be there.
FAKE_DPKG = """#!/bin/sh
here=$(dirname "$0")
for argument; do
  case $argument in *.deb) [ -f "$argument" ] || { echo "no $argument" >&2; exit 2; } ;; esac
done
left=$(cat "$here/busy")
if [ "$left" -gt 0 ]; then
  echo $((left - 1)) >"$here/busy"
  echo "dpkg: error: dpkg frontend lock was locked by another process with pid $$" >&2
  exit 2
fi
echo "$*" >"$here/ran"
"""


def check_busy_dpkg(checks, folder):
    script = HOST_SCRIPT
    fake = os.path.join(folder, "fake-dpkg")
    os.makedirs(fake)
    with open(os.path.join(fake, "dpkg"), "w") as f:
        f.write(FAKE_DPKG)
    os.chmod(os.path.join(fake, "dpkg"), 0o755)
    # times the lock is held, the wait allowed, then: applied, words said
    for busy, wait, applied, words in [(2, 10, True, ""), (50, 2, False, "dpkg was busy for 2 s; process ")]:
        with open(os.path.join(fake, "busy"), "w") as f:
            f.write(str(busy))
        env = dict(support.clean_env(), PATH=fake + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                   mark="M", step="apply", plan="take 3 a.deb\ntake 3 b.deb\ninstall a.deb b.deb",
                   dpkg_wait=str(wait))
        done = subprocess.run(["sh", script], env=env, input="debdeb", capture_output=True, text=True,
                              timeout=60)
        said = [line[2:] for line in done.stdout.splitlines() if line.startswith("M ")]
        failure = [base64.b64decode(line.split()[1]).decode() for line in said if line.startswith("failed ")]
        ran = os.path.exists(os.path.join(fake, "ran"))
        ok = ("applied" in said and ran and done.returncode == 0) if applied else \
            (done.returncode == 1 and failure and words in failure[0] and not ran)
        checks.expect(f"a dpkg busy {busy} times, waited for {wait} s: " + ("waited for, then run" if applied else
                                                                             "the host fails, naming the holder"),
                      ok, f"status {done.returncode} said {said} {failure} ran {ran}\n{done.stderr}")
        if ran:
            os.unlink(os.path.join(fake, "ran"))


def check_look(checks, folder):
    """The host side's look on this machine (dpkg and all): every file asked
    for said, its text or its sum, whatever else look reads."""
    script = HOST_SCRIPT
    text, binary = os.path.join(folder, "a-text"), os.path.join(folder, "a-binary")
    elf = b"\x7fELF..."
    for path, data in ((text, b"line one\n"), (binary, elf)):
        with open(path, "wb") as f:
            f.write(data)
    env = dict(support.clean_env(), mark="M", step="look", texts=text, sums=binary, textfiles=folder)
    done = subprocess.run(["sh", script], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    said = done.stdout.decode().splitlines()
    want = [f"M text {text}", base64.b64encode(b"line one\n").decode(), "M end",
            f"M sum {binary} {hashlib.sha256(elf).hexdigest()}",
            "M textfiles"]
    checks.expect("the host side's look says each file asked for, and the textfile directory",
                  done.returncode == 0 and all(line in said for line in want), f"{said}\n{done.stderr.decode()}")


def check_lost_controller(checks, folder):
    """The host side with its controller gone (standard output closed): the
    plan is carried out all the same and its temporary folder removed."""
    script = HOST_SCRIPT
    temporary = os.path.join(folder, "host-tmp")
    os.makedirs(temporary)
    put = os.path.join(folder, "put-by-the-plan")
    reader, writer = os.pipe()
    os.close(reader)
    env = dict(support.clean_env(), mark="M", step="apply", plan=f"take 5 a.deb\nput {put} 644 3", TMPDIR=temporary)
    done = subprocess.run(["sh", script], env=env, input=b"12345abc", stdout=writer, stderr=subprocess.PIPE,
                          timeout=60)
    os.close(writer)
    left = os.listdir(temporary)
    with open(put, "rb") as f:
        carried = f.read()
    checks.expect("the controller gone: the plan carried out, nothing left in the host's temporary folder",
                  carried == b"abc" and not left, f"status {done.returncode}, put {carried!r}, left {left}, "
                  f"{done.stderr.decode(errors='replace')}")


def check_changing(checks, folder):
    """The host side says when it comes to the first step that changes the
    host, so that a failure after it is reported as a change."""
    put = os.path.join(folder, "changing-put")
    cases = [
        # name, plan, payload, whether "changing" is said, whether applied
        ("the payload taken alone", "take 3 a.deb", b"deb", False, True),
        ("a file put", f"take 3 a.deb\nput {put} 644 3", b"debabc", True, True),
        ("a step that fails after a file put", f"put {put} 644 3\nno-such-step", b"abc", True, False),
        ("a step that fails first", "take 3 a.deb\nno-such-step", b"deb", True, False),
    ]
    for name, plan, payload, changing, applied in cases:
        env = dict(support.clean_env(), mark="M", step="apply", plan=plan)
        done = subprocess.run(["sh", HOST_SCRIPT], env=env, input=payload, capture_output=True, timeout=60)
        said = [line[2:] for line in done.stdout.decode().splitlines() if line.startswith("M ")]
        checks.expect(f"apply, {name}: " + ("changing said" if changing else "no change said")
                      + (", applied" if applied else ", failed"),
                      ("changing" in said) == changing and ("applied" in said) == applied
                      and (done.returncode == 0) == applied, f"status {done.returncode}, said {said}")


def check_failure_reads_payload(checks, folder):
    """A host side that fails before it reads its payload reads it to the
    end first, so that the controller, still writing it, hears why rather
    than a broken pipe (ssh's window and the pipes hold far less)."""
    payload = b"\0" * (8 << 20)
    missing = os.path.join(folder, "missing")
    cases = [
        # name, script, its settings, its status
        ("the watch's, at a step it cannot take", HOST_SCRIPT,
         {"step": "apply", "plan": f"no-such-step\ntake {len(payload)} a.deb"}, 1),
        ("the probe's, with no folder to run the probe in", PROBE_SCRIPT,
         {"timeout": "1", "host": "x", "service": "y", "TMPDIR": missing, "HOME": missing}, 90),
    ]
    for name, script, settings_of, status in cases:
        process = subprocess.Popen(["sh", script], env=dict(support.clean_env(), mark="M", **settings_of),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        broken = []

        def write():
            try:
                process.stdin.write(payload)
                process.stdin.close()
            except BrokenPipeError:
                broken.append("broken pipe")
        writer = threading.Thread(target=write)
        writer.start()
        said = process.stdout.read()
        process.wait(timeout=60)
        writer.join()
        checks.expect(f"{name}: fails saying why, its payload read to the end",
                      not broken and process.returncode == status and b"M failed " in said,
                      f"status {process.returncode}, {broken}, said {said[-300:]!r}")


POSTINST = os.path.join(TOP, "debian", "resolver-probe-metrics.postinst")
POSTRM = os.path.join(TOP, "debian", "resolver-probe-metrics.postrm")
TIMER_D = "etc/systemd/system/resolver-probe-metrics.timer.d/"
SERVICE_D = "etc/systemd/system/resolver-probe-metrics.service.d/"
PACKAGE_MARK = ("# Written by the resolver-probe-metrics package for the timer's period; purging the package "
                "removes it\n")
# What earlier releases gave: 1.1.0's playbook, and its page's and manual's
# drop-in as systemctl edit keeps it (Debian 12's and 13's keep the lines
# between its comments; Debian 11's, the whole text typed).
EARLIER_PLAYBOOK = "[Timer]\nOnUnitActiveSec=\nOnUnitActiveSec=60min\n"
EARLIER_PAGE = ("### Editing /etc/systemd/system/resolver-probe-metrics.timer.d/override.conf\n"
                "### Anything between here and the comment below will become the new contents of the file\n\n"
                "[Timer]\n  OnUnitActiveSec=\nOnUnitActiveSec=15min  \n\n"
                "### Lines below this comment will be discarded\n")
REPAIRED = PACKAGE_MARK + "[Timer]\nOnUnitActiveSec=\nOnBootSec=1min\nOnUnitActiveSec={0}\n"
TOLD = PACKAGE_MARK + "[Service]\nEnvironment=RESOLVER_PROBE_METRICS_PERIOD={0}\n"
MOVE = "[Unit]\nConditionPathIsDirectory=\nConditionPathIsDirectory=/srv/textfiles\n"


def maintainer_cases(watch):
    """name, the script and its arguments, the drop-ins before ({path under
    the root: text}), after (a changed or new file's text, None for one
    gone; the others must stay as they were), and words said (each must
    be; none where the list is empty)."""
    playbook_timer = watch.managed("resolver_probe_watch_period", watch.TIMER_PERIOD.format(15).encode()).decode()
    playbook_service = watch.managed("resolver_probe_watch_period", watch.SERVICE_PERIOD.format(900).encode()).decode()
    configure = (POSTINST, "configure", "1.1.0")
    return [
        ("a fresh install", (POSTINST, "configure", ""), {}, {}, []),
        ("an upgrade from 1.1.0 without a drop-in", configure, {}, {}, []),
        ("an upgrade over 1.1.0's playbook drop-in of 60 minutes", configure,
         {TIMER_D + "period.conf": EARLIER_PLAYBOOK},
         {TIMER_D + "period.conf": REPAIRED.format("60min"), SERVICE_D + "period.conf": TOLD.format(3600)},
         ["period.conf cleared the timer's boot trigger", "its period (60min) kept", "every 3600 s"]),
        ("an upgrade over 1.1.0's page's drop-in, as systemctl edit keeps it", configure,
         {TIMER_D + "override.conf": EARLIER_PAGE},
         {TIMER_D + "override.conf": REPAIRED.format("15min"), SERVICE_D + "period.conf": TOLD.format(900)},
         ["override.conf cleared the timer's boot trigger", "every 900 s"]),
        ("1.1.0's drop-in of the package's own period: repaired, no service drop-in", configure,
         {TIMER_D + "period.conf": "[Timer]\nOnUnitActiveSec=\nOnUnitActiveSec=5min\n"},
         {TIMER_D + "period.conf": REPAIRED.format("5min")}, ["its period (5min) kept"]),
        ("1.2.0's playbook drop-ins: nothing to do", configure,
         {TIMER_D + "period.conf": playbook_timer, SERVICE_D + "period.conf": playbook_service}, {}, []),
        ("the administrator's drop-in that clears the boot trigger with more in it: named, not changed", configure,
         {TIMER_D + "site.conf": "[Timer]\nOnUnitActiveSec=\nOnUnitActiveSec=10min\nAccuracySec=1s\n"},
         {SERVICE_D + "period.conf": TOLD.format(600)},
         ["site.conf clears the timer's triggers and sets none that starts it after a reboot", "every 600 s"]),
        ("an empty OnCalendar= clears the boot trigger too", configure,
         {TIMER_D + "calendar.conf": "[Timer]\nOnCalendar=\n"}, {},
         ["calendar.conf clears the timer's triggers"]),
        ("a later drop-in that sets the boot trigger again: nothing named but the period", configure,
         {TIMER_D + "a.conf": "[Timer]\nOnUnitActiveSec=\nOnUnitActiveSec=1h 30min\nAccuracySec=1s\n",
          TIMER_D + "b.conf": "[Timer]\nOnBootSec=2min\n"},
         {SERVICE_D + "period.conf": TOLD.format(5400)}, ["every 5400 s: "]),
        ("a clearing line outside [Timer] counts for nothing", configure,
         {TIMER_D + "unit.conf": "[Unit]\nOnUnitActiveSec=\n"}, {}, []),
        ("the service's drop-in tells another period: named", configure,
         {TIMER_D + "period.conf": playbook_timer, SERVICE_D + "period.conf": TOLD.format(300)}, {},
         ["every 900 s, but", "tells the metrics 300 s"]),
        ("a period the metrics cannot tell: named", configure,
         {TIMER_D + "period.conf": "[Timer]\nOnUnitActiveSec=\nOnBootSec=1min\nOnUnitActiveSec=2 months\n"}, {},
         ["2 months is not one the metrics can tell"]),
        ("a service drop-in of the administrator's at period.conf: named, not replaced", configure,
         {TIMER_D + "period.conf": playbook_timer, SERVICE_D + "period.conf": "[Service]\nNice=5\n"}, {},
         ["set RESOLVER_PROBE_METRICS_PERIOD=900 in"]),
        ("purge: the playbook's and the package's period drop-ins go, the administrator's stay", (POSTRM, "purge"),
         {TIMER_D + "period.conf": playbook_timer, SERVICE_D + "period.conf": TOLD.format(900),
          SERVICE_D + "move.conf": MOVE, TIMER_D + "site.conf": "[Timer]\nAccuracySec=1s\n"},
         {TIMER_D + "period.conf": None, SERVICE_D + "period.conf": None}, []),
        ("purge of the playbook's alone: their folders go too", (POSTRM, "purge"),
         {TIMER_D + "period.conf": playbook_timer, SERVICE_D + "period.conf": playbook_service},
         {TIMER_D + "period.conf": None, SERVICE_D + "period.conf": None, TIMER_D: None, SERVICE_D: None}, []),
        ("remove keeps the period", (POSTRM, "remove"),
         {TIMER_D + "period.conf": playbook_timer, SERVICE_D + "period.conf": playbook_service}, {}, []),
    ]


def tree_of(root):
    found = {}
    for folder, folders, files in os.walk(root):
        for name in folders:
            found[os.path.relpath(os.path.join(folder, name), root) + "/"] = ""
        for name in files:
            with open(os.path.join(folder, name)) as f:
                found[os.path.relpath(os.path.join(folder, name), root)] = f.read()
    return found


def check_maintainer_scripts(checks, watch, folder):
    for number, (name, (script, *args), before, changed, words) in enumerate(maintainer_cases(watch)):
        root = os.path.join(folder, f"dpkg-root-{number}")
        for path, text in before.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        os.makedirs(root, exist_ok=True)
        want = tree_of(root)
        for path, text in changed.items():
            if text is None:
                want.pop(path, None)
            else:
                want[path] = text
                want[os.path.dirname(path.rstrip("/")) + "/"] = ""
        done = subprocess.run(["sh", script, *args], env=dict(support.clean_env(), DPKG_ROOT=root),
                              capture_output=True, text=True, timeout=60)
        got = tree_of(root)
        said = done.stdout + done.stderr
        checks.expect(f"{os.path.basename(script)} {' '.join(args)}: {name}",
                      done.returncode == 0 and got == want and (all(word in said for word in words) if words
                                                                else said == ""),
                      f"status {done.returncode}, said {said!r}\ngot  {got}\nwant {want}")


def generated_span(chance):
    """A time span as systemd.time(7) writes them: some parts, each a number
    and a unit (or none, for seconds), with or without spaces between."""
    units = ["", "s", "sec", "seconds", "m", "min", "minutes", "h", "hr", "hours", "d", "days", "w", "weeks",
             "ms", "msec", "us"]
    parts = []
    for _ in range(chance.randint(1, 3)):
        number = str(chance.randint(0, 400)) if chance.random() < 0.8 else f"{chance.randint(0, 9)}.{chance.randint(0, 9)}"
        parts.append(number + chance.choice([" ", ""]) * (chance.random() < 0.2) + chance.choice(units))
    return chance.choice([" ", ""]).join(parts)


def check_time_spans(checks, count=300, seed=4242):
    """The postinst's reading of a timer's period, against systemd's own: the
    same whole seconds for each seeded generated span, and nothing for
    what systemd refuses or for a unit it does not take (months, years)."""
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        support.skip("systemd-analyze is not installed (Debian's systemd)")
    chance = random.Random(seed)
    spans = [generated_span(chance) for _ in range(count)] + ["2 months", "1y", "15 fortnights", "min", "", "-5min"]
    reader = subprocess.run(["sh", "-c", '. "$0"; for span; do printf "%s|%s\n" "$span" "$(span_seconds "$span")"; done',
                             POSTINST, *spans], capture_output=True, text=True, timeout=60, env=support.clean_env())
    ours = dict(line.rsplit("|", 1) for line in reader.stdout.splitlines())
    wrong = []
    for span in spans:
        done = subprocess.run([analyze, "timespan", span], capture_output=True, text=True, timeout=60)
        micro = re.search(r"(?:μs|us): ([0-9]+)", done.stdout)
        takes_units = not re.search(r"[0-9.]\s*(M|months?|y|years?)\b", span)
        theirs = str(int(micro[1]) // 1000000) if done.returncode == 0 and micro and takes_units else ""
        if ours.get(span) != theirs:
            wrong.append(f"{span!r}: ours {ours.get(span)!r}, systemd's {theirs!r}")
    checks.expect(f"{len(spans)} time spans (seed {seed}) read as systemd reads them, in whole seconds",
                  reader.returncode == 0 and not wrong, "\n".join(wrong[:10]) + reader.stderr)


def main():
    if shutil.which("dpkg-deb") is None:
        support.skip("dpkg-deb is not installed")
    watch = import_watch()
    checks = support.Checks()
    with tempfile.TemporaryDirectory() as folder:
        dist, other = make_dist(folder, "a"), make_dist(folder, "b")
        check_plans(checks, watch, dist, other)
        check_files(checks, watch, dist)
        check_busy_dpkg(checks, folder)
        check_lost_controller(checks, folder)
        check_look(checks, folder)
        check_failure_reads_payload(checks, folder)
        check_changing(checks, folder)
        check_maintainer_scripts(checks, watch, folder)
        check_time_spans(checks)
    checks.finish()


if __name__ == "__main__":
    main()
