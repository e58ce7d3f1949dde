#!/usr/bin/python3
"""Checks include_loops.py on small trees made here: it names a loop made on
purpose (also one closed by a source, since a header and its source are one
node) and passes trees without one."""

import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "include_loops.py")

# (what the case shows, files of the tree, exit status, text the output must hold)
CASES = [
    (
        "a chain of headers is no loop",
        {
            "m/include/kiv/m/a.hpp": '#include "kiv/m/b.hpp"\n',
            "m/include/kiv/m/b.hpp": '#include "kiv/m/c.hpp"\n',
            "m/include/kiv/m/c.hpp": "#pragma once\n",
            "m/src/a.cpp": '#include "kiv/m/a.hpp"\n#include "kiv/m/c.hpp"\n',
        },
        0,
        "no include loops",
    ),
    (
        "two headers including each other",
        {
            "m/include/kiv/m/a.hpp": '#include "kiv/m/b.hpp"\n',
            "m/include/kiv/m/b.hpp": '#include "kiv/m/a.hpp"\n',
        },
        1,
        "include loop: kiv/m/a -> kiv/m/b -> kiv/m/a",
    ),
    (
        "a loop closed by a source: the header and its source are one node",
        {
            "m/include/kiv/m/session.hpp": "#pragma once\n",
            "m/src/session.cpp": '#include "kiv/m/session.hpp"\n#include "kiv/m/dispatcher.hpp"\n',
            "m/include/kiv/m/dispatcher.hpp": '#include "kiv/m/session.hpp"\n',
        },
        1,
        "include loop: kiv/m/dispatcher -> kiv/m/session -> kiv/m/dispatcher",
    ),
    (
        "a loop of three across two areas' include folders",
        {
            "m/one/include/kiv/m/a.hpp": '#include "kiv/m/b.hpp"\n',
            "m/two/include/kiv/m/b.hpp": "#pragma once\n",
            "m/two/src/b.cpp": '#include "kiv/m/c.hpp"\n',
            "m/two/include/kiv/m/c.hpp": '#include "kiv/m/a.hpp"\n',
        },
        1,
        "include loop: kiv/m/a -> kiv/m/b -> kiv/m/c -> kiv/m/a",
    ),
    (
        "a test including both ends is no loop",
        {
            "m/include/kiv/m/a.hpp": '#include "kiv/m/b.hpp"\n',
            "m/include/kiv/m/b.hpp": "#pragma once\n",
            "m/tests/a_test.cpp": '#include "kiv/m/b.hpp"\n#include "kiv/m/a.hpp"\n',
        },
        0,
        "no include loops",
    ),
]


def run_case(files):
    with tempfile.TemporaryDirectory() as root:
        for relative, text in files.items():
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, os.path.join(root, "m")], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


def main():
    failures = 0
    for name, files, status, text in CASES:
        got_status, output = run_case(files)
        if got_status != status or text not in output:
            failures += 1
            print(f"FAIL {name}: exit {got_status} (wanted {status}), output:\n{output}")
        else:
            print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
