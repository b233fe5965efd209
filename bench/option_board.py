"""The option board of the deployed meta data for the benchmarks that run the
whole program: its chips are played below the root, as in the end-to-end
tests, or the program does not start."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "external_shared", "projects",
                                "master-application", "tests"))
import option_chips  # noqa: E402

_CHIPS = {}


def start_chips(root):
    chips = option_chips.OptionChips(root)
    chips.start()
    _CHIPS[root] = chips


def stop_chips(root):
    chips = _CHIPS.pop(root, None)
    if chips is not None:
        chips.stop()
