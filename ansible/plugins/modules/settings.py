"""The documentation of the action of the same name in plugins/action/,
which does its work on the controller, as ansible-core's raw does."""

DOCUMENTATION = r"""
---
module: settings
short_description: Take this host's settings for the fleet run
description:
  - "Templates the role's settings for this host, with Ansible's own precedence, without touching the host."
  - "Refuses check mode and a strategy that lets hosts run ahead of each other (free, host_pinned), on every host, so that the run ends before any host is touched."
  - "The role probe registers its result as resolver_probe_settings, which the other steps read."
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
  resolver_probe.fleet.settings: {}
"""

RETURN = r"""
---
play:
  description: The id of the play, so that a later play's steps never take an earlier one's result.
  type: str
  returned: always
run_wide:
  description: resolver_probe_dist, resolver_probe_reports and resolver_probe_strict (a boolean), as templated for this host.
  type: dict
  returned: always
host:
  description: resolver_probe_host, resolver_probe_service, resolver_probe_timeout and resolver_probe_targets, as templated for this host.
  type: dict
  returned: always
not_run:
  description: Why the host cannot be probed with its settings, Ansible's own words for an undefined variable included.
  type: str
  returned: when the host cannot be probed
"""
