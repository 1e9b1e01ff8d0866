import unittest

import no_such_module_here  # noqa: F401


class NeverLoaded(unittest.TestCase):
    def test_never_runs(self):
        pass
