import unittest


class Skips(unittest.TestCase):
    def test_skipped(self):
        self.skipTest("skipped on purpose")
