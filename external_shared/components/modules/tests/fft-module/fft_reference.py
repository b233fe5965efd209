"""Reference values of one measuring window per channel, computed with
numpy in double precision from the full window (no pair sums), in the
grouping of IEC 61000-4-7 with f lines per harmonic order:

- h1: RMS value of the fundamental line;
- groups[h], h = 2 .. count-1: harmonic subgroups (lines hf-1 .. hf+1),
  in percent of the fundamental (or of `reference` when given: currents);
- inter[h], h = 0 .. count-1: the lines between orders h and h+1, both
  adjacent lines included (for h = 0 the lines 1 .. f-1), same unit;
- thd: the harmonic lines of orders 2 .. count-1 against the fundamental,
  percent;
- phases[h]: phase of order h relative to h times the fundamental's phase
  (sine waves), degrees in [-180, 180];
- zero: the first rising zero crossing of the fundamental after the window
  start, in samples (0 .. period).

Usage: fft_reference.py <float32 file> <channels> <lines per order> <count> [reference RMS ...]
The file holds the channels one after the other; a reference of 0 gives
percent of the fundamental.
"""
import json
import sys

import numpy as np

path, channels, f, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
references = [float(r) for r in sys.argv[5:]] + [0.0] * channels
data = np.fromfile(path, dtype="<f4").astype(np.float64).reshape(channels, -1)
out = []
for c in range(channels):
    x = data[c]
    n = len(x)
    spectrum = np.fft.rfft(x) / n * np.sqrt(2.0)  # |X_k| = RMS of the component at line k
    power = np.abs(spectrum) ** 2
    fundamental = np.abs(spectrum[f])
    unit = references[c] if references[c] > 0 else fundamental

    def percent(value):
        return 100.0 * value / unit

    # A sine of phase phi has the spectrum value -j A exp(j phi) / sqrt 2.
    phase = np.angle(spectrum * 1j)
    groups = [0.0, 0.0] + [percent(np.sqrt(power[h * f - 1:h * f + 2].sum())) for h in range(2, count)]
    inter = [percent(np.sqrt(power[1:f].sum()))] + [percent(np.sqrt(power[h * f + 1:(h + 1) * f].sum()))
                                                    for h in range(1, count)]
    phases = [0.0] + [float(np.degrees(np.angle(np.exp(1j * (phase[h * f] - h * phase[f])))))
                      for h in range(1, count)]
    period = n / f
    zero = (-phase[f] / (2 * np.pi) * period) % period
    out.append({
        "h1": float(fundamental),
        "groups": [float(g) for g in groups],
        "inter": [float(g) for g in inter],
        "thd": float(100.0 * np.sqrt(sum(power[h * f] for h in range(2, count))) / fundamental),
        "phases": phases,
        "zero": float(zero),
    })
print(json.dumps(out))
