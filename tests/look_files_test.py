#!/usr/bin/env python3
"""The look's readers of nsswitch.conf, /etc/hosts and /etc/services
against the C library's own reading of the same files: seeded generated
files, bound over /etc in fresh namespaces, each read by the C library
(the probe's, under the root's C library where the release runs this
with its loader) and by the look's readers (look_test --files), which
must agree on every case.

  hosts:     with "hosts: files", whether the name is answered
  nsswitch:  whether a lookup reaches dns (a nameserver of ours counts
             the queries), for a name the hosts file has and for one it
             has not
  services:  whether the probe's UDP lookup of 127.0.0.1 takes the service

Usage: look_files_test.py LOOK_TEST PROBE
"""

import os
import random
import re
import subprocess
import sys

import probe_support as support

SEED = 46
ROUNDS = 300
DNS_NAME, DNS_ADDRESS, HOSTS_ADDRESS, HOSTS_ADDRESS6 = "dual.test", "192.0.2.10", "192.0.2.77", "2001:db8::77"
NAMES = ["pool.test", "Pool.TEST", "pool.test.", "alias", "other.test", "pool"]
ADDRESSES = ["192.0.2.1", "2001:db8::1", "::1", "192.0.2.300", "not-an-address", "10.1"]
SERVICES = ["ntp", "NTP", "sntp", "time-sync", "nts"]
NUMBERS = ["123", "0", "65535", "65536", "99999", "0123"]


def spaces(rng):
    return rng.choice([" ", "\t", "  ", " \t "])


def hosts_line(rng):
    names = [rng.choice(NAMES) for _ in range(rng.randint(0, 3))]
    line = rng.choice(["", " "]) + rng.choice(ADDRESSES) + "".join(spaces(rng) + name for name in names)
    at = rng.randint(0, len(line))
    return (line[:at] + "#" + line[at:] if rng.random() < 0.2 else line) + rng.choice(["", "\r", " "])


def nsswitch_text(rng):
    sources = []
    for _ in range(rng.randint(0, 4)):
        sources.append(rng.choice(["files", "dns", "nosuch"]))
        if rng.random() < 0.4:
            sources.append("[" + " ".join(rng.choice(["NOTFOUND=return", "!UNAVAIL=return", "SUCCESS=continue",
                                                       "notfound=RETURN", "!SUCCESS=return", "UNAVAIL=return"])
                                          for _ in range(rng.randint(1, 2))) + "]")
    line = rng.choice(["hosts:", "Hosts:", "hosts :", " hosts:"]) + "".join(spaces(rng) + s for s in sources)
    before = rng.choice(["", "passwd: files\n", "# hosts: dns\n"])
    return before + line + rng.choice(["", " # dns", "\n"]) + "\n"


def services_text(rng):
    lines = []
    for _ in range(rng.randint(0, 4)):
        aliases = "".join(spaces(rng) + rng.choice(SERVICES) for _ in range(rng.randint(0, 2)))
        lines.append(rng.choice(SERVICES) + spaces(rng) + rng.choice(["123", "4460", "x"]) + "/"
                     + rng.choice(["udp", "tcp", "UDP"]) + aliases + rng.choice(["", "  # comment"]))
    return "\n".join(lines) + "\n"


def libc_version():
    """The version of the C library the probe runs under: the root's
    loader's, where the release runs this with one, else this machine's."""
    if support.LOADER:
        # libc.so.6 runs as a program, and says its version.
        libraries = support.EMULATOR[support.EMULATOR.index("--library-path") + 1].split(":")[0]
        said = subprocess.run(support.EMULATOR + [os.path.join(libraries, "libc.so.6")], stdout=subprocess.PIPE,
                              text=True).stdout
        return re.search(r"version (\d+\.\d+)", said).group(1)
    return os.confstr("CS_GNU_LIBC_VERSION").split()[-1]


def ours(look_test, host, service):
    command = support.tool_command(look_test, ["--files", "/etc/nsswitch.conf", "/etc/hosts", "/etc/services",
                                               host, service, LIBC])
    out = subprocess.run(command, stdout=subprocess.PIPE, check=True, text=True).stdout.split()
    return {key: value == "1" for key, value in (item.split("=") for item in out)}


def answered(probe, host, service="123"):
    """The probe's AF_UNSPEC section for host: whether it has an address,
    and whether it says the service is not supported."""
    report = support.run(support.probe_command(probe, [host, service])).stdout
    section = report.split(b"\nAF_INET:")[0]
    return b"\n\t" in section, b"Servname not supported" in section


def check_hosts(checks, resolver, look_test, probe, rng):
    resolver.set_file("nsswitch.conf", "hosts: files\n")
    wrong = []
    for _ in range(ROUNDS):
        text = "".join(hosts_line(rng) + "\n" for _ in range(rng.randint(1, 4)))
        resolver.set_file("hosts", text)
        name = rng.choice(NAMES)
        libc = answered(probe, name)[0]
        if ours(look_test, name, "123")["hosts"] != libc:
            wrong.append(f"{name!r} in {text!r}: the C library {'answers' if libc else 'does not'}")
    checks.expect(f"/etc/hosts: {ROUNDS} generated files read as the C library reads them", not wrong,
                  "\n".join(wrong[:5]))


def check_nsswitch(checks, resolver, look_test, probe, rng):
    wrong = []
    resolver.set_resolv_conf(f"nameserver {support.FaultServer.ADDRESS}\noptions attempts:1 timeout:1\n")
    for _ in range(ROUNDS):
        text = nsswitch_text(rng)
        resolver.set_file("nsswitch.conf", text)
        in_hosts = rng.random() < 0.5
        # Both families, so that no section of the probe's finds the file without an answer.
        resolver.set_file("hosts", f"{HOSTS_ADDRESS} {DNS_NAME}\n{HOSTS_ADDRESS6} {DNS_NAME}\n" if in_hosts
                          else "127.0.0.1 localhost\n")
        # Every query passed on to dnsmasq, and counted.
        with support.FaultServer("heal-after:0") as counter:
            answered(probe, DNS_NAME)
            libc = counter.queries > 0
        if ours(look_test, DNS_NAME, "123")["dns"] != libc:
            wrong.append(f"{text!r}, the name {'in' if in_hosts else 'not in'} the hosts file: "
                         f"the C library {'asks' if libc else 'does not ask'} dns")
    checks.expect(f"nsswitch.conf: {ROUNDS} generated hosts lines read as the C library reads them", not wrong,
                  "\n".join(wrong[:5]))


def check_services(checks, resolver, look_test, probe, rng):
    resolver.set_file("nsswitch.conf", "hosts: files\nservices: files\n")
    resolver.set_file("hosts", "127.0.0.1 localhost\n")
    wrong = []
    for _ in range(ROUNDS):
        text = services_text(rng)
        resolver.set_file("services", text)
        service = rng.choice(SERVICES + NUMBERS)
        libc = not answered(probe, "127.0.0.1", service)[1]
        if ours(look_test, "127.0.0.1", service)["service"] != libc:
            wrong.append(f"{service!r} in {text!r}: the C library {'takes' if libc else 'refuses'} it")
    checks.expect(f"/etc/services: {ROUNDS} generated files read as the C library reads them", not wrong,
                  "\n".join(wrong[:5]))


LIBC = libc_version()


def main():
    look_test, probe = sys.argv[1:3]
    support.enter_sandbox()
    checks = support.Checks()
    rng = random.Random(SEED)
    zone = [f"--host-record={DNS_NAME},{DNS_ADDRESS}"]
    with support.Resolver("127.0.0.1 localhost\n", zone, {"services": ""}) as resolver:
        check_hosts(checks, resolver, look_test, probe, rng)
        check_nsswitch(checks, resolver, look_test, probe, rng)
        check_services(checks, resolver, look_test, probe, rng)
    print(f"(read by glibc {LIBC})")
    checks.finish()


if __name__ == "__main__":
    main()
