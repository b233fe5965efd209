#!/usr/bin/python3
"""Reference of the voltage part of a synchronised cycle, computed with numpy
in double precision and independently of the channel's code.

stdin: one line "N x" (period in samples, sub-sample phase in samples), then
one line with the window's samples, starting 6 samples before the sync
position. stdout: the 120, 90, 60 and 30 decimated values, one line each,
then the fundamental's real and imaginary part."""
import sys

import numpy as np

n, x = sys.stdin.readline().split()
n, x = int(n), float(x)
v = np.array([float(w) for w in sys.stdin.readline().split()])
s = 6  # the sync position within the window


def decimated(count, factor, start, frac):
    out = []
    for k in range(count):
        seg = v[s + start + factor * k: s + start + factor * k + factor + 1]
        weights = np.ones(factor + 1)
        weights[0] = 1.0 - frac
        weights[-1] = frac
        out.append(np.dot(weights, seg) / factor)
    return out


for count, factor, start, frac in ((120, 3, -1, x), (90, 4, -2, x + 0.5), (60, 6, -3, x + 0.5),
                                   (30, 12, -6, x + 0.5)):
    print(" ".join(repr(float(a)) for a in decimated(count, factor, start, frac)))
k = np.arange(n)
period = v[s: s + n]
re = np.sqrt(2) / n * np.sum(period * np.sin(2 * np.pi * k / n))
im = np.sqrt(2) / n * np.sum(period * np.cos(2 * np.pi * k / n))
theta = x * 2 * np.pi / n
print(repr(re * np.cos(theta) - im * np.sin(theta)), repr(im * np.cos(theta) + re * np.sin(theta)))
