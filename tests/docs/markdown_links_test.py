#!/usr/bin/env python3
"""Every relative link of the checkout's Markdown files must lead somewhere: the file (or directory)
it names exists, and an #anchor names a heading of the target page as the Markdown renderers of
code hosts make them (lower case, punctuation dropped, blanks to hyphens, -1, -2 ... for repeats).
Links to other sites (http:, https:, mailto:) are left alone.

        markdown_links_test.py ROOT        checks every *.md below ROOT outside build folders and .git
        markdown_links_test.py --self-test checks the checker on pages made for it
"""
import os
import re
import sys
import tempfile

# [text](target) and ![alt](target), with an optional "title"; <target> in angle brackets too.
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
# [label]: target reference definitions.
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")
EXTERNAL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def slug(text):
    text = re.sub(r"`([^`]*)`", r"\1", text)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def scan(path):
    """The page's links (line, target) and its anchors, both outside code blocks and code spans."""
    links, anchors, seen = [], set(), {}
    fenced = False
    with open(path, encoding="utf-8") as page:
        for number, line in enumerate(page, 1):
            if FENCE.match(line):
                fenced = not fenced
                continue
            if fenced:
                continue
            heading = HEADING.match(line)
            if heading:
                base = slug(heading.group(2))
                count = seen.get(base, 0)
                seen[base] = count + 1
                anchors.add(base if count == 0 else f"{base}-{count}")
            for html in re.finditer(r"<a\s+(?:name|id)=\"([^\"]+)\"", line):
                anchors.add(html.group(1))
            prose = re.sub(r"`[^`]*`", "", line)
            for match in LINK.finditer(prose):
                links.append((number, match.group(1)))
            reference = REFERENCE.match(prose)
            if reference:
                links.append((number, reference.group(1)))
    return links, anchors


def skipped(root, folder, name):
    relative = os.path.relpath(os.path.join(folder, name), root)
    return (name.startswith(".") or name.startswith("build") or name.startswith("obj-")
            or relative.startswith("debian" + os.sep))


def check(root):
    pages = []
    for folder, dirs, files in os.walk(root):
        # Build folders (build/, build-asan/, the package build's obj-*/ and debian/<package>/ trees)
        # hold copies or no pages of the project's own.
        dirs[:] = sorted(d for d in dirs if not skipped(root, folder, d))
        pages += [os.path.join(folder, f) for f in sorted(files) if f.endswith(".md")]
    scanned = {os.path.realpath(p): scan(p) for p in pages}
    faults = []
    for page, (links, anchors) in scanned.items():
        for number, target in links:
            if EXTERNAL.match(target):
                continue
            name, _, anchor = target.partition("#")
            goal = os.path.realpath(os.path.join(os.path.dirname(page), name)) if name else page
            where = f"{os.path.relpath(page, root)}:{number}: {target}"
            if not os.path.exists(goal):
                faults.append(f"{where}: no such file")
                continue
            if anchor:
                if not goal.endswith(".md"):
                    continue
                goal_anchors = scanned[goal][1] if goal in scanned else scan(goal)[1]
                if anchor not in goal_anchors:
                    faults.append(f"{where}: no heading makes the anchor #{anchor}")
    return len(pages), faults


def self_test():
    with tempfile.TemporaryDirectory() as root:
        os.mkdir(os.path.join(root, "doc"))
        os.mkdir(os.path.join(root, "build"))
        files = {
            "README.md": ("# Title\n## Sites: one census\n## Sites: one census\n"
                          "[a](doc/a.md) [b](doc/a.md#the-d-bus-interface) [c](#sites-one-census-1)\n"
                          "![pic](doc/pic.png) [web](https://example.com/x) `[code](nothing.md)`\n"
                          "```\n[fenced](nothing.md)\n```\n"),
            "doc/a.md": "# The `D-Bus` interface\n[back](../README.md#title)\n[ref]: ../README.md\n",
            "doc/pic.png": "",
            "build/ignored.md": "[gone](nowhere.md)\n",
        }
        for name, text in files.items():
            with open(os.path.join(root, name), "w", encoding="utf-8") as out:
                out.write(text)
        count, faults = check(root)
        assert count == 2 and faults == [], (count, faults)
        bad = {
            "[x](doc/missing.md)": "no such file",
            "[x](doc/a.md#missing)": "no heading makes the anchor #missing",
            "[x](#sites-one-census-2)": "no heading makes the anchor",
            "![x](doc/missing.png)": "no such file",
            "[x]: doc/missing.md": "no such file",
        }
        for text, expected in bad.items():
            with open(os.path.join(root, "README.md"), "a", encoding="utf-8") as out:
                out.write(text + "\n")
            faults = check(root)[1]
            assert len(faults) == 1 and expected in faults[0], (text, faults)
            with open(os.path.join(root, "README.md"), encoding="utf-8") as page:
                lines = page.read().splitlines(True)[:-1]
            with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as out:
                out.writelines(lines)
    print("the checker finds every kind of broken link and passes the sound ones")


def main():
    if sys.argv[1:] == ["--self-test"]:
        self_test()
        return 0
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    count, faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    print(f"{count} Markdown files, {len(faults)} broken link(s)")
    return 1 if faults or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
