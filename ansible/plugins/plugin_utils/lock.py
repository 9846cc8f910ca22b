"""One fleet run at a time in a reports folder: the first step of a run
takes the folder's lock, the last one gives it back.

The lock is a file in the folder that names the run that holds it: the
ansible-playbook process (the parent of every action's worker), its host
and when it took the lock. A lock whose process is gone, or is no
ansible-playbook any more, was left by a killed run and is taken over; so
is one another controller took more than a day ago, whose process cannot
be asked.
"""

import json
import os
import socket
import time

from ansible.errors import AnsibleActionFail

LOCK = ".resolver-probe-run"
# How long a lock taken on another controller holds without a word from it.
FOREIGN_HOLD = 24 * 3600


def this_run():
    return {"pid": os.getppid(), "host": socket.gethostname(), "started": int(time.time())}


def process_started(pid):
    """When process pid started, in seconds since the epoch; None when it is gone."""
    try:
        with open("/proc/{0}/stat".format(pid)) as f:
            ticks = int(f.read().rsplit(")", 1)[1].split()[19])
        with open("/proc/stat") as f:
            booted = next(int(line.split()[1]) for line in f if line.startswith("btime "))
    except (OSError, ValueError, IndexError, StopIteration):
        return None
    return booted + ticks / os.sysconf("SC_CLK_TCK")


def of_this_run(host, pid, since):
    """Whether something done on host by process pid at since (seconds
    since the epoch) was done by this run: a process of that number that
    started later is another."""
    ours = this_run()
    started = process_started(ours["pid"])
    return host == ours["host"] and pid == ours["pid"] and started is not None and started <= since + 1


def running(pid):
    """Whether pid is an ansible-playbook process of this machine."""
    try:
        with open("/proc/{0}/cmdline".format(pid), "rb") as f:
            return b"ansible" in f.read()
    except OSError:
        return False


def held_by_another(holder, ours, now):
    if not isinstance(holder, dict):
        return False
    if holder.get("host") == ours["host"]:
        return holder.get("pid") != ours["pid"] and running(holder.get("pid"))
    return now - holder.get("started", 0) < FOREIGN_HOLD


def take(folder):
    """Takes the folder's lock for this run, or fails naming the run that holds it."""
    ours = this_run()
    path = os.path.join(folder, LOCK)
    try:
        with open(path) as f:
            holder = json.load(f)
    except FileNotFoundError:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            return take(folder)  # another run took it meanwhile: judged again
        with os.fdopen(fd, "w") as f:
            json.dump(ours, f)
        return None
    except (OSError, ValueError):
        holder = None  # unreadable: no run's
    if held_by_another(holder, ours, ours["started"]):
        raise AnsibleActionFail(
            "another fleet run writes into {0}: ansible-playbook process {1} on {2}, since {3}; wait for it to end, "
            "or give this run another resolver_probe_reports".format(
                folder, holder.get("pid"), holder.get("host"),
                time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(holder.get("started", 0)))))
    if isinstance(holder, dict) and holder.get("pid") == ours["pid"] and holder.get("host") == ours["host"]:
        return None
    staged = "{0}.{1}".format(path, os.getpid())
    with open(staged, "w") as f:
        json.dump(ours, f)
    os.replace(staged, path)
    return None


def held(folder):
    """This run's lock of the folder, as take() wrote it: when this run took it."""
    ours = this_run()
    try:
        with open(os.path.join(folder, LOCK)) as f:
            holder = json.load(f)
    except (OSError, ValueError):
        holder = None
    if isinstance(holder, dict) and holder.get("pid") == ours["pid"] and holder.get("host") == ours["host"]:
        return holder
    return None


def give_back(folder):
    """Removes the folder's lock when this run holds it."""
    if held(folder):
        os.unlink(os.path.join(folder, LOCK))
