#!/usr/bin/env python3
"""scripts/shipped-page: a page as a copy that ships without most of the
source holds it. Each link of the copy leads inside it: to the file the
copy holds, at its place there, or to the text "in the source release".
  - a table of links, each with the files the copy holds, and what the
    link becomes;
  - the packages' pages, written as debian/rules writes them, and the
    pages of the source under copies of generated shapes (seeded): every
    link of each copy leads inside it (scripts/check-links --tree), and
    every link to a held file is still a link.

Usage: shipped_page_test.py
"""

import glob
import importlib.machinery
import importlib.util
import os
import random
import re
import shlex
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHIPPED_PAGE = os.path.join(TOP, "scripts", "shipped-page")
CHECK_LINKS = os.path.join(TOP, "scripts", "check-links")
LINK = re.compile(r"\[([^\]]+)\]\(([^)\s]+)\)")

# (case, the page's source path, the copy's shape (--flat or not) and the
# files it holds, the page's link, the copy's text of it)
LINKS = [
    ("a held page, same place", "README.md", ["README.md", "docs/watch.md"],
     "[docs/watch.md](docs/watch.md)", "[docs/watch.md](docs/watch.md)"),
    ("a page not held, named by its path", "README.md", ["README.md"],
     "[docs/watch.md](docs/watch.md)", "`docs/watch.md` in the source release"),
    ("a page not held, named by its words", "docs/watch.md", ["docs/watch.md"],
     "[the fleet's page](fleet.md)", "the fleet's page (`docs/fleet.md` in the source release)"),
    ("a page not held, with a heading", "docs/fleet.md", ["docs/fleet.md"],
     "[Install](../README.md#install)", "Install (`README.md` in the source release)"),
    ("a heading of the page itself", "docs/watch.md", ["--flat", "docs/watch.md"],
     "[Alerts](#alerts)", "[Alerts](#alerts)"),
    ("flat: a held page, named by its path, takes its new path", "README.md",
     ["--flat", "README.md", "docs/reading-a-report.md"],
     "[docs/reading-a-report.md](docs/reading-a-report.md#what-your-time-client-gets)",
     "[reading-a-report.md](reading-a-report.md#what-your-time-client-gets)"),
    ("flat: a page held in the package depended on", "docs/watch.md",
     ["--flat", "docs/watch.md", "docs/reading-a-report.md=../resolver-probe/reading-a-report.md"],
     "[the report](reading-a-report.md)", "[the report](../resolver-probe/reading-a-report.md)"),
    ("flat: a page another package installs, named by its path", "README.md",
     ["--flat", "README.md", "docs/watch.md=/usr/share/doc/resolver-probe-metrics/watch.md"],
     "[docs/watch.md](docs/watch.md)",
     "`/usr/share/doc/resolver-probe-metrics/watch.md`, or `docs/watch.md` in the source release"),
    ("flat: a page another package installs, named by its words", "README.md",
     ["--flat", "README.md", "docs/watch.md=/usr/share/doc/resolver-probe-metrics/watch.md"],
     "[the watch](docs/watch.md#on-one-host)",
     "the watch (`/usr/share/doc/resolver-probe-metrics/watch.md`, or `docs/watch.md` in the source release)"),
    ("flat: backquoted path", "README.md", ["--flat", "README.md", "docs/fleet.md"],
     "[`docs/fleet.md`](docs/fleet.md)", "[`fleet.md`](fleet.md)"),
    ("another site's page stays", "README.md", ["README.md"],
     "[node_exporter](https://example.org/node_exporter)", "[node_exporter](https://example.org/node_exporter)"),
]


def shipped_text(page, shape, text):
    """What shipped-page makes of TEXT as the page at PAGE of a copy of SHAPE."""
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "source")
        for held in [argument.partition("=")[0] for argument in shape if argument != "--flat"] + [page]:
            os.makedirs(os.path.join(source, os.path.dirname(held)), exist_ok=True)
            with open(os.path.join(source, held), "w") as f:
                f.write(text + "\n" if held == page else "")
        out = os.path.join(scratch, "copy")
        if shape[:1] == ["--flat"]:
            arguments = ["--flat", out] + shape[1:]
            written = os.path.join(out, os.path.basename(page))
        else:
            arguments = [page, os.path.join(out, page)] + shape
            written = os.path.join(out, page)
        subprocess.run([SHIPPED_PAGE] + arguments, cwd=source, check=True)
        with open(written) as f:
            return f.read().rstrip("\n")


def links_lead_inside(tree):
    run = subprocess.run([CHECK_LINKS, "--tree", tree], capture_output=True, text=True)
    return run.returncode == 0, run.stdout + run.stderr


def held_links(path):
    with open(path) as f:
        return [target for _, target in LINK.findall(f.read()) if not re.match(r"[a-z]+:", target)]


def package_pages(failures):
    """The two packages' pages as debian/rules writes them, in one tree as
    both packages installed make it."""
    rules = open(os.path.join(TOP, "debian", "rules")).read()
    recipe = rules.split("execute_after_dh_installdocs:\n", 1)[1].split("\n\n", 1)[0]
    with tempfile.TemporaryDirectory() as tree:
        for command in recipe.replace("\\\n", " ").splitlines():
            command = re.sub(r"\$\(shell cat (\S+)\)", lambda m: open(os.path.join(TOP, m.group(1))).read(), command)
            words = shlex.split(command)
            words[2] = os.path.join(tree, words[2].removeprefix("debian/resolver-probe-metrics/")
                                    .removeprefix("debian/resolver-probe/"))
            subprocess.run([os.path.join(TOP, words[0])] + words[1:], cwd=TOP, check=True)
        pages = sorted(glob.glob(os.path.join(tree, "**", "*.md"), recursive=True))
        if len(pages) < 3:
            failures.append("the packages' pages: only {0}".format(pages))
        ok, said = links_lead_inside(tree)
        if not ok:
            failures.append("the packages' pages: " + said)


def generated_copies(failures, seed=29, copies=40):
    """Copies that hold a random few of the source's pages, each page at
    its own path or side by side: every link of each leads inside it, and
    each link to a page the copy holds is still a link."""
    loader = importlib.machinery.SourceFileLoader("shipped_page", SHIPPED_PAGE)
    shipped_page = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(shipped_page)
    rng = random.Random(seed)
    sources = ["README.md", "CONTRIBUTING.md", "bench/README.md"] + sorted(
        os.path.relpath(p, TOP) for p in glob.glob(os.path.join(TOP, "docs", "*.md")))
    os.chdir(TOP)
    with tempfile.TemporaryDirectory() as tree:
        for number in range(copies):
            held = rng.sample(sources, rng.randint(1, len(sources)))
            flat = rng.random() < 0.5 and len({os.path.basename(p) for p in held}) == len(held)
            copy = {p: os.path.basename(p) if flat else p for p in held}
            top = os.path.join(tree, "copy{0}".format(number))
            for page in held:
                shipped_page.write(page, os.path.join(top, copy[page]), copy)
            kept = sum(len(held_links(os.path.join(top, copy[p]))) for p in held)
            inside = sum(1 for p in held for target in held_links(p)
                         if target.startswith("#")
                         or os.path.normpath(os.path.join(os.path.dirname(p), target.partition("#")[0])) in copy)
            if kept != inside:
                failures.append("copy{0} ({1}{2}): {3} links inside, {4} expected".format(
                    number, "flat " if flat else "", held, kept, inside))
        ok, said = links_lead_inside(tree)
        if not ok:
            failures.append("the generated copies: " + said)


def main():
    failures = []
    for case, page, shape, link, expected in LINKS:
        got = shipped_text(page, shape, "See " + link + ".")
        if got != "See " + expected + ".":
            failures.append("{0}: {1!r}, expected {2!r}".format(case, got, "See " + expected + "."))
    package_pages(failures)
    generated_copies(failures)
    for failure in failures:
        print("FAIL", failure)
    if failures:
        sys.exit(1)
    print("ok     {0} links and the packages' and 40 generated copies' pages".format(len(LINKS)))


if __name__ == "__main__":
    main()
