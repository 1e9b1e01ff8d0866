#!/usr/bin/env python3
"""Runs the unittest tests of one folder and gives the verdict CTest reads.

Usage: run_unittest.py FOLDER [PATTERN]   (PATTERN defaults to test_*.py)

`python -m unittest discover` exits 0 when every test skipped and, before Python 3.12,
also when it found no test at all. Here an entry passes only if at least one test ran
and none failed; every test skipped exits 77 (CTest's SKIP_RETURN_CODE for these
entries), nothing found or a folder that cannot be loaded exits 1. The last line names
the skipped tests.
"""
import sys
import unittest


def verdict(text, status):
    print("verdict: " + text, flush=True)
    sys.exit(status)


def main():
    if len(sys.argv) not in (2, 3):
        verdict("usage: run_unittest.py FOLDER [PATTERN]", 2)
    folder = sys.argv[1]
    pattern = sys.argv[2] if len(sys.argv) == 3 else "test_*.py"
    loader = unittest.TestLoader()
    suite = loader.discover(folder, pattern=pattern, top_level_dir=folder)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if loader.errors:
        # A module that cannot be imported: its tests never ran.
        verdict("failed: %d module(s) could not be loaded" % len(loader.errors), 1)
    ran = result.testsRun
    skipped = [test.id() for test, _ in result.skipped]
    problems = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    if problems:
        verdict("failed: %d of %d tests failed" % (problems, ran), 1)
    if ran == 0:
        verdict("failed: no tests found in %s matching %s" % (folder, pattern), 1)
    names = " (" + ", ".join(skipped) + ")" if skipped else ""
    if len(skipped) == ran:
        verdict("skipped: all %d tests skipped%s" % (ran, names), 77)
    verdict("passed: %d tests run, %d skipped%s" % (ran, len(skipped), names), 0)


if __name__ == "__main__":
    main()
