"""A numpy reference of the measurement: the values of the 10-period (12 at
60 Hz) windows, their 3-second and 10-minute aggregations, computed from
the sample records the sampling simulator produced (its record file: 48
bytes a record, UTC seconds and nanoseconds, quality, event word, eight raw
values U1, U2, U3, UN, I1, I2, I3, IN).

The quantities and their definitions (IEC 61000-4-30 class A, IEC
61000-4-7 groups and subgroups of a 10-period spectrum of 5 Hz lines):
RMS per channel, line-to-line voltages, active power as the mean of u·i,
apparent power U·I, reactive power √(S² − P²) with the sign of the
fundamental's, power factor P/S, frequency from the window's duration,
voltage unbalance u2/u1 of the fundamental phasors, harmonic groups H1 to
H50 and their THD, interharmonic groups, the voltage at the
mains-signalling frequency."""
import numpy

RECORD = numpy.dtype([("sec", "<i4"), ("nsec", "<i4"), ("quality", "<u4"), ("event", "<u4"), ("raw", "<i4", (8,))])
ADC_FACTORS = numpy.array([0.02365] * 4 + [0.0003637754] * 4)
PERIOD_MARK = 0x1


class Samples:
    """The recorded stream: times (seconds, float64, and nanoseconds,
    int64) and the analog values (volts, amperes) of each record."""

    def __init__(self, path, factors=ADC_FACTORS):
        data = numpy.fromfile(path, dtype=RECORD)
        self.ns = data["sec"].astype(numpy.int64) * 1000000000 + data["nsec"].astype(numpy.int64)
        self.t = self.ns * 1e-9
        self.event = data["event"]
        self.values = data["raw"].astype(numpy.float64) * factors

    def __len__(self):
        return len(self.t)

    def first_at(self, seconds):
        """Index of the first sample at or after a UTC time."""
        return int(numpy.searchsorted(self.ns, int(round(seconds * 1e9)), side="left"))


class Window:
    """One measurement window of n samples from index start."""

    def __init__(self, samples, start, n, periods, mains_signalling=175.0):
        self.start = start
        self.end = start + n  # one past the last sample
        self.t0 = samples.t[start]
        self.t_last = samples.t[start + n - 1]
        x = samples.values[start:start + n]
        u = x[:, 0:3]
        i = x[:, 4:7]
        self.u = numpy.sqrt(numpy.mean(u ** 2, axis=0))
        self.i = numpy.sqrt(numpy.mean(i ** 2, axis=0))
        ll = numpy.stack([u[:, 0] - u[:, 1], u[:, 1] - u[:, 2], u[:, 2] - u[:, 0]], axis=1)
        self.ull = numpy.sqrt(numpy.mean(ll ** 2, axis=0))
        self.p = numpy.mean(u * i, axis=0)
        self.s = self.u * self.i
        # Duration: n samples at the window's own rate (the next sample's
        # time closes the window).
        duration = samples.t[start + n] - samples.t[start] if start + n < len(samples) else \
            (samples.t[start + n - 1] - samples.t[start]) * n / (n - 1)
        self.duration = duration
        self.frequency = crossing_frequency(samples.t[start:start + n], u[:, 0])
        spectrum = numpy.fft.rfft(x, axis=0) / n * 2.0
        self.lines = numpy.abs(spectrum) / numpy.sqrt(2.0)  # RMS of each 1/(periods) line
        fund = spectrum[periods]
        self.phasor_u = fund[0:3]
        self.phasor_i = fund[4:7]
        # The sign of Q: the mean of u·i with the voltage a quarter period
        # earlier (positive for a lagging current). The earlier voltage of
        # the window's first quarter period lies before the window: where
        # the window begins with a collapse of the voltage, only those
        # samples tell the sign.
        quarter = n // (4 * periods)
        if start >= quarter:
            earlier = samples.values[start - quarter:start + n - quarter, 0:3]
            q_sign = numpy.sign(numpy.mean(earlier * i, axis=0))
        else:
            q_sign = numpy.sign(numpy.mean(u[:-quarter] * i[quarter:], axis=0))
        # No voltage a quarter period before any current of the window (one
        # that ends an interruption within its last quarter period): the
        # sign is not defined, only the magnitude is.
        self.q_sign_defined = q_sign != 0
        q_sign[q_sign == 0] = 1.0
        self.q = q_sign * numpy.sqrt(numpy.maximum(self.s ** 2 - self.p ** 2, 0.0))
        with numpy.errstate(divide="ignore", invalid="ignore"):
            self.pf = numpy.where(self.s > 0, self.p / self.s, 1.0)
        a = numpy.exp(2j * numpy.pi / 3)
        pos = (self.phasor_u[0] + a * self.phasor_u[1] + a * a * self.phasor_u[2]) / 3
        neg = (self.phasor_u[0] + a * a * self.phasor_u[1] + a * self.phasor_u[2]) / 3
        self.unbalance = 100.0 * abs(neg) / abs(pos) if abs(pos) > 0 else 0.0
        self.periods = periods
        # Harmonic groups (IEC 61000-4-7): the line of order h with the
        # four on each side and half of the two lines midway.
        c2 = self.lines ** 2
        k = periods
        self.groups = numpy.zeros((51, 8))
        self.subgroups = numpy.zeros((51, 8))
        self.interharmonic_groups = numpy.zeros((51, 8))
        for h in range(1, 51):
            centre = h * k
            if centre + k // 2 >= len(c2):
                break
            g = c2[centre - k // 2 + 1:centre + k // 2].sum(axis=0) + 0.5 * (c2[centre - k // 2] + c2[centre + k // 2])
            self.groups[h] = numpy.sqrt(g)
            self.subgroups[h] = numpy.sqrt(c2[centre - 1:centre + 2].sum(axis=0))
            self.interharmonic_groups[h] = numpy.sqrt(c2[centre + 1:centre + k].sum(axis=0))
        self.thd = 100.0 * numpy.sqrt((self.groups[2:51] ** 2).sum(axis=0)) / numpy.where(self.groups[1] > 0,
                                                                                       self.groups[1], 1.0)
        # THD of the harmonic lines alone, H2 to H50.
        lines = self.lines[k * numpy.arange(2, 51)] if 50 * k < len(self.lines) else self.lines[k * numpy.arange(2, 40)]
        self.thd_lines = 100.0 * numpy.sqrt((lines ** 2).sum(axis=0)) / numpy.where(self.lines[k] > 0, self.lines[k], 1.0)
        self.thds = 100.0 * numpy.sqrt((self.subgroups[2:51] ** 2).sum(axis=0)) / numpy.where(
            self.subgroups[1] > 0, self.subgroups[1], 1.0)
        # The mains-signalling voltage: the line at the frequency (the
        # four nearest lines when it lies between them).
        line = mains_signalling * duration
        lo = int(numpy.floor(line))
        if abs(line - round(line)) < 1e-6:
            self.mains_signalling = self.lines[int(round(line)), 0:3]
        else:
            self.mains_signalling = numpy.sqrt(c2[lo - 1:lo + 3, 0:3].sum(axis=0))


def crossing_frequency(t, x):
    """The frequency of a signal from its upward zero crossings (linear
    interpolation between the samples); NaN with fewer than two."""
    k = numpy.nonzero((x[:-1] < 0.0) & (x[1:] >= 0.0))[0]
    if len(k) < 2:
        return float("nan")
    crossings = t[k] + (t[k + 1] - t[k]) * (-x[k] / (x[k + 1] - x[k]))
    return (len(crossings) - 1) / (crossings[-1] - crossings[0])


def windows_from(samples, start, count=None, n=3600, periods=10):
    """Consecutive windows of n samples from index start, as many as the
    record holds (or count)."""
    out = []
    at = start
    while at + n < len(samples) and (count is None or len(out) < count):
        out.append(Window(samples, at, n, periods))
        at += n
    return out


def window_for_stamp(windows, stamp, tolerance=1e-6):
    """The window a record stamped at this time closes: the last window
    whose last sample lies at or before the stamp; None beyond the samples
    the windows cover."""
    if not windows or stamp > windows[-1].t_last + windows[-1].duration:
        return None
    best = None
    for w in windows:
        if w.t_last <= stamp + tolerance:
            best = w
        else:
            break
    return best


def quadratic_mean(values):
    values = numpy.asarray(values, dtype=numpy.float64)
    return float(numpy.sqrt(numpy.mean(values ** 2)))


def energy(windows):
    """Active energy (Wh) of the three phases over the windows."""
    return float(sum(w.p.sum() * w.duration for w in windows) / 3600.0)


def upward_zero_crossing(samples, channel, near):
    """Index of the first sample at or after index near that follows an
    upward zero crossing of the channel."""
    x = samples.values[near:near + 400, channel]
    for k in range(1, len(x)):
        if x[k - 1] < 0.0 <= x[k]:
            return near + k
    return near


def half_period_rms(samples, channel, t_from, t_to, n=360):
    """The channel's Urms(1/2): one-period windows refreshed every half
    period, on the channel's upward zero crossings; (end times, values),
    each stamped with the window's last sample."""
    first = upward_zero_crossing(samples, channel, samples.first_at(t_from))
    last = samples.first_at(t_to)
    ends, values = [], []
    x = samples.values[:, channel]
    for start in range(first, last - n, n // 2):
        ends.append(samples.t[start + n - 1])
        values.append(numpy.sqrt(numpy.mean(x[start:start + n] ** 2)))
    return numpy.array(ends), numpy.array(values)


def detect(samples, kind, channels, t_from, t_to, nominal, thresholds):
    """The event the Urms(1/2) values of the channels show between two
    times: (start, end, residual or maximum), start the end of the first
    window beyond the threshold on any channel (all channels for an
    interruption), end the end of the first window back beyond the threshold
    and its hysteresis; None when there is none."""
    series = [half_period_rms(samples, c, t_from, t_to) for c in channels]
    events = []
    for ends, values in series:
        pct = 100.0 * values / nominal
        events.append((ends, pct, values))
    threshold, hysteresis = thresholds
    if kind == "swell":
        inside = lambda p: p > threshold  # noqa: E731
        outside = lambda p: p <= threshold - hysteresis  # noqa: E731
    else:
        inside = lambda p: p < threshold  # noqa: E731
        outside = lambda p: p >= threshold + hysteresis  # noqa: E731
    # Merge the channels' windows on one time line.
    timeline = sorted({t for ends, _p, _v in events for t in ends})
    state = [False] * len(events)
    last_value = [None] * len(events)
    start = end = None
    extreme = None
    cursor = [0] * len(events)
    for t in timeline:
        for k, (ends, pct, values) in enumerate(events):
            while cursor[k] < len(ends) and ends[cursor[k]] <= t:
                p = pct[cursor[k]]
                last_value[k] = values[cursor[k]]
                if inside(p):
                    state[k] = True
                elif outside(p):
                    state[k] = False
                cursor[k] += 1
        active = all(state) if kind == "interruption" else any(state)
        if start is None and active:
            start = t
        if start is not None and end is None:
            vals = [v for v in last_value if v is not None]
            candidate = max(vals) if kind == "swell" else min(vals)
            if active:
                extreme = candidate if extreme is None else (max(extreme, candidate) if kind == "swell"
                                                             else min(extreme, candidate))
            else:
                end = t
                break
    if start is None or end is None:
        return None
    return start, end, extreme
