#!/usr/bin/env python3
"""Checks of the manual pages, one mode per ctest test:

  man_test.py lint PAGEDIR
      every built page renders with groff -ww without a warning, and
      mandoc -Tlint finds no error in it;
  man_test.py options SRCDIR KOVTOOL KOVCACHED KOVUPDATE
      every option word (and element keyword) of a program's usage text
      appears in that program's page source, and every command word of the
      general kovtool text has a page;
  man_test.py examples SRCDIR SCRATCH
      the runnable examples of every page (docs/man/README.md) succeed, run
      page by page in a scratch directory of their own.
"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys


def lint(pagedir):
    pages = sorted(p for p in glob.glob(os.path.join(pagedir, "*"))
                   if re.search(r"\.[0-9][a-z]*$", p))
    if not pages:
        print(f"no pages in {pagedir}")
        return 1
    bad = []
    for page in pages:
        out = []
        r = subprocess.run(["groff", "-man", "-ww", "-z", page],
                           capture_output=True, text=True)
        out += [l for l in (r.stdout + r.stderr).splitlines() if l.strip()]
        if shutil.which("mandoc"):
            r = subprocess.run(["mandoc", "-Tlint", "-W", "error", page],
                               capture_output=True, text=True)
            out += [l for l in (r.stdout + r.stderr).splitlines() if l.strip()]
        if out:
            bad.append((page, out))
    for page, out in bad:
        print(f"{os.path.basename(page)}:")
        for line in out:
            print("   ", line)
    print(f"{len(pages)} pages, {len(bad)} with warnings")
    return 1 if bad else 0


OPTION = re.compile(r"(?<![A-Za-z0-9-])(--?[A-Za-z?][A-Za-z0-9-]*|-\?)")
KEYWORD = re.compile(r"(?<![A-Za-z0-9])([A-Z]{2,})(?=[:\[])")


def words_of(usage):
    """The option words and element keywords of a usage text, in order."""
    found = []
    for line in usage.splitlines():
        if line.startswith(("ERROR", "KOVtool", "KOVCacheD", "Usage:")):
            continue
        for w in OPTION.findall(line) + KEYWORD.findall(line):
            if w not in found:
                found.append(w)
    return found


def appears(word, text):
    return re.search(r"(?<![A-Za-z0-9-])" + re.escape(word) + r"(?![A-Za-z0-9-])",
                     text) is not None


def options(srcdir, kovtool, kovcached, kovupdate):
    mandir = os.path.join(srcdir, "docs", "man")
    general = subprocess.run([kovtool], capture_output=True, text=True).stdout
    m = re.search(r"Valid commands:(.*?)\n\n", general, re.S)
    commands = re.findall(r"[a-z]+", m.group(1)) if m else []
    missing = []
    if not commands:
        missing.append("no command words found in the general usage of kovtool")
    # (usage text, page) pairs: one per kovtool command, then the programs.
    cases = []
    for cmd in commands:
        page = f"kovtool-{cmd}.1.scd"
        if not os.path.exists(os.path.join(mandir, page)):
            missing.append(f"command '{cmd}' has no page docs/man/{page}")
            continue
        text = subprocess.run([kovtool, "help", cmd], capture_output=True, text=True).stdout
        cases.append((f"kovtool help {cmd}", text, page))
    cases.append(("kovcached -h",
                  subprocess.run([kovcached, "-h"], capture_output=True, text=True).stdout,
                  "kovcached.1.scd"))
    cases.append(("kovupdate",
                  subprocess.run([kovupdate], capture_output=True, text=True).stdout,
                  "kovupdate.1.scd"))
    checked = 0
    for source, usage, page in cases:
        with open(os.path.join(mandir, page), encoding="utf-8") as f:
            text = f.read()
        words = words_of(usage)
        if not words and source.startswith(("kovcached", "kovupdate")):
            missing.append(f"no option words found in the output of '{source}'")
        for w in words:
            checked += 1
            if not appears(w, text):
                missing.append(f"'{w}' (from '{source}') is missing from docs/man/{page}")
    for line in missing:
        print(line)
    print(f"{checked} option words checked, {len(missing)} problems")
    return 1 if missing else 0


def runnable_blocks(path):
    """The commands of the blocks marked '; runnable', in page order."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    commands = []
    i = 0
    while i < len(lines):
        if lines[i].strip() == "; runnable" and i + 1 < len(lines) and lines[i + 1].strip() == "```":
            i += 2
            current = None
            while i < len(lines) and lines[i].strip() != "```":
                # scdoc removes the backslash of an escape inside literal text.
                line = re.sub(r"\\(.)", r"\1", lines[i])
                if current is not None:
                    current += "\n" + line
                elif line.startswith("$ "):
                    current = line[2:]
                if current is not None and not current.endswith("\\"):
                    commands.append(current)
                    current = None
                i += 1
            if current is not None:
                commands.append(current)
        i += 1
    return commands


def stop_daemons(scratch):
    for pidfile in glob.glob(os.path.join(scratch, "**", "*.pid"), recursive=True):
        try:
            pid = int(open(pidfile).read().split()[0])
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"kovcached" not in f.read():
                    continue
            os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError, IndexError):
            pass


def examples(srcdir, scratch):
    pages = sorted(glob.glob(os.path.join(srcdir, "docs", "man", "*.scd")))
    failures = []
    ran = 0
    for page in pages:
        commands = runnable_blocks(page)
        if not commands:
            continue
        name = os.path.basename(page)[:-4]
        workdir = os.path.join(scratch, name)
        shutil.rmtree(workdir, ignore_errors=True)
        os.makedirs(workdir)
        script = ["set -e"]
        for n, cmd in enumerate(commands):
            script.append(cmd)
            script.append(f"echo '@@done {n}' >&2")
        try:
            r = subprocess.run(["bash", "-c", "\n".join(script)], cwd=workdir,
                               capture_output=True, text=True, timeout=120)
            out, err, rc = r.stdout, r.stderr, r.returncode
        except subprocess.TimeoutExpired as e:
            out, err, rc = str(e.stdout or ""), str(e.stderr or ""), "timeout"
        finally:
            stop_daemons(workdir)
        ran += len(commands)
        if rc != 0:
            done = [int(x) for x in re.findall(r"^@@done (\d+)$", err, re.M)]
            failed = done[-1] + 1 if done else 0
            failures.append((name, commands[failed] if failed < len(commands) else "?",
                             rc, out, err))
    for name, cmd, rc, out, err in failures:
        print(f"{name}: example failed (status {rc}):\n    $ {cmd}")
        tail = (out + "\n" + re.sub(r"^@@done \d+\n", "", err, flags=re.M)).strip()
        for line in tail.splitlines()[-15:]:
            print("   |", line)
    print(f"{ran} example commands in {len(pages)} pages, {len(failures)} pages failed")
    return 1 if failures or ran == 0 else 0


def main(argv):
    mode = argv[1] if len(argv) > 1 else ""
    if mode == "lint" and len(argv) == 3:
        return lint(argv[2])
    if mode == "options" and len(argv) == 6:
        return options(*argv[2:])
    if mode == "examples" and len(argv) == 4:
        return examples(*argv[2:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
