"""The fleet run's settings, as each host's variables give them.

Ansible templates a host's variables with its own precedence (role
defaults, inventory, play vars, role vars and parameters, include_role
vars, -e), but only for a task run for that host: a run_once task is given
one host's, and hostvars hold none of a play's or a role's. So the run-once
step before any host is touched (the prepare action) asks Ansible's
variable manager for each host's variables as they are for that very task,
and templates every setting with them (of_batch): one step for the batch
instead of a task on every host, which would cost Ansible's bookkeeping of
a task for each host. It registers the result as SETTINGS, which the probe
and the summary read.

The registered result carries its play's id, so that a record of an
earlier play of the same playbook never counts as this one's.
"""

import functools
import inspect
import json

import os

from ansible.errors import AnsibleError
from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.module_utils.common.text.converters import to_text
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.template import Templar

# The names under which the role's tasks register their results.
SETTINGS = "resolver_probe_settings"
OUTCOME = "resolver_probe_outcome"

# Settings that hold for the whole run, and must be the same for every host.
RUN_WIDE = ("resolver_probe_dist", "resolver_probe_reports", "resolver_probe_strict")
# Settings that name a folder on the controller: "~" is expanded, as
# Ansible expands it in a path.
FOLDERS = ("resolver_probe_dist", "resolver_probe_reports")

# Settings of each host. A value that does not fit makes that host "not
# run", and the run goes on; a host whose settings cannot be templated
# (an undefined variable) the same.
# The release target for each userland architecture, for both roles. A
# 32-bit userland on a 64-bit kernel counts as i686 (x86) or armv8l (ARM),
# as under linux32. An architecture without a row is not run.
TARGETS = {"x86_64": "linux-x86_64", "aarch64": "linux-arm64", "armv7l": "linux-armhf", "armv8l": "linux-armhf"}

HOST_SPEC = {
    "resolver_probe_host": {"type": "str", "required": True},
    "resolver_probe_service": {"type": "str", "required": True},
    "resolver_probe_timeout": {"type": "int", "required": True},
    "resolver_probe_targets": {"type": "dict", "default": TARGETS},
}

# The watch's settings, each host's own; the role's argument spec says the
# same for Ansible, which checks them before the role's first task.
WATCH_SPEC = {
    "resolver_probe_dist": {"type": "str", "required": True},
    "resolver_probe_targets": {"type": "dict", "default": TARGETS},
    "resolver_probe_watch_names": {"type": "list", "elements": "str", "required": True},
    "resolver_probe_watch_period": {"type": "int", "required": True},
    "resolver_probe_watch_options": {"type": "str", "required": True},
    "resolver_probe_watch_state": {"type": "str", "required": True, "choices": ["present", "absent"]},
}

# Strategies that let a host run ahead of the others: the run-wide checks
# and the summary, once for the run, need every host at the same task.
UNORDERED_STRATEGIES = ("free", "host_pinned")
UNORDERED = ("the fleet run needs every host at the same task, which strategy {0} does not give: run it with the "
             "linear strategy (the default)")


def play_of(task):
    parent = task._parent
    while parent is not None and getattr(parent, "_play", None) is None:
        parent = parent._parent
    return parent._play if parent is not None else None


def play_id(task):
    play = play_of(task)
    return play._uuid if play is not None else None


def unordered_strategy(task):
    """The play's strategy, when it is one the run cannot take."""
    play = play_of(task)
    strategy = to_text(getattr(play, "strategy", None) or "linear")
    return strategy if strategy.rsplit(".", 1)[-1] in UNORDERED_STRATEGIES else None


def templated(templar, task_vars, name):
    """A variable as Ansible templates it for this host: (value, None), or
    (None, Ansible's words) when it cannot be."""
    if name not in task_vars:
        return None, "{0} is not set".format(name)
    try:
        value = templar.template(task_vars[name])
    except AnsibleError as error:
        return None, "{0}: {1}".format(name, to_text(error))
    # An inline !vault value comes out of 2.14's templating as an object of
    # its own, text only when asked for it (2.19's is a str).
    if not isinstance(value, (str, bytes, bool, int, float, list, dict, type(None))):
        value = to_text(value)
    if name in FOLDERS and isinstance(value, str):
        value = os.path.expanduser(value)
    return value, None


def templated_all(templar, task_vars, spec):
    """The variables of spec that are set, as Ansible templates them for
    this host, and why those that cannot be templated cannot."""
    values, whys = {}, []
    for name in spec:
        if name not in task_vars and "default" in spec[name]:
            continue
        values[name], why = templated(templar, task_vars, name)
        whys += [why] if why else []
    return values, whys


def run_wide(templar, task_vars):
    """The run-wide settings of this host; AnsibleError when one cannot be
    templated or strict is no boolean."""
    values = {}
    for name in RUN_WIDE:
        value, why = templated(templar, task_vars, name)
        if why:
            raise AnsibleError(why)
        values[name] = value
    try:
        values["resolver_probe_strict"] = boolean(values["resolver_probe_strict"], strict=True)
    except TypeError as error:
        raise AnsibleError("resolver_probe_strict: {0}".format(error))
    return values


def validated(values):
    """HOST_SPEC's check of a host's settings: (its errors, the settings as
    it gives them). The hosts of a fleet mostly share theirs, and the check
    is most of the time a host adds to the step run once for the batch: so
    settings that JSON holds as they are are checked once, by their JSON,
    each host given its own copy."""
    try:
        key = json.dumps(values, sort_keys=True)
        cached = json.loads(key) == values
    except (TypeError, ValueError):
        cached = False
    if not cached:
        checked = ArgumentSpecValidator(HOST_SPEC).validate(values)
        return list(checked.error_messages), checked.validated_parameters
    errors, parameters = validated_json(key)
    return list(errors), json.loads(parameters)


@functools.lru_cache(maxsize=64)
def validated_json(key):
    checked = ArgumentSpecValidator(HOST_SPEC).validate(json.loads(key))
    return tuple(checked.error_messages), json.dumps(checked.validated_parameters)


def of_host(templar, task_vars):
    """This host's own settings, and why it cannot be probed with them
    (None when it can)."""
    values, whys = templated_all(templar, task_vars, HOST_SPEC)
    if whys:
        return values, "; ".join(whys)
    errors, checked = validated(values)
    if errors:
        return values, "; ".join(errors)
    values = checked
    # A setting left empty in YAML (resolver_probe_service:) is null,
    # which ArgumentSpecValidator lets through as no value at all.
    empty = [name for name in HOST_SPEC if values.get(name) is None]
    if empty:
        return values, "; ".join("{0} is set to no value".format(name) for name in empty)
    for name in ("resolver_probe_host", "resolver_probe_service"):
        if "\0" in values[name]:
            return values, "{0} holds a NUL byte, which no argument can".format(name)
    if values["resolver_probe_timeout"] <= 0:
        return values, "resolver_probe_timeout must be a whole number of seconds above 0, not {0}".format(
            values["resolver_probe_timeout"])
    return values, None


def takes_part(task, templar, host_vars):
    """Whether the task's conditions (a when: on the role or on an include
    of it, inherited) hold for a host. One that cannot be evaluated for it
    leaves it out: Ansible fails the host's own step with its words."""
    try:
        resolve = getattr(task, "_resolve_conditional", None)
        if resolve is not None:  # ansible-core 2.19 and later
            return bool(resolve(task.when, host_vars))
        return bool(task.evaluate_conditional(templar, host_vars))
    except AnsibleError:
        return False


def variables_of(task, task_vars):
    """For each host of the batch, a function that gives its variables as
    Ansible gives them to this task run for that host."""
    hostvars = task_vars["hostvars"]
    manager, inventory = hostvars._variable_manager, hostvars._inventory
    options = {"play": play_of(task), "task": task, "_hosts": task_vars["ansible_play_batch"],
               "_hosts_all": task_vars["ansible_play_hosts_all"]}
    # 2.14 would also work out the variables of the host the task is
    # delegated to, for each host: the controller's, of no use here.
    if "include_delegate_to" in inspect.signature(manager.get_vars).parameters:
        options["include_delegate_to"] = False
    return lambda name: manager.get_vars(host=inventory.get_host(name), **options)


def of_batch(task, loader, task_vars):
    """Every setting of each host of the batch that takes part in the run,
    as Ansible templates it for that host: {host: {"run_wide": ..., "host":
    ..., "not_run": why}}, "not_run" only for a host that cannot be probed
    with its own settings, and "run_wide_error" for a run-wide setting that
    cannot be templated for it."""
    variables = variables_of(task, task_vars)
    taken = {}
    for name in task_vars["ansible_play_batch"]:
        host_vars = variables(name)
        templar = Templar(loader=loader, variables=host_vars)
        if not takes_part(task, templar, host_vars):
            continue
        record = {}
        try:
            record["run_wide"] = run_wide(templar, host_vars)
        except AnsibleError as error:
            record["run_wide_error"] = to_text(error)
        record["host"], why = of_host(templar, host_vars)
        if why:
            record["not_run"] = why
        taken[name] = record
    return taken


def records(task_vars, key, play):
    """This play's registered results under key, by host, for the play's
    hosts that have one: from the variable manager's store of registered
    results, where hostvars would work out each host's variables whole
    (a third of the summary's time at 100 hosts)."""
    hostvars = task_vars["hostvars"]
    registered = getattr(hostvars._variable_manager, "_nonpersistent_fact_cache", None)
    found = {}
    for name in task_vars["ansible_play_hosts_all"]:
        result = registered.get(name, {}).get(key) if registered is not None else hostvars[name].get(key)
        if isinstance(result, dict) and result.get("play") == play:
            found[name] = result
    return found


def by_value(settings, name):
    """The hosts that have each value of a setting, by the value's JSON."""
    values = {}
    for host, record in settings.items():
        values.setdefault(json.dumps(record["run_wide"][name], sort_keys=True), []).append(host)
    return values
