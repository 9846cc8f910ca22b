"""prepare: once per batch, before any host of it is touched, on the
controller: takes the settings of every host of the batch that takes part
(plugin_utils/settings.py), checks the run-wide ones, and makes the
reports folder (plugin_utils/batch.py). Its result, registered for every
host, is what the probe and the summary read: play (the play's id) and
hosts (each host's settings, and why it is not run when it cannot be
probed with them).

Refuses check mode, as the run writes reports, and a strategy that lets
hosts run ahead of each other, as the steps once for the batch need every
host at the same task. A run-wide setting that cannot be templated for a
host stops the run, naming the host; so do hosts that disagree on a
run-wide setting, each value named with its hosts, a resolver_probe_dist
that holds no release tarball (or two releases of one target), a reports
folder that cannot be written, and a resolver_probe_timeout that no host
can be probed with. Then it takes the folder's lock (plugin_utils/lock.py):
a run into a folder that another run writes into stops here, naming that
run.
"""

from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import batch
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils.step import FleetStep


class ActionModule(FleetStep):

    def step(self, task_vars):
        # Every host's settings: -v would show them on one line of any length.
        return dict(batch.prepare(self._task, self._loader, task_vars), changed=False,
                    _ansible_verbose_override=True)
