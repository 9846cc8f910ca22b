#!/usr/bin/env python3
"""The companion's look below getaddrinfo against real faults of the
resolver's path: in fresh namespaces, with dnsmasq serving the zone
"test." on 127.0.0.1, fault servers (probe_support.FaultServer), a
forwarder of our own on 127.0.0.53, addresses where nothing listens or
no route goes, and the resolver's files bound in per case. For each case
the companion runs the real probe as a timer would, and its metrics must
name the fault's cause, the nameserver it is of, and each nameserver's
state. A healthy name must cost no query beyond the probe's own.

Usage: cause_test.py COMPANION PROBE
"""

import os
import re
import sys
import tempfile

import probe_support as support

DNSMASQ = support.DNSMASQ
FAULT = support.FaultServer.ADDRESS
NOBODY = ["127.0.0.3", "127.0.0.4", "127.0.0.5"]  # nothing listens: refused at once
NO_ROUTE = "192.0.2.53"  # the namespace has no route but loopback's
STUB = "127.0.0.53"  # forwards to the fault server
LONE_STUB = "127.0.0.54"  # forwards nowhere
ZONE = ["--host-record=dual.test,192.0.2.10,2001:db8::10", "--host-record=v4.test,192.0.2.4",
        "--txt-record=text-only.test,no address"]
NSSWITCH = "hosts: files dns\nservices: files\n"
SERVICES = "ntp\t\t123/udp\n"
OPTIONS = "options attempts:1 timeout:1\n"

# name: (host, service, nameservers, fault server's behaviour, other files, the resolver's options)
#        -> (cause, its nameserver, each nameserver's state in order)
CASES = {
    "the name does not exist": (("missing.test", "123", [DNSMASQ], None, {}, OPTIONS),
                                ("nxdomain", DNSMASQ, ["nxdomain"])),
    "the name has no address": (("text-only.test", "123", [DNSMASQ], None, {}, OPTIONS),
                                ("no_address", DNSMASQ, ["no_address"])),
    "nothing listens": (("dual.test", "123", NOBODY[:1], None, {}, OPTIONS),
                        ("port_unreachable", NOBODY[0], ["port_unreachable"])),
    "REFUSED": (("dual.test", "123", [FAULT], "refused", {}, OPTIONS), ("refused", FAULT, ["refused"])),
    "SERVFAIL": (("dual.test", "123", [FAULT], "servfail", {}, OPTIONS), ("servfail", FAULT, ["servfail"])),
    "NOTIMP": (("dual.test", "123", [FAULT], "notimp", {}, OPTIONS), ("notimp", FAULT, ["notimp"])),
    "silent": (("dual.test", "123", [FAULT], "silent", {}, OPTIONS), ("silent", FAULT, ["silent"])),
    "truncated, TCP refused": (("dual.test", "123", [FAULT], "truncated", {}, OPTIONS),
                               ("tc_tcp_refused", FAULT, ["tc_tcp_refused"])),
    "truncated, TCP closed": (("dual.test", "123", [FAULT], "tcp-closed", {}, OPTIONS),
                              ("tc_tcp_closed", FAULT, ["tc_tcp_closed"])),
    # glibc takes a FORMERR as final and never asks the next server.
    "FORMERR first, a second server fine": (("dual.test", "123", [FAULT, DNSMASQ], "formerr", {}, OPTIONS),
                                            ("formerr", FAULT, ["formerr", "addresses"])),
    "silent first, a second server fine": (("dual.test", "123", [FAULT, DNSMASQ], "silent", {}, OPTIONS),
                                           ("slow_first_nameserver", FAULT, ["silent", "addresses"])),
    "AAAA dropped": (("dual.test", "123", [FAULT], "drop-aaaa", {}, OPTIONS),
                     ("aaaa_dropped", FAULT, ["addresses"])),
    "no route to the nameserver": (("dual.test", "123", [NO_ROUTE], None, {}, OPTIONS),
                                   ("no_route", NO_ROUTE, ["no_route"])),
    # Without a nameserver line the resolver asks 127.0.0.1: here
    # dnsmasq, which refuses a name outside its zone.
    "no nameserver line": (("outside.example", "123", [], None, {}, OPTIONS),
                           ("no_nameserver_line", DNSMASQ, ["refused"])),
    "four nameservers, only the fourth answers": (("dual.test", "123", NOBODY + [DNSMASQ], None, {}, OPTIONS),
                                                  ("nameservers_beyond_three", "", ["port_unreachable"] * 3)),
    # A forwarder whose upstream is gone is silent itself, as one that
    # hangs: the look cannot tell the two apart, and does not try.
    "a forwarder on 127.0.0.53, its upstream gone": (("dual.test", "123", [STUB], None, {}, OPTIONS),
                                                     ("silent", STUB, ["silent"])),
    # dnsmasq takes an upstream's REFUSED as no answer: a forwarder with
    # no upstream at all refuses.
    "a forwarder on 127.0.0.54 with no upstream": (("dual.test", "123", [LONE_STUB], None, {}, OPTIONS),
                                                   ("refused", LONE_STUB, ["refused"])),
    "a forwarder on 127.0.0.53, its upstream failing": (("dual.test", "123", [STUB], "servfail", {}, OPTIONS),
                                                        ("servfail", STUB, ["servfail"])),
    "the hosts line without dns": (("dual.test", "123", [DNSMASQ], None, {"nsswitch.conf": "hosts: files\n"}, OPTIONS),
                                   ("nss_hosts_without_dns", "", [])),
    "the service missing from /etc/services": (("dual.test", "time-sync", [DNSMASQ], None, {}, OPTIONS),
                                               ("service_not_in_etc_services", "", [])),
    # A numeric address of the other family fails AF_INET: no nameserver
    # is asked, and no rule names a cause. Where the resolver sends no
    # query (this, the two above), neither does the look.
    "a numeric address of the other family": (("::1", "123", [DNSMASQ], None, {}, OPTIONS), ("unknown", "", [])),
    # Four queries of the probe fail; the look's are answered.
    "a fault healed before the look": (("v4.test", "123", [FAULT], "heal-after:4", {}, OPTIONS),
                                       ("answers_now", FAULT, ["addresses"])),
    # The resolver's own limits: three servers, silent, with its default
    # five seconds and two attempts; the run's deadline cuts the probe.
    "three silent servers, the resolver's defaults": (("dual.test", "123", ["127.0.0.2", "127.0.0.6", "127.0.0.7"],
                                                       "silent", {}, ""),
                                                      ("silent", FAULT, ["silent"] * 3)),
}

SAMPLE = re.compile(r'^(resolver_probe_[a-z_]+)\{([^}]*)\} (\S+)$')
LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')


def samples(metrics, name):
    """Each sample of a family: its labels as a dict, and its value."""
    found = []
    for line in metrics.splitlines():
        match = SAMPLE.match(line)
        if match and match.group(1) == name:
            found.append((dict(LABEL.findall(match.group(2))), match.group(3)))
    return found


def run_companion(companion, probe, host, service, timeout):
    command = [companion, "-o", "-p", probe, "-t", str(timeout), "-s", service, host]
    return support.run(command)


def fault_servers(behaviour, nameservers):
    """The fault servers a case's nameservers need: each of 127.0.0.2,
    .6 and .7 it names, or the forwarder's upstream."""
    addresses = [server for server in nameservers if server in ("127.0.0.2", "127.0.0.6", "127.0.0.7")]
    if STUB in nameservers:
        addresses = [FAULT]
    return [support.FaultServer(behaviour, address) for address in addresses] if behaviour else []


def check_case(checks, resolver, companion, probe, name, case):
    (host, service, nameservers, behaviour, files, options), (cause, server, states) = case
    resolver.set_resolv_conf("".join(f"nameserver {s}\n" for s in nameservers) + options)
    resolver.set_file("nsswitch.conf", files.get("nsswitch.conf", NSSWITCH))
    servers = fault_servers(behaviour, nameservers)
    for fault in servers:
        fault.__enter__()
    try:
        process = run_companion(companion, probe, host, service, 5 if not options else 20)
    finally:
        for fault in servers:
            fault.__exit__(None, None, None)
    metrics = process.stdout.decode(errors="replace")
    kind = "" if not server else "loopback" if server.startswith("127.") else "remote"
    found = samples(metrics, "resolver_probe_cause_info")
    want = [{"query_host": host, "query_service": service, "cause": cause, "nameserver": server,
             "nameserver_kind": kind}]
    told = [labels["state"] for labels, _ in samples(metrics, "resolver_probe_nameserver_state_info")]
    checks.expect(f"{name}: {cause}", process.returncode == 0 and [labels for labels, _ in found] == want
                  and told == states and len(samples(metrics, "resolver_probe_look_duration_seconds")) == 1,
                  f"status {process.returncode}, causes {found}, states {told}; stderr "
                  f"{process.stderr.decode(errors='replace')[:400]}")


def check_healthy(checks, resolver, companion, probe):
    """A name whose report is well: no look, and not one query more than
    the probe alone sends (the fault server passes every query on)."""
    resolver.set_resolv_conf(f"nameserver {FAULT}\n" + OPTIONS)
    resolver.set_file("nsswitch.conf", NSSWITCH)
    counts = []
    for command in ([probe, "dual.test", "123"], None):
        with support.FaultServer("heal-after:0") as fault:
            if command is None:
                process = run_companion(companion, probe, "dual.test", "123", 10)
                metrics = process.stdout.decode(errors="replace")
            else:
                support.run(command)  # the probe runs as the companion runs it
            counts.append(fault.queries)
    checks.expect("a healthy name: no look, no query beyond the probe's own",
                  counts[0] == counts[1] and "resolver_probe_success{" in metrics
                  and not samples(metrics, "resolver_probe_cause_info")
                  and not samples(metrics, "resolver_probe_look_duration_seconds"),
                  f"queries: probe alone {counts[0]}, with the companion {counts[1]}")


def main():
    companion, probe = (os.path.abspath(path) for path in sys.argv[1:3])
    support.enter_sandbox()
    checks = support.Checks()
    with tempfile.TemporaryDirectory() as folder, \
            support.Resolver("127.0.0.1 localhost\n", ZONE, {"services": SERVICES}) as resolver:
        if support.EMULATOR:
            probe = support.emulated(folder, probe)
            companion = companion if support.LOADER else support.emulated(folder, companion)
        resolver.start_stub(STUB, [f"--server={FAULT}"])
        resolver.start_stub(LONE_STUB, [])
        check_healthy(checks, resolver, companion, probe)
        for name, case in CASES.items():
            check_case(checks, resolver, companion, probe, name, case)
    checks.finish()


if __name__ == "__main__":
    main()
