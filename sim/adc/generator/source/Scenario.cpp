/*
 * Reads a JSON scenario into the plain structures the generator works from. Loading a file passes
 * its content to the parser, which fills a local scenario section by section. Small helpers fetch
 * each value, check its type and range and throw a private exception carrying the path of the key;
 * the parser catches it and turns it into the error text. The caller's scenario is replaced only
 * after the whole document has passed, with the lists that are walked by time already sorted.
 */
#include "Scenario.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

namespace oxsim {

namespace {

// The position in this table is the channel index, so the order must match enum Channel. The same
// names are looked up for the 'channels' lists and for the keys of the 'channels' object.
const char* const kChannelNames[kChannelCount] = {"U1", "U2", "U3", "UN", "I1", "I2", "I3", "IN"};
// Bits 0 to 2, U1 to U3. UN (bit 3) is not part of the group, so a scenario that wants it must
// name it or use "all".
constexpr ChannelMask kVoltages = 0x07;
// Bits 4 to 6, I1 to I3; IN (bit 7) is left out in the same way.
constexpr ChannelMask kCurrents = 0x70;
constexpr ChannelMask kAll = 0xFF;

// Thrown by the helpers below and caught in Scenario::parse. Having a type of its own keeps other
// exceptions, such as a failed allocation, from being reported as a scenario error.
struct Refused : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Being noreturn lets callers end a branch with it: functions that return a value need no dummy
// return after the call.
[[noreturn]] void refuse(const std::string& where, const std::string& what)
{
    throw Refused(where + ": " + what);
}

// Builds the path shown in messages. An empty where stands for the top level and adds no dot: ""
// and "seed" give "seed", "harmonics[2]" and "order" give "harmonics[2].order".
std::string child(const std::string& where, const QString& key)
{
    return where.empty() ? key.toStdString() : where + "." + key.toStdString();
}

// The index counts from 0, as in the JSON array, so "events[0]" is the first entry.
std::string item(const std::string& where, int index)
{
    return where + "[" + std::to_string(index) + "]";
}

// Every key of an object must be one of the allowed ones.
void onlyKeys(const QJsonObject& o, const std::string& where, std::initializer_list<const char*> allowed)
{
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool known = false;
        for (const char* a : allowed) {
            if (it.key() == QLatin1String(a)) {
                known = true;
                break;
            }
        }
        if (!known) {
            // The top level has an empty path, so the message names it "scenario" instead.
            refuse(where.empty() ? std::string("scenario") : where, "unknown key '" + it.key().toStdString() + "'");
        }
    }
}

QJsonObject object(const QJsonValue& v, const std::string& where)
{
    if (!v.isObject()) {
        refuse(where, "must be an object");
    }
    return v.toObject();
}

// An absent key gives an empty list, so the loops in parseInto need no test for presence. A key
// that is there with another type, null included, is refused.
QJsonArray array(const QJsonObject& o, const char* key, const std::string& where)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined()) {
        return QJsonArray();
    }
    if (!v.isArray()) {
        refuse(child(where, key), "must be a list");
    }
    return v.toArray();
}

// Fetches one number, with both limits inclusive. The fallback is returned without a range check,
// so it may lie outside min and max; callers use this to recognise a missing key, as 'frequency'
// does with 0.
double number(const QJsonObject& o, const char* key, const std::string& where, double fallback, double min,
              double max, bool required = false)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined()) {
        if (required) {
            refuse(child(where, key), "is missing");
        }
        return fallback;
    }
    // The finite test has to come before the range test, because a NaN compares false against both
    // limits and would pass it.
    if (!v.isDouble() || !std::isfinite(v.toDouble())) {
        refuse(child(where, key), "must be a number");
    }
    const double d = v.toDouble();
    if (d < min || d > max) {
        refuse(child(where, key), "is " + QString::number(d).toStdString() + ", outside " +
                                      QString::number(min).toStdString() + " to " + QString::number(max).toStdString());
    }
    return d;
}

// The range check inside number() runs first, so the cast at the end cannot overflow. 3.0 is
// accepted as 3, while 2.5 is refused.
int integer(const QJsonObject& o, const char* key, const std::string& where, int fallback, int min, int max)
{
    const double d = number(o, key, where, fallback, min, max);
    if (d != std::floor(d)) {
        refuse(child(where, key), "must be a whole number");
    }
    return static_cast<int>(d);
}

// Accepts one name or a list of names and groups, and combines them by OR, so repeats and overlaps
// do no harm: ["U1", "voltages", "IN"] gives 0x01 | 0x07 | 0x80 = 0x87. The fallback applies only
// when the key is absent.
ChannelMask channelsOf(const QJsonObject& o, const std::string& where, ChannelMask fallback)
{
    const QJsonValue v = o.value(QLatin1String("channels"));
    if (v.isUndefined()) {
        return fallback;
    }
    // Names are compared exactly, including upper and lower case.
    auto one = [&](const QString& name) -> ChannelMask {
        if (name == QLatin1String("voltages")) {
            return kVoltages;
        }
        if (name == QLatin1String("currents")) {
            return kCurrents;
        }
        if (name == QLatin1String("all")) {
            return kAll;
        }
        for (int c = 0; c < kChannelCount; ++c) {
            if (name == QLatin1String(kChannelNames[c])) {
                return static_cast<ChannelMask>(1u << c);
            }
        }
        refuse(child(where, "channels"), "unknown channel '" + name.toStdString() +
                                             "' (U1, U2, U3, UN, I1, I2, I3, IN, voltages, currents, all)");
    };
    ChannelMask mask = 0;
    if (v.isString()) {
        mask = one(v.toString());
    } else if (v.isArray()) {
        for (const QJsonValue& e : v.toArray()) {
            if (!e.isString()) {
                refuse(child(where, "channels"), "entries must be channel names");
            }
            mask |= one(e.toString());
        }
    } else {
        refuse(child(where, "channels"), "must be a channel name or a list of them");
    }
    // Reached with an empty list, since each accepted name sets at least one bit.
    if (mask == 0) {
        refuse(child(where, "channels"), "selects no channel");
    }
    return mask;
}

// Gives the UTC time of the first sample in nanoseconds. The type of the JSON value selects the
// form: a text is "now" or an ISO time, an object places the start ahead of a ten-minute boundary,
// and a number is seconds since the epoch. An absent key means now.
std::int64_t parseStart(const QJsonValue& v, std::int64_t nowNs)
{
    const std::string where = "start";
    if (v.isUndefined()) {
        return nowNs;
    }
    if (v.isString()) {
        const QString s = v.toString();
        if (s == QLatin1String("now")) {
            return nowNs;
        }
        QDateTime t = QDateTime::fromString(s, Qt::ISODateWithMs);
        if (!t.isValid()) {
            refuse(where, "'" + s.toStdString() + "' is not an ISO 8601 time such as 2027-01-01T00:09:30Z");
        }
        // A text without an offset is parsed as local time, which would make the start depend on
        // the time zone of the machine.
        if (t.timeSpec() == Qt::LocalTime) {
            refuse(where, "'" + s.toStdString() + "' needs a UTC offset or Z");
        }
        return t.toMSecsSinceEpoch() * 1000000LL;
    }
    if (v.isObject()) {
        const QJsonObject o = v.toObject();
        onlyKeys(o, where, {"beforeTenMinuteBoundary"});
        const double lead = number(o, "beforeTenMinuteBoundary", where, 0, 0, 600, true);
        const std::int64_t leadNs = static_cast<std::int64_t>(std::llround(lead * 1e9));
        const std::int64_t grid = 600LL * 1000000000LL;
        // Picks the first multiple of 600 s that lies after now plus the lead, so the start is
        // later than now. With now = 1000 s and a lead of 30 s, 1030 / 600 + 1 = 2 gives the
        // boundary 1200 and the start 1170; with now = 1170 s the next boundary, 1800, is taken.
        const std::int64_t boundary = ((nowNs + leadNs) / grid + 1) * grid;
        return boundary - leadNs;
    }
    if (v.isDouble()) {
        const double s = v.toDouble();
        // The upper limit also keeps the result in range: 4e9 s is 4e18 ns, below the 64-bit
        // signed maximum of about 9.2e18.
        if (!std::isfinite(s) || s < 0 || s > 4e9) {
            refuse(where, "seconds since the epoch must lie between 0 and 4e9");
        }
        return static_cast<std::int64_t>(std::llround(s * 1e9));
    }
    refuse(where, "must be an ISO time, \"now\", seconds since the epoch or {\"beforeTenMinuteBoundary\": s}");
}

// Fills s from the root object. Absent optional keys mostly leave or restore the defaults, so s
// must come in freshly constructed. Some sections depend on earlier ones: the speed limit needs
// the pacing, and the order checks need the system frequency. When a helper throws, s is left half
// filled and the caller has to discard it.
void parseInto(const QJsonObject& root, std::int64_t nowNs, Scenario& s)
{
    onlyKeys(root, "", {"name", "frequency", "frequencyOffset", "drift", "start", "pacing", "speedLimit", "seed",
                        "channels", "adcFactors", "harmonics", "interharmonics", "flicker", "events", "transients", "noise",
                        "faults", "digitalInputs", "clockSteps", "driver", "xsnSync", "qualityFlags"});
    const QJsonValue name = root.value(QLatin1String("name"));
    if (!name.isUndefined() && !name.isString()) {
        refuse("name", "must be a text");
    }
    // An absent name gives an empty string, because toString() of an undefined value is empty.
    s.name = name.toString().toStdString();
    // The fallback 0 is neither 50 nor 60, so a missing key ends in the same test as a wrong
    // value; contains() then selects the message.
    const int f = integer(root, "frequency", "", 0, 0, 1000);
    if (f != 50 && f != 60) {
        refuse("frequency", root.contains(QLatin1String("frequency")) ? "must be 50 or 60" : "is missing (50 or 60)");
    }
    s.systemFrequency = f;
    s.frequencyOffset = number(root, "frequencyOffset", "", 0.0, -5.0, 5.0);
    // Both drift keys are required once the object is present. Without it amplitude and period
    // stay 0.
    if (root.contains(QLatin1String("drift"))) {
        const QJsonObject d = object(root.value(QLatin1String("drift")), "drift");
        onlyKeys(d, "drift", {"amplitude", "period"});
        s.driftAmplitude = number(d, "amplitude", "drift", 0.0, 0.0, 5.0, true);
        s.driftPeriod = number(d, "period", "drift", 0.0, 0.1, 86400.0, true);
    }
    s.startNs = parseStart(root.value(QLatin1String("start")), nowNs);
    const QJsonValue pacing = root.value(QLatin1String("pacing"));
    if (!pacing.isUndefined()) {
        // Comparing whole JSON values checks type and text together, so a number or null ends in
        // the refusal below.
        if (pacing == QJsonValue(QLatin1String("fast"))) {
            s.fast = true;
        } else if (pacing == QJsonValue(QLatin1String("realtime"))) {
            s.fast = false;
        } else {
            refuse("pacing", "must be \"realtime\" or \"fast\"");
        }
    }
    // Readers that hand the samples on to threads of their own set the
    // fast pace by their reading thread only; a limit keeps the stream
    // slow enough for the threads behind it.
    s.speedLimit = number(root, "speedLimit", "", 0.0, 0.0, 100000.0);
    // An explicit limit of 0 means no limit and is accepted with either pacing.
    if (s.speedLimit > 0.0 && !s.fast) {
        refuse("speedLimit", "applies to the fast pacing only");
    }
    s.seed = static_cast<std::uint64_t>(number(root, "seed", "", 1, 0, 4294967295.0));

    if (root.contains(QLatin1String("channels"))) {
        const QJsonObject ch = object(root.value(QLatin1String("channels")), "channels");
        // Channels that are not listed keep an RMS value, angle and offset of 0. Group names such
        // as "voltages" are not accepted here, as each key sets up one channel.
        for (auto it = ch.begin(); it != ch.end(); ++it) {
            int c = -1;
            for (int i = 0; i < kChannelCount; ++i) {
                if (it.key() == QLatin1String(kChannelNames[i])) {
                    c = i;
                }
            }
            if (c < 0) {
                refuse("channels", "unknown channel '" + it.key().toStdString() + "'");
            }
            const std::string where = child("channels", it.key());
            const QJsonObject o = object(it.value(), where);
            onlyKeys(o, where, {"rms", "angle", "dc"});
            s.channels[c].rms = number(o, "rms", where, 0.0, 0.0, 1e6);
            s.channels[c].angleDeg = number(o, "angle", where, 0.0, -360.0, 360.0);
            s.channels[c].dc = number(o, "dc", where, 0.0, -1e6, 1e6);
        }
    }
    // The presence test matters because array() returns an empty list for an absent key: without
    // it, a scenario that relies on the default factors would fail the size check.
    if (root.contains(QLatin1String("adcFactors"))) {
        const QJsonArray a = array(root, "adcFactors", "");
        if (a.size() != kChannelCount) {
            refuse("adcFactors", "must hold 8 numbers");
        }
        for (int c = 0; c < kChannelCount; ++c) {
            // A non-number yields -1 and so fails the check below. The entries are in channel
            // order, U1 first.
            const double v = a.at(c).toDouble(-1.0);
            if (!a.at(c).isDouble() || !(v > 0.0) || !std::isfinite(v)) {
                refuse(item("adcFactors", c), "must be a number above 0");
            }
            s.adcFactors[c] = v;
        }
    }

    // Highest frequency a component may have: below half the sampling rate.
    const double nyquist = 0.5 * 18000.0;
    // Shared by harmonics and interharmonics. The equality catches both wrong cases, neither key
    // present and both present, since the single amplitude field can hold only one unit.
    auto amplitude = [](const QJsonObject& o, const std::string& where, Component& c) {
        const bool hasPercent = o.contains(QLatin1String("percent"));
        const bool hasRms = o.contains(QLatin1String("rms"));
        if (hasPercent == hasRms) {
            refuse(where, "needs exactly one of 'percent' and 'rms'");
        }
        c.percent = hasPercent;
        c.amplitude = hasPercent ? number(o, "percent", where, 0, 0, 100) : number(o, "rms", where, 0, 0, 1e6);
    };
    const QJsonArray harmonics = array(root, "harmonics", "");
    for (int i = 0; i < harmonics.size(); ++i) {
        const std::string where = item("harmonics", i);
        const QJsonObject o = object(harmonics.at(i), where);
        onlyKeys(o, where, {"order", "percent", "rms", "angle", "channels"});
        Component c;
        c.harmonic = true;
        c.order = integer(o, "order", where, 0, 2, 179);
        // integer() cannot mark a key as required and would return its fallback 0 here, so the
        // missing key is caught separately.
        if (!o.contains(QLatin1String("order"))) {
            refuse(child(where, "order"), "is missing");
        }
        // Half of 18000 samples per second is 9000 Hz. At 50 Hz the highest order, 179, gives 8950
        // Hz and passes; at 60 Hz order 150 reaches 9000 Hz and is refused, leaving 149 as the
        // highest.
        if (c.order * s.systemFrequency >= nyquist) {
            refuse(child(where, "order"), "lies at or above half the sampling rate");
        }
        amplitude(o, where, c);
        c.angleDeg = number(o, "angle", where, 0.0, -360.0, 360.0);
        c.channels = channelsOf(o, where, kAll);
        s.components.push_back(c);
    }
    const QJsonArray inter = array(root, "interharmonics", "");
    for (int i = 0; i < inter.size(); ++i) {
        const std::string where = item("interharmonics", i);
        const QJsonObject o = object(inter.at(i), where);
        onlyKeys(o, where, {"order", "frequency", "percent", "rms", "angle", "channels", "start", "duration", "repeat",
                            "count"});
        Component c;
        c.harmonic = false;
        const bool byOrder = o.contains(QLatin1String("order"));
        // Exactly one of the two must be present. The other field keeps its 0, and a frequency of
        // 0 is what marks a component as given by order.
        if (byOrder == o.contains(QLatin1String("frequency"))) {
            refuse(where, "needs exactly one of 'order' and 'frequency'");
        }
        if (byOrder) {
            c.order = number(o, "order", where, 0, 0.01, 179.0);
            if (c.order * s.systemFrequency >= nyquist) {
                refuse(child(where, "order"), "lies at or above half the sampling rate");
            }
        } else {
            c.frequency = number(o, "frequency", where, 0, 0.1, nyquist - 1.0);
        }
        amplitude(o, where, c);
        c.angleDeg = number(o, "angle", where, 0.0, -360.0, 360.0);
        c.channels = channelsOf(o, where, kAll);
        // A burst (a ripple-control telegram): on from start for duration.
        c.start = number(o, "start", where, 0.0, 0.0, 1e7);
        c.duration = number(o, "duration", where, 0.0, 0.0, 1e6);
        c.repeat = number(o, "repeat", where, 0.0, 0.0, 1e7);
        // A duration of 0 means on until the end, so there would be no end after which to repeat.
        if (c.repeat > 0.0 && c.duration == 0.0) {
            refuse(child(where, "repeat"), "needs a duration");
        }
        // Each burst has to end before the next one starts: with a duration of 2 s, a repeat of 2
        // s is refused and 2.5 s is accepted.
        if (c.repeat > 0.0 && c.repeat <= c.duration) {
            refuse(child(where, "repeat"), "must be longer than the duration");
        }
        c.count = integer(o, "count", where, 0, 0, 1000000);
        // A count limits repetitions, so it has no meaning for a burst that occurs once.
        if (c.count > 0 && c.repeat == 0.0) {
            refuse(child(where, "count"), "needs a repeat");
        }
        s.components.push_back(c);
    }
    const QJsonArray flicker = array(root, "flicker", "");
    for (int i = 0; i < flicker.size(); ++i) {
        const std::string where = item("flicker", i);
        const QJsonObject o = object(flicker.at(i), where);
        onlyKeys(o, where, {"shape", "frequency", "depth", "start", "duration", "channels"});
        Modulation m;
        const QJsonValue shape = o.value(QLatin1String("shape"));
        if (shape.isUndefined() || shape == QJsonValue(QLatin1String("sine"))) {
            m.rectangular = false;
        } else if (shape == QJsonValue(QLatin1String("rectangular"))) {
            m.rectangular = true;
        } else {
            refuse(child(where, "shape"), "must be \"sine\" or \"rectangular\"");
        }
        // Frequency and depth have no useful default and are required. A depth of 0 is still
        // accepted.
        m.frequency = number(o, "frequency", where, 0, 0.005, 40.0, true);
        m.depthPercent = number(o, "depth", where, 0, 0.0, 40.0, true);
        m.start = number(o, "start", where, 0.0, 0.0, 1e7);
        m.duration = number(o, "duration", where, 0.0, 0.0, 1e7);
        // Without a channel list flicker applies to U1 to U3 only, whereas harmonics,
        // interharmonics and noise default to all eight channels.
        m.channels = channelsOf(o, where, kVoltages);
        s.modulations.push_back(m);
    }
    const QJsonArray events = array(root, "events", "");
    for (int i = 0; i < events.size(); ++i) {
        const std::string where = item("events", i);
        const QJsonObject o = object(events.at(i), where);
        onlyKeys(o, where, {"kind", "start", "duration", "level", "ramp", "repeat", "count", "channels"});
        LevelEvent e;
        // A missing or non-text kind becomes an empty string and falls through to the refusal.
        const QString kind = o.value(QLatin1String("kind")).toString();
        // The kind sets the permitted level range. A negative default marks the level as required;
        // only an interruption replaces it, with 0, and may therefore omit the key.
        double minLevel = 0, maxLevel = 0, defaultLevel = -1;
        if (kind == QLatin1String("dip")) {
            e.kind = EventKind::Dip;
            minLevel = 0.0;
            // The limits keep a dip below 100 percent and a swell above it, so neither can be
            // given a level that changes nothing.
            maxLevel = 99.9;
        } else if (kind == QLatin1String("swell")) {
            e.kind = EventKind::Swell;
            minLevel = 100.1;
            maxLevel = 200.0;
        } else if (kind == QLatin1String("interruption")) {
            e.kind = EventKind::Interruption;
            minLevel = 0.0;
            maxLevel = 9.9;
            defaultLevel = 0.0;
        } else if (kind == QLatin1String("rapidChange")) {
            e.kind = EventKind::RapidChange;
            minLevel = 50.0;
            maxLevel = 150.0;
        } else {
            refuse(child(where, "kind"), "must be \"dip\", \"swell\", \"interruption\" or \"rapidChange\"");
        }
        e.start = number(o, "start", where, 0.0, 0.0, 1e7, true);
        e.duration = number(o, "duration", where, 0.0, 0.001, 1e6, true);
        e.levelPercent = number(o, "level", where, defaultLevel, minLevel, maxLevel, defaultLevel < 0);
        // The range of a rapid change runs across 100 percent, so levels next to it are cut out
        // here: 99.95 is refused, 99.5 is accepted.
        if (e.kind == EventKind::RapidChange && std::fabs(e.levelPercent - 100.0) < 0.1) {
            refuse(child(where, "level"), "a rapid change must change the level");
        }
        e.ramp = number(o, "ramp", where, 0.0, 0.0, 60.0);
        if (e.ramp > 0.0 && e.kind != EventKind::RapidChange) {
            refuse(child(where, "ramp"), "only a rapid change has a ramp");
        }
        // One ramp leads to the new level and one leads back. A ramp of 1 s needs a duration of at
        // least 2 s. The other kinds have a ramp of 0 at this point and pass.
        if (2.0 * e.ramp > e.duration) {
            refuse(child(where, "ramp"), "two ramps must fit into the duration");
        }
        e.repeat = number(o, "repeat", where, 0.0, 0.0, 1e7);
        // As with bursts, an event must be over before its next occurrence begins.
        if (e.repeat > 0.0 && e.repeat <= e.duration) {
            refuse(child(where, "repeat"), "must be longer than the duration");
        }
        e.count = integer(o, "count", where, 0, 0, 1000000);
        e.channels = channelsOf(o, where, kVoltages);
        s.events.push_back(e);
    }
    const QJsonArray transients = array(root, "transients", "");
    for (int i = 0; i < transients.size(); ++i) {
        const std::string where = item("transients", i);
        const QJsonObject o = object(transients.at(i), where);
        onlyKeys(o, where, {"start", "peak", "decay", "frequency", "repeat", "count", "channels"});
        Transient t;
        t.start = number(o, "start", where, 0.0, 0.0, 1e7, true);
        t.peak = number(o, "peak", where, 0.0, -1e6, 1e6, true);
        t.decay = number(o, "decay", where, 0.0, 1e-5, 0.1, true);
        t.frequency = number(o, "frequency", where, 0.0, 0.0, nyquist - 1.0);
        t.repeat = number(o, "repeat", where, 0.0, 0.0, 1e7);
        // After ten time constants the decay has reached exp(-10), about 0.005 percent of the
        // peak, so the previous pulse is practically gone when the next one starts. A decay of
        // 0.01 s needs a repeat of at least 0.1 s.
        if (t.repeat > 0.0 && t.repeat < 10.0 * t.decay) {
            refuse(child(where, "repeat"), "must be at least ten decay times");
        }
        t.count = integer(o, "count", where, 0, 0, 1000000);
        t.channels = channelsOf(o, where, kVoltages);
        s.transients.push_back(t);
    }
    const QJsonArray noise = array(root, "noise", "");
    for (int i = 0; i < noise.size(); ++i) {
        const std::string where = item("noise", i);
        const QJsonObject o = object(noise.at(i), where);
        onlyKeys(o, where, {"rms", "channels"});
        Noise n;
        n.rms = number(o, "rms", where, 0.0, 0.0, 1e6, true);
        n.channels = channelsOf(o, where, kAll);
        s.noise.push_back(n);
    }
    const QJsonArray faults = array(root, "faults", "");
    for (int i = 0; i < faults.size(); ++i) {
        const std::string where = item("faults", i);
        const QJsonObject o = object(faults.at(i), where);
        onlyKeys(o, where, {"kind", "at", "count"});
        Fault fl;
        const QString kind = o.value(QLatin1String("kind")).toString();
        if (kind == QLatin1String("readError")) {
            fl.kind = FaultKind::ReadError;
            fl.count = integer(o, "count", where, 1, 1, 1000);
        } else if (kind == QLatin1String("overflow")) {
            fl.kind = FaultKind::Overflow;
            // Refused explicitly because onlyKeys allows 'count' for both kinds. An overflow keeps
            // the default count of 1.
            if (o.contains(QLatin1String("count"))) {
                refuse(child(where, "count"), "an overflow has no count");
            }
        } else {
            refuse(child(where, "kind"), "must be \"readError\" or \"overflow\"");
        }
        fl.at = number(o, "at", where, 0.0, 0.0, 1e7, true);
        s.faults.push_back(fl);
    }
    const QJsonArray inputs = array(root, "digitalInputs", "");
    for (int i = 0; i < inputs.size(); ++i) {
        const std::string where = item("digitalInputs", i);
        const QJsonObject o = object(inputs.at(i), where);
        onlyKeys(o, where, {"at", "value"});
        DigitalInputChange d;
        d.at = number(o, "at", where, 0.0, 0.0, 1e7, true);
        // Read as a double and checked for a whole number here, because the 32-bit unsigned range
        // is beyond what integer() can return. A double holds each of these values exactly.
        const double v = number(o, "value", where, 0.0, 0.0, 4294967295.0, true);
        if (v != std::floor(v)) {
            refuse(child(where, "value"), "must be a whole number");
        }
        d.value = static_cast<std::uint32_t>(v);
        s.digitalInputs.push_back(d);
    }
    const QJsonArray marks = array(root, "qualityFlags", "");
    for (int i = 0; i < marks.size(); ++i) {
        const std::string where = item("qualityFlags", i);
        const QJsonObject o = object(marks.at(i), where);
        onlyKeys(o, where, {"at", "count", "flags"});
        QualityMark m;
        m.at = number(o, "at", where, 0.0, 0.0, 1e7, true);
        m.count = static_cast<unsigned int>(integer(o, "count", where, 1, 1, 1000000));
        // The same unsigned range as for the digital inputs, but starting at 1, so a mark carries
        // at least one flag bit.
        const double flags = number(o, "flags", where, 0.0, 1.0, 4294967295.0, true);
        if (flags != std::floor(flags)) {
            refuse(child(where, "flags"), "must be a whole number");
        }
        m.flags = static_cast<std::uint32_t>(flags);
        s.qualityFlags.push_back(m);
    }
    const QJsonArray steps = array(root, "clockSteps", "");
    for (int i = 0; i < steps.size(); ++i) {
        const std::string where = item("clockSteps", i);
        const QJsonObject o = object(steps.at(i), where);
        onlyKeys(o, where, {"at", "step"});
        ClockStep c;
        c.at = number(o, "at", where, 0.0, 0.0, 1e7, true);
        c.step = number(o, "step", where, 0.0, -1e8, 1e8, true);
        // Steps smaller than a microsecond in either direction count as no step, which includes 0.
        if (std::fabs(c.step) < 1e-6) {
            refuse(child(where, "step"), "must move the clock");
        }
        s.clockSteps.push_back(c);
    }
    if (root.contains(QLatin1String("xsnSync"))) {
        const QJsonObject x = object(root.value(QLatin1String("xsnSync")), "xsnSync");
        onlyKeys(x, "xsnSync", {"period", "endPhase", "subPhase"});
        // The presence of the object switches the sync mark on. An empty object is enough and
        // gives a period of 1 s with end phase and sub-phase 0.
        s.xsnSync.enabled = true;
        s.xsnSync.period = number(x, "period", "xsnSync", 1.0, 0.1, 3600.0, false);
        s.xsnSync.endPhaseDeg = number(x, "endPhase", "xsnSync", 0.0, -360.0, 360.0, false);
        s.xsnSync.subPhase = integer(x, "subPhase", "xsnSync", 0, 0, 2);
    }
    if (root.contains(QLatin1String("driver"))) {
        const QJsonObject d = object(root.value(QLatin1String("driver")), "driver");
        onlyKeys(d, "driver", {"ringRecords", "resetFlaggedSamples"});
        // The fallbacks repeat the defaults of struct Scenario and must be changed together with
        // them; otherwise a 'driver' object that sets one key would alter the other.
        s.ringRecords = static_cast<unsigned int>(integer(d, "ringRecords", "driver", 18000, 360, 1000000));
        s.resetFlaggedSamples =
            static_cast<unsigned int>(integer(d, "resetFlaggedSamples", "driver", 180, 0, 18000));
    }
    // Keep the time-ordered lists sorted; the generator walks them in order.
    std::stable_sort(s.faults.begin(), s.faults.end(), [](const Fault& a, const Fault& b) { return a.at < b.at; });
    // The stable sort keeps entries with the same time in the order of the file, so two input
    // changes at 2.0 s are still taken in the order they were written.
    std::stable_sort(s.qualityFlags.begin(), s.qualityFlags.end(),
                     [](const QualityMark& a, const QualityMark& b) { return a.at < b.at; });
    std::stable_sort(s.clockSteps.begin(), s.clockSteps.end(),
                     [](const ClockStep& a, const ClockStep& b) { return a.at < b.at; });
    std::stable_sort(s.digitalInputs.begin(), s.digitalInputs.end(),
                     [](const DigitalInputChange& a, const DigitalInputChange& b) { return a.at < b.at; });
}

} // namespace

// An index outside the channel range gives "?" rather than a null pointer, so the result can be
// printed directly. The strings are static and need no release.
const char* channelName(int channel)
{
    return channel >= 0 && channel < kChannelCount ? kChannelNames[channel] : "?";
}

bool Scenario::parse(const QByteArray& json, std::int64_t nowNs, Scenario& out, std::string& error)
{
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    // Covers syntax errors and empty input. A document that is valid JSON but has a list at its
    // top gets past this and is refused by the next check.
    if (doc.isNull()) {
        error = "not valid JSON at offset " + std::to_string(pe.offset) + ": " + pe.errorString().toStdString();
        return false;
    }
    if (!doc.isObject()) {
        error = "scenario: the document must be an object";
        return false;
    }
    // Parsing works on a fresh local scenario, so nothing from an earlier parse in out can remain,
    // and a refusal leaves out untouched.
    Scenario s;
    try {
        parseInto(doc.object(), nowNs, s);
    } catch (const Refused& r) {
        error = r.what();
        return false;
    }
    out = std::move(s);
    return true;
}

// Reads the file and hands it to parse. Each failure message contains the path, so an error from
// parse reads like "file.json: harmonics[0].order: is missing".
bool Scenario::load(const std::string& path, std::int64_t nowNs, Scenario& out, std::string& error)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        error = "cannot read " + path + ": " + file.errorString().toStdString();
        return false;
    }
    const QByteArray content = file.readAll();
    // Exactly 16 * 1024 * 1024 bytes are still accepted.
    if (content.size() > 16 * 1024 * 1024) {
        error = path + ": larger than 16 MB";
        return false;
    }
    if (!parse(content, nowNs, out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

} // namespace oxsim
