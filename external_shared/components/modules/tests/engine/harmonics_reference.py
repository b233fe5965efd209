"""Reference values of one measuring window, computed with numpy in double
precision from the full window (no pair sums): RMS value, fundamental RMS,
harmonic subgroups 3 and 5 and the interharmonic group 3 in percent of the
fundamental, THD over the harmonic lines 2 .. 49 and the phase of the third
harmonic relative to a sine, in degrees.

Usage: harmonics_reference.py <float32 file> <lines per order>
"""
import json
import sys

import numpy as np

x = np.fromfile(sys.argv[1], dtype="<f4").astype(np.float64)
f = int(sys.argv[2])
n = len(x)
spectrum = np.fft.rfft(x) / n * np.sqrt(2.0)  # |X_k| = RMS of the component at line k
power = np.abs(spectrum) ** 2
fundamental = np.abs(spectrum[f])


def percent(value):
    return 100.0 * value / fundamental


def subgroup(h):
    return percent(np.sqrt(power[h * f - 1:h * f + 2].sum()))


def interharmonic(h):
    # the lines between orders h and h + 1, both adjacent lines included
    return percent(np.sqrt(power[h * f + 1:(h + 1) * f].sum()))


thd = percent(np.sqrt(sum(power[h * f] for h in range(2, 50))))
# A sine of phase phi has the spectrum value -j A exp(j phi) / sqrt 2.
phi3 = np.degrees(np.angle(spectrum[3 * f] * 1j))
print(json.dumps({
    "rms": float(np.sqrt(np.mean(x * x))),
    "h1": float(fundamental),
    "h3": float(subgroup(3)),
    "h5": float(subgroup(5)),
    "ih3": float(interharmonic(3)),
    "thd": float(thd),
    "phi3": float(phi3),
}))
