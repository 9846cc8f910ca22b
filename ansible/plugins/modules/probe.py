"""The documentation of the action of the same name in plugins/action/,
which does its work on the controller, as ansible-core's raw does."""

DOCUMENTATION = r"""
---
module: probe
short_description: Run resolver-probe on the host with its own resolver and bring the report home
description:
  - "Over the host's ssh connection, with nothing but sh and the usual utilities there: reads the userland's architecture, runs the release's build for it under timeout(1) in a folder of its own, then its companion, which reads the installed time clients' sources, and removes the folder."
  - "Writes the report into the reports folder on the controller. A host that is not ok is skipped, with its status and why; the run goes on. Under resolver_probe_strict, it fails instead."
  - "The role probe registers its result as resolver_probe_outcome, which the summary reads."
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
  resolver_probe.fleet.probe: {}
"""

RETURN = r"""
---
status:
  description: What became of the host.
  type: str
  returned: always
  choices: [ok, cut short, not run, unreachable]
asked:
  description: The host, service and timeout the probe was run with.
  type: dict
  returned: always
report:
  description: The report's file name in the reports folder, or null.
  type: str
  returned: always
sections:
  description: The report's complete sections by heading, each with its ipv4 and ipv6 counts and its error text.
  type: dict
  returned: always
waiting:
  description: The section whose answer the probe was still waiting for when it was cut.
  type: str
  returned: when cut short
message:
  description: Why, in the cause's own words.
  type: str
  returned: when the status is not ok
time_clients:
  description: >-
    The host's installed time clients as its companion (resolver-probe-metrics, from the same tarball) tells them:
    each with client, up, sources (name, kind, address, reachable, selected, address_resolves), unresolved and
    left_out; empty when none is installed, null when the companion did not tell.
  type: list
  elements: dict
  returned: when the probe ran from a release whose tarball holds the companion
time_clients_error:
  description: Why the companion did not tell of the time clients.
  type: str
  returned: when time_clients is null
cause:
  description: >-
    The cause of the failure as the host's companion names it, looking below the resolver (resolver-probe-metrics(1),
    THE CAUSE): cause, nameserver (empty for a cause of the files), nameserver_kind (loopback, remote or empty) and
    nameservers (each address, kind and state); null when the companion named none.
  type: dict
  returned: when the AF_UNSPEC section holds no address and the release's tarball holds the companion
cause_error:
  description: Why the companion named no cause.
  type: str
  returned: when cause is null
told:
  description: What the role shows at the run's end, a line each, as summarize's told; the result of the host that has it is shown whatever the verbosity.
  type: list
  elements: str
  returned: for the last host to finish, where a when on the role left the batch's first host out and the hosts' own steps summed the batch up
"""
