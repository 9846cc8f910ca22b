"""How the collection's actions hand a host side's script to sh: its
settings first, as shell variables, then the script without its comments,
in the command itself, with its payload as the whole of standard input
(command_of). A script too long for one argument goes on standard input
before its payload instead, which the host reads a byte at a time, so
that the payload after it is left for the script (ON_STDIN); and where
the connection takes no standard input, from a file beside its payload
(from_file)."""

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


# The longest command_of gives: well within Linux's bound on one argument
# (128 KiB), which the login shell's -c and sh's -c each are.
LONGEST_COMMAND = 65536
# What the script's bytes may be as they are in the command: within single
# quotes to sh, csh and fish, and within double quotes to sh. The others are
# printf's octal escapes: a quote of either kind, a backslash, a newline,
# $, `, ! (csh's history) and all but printable ASCII.
AS_THEY_ARE = frozenset(range(0x20, 0x7f)) - frozenset(b"'\\\"$`!")
# Each byte as it goes in the command.
IN_COMMAND = tuple(chr(byte) if byte in AS_THEY_ARE else "\\0{0:03o}".format(byte) for byte in range(256))


def command_of(text):
    """The command that runs the script text, the same words to sh, csh and
    fish, with all of standard input left for the script; None for a text
    whose command would be longer than LONGEST_COMMAND (ON_STDIN then)."""
    encoded = "".join(map(IN_COMMAND.__getitem__, text))
    command = "sh -c 'eval \"$(printf %b \"" + encoded + "\")\"'"
    return command if len(command) <= LONGEST_COMMAND else None


def on_stdin(text, payload=b""):
    """The command for the script text and what goes on its standard input:
    the payload alone, or, for a script too long for the command, the
    script before it."""
    command = command_of(text)
    return (command, payload) if command is not None else (ON_STDIN, stdin_of(text, payload))


def stdin_of(text, payload=b""):
    """What ON_STDIN takes for a script and its payload."""
    return str(len(text)).encode() + b"\n" + text + payload


def from_file(text, payload_path):
    """The script as sh runs it from a file, its payload put at
    payload_path first (a connection that takes no standard input); it
    removes itself."""
    return b"binary=%s\nrm -f \"$0\"\n" % payload_path.encode() + text
