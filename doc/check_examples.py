"""Checks the examples of the README and of the manual's pages.

- A C++ or Python block of the README must be the file named by the comment
  `<!-- example: PATH -->` on the line before it, word for word, and so must a
  block of output marked the same way; the manual's pages show such files with
  literalinclude and hold no C++ or Python blocks of their own.
- Every `pycon` block (lines starting `>>>`) runs as a doctest, the blocks of
  one page in order in one namespace; one after `<!-- doctest needs MODULE -->`
  only where MODULE can be imported (an optional dependency).
- Every `console` block is a transcript: each `$ COMMAND` line is run by sh
  with the programs of the --bin folders first on PATH, in a temporary folder,
  and what it prints (standard output and error) must be the lines below it.
  A transcript whose program is not built is reported and passed over.

Shell blocks (`sh`) are run by .ci/fresh-clone.sh, which takes them from
--shell-blocks DIR: each block that a user types is written to DIR as a
script of its own, in the order of the pages given, except the Quick start's
(which the fresh-clone check runs itself) and blocks after a comment
`<!-- fresh-clone: not run (REASON) ... -->`, which are listed with the reason.

    python3 doc/check_examples.py [--no-doctest] [--module NAME]... [--bin DIR]... PAGE.md...
"""

import argparse
import doctest
import importlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^\s*(```+|~~~+)\s*(\{[^}]*\})?\s*([\w+-]*)")
MARK = re.compile(r"^\s*<!--\s*example:\s*(\S+)\s*-->\s*$")
NEEDS = re.compile(r"^\s*<!--\s*doctest needs\s+(\S+)\s*-->\s*$")


def blocks(path):
    """(language, first line number, text, marked file or None) of each fenced block."""
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    previous = ""
    while i < len(lines):
        match = FENCE.match(lines[i])
        if not match:
            if lines[i].strip():
                previous = lines[i]
            i += 1
            continue
        fence, directive, language = match.groups()
        indent = len(lines[i]) - len(lines[i].lstrip())
        start = i + 1
        i += 1
        body = []
        while i < len(lines) and lines[i].strip() != fence:
            body.append(lines[i][indent:] if lines[i][:indent].isspace() else lines[i])
            i += 1
        i += 1
        mark = MARK.match(previous) or NEEDS.match(previous)
        yield (directive or language), start, "\n".join(body) + "\n", mark.group(0) if mark else None
        previous = ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--no-doctest", action="store_true")
    parser.add_argument("--bin", action="append", default=[])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--module", action="append", default=[],
                        help="also run the doctests of this module's docstrings")
    parser.add_argument("--shell-blocks", metavar="DIR",
                        help="write the shell blocks to run into DIR and check nothing else")
    parser.add_argument("pages", nargs="+")
    args = parser.parse_args()
    failures = []
    counts = {"files": 0, "doctests": 0, "transcripts": 0}
    path_env = os.pathsep.join([os.path.abspath(b) for b in args.bin] + [os.environ.get("PATH", "")])

    if args.shell_blocks:
        sys.exit(shell_blocks(args.pages, args.shell_blocks, args.root))

    for page in args.pages:
        name = os.path.relpath(page, args.root)
        is_readme = os.path.basename(page) == "README.md"
        doctest_text = []
        for language, line, text, mark in blocks(page):
            where = f"{name}:{line}"
            needs = NEEDS.match(mark or "")
            mark = MARK.match(mark or "") and MARK.match(mark).group(1)
            if needs:
                try:
                    importlib.import_module(needs.group(1))
                except ImportError:
                    print(f"{where}: {needs.group(1)} is not installed; the block is passed over")
                    continue
            if mark:
                try:
                    wanted = open(os.path.join(args.root, mark), encoding="utf-8").read()
                except OSError as error:
                    failures.append(f"{where}: {error}")
                    continue
                if text != wanted:
                    failures.append(f"{where}: the block is not {mark} as it stands")
                counts["files"] += 1
            elif language in ("cpp", "c++", "python", "py"):
                failures.append(f"{where}: a {language} block that no file holds; "
                                + ("mark it <!-- example: PATH -->" if is_readme else
                                   "show a file of examples/ with literalinclude"))
            elif language == "pycon":
                doctest_text.append(text)
            elif language == "console":
                failures += transcript(where, text, path_env)
                counts["transcripts"] += 1
        if doctest_text and not args.no_doctest:
            test = doctest.DocTestParser().get_doctest("\n".join(doctest_text), {}, name, page, 0)
            runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
            runner.run(test, out=lambda s: failures.append(s))
            counts["doctests"] += len(test.examples)

    for module in [] if args.no_doctest else args.module:
        top = importlib.import_module(module.split(".")[0])
        result = doctest.testmod(importlib.import_module(module), report=False,
                                 extraglobs={top.__name__: top},
                                 optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
        if result.failed:
            failures.append(f"{module}: {result.failed} of its docstrings' examples failed")
        counts["doctests"] += result.attempted

    print("checked: {files} blocks against their files, {doctests} doctest examples, "
          "{transcripts} transcripts".format(**counts))
    if failures:
        print("\n".join(failures), file=sys.stderr)
        sys.exit(1)


SKIP = re.compile(r"^\s*<!--\s*fresh-clone:\s*not run\s*\((.+?)\)(.*)-->\s*$")


def shell_blocks(pages, directory, root):
    """Writes the runnable sh blocks of the pages to directory; 1 on a fault."""
    readme = open(os.path.join(root, "README.md"), encoding="utf-8").read()
    quick = readme[readme.index("## Quick start"):]
    quick = quick[quick.index("```sh\n") + 6:]
    quick = quick[:quick.index("```")]
    os.makedirs(directory, exist_ok=True)
    count = 0
    status = 0
    for page in pages:
        name = os.path.relpath(page, root)
        lines = open(page, encoding="utf-8").read().split("\n")
        for language, line, text, _ in blocks(page):
            if language not in ("sh", "bash", "shell"):
                continue
            where = f"{name}:{line}"
            before = [l for l in lines[:line - 1] if l.strip()]
            skip = SKIP.match(before[-1]) if before else None
            if text == quick:
                print(f"{where}: the Quick start, run by the fresh-clone check itself")
            elif skip:
                print(f"{where}: not run ({skip.group(1)}){skip.group(2).rstrip()}")
            elif "<!--" in (before[-1] if before else "") and "fresh-clone" in before[-1]:
                print(f"{where}: a fresh-clone comment without '(reason)'", file=sys.stderr)
                status = 1
            else:
                count += 1
                with open(os.path.join(directory, f"{count:03d}.sh"), "w", encoding="utf-8") as script:
                    script.write(f"# {where}\n{text}")
    print(f"{count} shell blocks to run")
    return status


def transcript(where, text, path_env):
    failures = []
    entries = []
    for line in text.rstrip("\n").split("\n"):
        if line.startswith("$ "):
            entries.append([line[2:], []])
        elif entries:
            entries[-1][1].append(line)
        else:
            failures.append(f"{where}: a transcript must start with a '$ ' line")
    for command, expected in entries:
        programs = [shlex.split(part)[0] for part in command.split("|") if part.strip()]
        missing = [program for program in programs if shutil.which(program, path=path_env) is None]
        if missing:
            print(f"{where}: {missing[0]} is not built here; passed over: {command}")
            continue
        with tempfile.TemporaryDirectory() as work:
            result = subprocess.run(["sh", "-c", command + " 2>&1"], cwd=work, capture_output=True,
                                    text=True, env={**os.environ, "PATH": path_env}, timeout=120)
        shown = "\n".join(expected)
        got = result.stdout.rstrip("\n")
        if got != shown:
            failures.append(f"{where}: $ {command}\nprinted:\n{got}\ninstead of:\n{shown}")
    return failures


if __name__ == "__main__":
    main()
