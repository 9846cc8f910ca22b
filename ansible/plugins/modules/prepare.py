"""The documentation of the action of the same name in plugins/action/,
which does its work on the controller, as ansible-core's raw does."""

DOCUMENTATION = r"""
---
module: prepare
short_description: Check the fleet run's run-wide settings and make the reports folder
description:
  - "Once per batch, on the controller, before any host of the batch is touched."
  - "Fails when the hosts of the run disagree on a run-wide setting, when resolver_probe_dist holds no release tarball or two releases of one target, when the reports folder cannot be written, and when resolver_probe_timeout is wrong for every host."
version_added: 1.1.0
options: {}
notes:
  - "Takes no arguments: its settings are the role probe's variables."
author: resolver-probe developers
"""

EXAMPLES = r"""
---
# A task of the role resolver_probe.fleet.probe, which plays it in its place.
- name: A step of the fleet run
  resolver_probe.fleet.prepare: {}
"""

RETURN = r"""
---
{}
"""
