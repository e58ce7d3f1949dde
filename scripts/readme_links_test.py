#!/usr/bin/python3
"""Checks readme_links.py on small trees made here: links that resolve pass,
a missing file or heading is named, and what is not a relative link outside
code is left alone."""

import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "readme_links.py")

GUIDE = "# Guide\n\n## Sending files\n\n## Sending files\n"

# (what the case shows, files of the tree, exit status, text or texts the output must hold)
CASES = [
    (
        "a file, a folder, a heading here and a heading in another file",
        {
            "README.md": "# Top\n\n## Layout\n\nSee [the guide](docs/guide.md), [docs](docs/),\n"
                         "[layout](#layout) and [files](docs/guide.md#sending-files).\n",
            "docs/guide.md": GUIDE,
        },
        0,
        "links resolve in 1 file(s)",
    ),
    (
        "a missing file",
        {"README.md": "See [the guide](docs/gone.md).\n"},
        1,
        "README.md:1: docs/gone.md: no file docs/gone.md",
    ),
    (
        "a missing heading in this file",
        {"README.md": "# Top\n\n## Layout\n\nSee [logging](#logging).\n"},
        1,
        "README.md:5: #logging: no heading #logging in README.md",
    ),
    (
        "a missing heading in another file",
        {"README.md": "See [it](docs/guide.md#sending-file).\n", "docs/guide.md": GUIDE},
        1,
        "no heading #sending-file in docs/guide.md",
    ),
    (
        "a repeated heading gets -1; a third one does not exist",
        {"README.md": "[a](docs/guide.md#sending-files-1) [b](docs/guide.md#sending-files-2)\n",
         "docs/guide.md": GUIDE},
        1,
        ("README.md:1: docs/guide.md#sending-files-2: no heading", "1 broken link(s)"),
    ),
    (
        "punctuation and code are dropped from a heading, Khmer keeps its signs",
        {
            "README.md": "## The front end in a browser, against `kiv-hub` (v1.2)!\n\n"
                         "## ប្លង់បន្ទប់ — Room view\n\n## kiv_hub::audit\n\n"
                         "[a](#the-front-end-in-a-browser-against-kiv-hub-v12) "
                         "[b](#ប្លង់បន្ទប់--room-view) [c](#kiv_hubaudit)\n",
        },
        0,
        "links resolve",
    ),
    (
        "a Khmer heading without its vowel signs is another heading",
        {"README.md": "## ប្លង់បន្ទប់\n\n[a](#បលងបនទប)\n"},
        1,
        "no heading #បលងបនទប",
    ),
    (
        "external links, code and fenced blocks are not checked",
        {
            "README.md": "[site](https://example.org/gone.md#x) [mail](mailto:a@example.org)\n"
                         "`[not a link](gone.md)`\n\n```sh\n[nor this](gone.md)\n# not a heading\n```\n",
        },
        0,
        "links resolve",
    ),
    (
        "a heading inside a fenced block is no anchor",
        {"README.md": "```\n# Hidden\n```\n\n[h](#hidden)\n"},
        1,
        "no heading #hidden",
    ),
]


def run_case(files):
    with tempfile.TemporaryDirectory() as root:
        for relative, text in files.items():
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, "README.md"], cwd=root, capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


def main():
    failures = 0
    for name, files, status, text in CASES:
        got_status, output = run_case(files)
        texts = (text,) if isinstance(text, str) else text
        if got_status != status or not all(t in output for t in texts):
            failures += 1
            print(f"FAIL {name}: exit {got_status} (wanted {status}), output:\n{output}")
        else:
            print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
