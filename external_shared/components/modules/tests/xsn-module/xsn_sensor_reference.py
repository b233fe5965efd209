#!/usr/bin/python3
"""Reference powers of one sensor, computed with numpy in double precision
from the same sample arrays the channel reads: stdin holds the current
samples on one line and the voltage samples on the next; stdout is
"P Q1 S THD" with the fundamentals taken over one period of len(i) samples."""
import sys

import numpy as np

i = np.array([float(w) for w in sys.stdin.readline().split()])
u = np.array([float(w) for w in sys.stdin.readline().split()])
n = len(i)
p = np.mean(i * u)
s = np.sqrt(np.mean(i * i)) * np.sqrt(np.mean(u * u))
ci = np.fft.rfft(i)[1] * np.sqrt(2) / n  # complex fundamental, peak -> RMS
cu = np.fft.rfft(u)[1] * np.sqrt(2) / n
q1 = np.imag(cu * np.conj(ci))
h1 = abs(ci) ** 2
d = np.mean(i * i) - h1
thd = 100 * np.sqrt(d / h1) if d >= 0.001 else 0.0
print(repr(p), repr(q1), repr(max(s, abs(p))), repr(thd))
