#pragma once
// The spectrum module driven window by window: the sampling simulator's
// generator fills the sample rings (enginetest::SignalFeeder) and the test
// hands the channel the 10/12-period trigger of each window, as the RMS
// module does. A recorder keeps every record the channel emits, in order.

#include "ChannelFft.h"
#include "EngineTestSupport.h"
#include "NonVolatileRegions.h"
#include "OxData.h"

#include <QByteArray>
#include <QMetaMethod>
#include <QObject>
#include <QVariant>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ffttest {

inline std::uint32_t floatBits(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Every record a channel emits, with the name of its signal, in order.
class Recorder : public QObject
{
    Q_OBJECT

public:
    struct Entry
    {
        QByteArray signal; // "signalHarm_u1n", ...
        std::shared_ptr<XtqBase> record;
    };

    void attach(QObject* channel)
    {
        const QMetaObject* mo = channel->metaObject();
        const QMetaObject* self = metaObject();
        for (int i = 0; i < mo->methodCount(); ++i) {
            const QMetaMethod m = mo->method(i);
            if (m.methodType() != QMetaMethod::Signal || m.parameterCount() != 1) {
                continue;
            }
            const QByteArray type = m.parameterTypes().at(0);
            const char* slot = type == "VtqPointer"   ? "vtq(VtqPointer)"
                               : type == "ItqPointer" ? "itq(ItqPointer)"
                               : type == "CtqPointer" ? "ctq(CtqPointer)"
                               : type == "ScopePointer" ? "scope(ScopePointer)"
                                                        : nullptr;
            if (slot != nullptr) {
                QObject::connect(channel, m, this, self->method(self->indexOfSlot(slot)));
            }
        }
    }

    void clear() { entries.clear(); }

    // The records of one signal ("Harm_u1n" for signalHarm_u1n).
    template <typename Record>
    std::vector<std::shared_ptr<Record>> of(const char* port) const
    {
        std::vector<std::shared_ptr<Record>> out;
        const QByteArray name = QByteArray("signal") + port;
        for (const Entry& e : entries) {
            auto record = std::dynamic_pointer_cast<Record>(e.record);
            if (e.signal == name && record) {
                out.push_back(std::move(record));
            }
        }
        return out;
    }
    std::vector<VtqPointer> vtq(const char* port) const { return of<Vtq>(port); }
    std::vector<ItqPointer> itq(const char* port) const { return of<Itq>(port); }
    VtqPointer lastVtq(const char* port) const
    {
        const auto all = vtq(port);
        return all.empty() ? nullptr : all.back();
    }
    ItqPointer lastItq(const char* port) const
    {
        const auto all = itq(port);
        return all.empty() ? nullptr : all.back();
    }
    // Position of the first emission of a signal, -1 when there is none.
    int position(const char* port) const
    {
        const QByteArray name = QByteArray("signal") + port;
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (entries[k].signal == name) {
                return static_cast<int>(k);
            }
        }
        return -1;
    }
    std::vector<QByteArray> names() const
    {
        std::vector<QByteArray> out;
        for (const Entry& e : entries) {
            out.push_back(e.signal.mid(6));
        }
        return out;
    }

    std::vector<Entry> entries;

public slots:
    void vtq(VtqPointer p) { take(p); }
    void itq(ItqPointer p) { take(p); }
    void ctq(CtqPointer p) { take(p); }
    void scope(ScopePointer p) { take(p); }

private:
    void take(std::shared_ptr<XtqBase> p)
    {
        const QMetaMethod m = sender()->metaObject()->method(senderSignalIndex());
        entries.push_back({m.name(), std::move(p)});
    }
};

// The settings of the channel "rms.fft" before it is made: a four-wire star
// system at 50 Hz, every calibration factor 1, the downsampling compensated,
// the mains-signalling line at 175 Hz; `changes` are stored last.
struct Setting
{
    const char* key;
    QVariant value;
};

inline void setKey(const QByteArray& channel, const char* key, const QVariant& value)
{
    ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValue(channel + key, value)) << key;
}

inline void configure(const std::vector<Setting>& changes = {}, const QByteArray& channel = "rms.fft")
{
    const std::vector<Setting> base = {
        {".SystemType", 10},
        {".SystemFrequency", 0},
        {".RotationDirection", 1},
        {".NomVoltage", 400.0},
        {".NomVoltagePhaseToNeutral", 230.0},
        {".NomCurrent", 5.0},
        {".MaxLoadCurrent", 5.0},
        {".CurrentModule", 0},
        {".SynchChannel", 0},
        {".compensateDownsampling", true},
        {".DetectMainsSignallingVoltage", 1},
        {".MainsSignallingVoltageFrequency", 175.0},
        {".calculate_neutral", false},
    };
    for (const Setting& s : base) {
        setKey(channel, s.key, s.value);
    }
    std::vector<float> ones(10 * 51, 1.0f);
    std::vector<float> zeros(10 * 51, 0.0f);
    ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValues(channel + ".adjustReal", 10, 51, ones.data()));
    ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValues(channel + ".adjustImag", 10, 51, zeros.data()));
    for (const Setting& s : changes) {
        setKey(channel, s.key, s.value);
    }
}

// A channel as the core system makes it: named, initialised, and watched by
// the recorder from before its initialisation on. It takes the first place
// of the FRAM region, whatever channels the process made before.
inline std::unique_ptr<ChannelFft> makeChannel(Recorder& recorder, const QByteArray& fullName = "rms.fft")
{
    NonVolatileFft::mChannelOffset.store(nonvolatile::region(nonvolatile::RecordType::Fft).start);
    auto channel = std::make_unique<ChannelFft>();
    channel->setName(fullName.mid(fullName.indexOf('.') + 1));
    channel->setFullName(fullName);
    channel->initInterface(nullptr);
    recorder.attach(channel.get());
    EXPECT_TRUE(channel->initialize());
    return channel;
}

// The trigger of a window that starts at a ring position, as the RMS module
// sends it: I1..I3 without phase correction.
inline ItqPointer triggerRecord(std::uint32_t start, const timespec& time, Quality quality = QualityFlags::Ok,
                                std::uint32_t passThrough = 0)
{
    ItqPointer t = Itq::create(ChannelFft::kTriggerWords, time, quality);
    for (quint32 i = 0; i < ChannelFft::kTriggerWords; ++i) {
        t->setValue(0u, i);
    }
    t->setValue(start, 0);
    t->setValue(passThrough, 2);
    for (quint32 k = 0; k < 4; ++k) {
        t->setValue(floatBits(1.0f), 3 + k);
        t->setValue(floatBits(0.0f), 7 + k);
    }
    return t;
}

// Feeds one window of the feeder's signal and hands the channel its
// trigger, stamped with the time of the window's last sample as the RMS
// module stamps it. Answers the window's start position.
inline std::uint32_t runWindow(ChannelFft& channel, enginetest::SignalFeeder& feeder,
                               Quality quality = QualityFlags::Ok, unsigned int samples = 3600)
{
    const std::uint32_t start = feeder.feed(samples);
    const timespec t = feeder.qualityReader(1)->current()->mTime;
    channel.slotTrigger(triggerRecord(start, t, quality));
    return start;
}

// The time of a window's last sample: the generator's first sample lies at
// 1700000000 s, windows follow each other from there.
inline timespec windowEnd(int window)
{
    const long long ns = (static_cast<long long>(window) * 3600 + 3599) * 1000000000LL / 18000;
    return timespec {static_cast<time_t>(1700000000 + ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

// A scenario with the three phase voltages (0, -120, 120 degrees) and
// currents lagging by `lag` degrees.
inline oxsim::Scenario threePhase(int frequency, double voltage, double current, double lag = 0.0)
{
    oxsim::Scenario s = enginetest::emptyScenario(frequency);
    enginetest::setPhases(s, voltage, current, lag);
    return s;
}

inline oxsim::Component harmonic(double order, double percent, oxsim::ChannelMask channels, double angle = 0.0)
{
    oxsim::Component c;
    c.order = order;
    c.amplitude = percent;
    c.angleDeg = angle;
    c.channels = channels;
    return c;
}

inline oxsim::Component tone(double frequency, double percent, oxsim::ChannelMask channels)
{
    oxsim::Component c;
    c.harmonic = false;
    c.frequency = frequency;
    c.amplitude = percent;
    c.channels = channels;
    return c;
}

constexpr oxsim::ChannelMask kU1 = 1u << oxsim::U1;
constexpr oxsim::ChannelMask kVoltages = (1u << oxsim::U1) | (1u << oxsim::U2) | (1u << oxsim::U3);
constexpr oxsim::ChannelMask kI1 = 1u << oxsim::I1;

} // namespace ffttest
