#!/usr/bin/env python3
"""windows-texts.py SOURCE-DIR OUT-DIR: the texts of the Windows ZIP, made
from the project's own README, man page and licence, in ASCII with CR LF
line ends, as Notepad and a Windows user expect:
  README.txt          the README's opening and its part "On Windows"
  resolver-probe.txt  the manual, rendered by groff as plain text
  LICENSE.txt         the licence
"""

import os
import re
import subprocess
import sys


def readme(markdown):
    opening = markdown[:markdown.index("\n## ")]
    start = markdown.index("\n## On Windows\n")
    end = markdown.find("\n## ", start + 1)
    windows = markdown[start:end if end != -1 else len(markdown)]
    text = re.sub(r"`([^`]*)`", r'"\1"', opening + "\n" + windows)
    return text.rstrip("\n") + "\n"


def manual(page):
    rendered = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", page],
                              check=True, stdout=subprocess.PIPE, text=True).stdout
    return "\n".join(line.rstrip() for line in rendered.splitlines()).strip("\n") + "\n"


def write(path, text):
    text.encode("ascii")  # fails on any character a code page may show wrongly
    with open(path, "wb") as f:
        f.write(text.replace("\n", "\r\n").encode("ascii"))


def main():
    source, out = sys.argv[1], sys.argv[2]
    with open(os.path.join(source, "README.md")) as f:
        write(os.path.join(out, "README.txt"), readme(f.read()))
    write(os.path.join(out, "resolver-probe.txt"), manual(os.path.join(source, "man", "resolver-probe.1")))
    with open(os.path.join(source, "LICENSE")) as f:
        write(os.path.join(out, "LICENSE.txt"), f.read())


if __name__ == "__main__":
    main()
