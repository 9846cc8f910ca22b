"""settings: this host's settings for the fleet run, as Ansible templates
them for it, without touching the host.

Returns play (the play's id), run_wide (resolver_probe_dist,
resolver_probe_reports, resolver_probe_strict), host (the host's own
settings) and, when the host cannot be probed with them, not_run: why.
Refuses a strategy that lets hosts run ahead of each other, on every host,
so that the run ends before any is touched. It runs in check mode too, as
it touches nothing: the run-wide step after it refuses check mode once for
the whole run.
"""

from ansible.errors import AnsibleActionFail, AnsibleError

from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import settings
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils.step import FleetStep


class ActionModule(FleetStep):

    TAKES_CHECK_MODE = True

    def step(self, task_vars):
        strategy = settings.unordered_strategy(self._task)
        if strategy:
            raise AnsibleActionFail("the fleet run needs every host at the same task, which strategy {0} does not "
                                    "give: run it with the linear strategy (the default)".format(strategy))
        try:
            run_wide = settings.run_wide(self._templar, task_vars)
        except AnsibleError as error:
            raise AnsibleActionFail(str(error))
        host, why = settings.of_host(self._templar, task_vars)
        result = {"play": settings.play_id(self._task), "run_wide": run_wide, "host": host, "changed": False}
        if why:
            result["not_run"] = why
        return result
