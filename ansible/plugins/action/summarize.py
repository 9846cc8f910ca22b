"""summarize: once per batch, after every host of it (those the probe
failed under resolver_probe_strict too), on the controller: writes
summary.txt, summary.json and not-ok.hosts into the reports folder for
every host of the run so far (plugin_utils/batch.py, summary.py), so that
a run stopped between batches leaves a true summary of what ran, and the
last batch's covers the whole run; then gives the folder's lock back,
which the next batch's prepare takes again. So one run writes one summary
for each folder, of every play. Its result shows the summary's counts and
the hosts that are not ok; past the play's max_fail_percentage it fails,
once for the batch, and the play ends there.
"""

from ansible.errors import AnsibleActionFail

from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import batch
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import settings
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import summary
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils.step import FleetStep


class ActionModule(FleetStep):

    def step(self, task_vars):
        play = settings.play_id(self._task)
        prepared = task_vars.get(settings.SETTINGS)
        if not isinstance(prepared, dict) or prepared.get("play") != play or not prepared.get("hosts"):
            raise AnsibleActionFail("no host took its settings: the role's tasks run in their order")
        data, path, limit = batch.summarize(task_vars, prepared, settings.records(task_vars, settings.OUTCOME, play),
                                            getattr(settings.play_of(self._task), "max_fail_percentage", None))
        told = summary.told(data, path)
        # Shown whatever the verbosity, as the run's last lines; past the
        # play's max_fail_percentage it fails, which, run once, ends the play.
        result = {"changed": True, "msg": "{0} in {1}".format(summary.plural(len(data["hosts"]), "host"), path),
                  "told": told + ([limit] if limit else []), "_ansible_verbose_always": True}
        if limit:
            result.update(failed=True, msg=limit, over_limit=limit)
        return result
