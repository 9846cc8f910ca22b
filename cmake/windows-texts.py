#!/usr/bin/env python3
"""windows-texts.py SOURCE-DIR OUT-DIR: the texts of the Windows ZIP, made
from the project's own README, man page and licence, in ASCII with CR LF
line ends, as Notepad and a Windows user expect:
  README.txt          the Windows page, docs/windows.md, whole, as plain
                      text
  resolver-probe.txt  the manual, rendered by groff as plain text with the
                      register windows set: its Windows parts in, its
                      Linux-only parts out
  LICENSE.txt         the licence
"""

import os
import re
import subprocess
import sys

def plain(markdown):
    """Markdown as plain text: the title underlined with "=", headings with
    "-", a link as its text (its target is a page of the source, which the
    ZIP does not hold), inline code in double quotes (code that holds a
    quote, such as "", as typed), everything else as written."""
    lines = []
    for line in markdown.splitlines():
        heading = re.match(r"(#+) (.*)", line)
        if heading:
            lines += [heading.group(2), ("=" if len(heading.group(1)) == 1 else "-") * len(heading.group(2))]
        elif line.startswith("    "):
            lines.append(line)
        else:
            line = re.sub(r"\[([^]]*)\]\([^)]*\)", r"\1", line)
            lines.append(re.sub(r"`([^`]*)`", lambda code: code[1] if '"' in code[1] else f'"{code[1]}"', line))
    return "\n".join(lines)


def readme(markdown):
    return plain(markdown).strip("\n") + "\n"


def manual(page):
    rendered = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rwindows=1", page],
                              check=True, stdout=subprocess.PIPE, text=True).stdout
    return "\n".join(line.rstrip() for line in rendered.splitlines()).strip("\n") + "\n"


def write(path, text):
    text.encode("ascii")  # fails on any character a code page may show wrongly
    with open(path, "wb") as f:
        f.write(text.replace("\n", "\r\n").encode("ascii"))


def main():
    source, out = sys.argv[1], sys.argv[2]
    with open(os.path.join(source, "docs", "windows.md")) as f:
        write(os.path.join(out, "README.txt"), readme(f.read()))
    write(os.path.join(out, "resolver-probe.txt"), manual(os.path.join(source, "man", "resolver-probe.1")))
    with open(os.path.join(source, "LICENSE")) as f:
        write(os.path.join(out, "LICENSE.txt"), f.read())


if __name__ == "__main__":
    main()
