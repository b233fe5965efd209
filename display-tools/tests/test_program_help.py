"""Every program of the display, field-bus and hub services answers --help
and --version at once, before any set-up: started in an empty environment
(no instrument root, no track file found, no system bus, no display) and
from a folder of its own, each prints its text and ends with 0."""
import os
import subprocess
import tempfile
import unittest

PROGRAMS = [os.environ[k] for k in sorted(os.environ) if k.startswith("OX_HELP_PROGRAM_")]


class HelpAndVersion(unittest.TestCase):
    def test_help_and_version_before_any_set_up(self):
        self.assertEqual(len(PROGRAMS), 8)
        env = {"PATH": "/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/bus",
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
               "LSAN_OPTIONS": os.environ.get("LSAN_OPTIONS", ""),
               "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "")}
        with tempfile.TemporaryDirectory() as empty:
            for program in PROGRAMS:
                name = os.path.basename(program)
                for option, first in (("--help", "Usage: "), ("--version", name + " ")):
                    with self.subTest(program=name, option=option):
                        r = subprocess.run([program, option], env=env, cwd=empty, capture_output=True, text=True,
                                           timeout=60)
                        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                        self.assertTrue(r.stdout.startswith(first), r.stdout + r.stderr)
                        self.assertNotIn("not found", r.stdout + r.stderr)
                        if option == "--help":
                            self.assertIn("--version", r.stdout)


if __name__ == "__main__":
    unittest.main()
