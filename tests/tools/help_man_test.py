#!/usr/bin/env python3
"""A program's --help and its man page say the same: every option (and for vendrakectl every
command) that the one names, the other names too.

    help_man_test.py PROGRAM PAGE.scd [--commands]
"""
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--?[a-z][a-z-]*)")


def help_text(program):
    done = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        sys.exit(f"{program} --help exited {done.returncode}: {done.stderr}")
    return done.stdout


def help_names(text):
    """Options of the whole text; commands listed under "Commands:" (two blanks, then a word)."""
    options = set(OPTION.findall(text)) - {"--"}
    commands, in_commands = set(), False
    for line in text.splitlines():
        if line.rstrip().endswith(":") and not line.startswith(" "):
            in_commands = line.startswith("Commands")
        elif in_commands:
            word = re.match(r"^  ([a-z]+)\b", line)
            if word:
                commands.add(word.group(1))
    return options, commands


def page_names(path):
    """Options named anywhere in the OPTIONS and SYNOPSIS sections; commands that head an item of
    the COMMANDS section (*name* at the start of a line)."""
    options, commands, section = set(), set(), ""
    with open(path, encoding="utf-8") as page:
        for line in page:
            if line.startswith("# "):
                section = line[2:].strip()
                continue
            if section in ("OPTIONS", "SYNOPSIS"):
                options |= set(OPTION.findall(line.replace("\\\\", "").replace("*", " ")))
            if section == "COMMANDS":
                item = re.match(r"^\*([a-z]+)\*", line)
                if item:
                    commands.add(item.group(1))
    return options - {"--"}, commands


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    program, page = sys.argv[1], sys.argv[2]
    help_options, help_commands = help_names(help_text(program))
    page_options, page_commands = page_names(page)
    faults = []
    for name in sorted(help_options - page_options):
        faults.append(f"--help names {name}, the man page does not")
    for name in sorted(page_options - help_options):
        faults.append(f"the man page names {name}, --help does not")
    if len(sys.argv) == 4:
        if not help_commands:
            faults.append("--help lists no commands")
        for name in sorted(help_commands - page_commands):
            faults.append(f"--help lists the command {name}, the man page does not")
        for name in sorted(page_commands - help_commands):
            faults.append(f"the man page lists the command {name}, --help does not")
    for fault in faults:
        print(fault)
    print(f"{len(help_options)} options, {len(help_commands)} commands compared; {len(faults)} difference(s)")
    return 1 if faults or not help_options else 0


if __name__ == "__main__":
    sys.exit(main())
