"""failures: what made each host leave the play before its probe, kept
for the fleet's summary.

Ansible gives a task's result to the callbacks in its main process, before
the next task's workers start: a step of the role, run in such a worker,
cannot see another task's result, but it inherits what this plugin kept.
So a host that failed or was unreachable in a task of the user's before
the role is told in the summary with that task's name and Ansible's own
message, instead of no more than "failed or unreachable in an earlier
task". A failure that a rescue takes, or ignore_errors, is no cause: the
host goes on. It changes nothing of what a run does or shows.
"""

DOCUMENTATION = r"""
---
name: failures
type: aggregate
short_description: Give the fleet's summary each host's cause, where a task before the probe role stopped the host
description:
  - "Keeps, for each host that fails or is unreachable in a task, the task's name and Ansible's own message, in the controller's main process."
  - "The probe role's summary (resolver_probe.fleet.probe) then tells a host that left the play before its probe as not run, failed (or unreachable) at that task, with that message, in summary.txt, summary.json and the run's last lines."
  - "A failure that a block's rescue takes, or that ignore_errors lets pass, is not kept: the host goes on."
  - "It shows nothing and changes nothing of what a run does."
  - "Enable it in ansible.cfg's [defaults] (callbacks_enabled = resolver_probe.fleet.failures) or with ANSIBLE_CALLBACKS_ENABLED."
version_added: 1.2.0
requirements:
  - "The linear strategy, as the probe role needs (it refuses free and host_pinned)."
author: resolver-probe developers
"""

from ansible.plugins.callback import CallbackBase

# host name: {"task": the task's name, "message": Ansible's, "unreachable": bool}
CAUSES = {}
# 2.19 begins an unreachable host's message so; the task names it already.
TASK_FAILED = "Task failed: "


def rescued(task):
    """Whether a block around the task has a rescue, which takes its failure."""
    parent = getattr(task, "_parent", None)
    while parent is not None:
        if getattr(parent, "rescue", None):
            return True
        parent = getattr(parent, "_parent", None)
    return False


def message_of(result):
    message = result.get("msg") or result.get("stderr") or result.get("reason") or ""
    message = " ".join(str(message).split())
    return message[len(TASK_FAILED):] if message.startswith(TASK_FAILED) else message


def keep(result, unreachable):
    """Keeps the host's cause from a TaskResult."""
    task = result._task
    if not unreachable and rescued(task):
        return
    CAUSES[result._host.get_name()] = {"task": task.get_name().strip(), "message": message_of(result._result),
                                       "unreachable": unreachable}


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "resolver_probe.fleet.failures"
    CALLBACK_NEEDS_ENABLED = True

    def v2_runner_on_failed(self, result, ignore_errors=False):
        if not ignore_errors:
            keep(result, False)

    def v2_runner_on_unreachable(self, result):
        keep(result, True)

    def v2_playbook_on_play_start(self, play):
        # Each play tells its own hosts' causes.
        CAUSES.clear()
