"""A plain numpy/scipy computation of the instrument's main quantities, the
floor the running program's measurement network is compared with.

signal(scenario, seconds) makes the samples of a scenario's steady part
(fundamentals, harmonics, interharmonics, the flicker modulation and
noise, 18,000 samples per second) as the simulator's formula gives them;
compute(u, i) then works out, as vectorised as numpy allows:

- per 10-period window (3,600 samples): U and I RMS of each phase, P, Q,
  S and PF of each phase and in total;
- per window the spectra of the six channels (FFT): harmonic groups H1 to
  H50, interharmonic subgroups, THD, the fundamentals' phasors and the
  voltage unbalance from their symmetrical components;
- the 150-period values (RMS of 15 windows) and the frequency from the
  zero crossings of U1;
- the half-period RMS of the voltages (one period, refreshed every half
  period) and the dip, swell and interruption events from it (thresholds
  90 %, 110 % and 5 % of the nominal voltage, 2 % hysteresis);
- the flickermeter's chain on each phase voltage: decimation to 1,800/s,
  normalisation by the half-period RMS, squaring, band limitation (0.05 Hz
  high pass, 35 Hz 6th-order Butterworth), lamp-eye weighting filter,
  squaring and the 300 ms smoothing, Pinst's largest value per second.

It is for timing only: the figures are not checked against anything."""
import numpy as np
from scipy import signal as sps

RATE = 18000
PERIOD = 360          # samples of a 50 Hz period
WINDOW = 10 * PERIOD  # the 10-period window
NOMINAL = 230.0


def signal(scenario, seconds, seed=1):
    """(u, i): arrays of 3 x N samples of the scenario's phase voltages and
    currents."""
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    f = scenario.get("frequency", 50)
    theta = 2 * np.pi * f * t
    rng = np.random.default_rng(seed)
    chans = scenario["channels"]
    groups = {"voltages": ("U1", "U2", "U3"), "currents": ("I1", "I2", "I3")}

    def selected(entry, name, default="all"):
        sel = entry.get("channels", default)
        if sel == "all":
            return True
        if isinstance(sel, str):
            return name in groups.get(sel, (sel,))
        return name in sel

    out = {}
    for name in ("U1", "U2", "U3", "I1", "I2", "I3"):
        c = chans.get(name, {"rms": 0.0})
        a1 = np.sqrt(2) * c.get("rms", 0.0)
        phi = np.deg2rad(c.get("angle", 0.0))
        x = a1 * np.sin(theta + phi)
        for h in scenario.get("harmonics", []):
            if selected(h, name):
                ah = a1 * h.get("percent", 0.0) / 100
                x += ah * np.sin(h["order"] * (theta + phi) + np.deg2rad(h.get("angle", 0.0)))
        for ih in scenario.get("interharmonics", []):
            if selected(ih, name):
                ai = a1 * ih.get("percent", 0.0) / 100
                x += ai * np.sin(2 * np.pi * ih.get("frequency", 0.0) * t)
        m = np.ones(n)
        for fl in scenario.get("flicker", []):
            if selected(fl, name, "voltages"):
                s = np.sin(2 * np.pi * fl["frequency"] * t)
                if fl.get("shape") == "rectangular":
                    s = np.sign(s)
                m *= 1 + fl["depth"] / 200 * s
        x *= m
        for nz in scenario.get("noise", []):
            if selected(nz, name):
                x += rng.normal(0.0, nz["rms"], n)
        out[name] = x
    return (np.vstack([out["U1"], out["U2"], out["U3"]]), np.vstack([out["I1"], out["I2"], out["I3"]]))


class Flicker:
    """The flickermeter's filters of the three phase voltages at 1,800/s;
    their states carry over from one call to the next."""

    def __init__(self, rate=RATE // 10):
        self.rate = rate
        self.hp = sps.butter(1, 0.05, "highpass", fs=rate, output="sos")
        self.lp = sps.butter(6, 35.0, "lowpass", fs=rate, output="sos")
        # The lamp-eye weighting filter of a 230 V lamp:
        # k w1 s (1 + s/w2) / ((s^2 + 2 lambda s + w1^2)(1 + s/w3)(1 + s/w4)).
        k, lam = 1.74802, 2 * np.pi * 4.05981
        w1, w2, w3, w4 = (2 * np.pi * f for f in (9.15494, 2.27979, 1.22535, 21.9))
        b = [k * w1 / w2, k * w1, 0.0]
        a = np.polymul([1.0, 2 * lam, w1 * w1], np.polymul([1 / w3, 1.0], [1 / w4, 1.0]))
        self.weight = sps.tf2sos(*sps.bilinear(b, a, fs=rate))
        # The smoothing: first order, 300 ms.
        self.smooth = sps.tf2sos(*sps.bilinear([1.0], [0.3, 1.0], fs=rate))
        self.zi = None

    def run(self, v, half_rms):
        """Pinst's largest value of each second of v (3 x N at 18,000/s)."""
        d = v.reshape(3, -1, 10).mean(axis=2)
        norm = np.repeat(half_rms, d.shape[1] // half_rms.shape[1] + 1, axis=1)[:, :d.shape[1]]
        x = (d / (np.sqrt(2) * np.maximum(norm, 1e-9))) ** 2
        if self.zi is None:
            self.zi = [np.zeros((s.shape[0], 3, 2)) for s in (self.hp, self.lp, self.weight, self.smooth)]
        for k, sos in enumerate((self.hp, self.lp, self.weight)):
            x, self.zi[k] = sps.sosfilt(sos, x, axis=1, zi=self.zi[k])
        x, self.zi[3] = sps.sosfilt(self.smooth, x * x, axis=1, zi=self.zi[3])
        secs = x.shape[1] // self.rate
        return x[:, :secs * self.rate].reshape(3, secs, self.rate).max(axis=2)


def events(half_rms):
    """The dips, swells and interruptions of each phase as (phase, kind,
    start index, end index) from the half-period RMS."""
    found = []
    for kind, test, end_test in (("dip", lambda x: x < 0.90 * NOMINAL, lambda x: x > 0.92 * NOMINAL),
                                 ("swell", lambda x: x > 1.10 * NOMINAL, lambda x: x < 1.08 * NOMINAL),
                                 ("interruption", lambda x: x < 0.05 * NOMINAL, lambda x: x > 0.07 * NOMINAL)):
        on = test(half_rms)
        off = end_test(half_rms)
        for ph in range(half_rms.shape[0]):
            starts = np.flatnonzero(np.diff(on[ph].astype(np.int8)) == 1) + 1
            ends = np.flatnonzero(off[ph])
            for s in starts:
                e = ends[np.searchsorted(ends, s)] if np.searchsorted(ends, s) < len(ends) else half_rms.shape[1]
                found.append((ph, kind, int(s), int(e)))
    return found


def compute(u, i, flicker):
    """Every quantity of the module docstring for one stretch of whole
    seconds; a dict of the results."""
    n = u.shape[1] // WINDOW * WINDOW
    u, i = u[:, :n], i[:, :n]
    uw = u.reshape(3, -1, WINDOW)
    iw = i.reshape(3, -1, WINDOW)
    urms = np.sqrt(np.mean(uw * uw, axis=2))
    irms = np.sqrt(np.mean(iw * iw, axis=2))
    p = np.mean(uw * iw, axis=2)
    s = urms * irms
    q = np.sqrt(np.maximum(s * s - p * p, 0.0))
    pf = p / np.maximum(s, 1e-12)
    total = (p.sum(axis=0), q.sum(axis=0), s.sum(axis=0))
    # Spectra: bin k is k x 5 Hz; harmonic h at bin 10 h.
    spectra = np.fft.rfft(np.concatenate([uw, iw]), axis=2) * (np.sqrt(2) / WINDOW)
    mag2 = (spectra * spectra.conj()).real
    h = np.arange(1, 51)
    group = np.sqrt(0.5 * mag2[:, :, 10 * h - 5] + 0.5 * mag2[:, :, 10 * h + 5]
                    + sum(mag2[:, :, 10 * h + k] for k in range(-4, 5)))
    inter = np.sqrt(sum(mag2[:, :, 10 * h + k] for k in range(2, 9)))
    thd = np.sqrt(np.sum(group[:, :, 1:40] ** 2, axis=2)) / np.maximum(group[:, :, 0], 1e-12)
    fund = spectra[:3, :, 10]
    a = np.exp(2j * np.pi / 3)
    pos = (fund[0] + a * fund[1] + a * a * fund[2]) / 3
    neg = (fund[0] + a * a * fund[1] + a * fund[2]) / 3
    unbalance = np.abs(neg) / np.maximum(np.abs(pos), 1e-12)
    # 150-period values.
    m = urms.shape[1] // 15 * 15
    u150 = np.sqrt(np.mean(urms[:, :m].reshape(3, -1, 15) ** 2, axis=2))
    # Frequency from the rising zero crossings of U1.
    rising = np.flatnonzero((u[0, :-1] < 0) & (u[0, 1:] >= 0))
    frac = rising + u[0, rising] / (u[0, rising] - u[0, rising + 1])
    freq = (len(frac) - 1) * RATE / (frac[-1] - frac[0]) if len(frac) > 1 else float("nan")
    # Half-period RMS: one period, refreshed every half period.
    c = np.concatenate([np.zeros((3, 1)), np.cumsum(u * u, axis=1)], axis=1)
    ends = np.arange(PERIOD, n + 1, PERIOD // 2)
    half_rms = np.sqrt((c[:, ends] - c[:, ends - PERIOD]) / PERIOD)
    ev = events(half_rms)
    pinst = flicker.run(u, half_rms)
    return {"urms": urms, "irms": irms, "p": p, "q": q, "s": s, "pf": pf, "total": total, "groups": group,
            "inter": inter, "thd": thd, "unbalance": unbalance, "u150": u150, "frequency": freq,
            "half_rms": half_rms, "events": ev, "pinst": pinst}
