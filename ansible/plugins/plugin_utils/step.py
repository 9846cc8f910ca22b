"""What the fleet run's actions share: the way in, and their files."""

import os
import tempfile

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase


class FleetStep(ActionBase):
    """An action of the fleet run. Check mode is refused before anything
    is looked at, as a run writes reports whatever it finds (the first
    step, run once, refuses it once for the whole run); step() does the
    action's job and gives what its result adds."""

    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super(FleetStep, self).run(tmp, task_vars)
        del tmp
        try:
            if self._task.check_mode:
                raise AnsibleActionFail("the fleet run does not run in check mode (--check): it would write "
                                        "reports; run it without --check")
            result.update(self.step(task_vars))
        except AnsibleActionFail as error:
            # Its message alone: the traceback it carries is of no exception,
            # which ansible-core 2.14 prints as "NoneType: None".
            result.update(failed=True, msg=error.result["msg"])
        return result

    def step(self, task_vars):
        raise NotImplementedError


def write_atomically(path, data):
    """data as the file at path, whole or not at all, readable by all; staged
    under a short name, as a report's own may take all of a name's bytes."""
    fd, staged = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".resolver-probe-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(staged, 0o644)
        os.replace(staged, path)
    except BaseException:
        os.unlink(staged)
        raise
