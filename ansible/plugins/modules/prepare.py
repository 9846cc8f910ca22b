"""The documentation of the action of the same name in plugins/action/,
which does its work on the controller, as ansible-core's raw does."""

DOCUMENTATION = r"""
---
module: prepare
short_description: Take every host's settings for the fleet run, check the run-wide ones and make the reports folder
description:
  - "Once per batch, on the controller, before any host of the batch is touched."
  - "Templates the role probe's settings for each host of the batch that takes part (a when: on the role is honoured), with Ansible's own precedence: role defaults, inventory, play vars, role vars and parameters, include_role vars, -e."
  - "Fails when a run-wide setting cannot be templated for a host or the hosts disagree on one, when resolver_probe_dist holds no release tarball or two releases of one target, when the reports folder cannot be written or another run writes into it, when resolver_probe_timeout is wrong for every host, in check mode, and under a strategy that lets hosts run ahead of each other (free, host_pinned)."
  - "A host whose own settings do not fit is not run, and the run goes on."
  - "The role probe registers its result as resolver_probe_settings, which the other steps read."
  - "The settings, with their defaults (the role's defaults/main.yml):"
  - "resolver_probe_dist (run-wide, no default): the folder on the controller that holds the release tarballs, one release of each target."
  - "resolver_probe_reports (run-wide, default reports): the folder on the controller that takes the reports and the summaries, relative to the folder ansible-playbook runs in."
  - "resolver_probe_strict (run-wide, default false): when true, each host that is not ok fails, and the run's exit status is non-zero."
  - "resolver_probe_host (each host's, default pool.ntp.org.) and resolver_probe_service (each host's, default 123): what the probe asks about."
  - "resolver_probe_timeout (each host's, default 60): seconds a run may take on a host before it is cut short, a whole number above 0."
  - "resolver_probe_targets (each host's, default x86_64: linux-x86_64, aarch64: linux-arm64, armv7l: linux-armhf, armv8l: linux-armhf): the release target for each userland architecture."
version_added: 1.1.0
options: {}
notes:
  - "Takes no arguments: its settings are the role probe's variables."
  - "The role has no argument spec: Ansible would check it with a task of its own on every host, which costs as much as the probe's own step; this step checks the same before any host is touched."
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
play:
  description: The id of the play, so that a later play's steps never take an earlier one's result.
  type: str
  returned: success
hosts:
  description:
    - For each host of the batch that takes part, run_wide (resolver_probe_dist, resolver_probe_reports, resolver_probe_strict as a boolean) and host (resolver_probe_host, resolver_probe_service, resolver_probe_timeout, resolver_probe_targets), as templated for it.
    - And not_run, why the host cannot be probed with its settings (Ansible's own words for an undefined variable included), when it cannot.
  type: dict
  returned: success
"""
