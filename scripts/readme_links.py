#!/usr/bin/python3
"""Fails when a relative link of the given markdown files names a file that
does not exist, or a heading (#anchor) that its markdown file does not have.

    scripts/readme_links.py                  # README.md and the READMEs it sends readers to for figures
    scripts/readme_links.py some/file.md ...

Anchors follow GitHub's rule: the heading's text in lower case, every
character but letters, marks, digits, "_", "-" and spaces dropped, spaces
made hyphens, and "-1", "-2", ... added to repeats. Links with a scheme
(https:, mailto:) and links inside code are not checked."""

import os
import re
import sys
import unicodedata
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_FILES = ["README.md", "bench/README.md", "bench/sim-agent/README.md", "docs/reliability.md"]

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
HTML_ANCHOR = re.compile(r"""<a\s[^>]*?\b(?:name|id)\s*=\s*["']([^"']+)["']""", re.IGNORECASE)
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
INLINE_LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\(\s*(<[^>]*>|[^\s)]+)(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(text):
    """(line number, line) of every line outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.split("\n"), start=1):
        opened = FENCE.match(line)
        if fence is None:
            if opened:
                fence = opened.group(1)
                continue
            yield number, line
        elif opened and opened.group(1)[0] == fence[0] and len(opened.group(1)) >= len(fence) \
                and not line.strip().strip(fence[0]):
            fence = None


def heading_text(raw):
    """What a heading shows: links as their text, code without its ticks."""
    text = INLINE_LINK.sub(lambda m: m.group(1), raw)
    text = CODE_SPAN.sub(lambda m: m.group(2), text)
    return text


def slug(text):
    kept = []
    for ch in text.lower():
        category = unicodedata.category(ch)
        if ch in " -" or category[0] in "LMN" or category == "Pc":
            kept.append("-" if ch == " " else ch)
    return "".join(kept)


def anchors_of(text):
    found = set()
    seen = {}
    for _, line in prose_lines(text):
        for anchor in HTML_ANCHOR.findall(line):
            found.add(anchor)
        heading = ATX_HEADING.match(line)
        if not heading:
            continue
        base = slug(heading_text(heading.group(2) or ""))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def links_of(text):
    """(line number, target) of every link outside code."""
    for number, line in prose_lines(text):
        outside_code = CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)
        definition = REFERENCE_DEFINITION.match(outside_code)
        if definition:
            yield number, definition.group(1)
            continue
        for link in INLINE_LINK.finditer(outside_code):
            yield number, link.group(2)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def check(path, anchor_cache):
    """The problems of one markdown file, one text each."""
    problems = []
    text = read(path)
    folder = os.path.dirname(os.path.abspath(path))
    for number, target in links_of(text):
        if target.startswith("<") and target.endswith(">"):
            target = target[1:-1]
        if SCHEME.match(target) or target.startswith("//"):
            continue
        file_part, _, anchor = target.partition("#")
        file_part = urllib.parse.unquote(file_part)
        anchor = urllib.parse.unquote(anchor)
        where = f"{path}:{number}: {target}"
        if file_part:
            linked = os.path.normpath(os.path.join(folder, file_part))
            if not os.path.exists(linked):
                problems.append(f"{where}: no file {file_part}")
                continue
        else:
            linked = os.path.abspath(path)
        if not anchor or not linked.endswith(".md") or not os.path.isfile(linked):
            continue
        if linked not in anchor_cache:
            anchor_cache[linked] = anchors_of(read(linked))
        if anchor not in anchor_cache[linked]:
            problems.append(f"{where}: no heading #{anchor} in {os.path.relpath(linked, folder)}")
    return problems


def main(argv):
    files = argv[1:] or [os.path.join(ROOT, name) for name in DEFAULT_FILES]
    problems = []
    anchor_cache = {}
    for path in files:
        if not os.path.isfile(path):
            problems.append(f"{path}: no such file")
            continue
        problems.extend(check(path, anchor_cache))
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} broken link(s)")
        return 1
    print(f"links resolve in {len(files)} file(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
