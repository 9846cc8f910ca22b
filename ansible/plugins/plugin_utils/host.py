"""How the collection's actions hand a host side's script to sh: its
settings first, as shell variables, then the script without its comments,
on standard input with whatever it reads after it (or, where the
connection takes no standard input, from a file beside its payload). The
host reads the script a byte at a time, so the payload after it is left
for the script."""

import shlex

from ansible.module_utils.common.text.converters import to_text

# timeout(1)'s statuses, which a host side passes on: the run was cut;
# timeout itself failed (it could not fork, out of processes, say); the
# program was found but could not start, or was not found.
TIMED_OUT = 124
CANNOT_START = (125, 126, 127)

# Reads the script's length, then the script, and runs it; the rest of
# standard input is the script's. The same words to sh, csh and fish.
ON_STDIN = "sh -c 'IFS= read -r n && eval \"$(dd bs=1 count=\"$n\" 2>/dev/null)\"'"


def script(path, **named):
    """The script at path as sh reads it, its settings set first."""
    with open(path, "rb") as f:
        body = b"".join(line for line in f if line.strip() and not line.lstrip().startswith(b"#"))
    return b"".join(b"%s=%s\n" % (name.encode(), shlex.quote(to_text(value, errors="surrogateescape"))
                                  .encode("utf-8", "surrogateescape"))
                    for name, value in named.items()) + body


def stdin_of(text, payload=b""):
    """What ON_STDIN takes for a script and its payload."""
    return str(len(text)).encode() + b"\n" + text + payload


def from_file(text, payload_path):
    """The script as sh runs it from a file, its payload put at
    payload_path first (a connection that takes no standard input); it
    removes itself."""
    return b"binary=%s\nrm -f \"$0\"\n" % payload_path.encode() + text
