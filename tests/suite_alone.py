#!/usr/bin/env python3
"""Runs one suite in a session of its own, to its end or its deadline, and
fails it when anything it started outlives it: each process still in its
session is named, then killed, so that none holds ctest's output, a
namespace or a port for the suites after it. At the deadline the whole
session is stopped, the suite's descendants with it.

Usage: suite_alone.py SECONDS COMMAND...
"""

import os
import signal
import subprocess
import sys
import time


def left_in(session):
    """The processes of the session, but its leader: (pid, command line)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == session:
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
            # The command's name may hold spaces and parentheses: the fields follow its last ")".
            fields = stat[stat.rindex(b")") + 2:].split()
            # A zombie is over, only not yet reaped.
            if int(fields[3]) != session or fields[0] in (b"Z", b"X"):
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except (OSError, ValueError, IndexError):
            continue  # gone meanwhile
        found.append((int(entry), command or stat.decode(errors="replace").split()[1]))
    return found


def stop(session, pids):
    for number in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, number)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and left_in(session):
            time.sleep(0.1)
        pids = [pid for pid, _ in left_in(session)]
        if not pids:
            return


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    seconds, command = float(sys.argv[1]), sys.argv[2:]
    suite = subprocess.Popen(command, start_new_session=True)
    # ctest's own deadline, or a ^C, stops the wrapper: the suite goes with it.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda *_: (os.killpg(suite.pid, signal.SIGKILL), sys.exit(1)))
    try:
        status = suite.wait(timeout=seconds)
        late = False
    except subprocess.TimeoutExpired:
        os.killpg(suite.pid, signal.SIGTERM)
        try:
            status = suite.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(suite.pid, signal.SIGKILL)
            status = suite.wait()
        late = True
    left = left_in(suite.pid)
    stop(suite.pid, [pid for pid, _ in left])
    sys.stdout.flush()
    if late:
        print(f"FAILED: the suite took over {seconds:.0f} s, and was stopped with everything it started")
    elif left:
        print("FAILED: the suite left processes behind, now killed: " +
              "; ".join(f"{pid} {command}" for pid, command in left))
    sys.exit(1 if late or (left and status in (0, 77)) else status)


if __name__ == "__main__":
    main()
