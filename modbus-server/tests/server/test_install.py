"""The installed tree starts as it is laid out: what the Modbus TCP server
needs is installed into a DESTDIR by the build tree's own install scripts
(the program's folder and the folder of every library of the build tree it
loads, as `cmake --install` lays them out), and the server is started from
the installed run script with that tree as the instrument root: the
installed program, its installed track configuration and register-table
library. Without the main program it waits for the process image; SIGTERM
ends it cleanly."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ["OX_BUILD_DIR"]
PROGRAM = os.environ["OX_MB_SERVER_TCP"]
LIBDIR = os.environ["OX_INSTALL_FULL_LIBDIR"]
ROOT_BASE = os.environ.get("OX_TEST_ROOT_BASE", tempfile.gettempdir())
SERVICE = "ox-modbus-server-tcp"


def wait_for(cond, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def build_folders():
    """The build-tree folders of the program and of each library of the
    build tree it loads (ldd), each holding its cmake_install.cmake."""
    folders = {os.path.dirname(PROGRAM), os.path.join(BUILD, "mb-characteristics")}
    out = subprocess.run(["ldd", PROGRAM], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split("=>")
        if len(parts) == 2 and parts[1].split() and parts[1].split()[0].startswith(BUILD + os.sep):
            folders.add(os.path.dirname(os.path.realpath(parts[1].split()[0])))
    return sorted(folders)


class InstalledTree(unittest.TestCase):
    def test_the_run_script_starts_the_installed_server(self):
        os.makedirs(ROOT_BASE, exist_ok=True)
        dest = tempfile.mkdtemp(prefix="install.", dir=ROOT_BASE)
        self.addCleanup(shutil.rmtree, dest, True)
        env = dict(os.environ, DESTDIR=dest)
        for folder in build_folders():
            script = os.path.join(folder, "cmake_install.cmake")
            self.assertTrue(os.path.exists(script), script)
            r = subprocess.run(["cmake", "-P", script], env=env, capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        def installed(path):
            return os.path.join(dest, path.lstrip("/"))
        run = installed("/etc/sv/%s/run" % SERVICE)
        for path in ("/opt/ox/bin/" + SERVICE, "/opt/ox/share/ox-core/defaults/%s.trackconfig.xml" % SERVICE,
                     "/etc/sv/%s/run" % SERVICE, LIBDIR + "/libox-mb-characteristics.so.4"):
            self.assertTrue(os.path.exists(installed(path)), path)
        self.assertTrue(os.access(run, os.X_OK))

        # The supervisor's start: the run script alone, the root the
        # installed tree, the libraries on the loader path.
        env = {k: v for k, v in os.environ.items()
               if k not in ("OX_MODBUS_SERVER_TCP", "OX_MB_LIB_DIR", "LD_LIBRARY_PATH")}
        env.update(OX_ROOT=dest, LD_LIBRARY_PATH=installed(LIBDIR), OX_NO_RT="1",
                   XDG_CONFIG_HOME=installed("/xdg"), XDG_CONFIG_DIRS=installed("/xdg"))
        log_path = os.path.join(dest, "service.log")
        with open(log_path, "wb") as log_file:
            proc = subprocess.Popen(["/bin/sh", run], env=env, stdout=log_file, stderr=subprocess.STDOUT)

        def log():
            with open(log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        try:
            self.assertTrue(wait_for(lambda: "Starting (Version" in log() or proc.poll() is not None), log())
            self.assertIsNone(proc.poll(), log())
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=60)
        # The stop found it past the table library, waiting for the image.
        self.assertEqual(code, 0, log())
        self.assertNotIn("FATAL", log())
        self.assertIn("Stopped while waiting for the main program's process image", log())
        self.assertIn("Terminating with exit code 0", log())


if __name__ == "__main__":
    unittest.main()
