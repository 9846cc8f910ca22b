"""The work once for each batch of the fleet run, on the controller: take
every host's settings and check the run-wide ones before any host is
touched (prepare), and write the summary after every host (summarize).

The role's steps run once for the batch do it, run_once. But a when: on
the role is inherited by each of its tasks, and Ansible judges a task run
once by the batch's first host alone: when the condition leaves that host
out, it skips the step for every host. The hosts that take part then reach
their own step (the probe) with nothing prepared and no summary to come.
So there the first of them takes the batch's settings and checks them as
the step would have, the others take its result, and the last to finish
writes the summary and tells it (Shared; its own result shows it then).
An include of the role's tasks would spare that, as Ansible runs a step
once for the first host that included it, but an include is a task on
every host, which costs as much as the probe's own step
(bench/README.md).
"""

import contextlib
import fcntl
import hashlib
import json
import os
import time

from ansible import constants
from ansible.errors import AnsibleActionFail

from ansible_collections.resolver_probe.fleet.plugins.callback import failures
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import lock
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import release
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import settings
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils import summary
from ansible_collections.resolver_probe.fleet.plugins.plugin_utils.step import write_atomically


def prepare(task, loader, task_vars):
    """Every host's settings for the batch, {"play": ..., "hosts": ...}, the
    run-wide ones checked, the reports folder made and its lock taken;
    AnsibleActionFail when the run cannot go on."""
    strategy = settings.unordered_strategy(task)
    if strategy:
        raise AnsibleActionFail(settings.UNORDERED.format(strategy))
    taken = settings.of_batch(task, loader, task_vars)
    if not taken:
        raise AnsibleActionFail("no host of the batch takes part")
    wrong = {name: record["run_wide_error"] for name, record in taken.items() if "run_wide_error" in record}
    if wrong:
        raise AnsibleActionFail("; ".join("{0}: {1}".format(name, why) for name, why in sorted(wrong.items())))
    run_wide = {name: agreed(taken, name) for name in settings.RUN_WIDE}
    check_timeout(taken)
    check_dist(run_wide["resolver_probe_dist"])
    reports = run_wide["resolver_probe_reports"]
    if not isinstance(reports, str) or not reports:
        raise AnsibleActionFail("resolver_probe_reports must name a folder")
    try:
        os.makedirs(os.path.realpath(reports), mode=0o755, exist_ok=True)
        if not os.access(reports, os.W_OK | os.X_OK):
            raise OSError("{0} cannot be written".format(os.path.realpath(reports)))
    except OSError as error:
        raise AnsibleActionFail("the reports folder cannot take this run's reports: {0}".format(error))
    lock.take(os.path.realpath(reports))
    return {"play": settings.play_id(task), "hosts": taken}


def agreed(taken, name):
    values = settings.by_value(taken, name)
    if len(values) > 1:
        raise AnsibleActionFail("{0} is run-wide, but the hosts disagree: {1}; set it once for the run "
                                "(-e, the play's vars, or all:vars)".format(
                                    name, "; ".join("{0} for {1}".format(value, ", ".join(summary.ranges(hosts)))
                                                    for value, hosts in values.items())))
    return taken[next(iter(taken))]["run_wide"][name]


def check_timeout(taken):
    """A timeout so set that no host can be probed is the run's fault, not the hosts'."""
    whys = {record.get("not_run") for record in taken.values()}
    if len(whys) == 1 and all("resolver_probe_timeout" in (why or "") for why in whys):
        raise AnsibleActionFail(whys.pop())


def check_dist(dist):
    if not isinstance(dist, str) or not dist:
        raise AnsibleActionFail("name the folder of release tarballs: -e resolver_probe_dist=DIR")
    dist = os.path.realpath(dist)
    try:
        targets = [release.TARBALL.match(name).group(2) for name in os.listdir(dist) if release.TARBALL.match(name)]
    except OSError as error:
        raise AnsibleActionFail("resolver_probe_dist: {0}".format(error))
    if not targets:
        raise AnsibleActionFail("{0} holds no release tarball (resolver-probe-VERSION-linux-TARGET.tar.gz)"
                                .format(dist))
    twice = sorted({target for target in targets if targets.count(target) > 1})
    if twice:
        raise AnsibleActionFail("{0} holds several releases of {1}: keep one".format(dist, ", ".join(twice)))


def summarize(task_vars, prepared, outcomes, max_fail_percentage=None):
    """summary.txt, summary.json and NOT_OK for every host of the run so
    far, from the batch's settings and each host's outcome by name; gives
    the folder's lock back. Returns the summary's data and its path.

    The run so far: the hosts of this batch that took part, and those that
    left the play before they could (a task of the user's failed for them,
    or could not reach them), which have no outcome and were not run; and
    the hosts an earlier batch or play of the same ansible-playbook run
    summed up in the same folder, as its summary.json holds them, unless
    this batch has their newer record.
    Also returns why the play must end past max_fail_percentage (the
    play's), or None."""
    taken = prepared["hosts"]
    left = set(task_vars["ansible_play_hosts_all"]) - set(task_vars["ansible_play_hosts"])
    records = {name: record_of(outcomes.get(name), failures.CAUSES.get(name)) for name in set(taken) | left}
    run_wide = taken[next(iter(taken))]["run_wide"]
    # Under strict, the hosts not ok failed their probe step.
    probe_failed = {name for name in taken if run_wide["resolver_probe_strict"] and records[name]["status"] != "ok"}
    reports = os.path.realpath(run_wide["resolver_probe_reports"])
    run = dict(lock.held(reports) or lock.this_run(), written=int(time.time()))
    earlier = earlier_summary(reports)
    # The batch's hosts, as Ansible counts them for max_fail_percentage: the
    # active ones, those the probe failed, and those that left the play in
    # this batch (an earlier batch's are in the earlier summary); and the
    # failed ones, but for those the collection's callback knows to be
    # unreachable, which Ansible does not count.
    batch_left = left - set(earlier["hosts"] if earlier is not None else ())
    batch = set(task_vars["ansible_play_batch"]) | probe_failed | batch_left
    failed = probe_failed | {name for name in left if not (failures.CAUSES.get(name) or {}).get("unreachable")}
    if earlier is not None:
        records = dict(earlier["hosts"], **records)
        run["started"] = summary.epoch_of(earlier["run"]["started"])
    data = summary.summary_of(records, reports, run)
    write_atomically(os.path.join(reports, "summary.json"),
                     (json.dumps(data, indent=2, ensure_ascii=False) + "\n").encode())
    write_atomically(os.path.join(reports, "summary.txt"), summary.text_of(data).encode())
    write_atomically(os.path.join(reports, summary.NOT_OK), summary.not_ok_names(data).encode())
    lock.give_back(reports)
    return data, os.path.join(reports, "summary.txt"), over_limit(max_fail_percentage, batch, failed)


def over_limit(max_fail_percentage, batch, failed):
    """Why the play must end, as Ansible ends it past its
    max_fail_percentage (the share of the batch's hosts that failed, above
    it), or None. A host the probe failed under resolver_probe_strict has
    the role's summary steps still to run, and Ansible counts a host only
    once it has no task left: so the role keeps the limit itself, after
    the summary."""
    if max_fail_percentage is None or not batch or len(failed) / len(batch) <= max_fail_percentage / 100.0:
        return None
    return "{0} of the batch's {1} hosts failed, over the play's max_fail_percentage of {2}: the play ends " \
           "here, as Ansible ends it".format(len(failed), len(batch), max_fail_percentage)


def earlier_summary(reports):
    """The summary an earlier batch or play of this run wrote into the
    folder, its hosts' records as they were given to it; None when the
    summary there is another run's."""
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


def record_of(outcome, cause=None):
    """A host's record as summary.json keeps it; without an outcome, the
    host left the play before its probe, for the cause the collection's
    callback kept, where it is enabled."""
    if outcome is None:
        return {"status": "not run", "asked": {"host": None, "service": None, "timeout": None},
                "report": None, "sections": {}, "message": summary.left_the_play(cause)}
    return {key: outcome[key] for key in ("status", "asked", "report", "sections", "waiting", "message",
                                          "time_clients", "time_clients_error", "cause", "cause_error")
            if key in outcome}


class Shared:
    """The batch's work once, done by the hosts' own steps when Ansible
    skipped the steps run once for it: they meet in a file of this run's
    own folder on the controller (Ansible's, removed when the run ends),
    one for the play, the task and the batch's hosts, under a lock."""

    def __init__(self, task, task_vars):
        key = json.dumps([settings.play_id(task), task._uuid, sorted(task_vars["ansible_play_batch"])])
        self.path = os.path.join(constants.DEFAULT_LOCAL_TMP,
                                 "resolver-probe-batch-" + hashlib.sha256(key.encode()).hexdigest()[:16])

    @contextlib.contextmanager
    def _held(self):
        fd = os.open(self.path + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            try:
                with open(self.path) as f:
                    state = json.load(f)
            except FileNotFoundError:
                state = None
            yield state
        finally:
            os.close(fd)

    def _keep(self, state):
        write_atomically(self.path, json.dumps(state).encode())

    def prepared(self, work):
        """The batch's settings: work()'s result, the first host's to come
        doing it; its refusal for every host."""
        with self._held() as state:
            if state is None:
                try:
                    state = {"prepared": work(), "outcomes": {}}
                except AnsibleActionFail as error:
                    state = {"refused": error.result["msg"]}
                self._keep(state)
        if "refused" in state:
            raise AnsibleActionFail(state["refused"])
        return state["prepared"]

    def finished(self, name, outcome, task_vars):
        """This host's outcome; the last host's to come writes the summary
        and is given what the console tells of it (None for the others),
        and the file goes, so that the role's next run for the same hosts
        (include_role in a loop) starts anew."""
        with self._held() as state:
            state["outcomes"][name] = outcome
            if set(state["outcomes"]) < set(state["prepared"]["hosts"]):
                self._keep(state)
                return None
            outcomes = dict(settings.records(task_vars, settings.OUTCOME, state["prepared"]["play"]),
                            **state["outcomes"])
            try:
                data, path, _ = summarize(task_vars, state["prepared"], outcomes)
                return summary.told(data, path)
            finally:
                os.unlink(self.path)
