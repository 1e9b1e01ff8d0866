import unittest


class Mixed(unittest.TestCase):
    def test_adds(self):
        self.assertEqual(1 + 1, 2)

    def test_skipped(self):
        self.skipTest("skipped on purpose")
