"""summarize: once per batch, after every host of it (those the probe
failed under resolver_probe_strict too), on the controller: writes
summary.txt, summary.json and not-ok.hosts into the reports folder for
every host of the run so far (see plugin_utils/summary.py), so that a
run stopped between batches leaves a true summary of what ran, and the
last batch's covers the whole run; then gives the folder's lock back,
which the next batch's prepare takes again.

The run so far: the hosts of this batch that took part (prepare's
record), and those that left the play before they could (unreachable
when facts were gathered, say), which have no outcome; and the hosts an
earlier play of the same ansible-playbook run summed up in the same
folder, as its summary.json holds them, unless this play has their newer
record. So one run writes one summary for each folder, of every play.
"""

import json
import os
import time

from ansible.errors import AnsibleActionFail

from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import lock
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import settings
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import summary
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils.step import FleetStep, write_atomically


class ActionModule(FleetStep):

    def step(self, task_vars):
        play = settings.play_id(self._task)
        prepared = task_vars.get(settings.SETTINGS)
        if not isinstance(prepared, dict) or prepared.get("play") != play or not prepared.get("hosts"):
            raise AnsibleActionFail("no host took its settings: the role's tasks run in their order")
        taken = prepared["hosts"]
        outcomes = settings.records(task_vars, settings.OUTCOME, play)
        left = set(task_vars["ansible_play_hosts_all"]) - set(task_vars["ansible_play_hosts"])
        records = {name: self.record_of(outcomes.get(name)) for name in set(taken) | left}
        run_wide = taken[next(iter(taken))]["run_wide"]
        reports = os.path.realpath(run_wide["resolver_probe_reports"])
        run = dict(lock.held(reports) or lock.this_run(), written=int(time.time()))
        earlier = self.earlier_plays(reports)
        if earlier is not None:
            records = dict(earlier["hosts"], **records)
            run["started"] = summary.epoch_of(earlier["run"]["started"])
        data = summary.summary_of(records, reports, run)
        write_atomically(os.path.join(reports, "summary.json"),
                         (json.dumps(data, indent=2, ensure_ascii=False) + "\n").encode())
        write_atomically(os.path.join(reports, "summary.txt"), summary.text_of(data).encode())
        write_atomically(os.path.join(reports, summary.NOT_OK), summary.not_ok_names(data).encode())
        lock.give_back(reports)
        path = os.path.join(reports, "summary.txt")
        # The task after this one tells what counts; -v would repeat it on
        # one line of any length, as it shows no fact-gathering's result.
        return {"changed": True, "msg": "{0} in {1}".format(summary.plural(len(records), "host"), path),
                "told": summary.told(data, path), "_ansible_verbose_override": True}

    @staticmethod
    def earlier_plays(reports):
        """The summary an earlier play of this run wrote into the folder,
        its hosts' records as they were given to it; None when the summary
        there is another run's."""
        try:
            with open(os.path.join(reports, "summary.json")) as f:
                data = json.load(f)
            run = data["run"]
            if not lock.of_this_run(run["controller"], run["pid"], summary.epoch_of(run["written"])):
                return None
            data["hosts"] = {name: {key: value for key, value in record.items() if key != "resolves"}
                             for name, record in data["hosts"].items()}
            return data
        except (OSError, ValueError, KeyError, TypeError, AttributeError):
            return None

    @staticmethod
    def record_of(outcome):
        """A host's record as summary.json keeps it."""
        if outcome is None:
            return {"status": "unreachable", "asked": {"host": None, "service": None, "timeout": None},
                    "report": None, "sections": {}, "message": summary.NO_OUTCOME}
        return {key: outcome[key] for key in ("status", "asked", "report", "sections", "waiting", "message")
                if key in outcome}
