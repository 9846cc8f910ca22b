"""The documentation of the action of the same name in plugins/action/,
which does its work on the controller, as ansible-core's raw does."""

DOCUMENTATION = r"""
---
module: watch
short_description: Put the watch on the host as the role watch's settings say
description:
  - "Reads what the host has in one round trip, and changes what differs in a second: the release's packages with dpkg on a Debian-family host, the tarball's binaries and the package's units under /usr/local on another host with systemd, the binaries and a cron line on a host without."
  - "Supports check mode and diff mode; runs the companion once when it changed the watch."
  - "Needs root on the host and nothing there but sh and the usual utilities."
version_added: 1.1.0
options: {}
notes:
  - "Takes no arguments: its settings are the role watch's variables."
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
author: resolver-probe developers
"""

EXAMPLES = r"""
---
# The task of the role resolver_probe.fleet.watch, which plays it in its place.
- name: Put the watch on the host
  resolver_probe.fleet.watch: {}
"""

RETURN = r"""
---
mode:
  description: How the host runs the watch.
  type: str
  returned: unless not run
  choices: [dpkg, local, cron]
version:
  description: The release's version, for a Debian-family host with the watch present.
  type: str
  returned: with dpkg and state present
status:
  description: ok, or not run when the release has no build for the host.
  type: str
  returned: always
"""
