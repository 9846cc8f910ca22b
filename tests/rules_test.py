#!/usr/bin/env python3
"""The alerting rules (prometheus/resolver-probe.rules.yml) through
Prometheus' own promtool, from Debian's package unpacked (debian_tools):
the rules check, and their unit tests (resolver-probe.rules.test.yml: each
alert on hosts where it must fire and where it must not).

Usage: rules_test.py FOLDER   (where the unpacked package is kept)
"""

import os
import subprocess
import sys

import debian_tools
import probe_support as support

RULES = os.path.join(os.path.dirname(support.HERE), "prometheus")


def main():
    promtool = os.path.join(debian_tools.unpacked("prometheus", sys.argv[1]), "usr", "bin", "promtool")
    checks = support.Checks()
    for name, command in [("promtool check rules", ["check", "rules", "resolver-probe.rules.yml"]),
                          ("promtool test rules", ["test", "rules", "resolver-probe.rules.test.yml"])]:
        process = subprocess.run([promtool, *command], cwd=RULES, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        checks.expect(name, process.returncode == 0 and "SUCCESS" in process.stdout, process.stdout)
    checks.finish()


if __name__ == "__main__":
    main()
