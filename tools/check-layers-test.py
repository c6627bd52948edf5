#!/usr/bin/python3
"""Runs tools/check-layers.py on small trees and checks its verdicts.

Each case writes a tree of files (path: the includes it holds) and a list of
known includes into a temporary directory, runs the check there, and expects
its exit status and exactly its fault lines.
"""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers.py")

# A clean tree: every include runs down or stays in its layer; tests and the
# test support may include anything.
CLEAN = {
    "support/stream.h": [],
    "support/stream.cpp": ["support/stream.h"],
    "platform.h": ["support/stream.h"],
    "qeth/message.h": ["support/stream.h"],
    "qeth/message.cpp": ["qeth/message.h", "platform.h"],
    "state.h": ["qeth/message.h"],
    "lua/host.cpp": ["state.h", "logging.h"],
    "logging.h": [],
    "log_parser/report.cpp": ["logging.h"],
    "proxy/road.h": ["lua/host.cpp"],
    "main.cpp": ["proxy/road.h", "page_messages.h"],
    "page_messages.h": [],
    "qeth/message_test.cpp": ["proxy/road.h"],
    "testing/fake.h": ["proxy/road.h"],
    "testing/fake.cpp": ["testing/fake.h", "main.cpp"],
}

UPWARD = dict(CLEAN, **{"support/stream.h": ["qeth/message.h"]})
UPWARD_FAULT = "support/stream.h:1: includes qeth/message.h (layer 2 core above layer 1 general library)"
UPWARD_CYCLE = ("cycle between units platform, qeth/message, support/stream: platform.h:1 includes support/stream.h; "
                "qeth/message.cpp:2 includes platform.h; qeth/message.h:1 includes support/stream.h; "
                "support/stream.h:1 includes qeth/message.h")

CYCLE = dict(CLEAN, **{"qeth/util.h": ["qeth/message.h"], "qeth/message.cpp": ["qeth/message.h", "qeth/util.h"],
                       "qeth/message.h": ["support/stream.h", "qeth/util.h"]})

CASES = [
    # name, tree, known includes, exit status, fault lines
    ("clean tree", CLEAN, "", 0, []),
    ("upward include", UPWARD, "", 1, [UPWARD_FAULT, UPWARD_CYCLE]),
    ("upward include known", UPWARD, "support/stream.h qeth/message.h  # why\n", 0, []),
    ("include of the test support", dict(CLEAN, **{"proxy/road.h": ["testing/fake.h"]}), "", 1,
     ["proxy/road.h:1: includes testing/fake.h (layer 7 tests above layer 6 application)"]),
    ("cycle in one layer", CYCLE, "", 1,
     ["cycle between units qeth/message, qeth/util: qeth/message.cpp:2 includes qeth/util.h; "
      "qeth/util.h:1 includes qeth/message.h"]),
    ("cycle cut by a known include", CYCLE, "qeth/util.h qeth/message.h  # why\n", 0, []),
    ("known include gone", CLEAN, "# a comment\nqeth/message.cpp qeth/util.h  # moved since\n", 1,
     ["qeth/message.cpp: the known include of qeth/util.h is gone: remove it from the list"]),
    ("file in no layer", dict(CLEAN, **{"tools/x.cpp": []}), "", 1,
     ["tools/x.cpp: in no layer (place it in the layer table of tools/check-layers.py)"]),
    ("include outside the tree", dict(CLEAN, **{"state.h": ["qeth/gone.h"]}), "", 1,
     ["state.h:1: includes qeth/gone.h, which is not under src/"]),
]


def write_tree(root, tree):
    for path, includes in tree.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.writelines('#include "%s"\n' % included for included in includes)
            f.write("#include <string>\n")


def run_case(tree, known):
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        write_tree(src, tree)
        known_file = os.path.join(root, "known.txt")
        with open(known_file, "w", encoding="utf-8") as f:
            f.write(known)
        done = subprocess.run([sys.executable, CHECK, src, "--known", known_file], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()


def main():
    failures = 0
    for name, tree, known, status, lines in CASES:
        got_status, got_lines = run_case(tree, known)
        if (got_status, got_lines) != (status, lines):
            failures += 1
            print("FAIL %s: expected status %d and\n  %s\ngot status %d and\n  %s"
                  % (name, status, "\n  ".join(lines), got_status, "\n  ".join(got_lines)))
        else:
            print("ok   %s" % name)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
