"""The hub with the process image: the image fixture (ox-process-image) and
the mock of the main program's bus service on a private bus, in private IPC,
mount and network namespaces; the simulated central and python3-zmq as in
test_hub.py. The sampling frequency, the configuration frames and the
channel map."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.environ["OX_SOURCE_DIR"], "platform", "oxcoreio", "tests"))
import test_hub  # noqa: E402
from test_coreio_fixture import Fixture, Mock  # noqa: E402
from xsn_central_sim import sensor_frame  # noqa: E402

CONFIG_TOOL = os.environ["OX_CONFIG_TOOL"]


def frequency_frames(central, start=0):
    return [f for f in central.downlinks[start:] if f[:1] == b"\x81"]


class HubImageTest(test_hub.HubCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.image = Fixture()
        self.addCleanup(self.image.stop)
        self.mock = Mock(self.image.key, self.tmp.name)
        self.addCleanup(self.mock.stop)

    def config(self, values):
        test_hub.write(os.path.join(self.root, "etc/ox/config/global.json"),
                       json.dumps({"format": 1, "values": values}) + "\n")

    def cycle_and_wait(self, central, frames=()):
        n = len(central.downlinks)
        central.cycle(frames)
        i, f = central.wait_downlink(lambda f: f[:1] == b"\x81", start=n)
        self.assertIsNotNone(i, "no sampling-frequency frame")
        return f

    def test_sampling_frequency_from_the_image(self):
        self.assertEqual(self.image.command("set rms.adcReader.sampling_frequency 10000", "stored"), "stored 1")
        central, hub = self.start()
        central.status()
        a = self.cycle_and_wait(central)
        b = self.cycle_and_wait(central)
        self.assertEqual(len(a), 14)
        self.assertEqual(struct.unpack_from("<H", a, 6)[0], 27778)
        self.assertEqual(a[5], 0)
        self.assertEqual(b[4], (a[4] + 1) & 0xFF)
        # two empty cycles: no configuration frames
        self.assertEqual([f for f in central.downlinks if f[:1] in (b"\x8d", b"\x8e")], [])
        env = dict(os.environ, OX_ROOT=self.root)
        subprocess.run([CONFIG_TOOL, "set", "rms.SystemFrequency", "1"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        self.assertTrue(test_hub.wait_for(
            lambda: struct.unpack_from("<H", self.cycle_and_wait(central), 6)[0] == 33333), hub.dump())
        self.assertEqual(frequency_frames(central)[-1][5], 1)

    def test_configuration_when_the_frame_count_changes_and_the_channel_map(self):
        self.config({"xsn.RadioChannelMap": 5, "xsn.xsn1.NomCurrent": 5.0, "xsn.xsn2.NomCurrent": 2.5})
        self.image.command("set rms.adcReader.sampling_frequency 18000", "stored")
        central, hub = self.start()
        i, f = central.wait_downlink(lambda f: f[:1] == b"\xfa")
        self.assertEqual(f, b"\xfa\x00\x00\x00\x05\xff\xff")
        central.status()
        self.cycle_and_wait(central)
        n = len(central.downlinks)
        frames = [sensor_frame(0, 0x101, [1.0]), sensor_frame(1, 0x102, [2.0], sub=1)]
        self.cycle_and_wait(central, frames)
        central.wait_downlink(lambda f: f[:1] == b"\x8e" and f[4:8] == struct.pack("<I", 0x102), start=n)
        config = [f for f in central.downlinks[n:] if f[:1] in (b"\x8d", b"\x8e")]
        self.assertEqual([(f[0], struct.unpack_from("<I", f, 4)[0]) for f in config],
                         [(0x8D, 0x101), (0x8E, 0x101), (0x8E, 0x102)])
        self.assertEqual(struct.unpack_from("<f", config[1], 13)[0], 5.0)
        self.assertEqual(struct.unpack_from("<f", config[2], 13)[0], 2.5)
        self.assertEqual(config[2][8], 1)
        self.assertEqual(struct.unpack_from("<H", frequency_frames(central)[-1], 6)[0], 50000)


if __name__ == "__main__":
    unittest.main()
