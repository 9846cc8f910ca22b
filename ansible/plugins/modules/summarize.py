"""The documentation of the action of the same name in plugins/action/,
which does its work on the controller, as ansible-core's raw does."""

DOCUMENTATION = r"""
---
module: summarize
short_description: Write the fleet run's summary.txt and summary.json
description:
  - "Also not-ok.hosts: the names of the hosts that are not ok, one a line, for --limit @FILE."
  - "Once per batch, on the controller, after every host of the batch, those the probe failed included: covers every host of the run so far, earlier plays of the same run into the same folder too."
  - "Then gives the reports folder's lock back, which the next batch's prepare takes again."
  - "Past the play's max_fail_percentage (the share of the batch's hosts that failed, as Ansible counts them), it fails, once for the batch, which ends the play as Ansible would end it without the role."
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
  description: How many hosts the summary covers, and where it is; past the play's max_fail_percentage, why the play ends.
  type: str
  returned: always
told:
  description: What the step shows at the run's end, whatever the verbosity, a line each; the summary's counts, each host that is not ok with its cause, the --limit that runs them again, and the path of summary.txt.
  type: list
  elements: str
  returned: always
over_limit:
  description: Past the play's max_fail_percentage, why the play ends; the step has then failed, once for the batch, which ends the play.
  type: str
  returned: when the failed share of the batch is above the play's max_fail_percentage
"""
