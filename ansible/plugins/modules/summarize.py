"""The documentation of the action of the same name in plugins/action/,
which does its work on the controller, as ansible-core's raw does."""

DOCUMENTATION = r"""
---
module: summarize
short_description: Write the fleet run's summary.txt and summary.json
description:
  - "Once per batch, on the controller, after every host of the batch: covers every host of the run so far."
  - "With resolver_probe_strict, the last batch's fails when a host is not ok, after the summaries are written."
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
  resolver_probe.fleet.summarize: {}
"""

RETURN = r"""
---
msg:
  description: How many hosts the summary covers, and where it is.
  type: str
  returned: always
"""
