"""prepare: once per batch, before any host of it is touched, on the
controller: takes the settings of every host of the batch that takes part
(plugin_utils/settings.py), checks the run-wide ones, and makes the
reports folder. Its result, registered for every host, is what the probe
and the summary read: play (the play's id) and hosts (each host's
settings, and why it is not run when it cannot be probed with them).

Refuses check mode, as the run writes reports, and a strategy that lets
hosts run ahead of each other, as the steps once for the batch need every
host at the same task. A run-wide setting that cannot be templated for a
host stops the run, naming the host; so do hosts that disagree on a run-wide setting stop the run, each value named
with its hosts; so do a resolver_probe_dist that holds no release tarball
(or two releases of one target), a reports folder that cannot be written,
and a resolver_probe_timeout that no host can be probed with. Then it
takes the folder's lock (plugin_utils/lock.py): a run into a folder that
another run writes into stops here, naming that run.
"""

import os

from ansible.errors import AnsibleActionFail

from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import lock
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import release
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import settings
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils.step import FleetStep
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils.summary import ranges

class ActionModule(FleetStep):

    def step(self, task_vars):
        strategy = settings.unordered_strategy(self._task)
        if strategy:
            raise AnsibleActionFail(settings.UNORDERED.format(strategy))
        taken = settings.of_batch(self._task, self._loader, task_vars)
        wrong = {name: record["run_wide_error"] for name, record in taken.items() if "run_wide_error" in record}
        if wrong:
            raise AnsibleActionFail("; ".join("{0}: {1}".format(name, why) for name, why in sorted(wrong.items())))
        dist, reports, _ = (self.agreed(taken, name) for name in settings.RUN_WIDE)
        self.check_timeout(taken)
        self.check_dist(dist)
        if not isinstance(reports, str) or not reports:
            raise AnsibleActionFail("resolver_probe_reports must name a folder")
        try:
            os.makedirs(os.path.realpath(reports), mode=0o755, exist_ok=True)
            if not os.access(reports, os.W_OK | os.X_OK):
                raise OSError("{0} cannot be written".format(os.path.realpath(reports)))
        except OSError as error:
            raise AnsibleActionFail("the reports folder cannot take this run's reports: {0}".format(error))
        lock.take(os.path.realpath(reports))
        # Every host's settings: -v would show them on one line of any length.
        return {"changed": False, "play": settings.play_id(self._task), "hosts": taken,
                "_ansible_verbose_override": True}

    @staticmethod
    def agreed(taken, name):
        values = settings.by_value(taken, name)
        if len(values) > 1:
            raise AnsibleActionFail("{0} is run-wide, but the hosts disagree: {1}; set it once for the run "
                                    "(-e, the play's vars, or all:vars)".format(
                                        name, "; ".join("{0} for {1}".format(value, ", ".join(ranges(hosts)))
                                                        for value, hosts in values.items())))
        return taken[next(iter(taken))]["run_wide"][name]

    @staticmethod
    def check_timeout(taken):
        """A timeout so set that no host can be probed is the run's fault, not the hosts'."""
        whys = {record.get("not_run") for record in taken.values()}
        if len(whys) == 1 and all("resolver_probe_timeout" in (why or "") for why in whys):
            raise AnsibleActionFail(whys.pop())

    @staticmethod
    def check_dist(dist):
        if not isinstance(dist, str) or not dist:
            raise AnsibleActionFail("name the folder of release tarballs: -e resolver_probe_dist=DIR")
        dist = os.path.realpath(dist)
        try:
            targets = [release.TARBALL.match(name).group(2) for name in os.listdir(dist)
                       if release.TARBALL.match(name)]
        except OSError as error:
            raise AnsibleActionFail("resolver_probe_dist: {0}".format(error))
        if not targets:
            raise AnsibleActionFail("{0} holds no release tarball (resolver-probe-VERSION-linux-TARGET.tar.gz)"
                                    .format(dist))
        twice = sorted({target for target in targets if targets.count(target) > 1})
        if twice:
            raise AnsibleActionFail("{0} holds several releases of {1}: keep one".format(dist, ", ".join(twice)))
