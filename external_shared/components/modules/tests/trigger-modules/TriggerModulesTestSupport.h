#pragma once
// The trigger container and RMS triggers as the program runs them, without
// the program: a private root and store, the container "rms.container"
// configured like the deployed one, triggers "pqtrigger.<name>" added by
// keys, and half-period records fed to the container one by one (10 ms
// apart), as the RMS module sends them.

#include "ChannelTriggerContainer.h"
#include "ChannelTriggerRms.h"

#include <OxData.h>
#include <OxTestSupport.h>
#include <Rms1_2Xtq.h>
#include <logger/TriggerList.h>

#include <QVariant>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace triggertest {

constexpr std::int32_t kFirstSecond = 1798761600;

inline timespec timeOf(long long n)
{
    timespec t {};
    t.tv_sec = kFirstSecond + static_cast<std::int32_t>(n / 100);
    t.tv_nsec = static_cast<long>((n % 100) * 10000000);
    return t;
}

// One half period: the seven voltages, the second-harmonic row, the
// currents of each current module.
struct Half
{
    float u[7] = {230.0f, 230.0f, 230.0f, 0.0f, 398.37f, 398.37f, 398.37f};
    float h2[7] = {};
    int voltageRows = 2;
    std::vector<std::vector<float>> currents {{1.0f, 1.0f, 1.0f, 0.0f}};
    Quality quality = QualityFlags::Ok;
    // The sample ring's write position of the step; below 0: the rig's own
    // (90 samples per half period).
    std::int32_t ringPosition = -1;

    // Phase voltages, line voltages made from them (balanced angles).
    static Half phases(float u1, float u2, float u3)
    {
        Half h;
        h.u[0] = u1;
        h.u[1] = u2;
        h.u[2] = u3;
        h.u[4] = u1 * 1.7320508f;
        h.u[5] = u2 * 1.7320508f;
        h.u[6] = u3 * 1.7320508f;
        return h;
    }
};

inline Rms1_2XtqPointer makeRecord(const Half& h, const timespec& t)
{
    auto r = std::make_shared<Rms1_2Xtq>(static_cast<int>(h.currents.size()), h.voltageRows);
    for (int k = 0; k < Rms1_2Xtq::NumTimes; ++k) {
        r->setTime(k, t);
        if (h.voltageRows > 0) {
            r->voltages()[0][k] = h.u[k];
        }
        if (h.voltageRows > 1) {
            r->voltages()[1][k] = h.h2[k];
        }
    }
    for (int m = 0; m < static_cast<int>(h.currents.size()); ++m) {
        for (int k = 0; k < 4 && k < static_cast<int>(h.currents[m].size()); ++k) {
            r->currents()[m][k] = h.currents[m][k];
        }
    }
    r->setQuality(h.quality);
    r->setRingPosition(h.ringPosition);
    return r;
}

using Keys = std::map<std::string, QVariant>;

class Rig
{
public:
    // The container's keys over the deployed measuring settings.
    explicit Rig(const Keys& containerKeys = {}) : mStore(std::make_unique<oxdata::OxData>())
    {
        Keys keys = {{".SystemType", 10},
                     {".SystemFrequency", 0},
                     {".NomVoltagePhaseToNeutral", 230.0},
                     {".NomVoltage", 400.0},
                     {".NomCurrent", 5.0},
                     {".SynchChannel", 0},
                     {".adcSimStartup", 0},
                     {".adcSimEnablePersistent", 0},
                     {".adcDevice", "/dev/adc"},
                     {".adcSimDevice", "/dev/adc-sim"}};
        for (const auto& k : containerKeys) {
            keys[k.first] = k.second;
        }
        setKeys("rms.container", keys);
        container = std::make_unique<ChannelTriggerContainer>();
        container->setName("container");
        container->setFullName("rms.container");
        container->mReceivingConfig.setStore(mStore.get());
        container->initInterface(nullptr);
        container->mReceivingConfig.setStore(mStore.get());
        QObject::connect(container.get(), &ChannelBaseTriggerContainer::signalOut,
                         [this](ItqPointer p) { out.push_back(p); });
    }
    ~Rig()
    {
        triggers.clear();
        container.reset();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    void setKeys(const std::string& channel, const Keys& keys)
    {
        for (const auto& k : keys) {
            ASSERT_TRUE(mStore->setValue(QByteArray::fromStdString(channel + k.first), k.second)) << k.first;
        }
    }

    // Tells the channel that its configuration changed (as the core system does).
    void announce(Channel& channel) { channel.setGlobalConfigChangedFlag(); }

    void initializeContainer() { ASSERT_TRUE(container->initialize()); }

    // A trigger of the given keys, initialised after the container.
    template <typename T = ChannelTriggerRms>
    T& addTrigger(const std::string& name, const Keys& keys)
    {
        Keys all = {{".modulExistence", 1}, {".enabledRms_1_2", true}, {".enabledSamples", true}};
        for (const auto& k : keys) {
            all[k.first] = k.second;
        }
        setKeys("pqtrigger." + name, all);
        auto trigger = std::make_unique<T>();
        trigger->setName(QByteArray::fromStdString(name));
        trigger->setFullName(QByteArray::fromStdString("pqtrigger." + name));
        trigger->initInterface(nullptr);
        trigger->mReceivingConfig.setStore(mStore.get());
        trigger->setGlobalConfigChangedFlag();
        T& t = *trigger;
        std::vector<ItqPointer>& log = records[name];
        QObject::connect(trigger.get(), &ChannelBaseTriggerRms::signalSynclog,
                         [this, &log](ItqPointer p) {
                             log.push_back(p);
                             recordSteps[&log].push_back(step);
                         });
        EXPECT_TRUE(trigger->initialize());
        triggers.push_back(std::move(trigger));
        return t;
    }

    // One half period through the container; the step number counts from 0.
    void feed(const Half& h)
    {
        ++step;
        Half copy = h;
        if (copy.ringPosition < 0) {
            copy.ringPosition = static_cast<std::int32_t>((step * 90) % 21600);
        }
        Rms1_2XtqPointer r = makeRecord(copy, timeOf(step));
        container->calculateRms1_2(*r);
    }
    void feed(const Half& h, int count)
    {
        for (int k = 0; k < count; ++k) {
            feed(h);
        }
    }
    // The voltage-event triggers with their deployed limits, in the
    // deployed order (dip, swell, interruption, then the rapid voltage
    // change, which sees the others' flags of the same step); the change's.
    ChannelTriggerRms& addVoltageTriggers()
    {
        const std::pair<const char*, Keys> deployed[] = {
            {"dip", {{".triggerType", 2}, {".threshold", 90.0}, {".hysteresis", 2.0}}},
            {"swell", {{".triggerType", 1}, {".threshold", 110.0}, {".hysteresis", 2.0}}},
            {"interruption", {{".triggerType", 3}, {".threshold", 5.0}, {".hysteresis", 2.0}}},
            {"rvc", {{".triggerType", 4}, {".threshold", 3.0}, {".hysteresis", 50.0}}},
        };
        ChannelTriggerRms* last = nullptr;
        for (const auto& t : deployed) {
            last = &addTrigger(t.first, t.second);
        }
        return *last;
    }
    // Past the container's start-up delay, and two evaluated half periods
    // of normal values: a limit trigger leaves its initial state only on a
    // normal value, so that it never reports an event it starts inside.
    void warmUp(const Half& h = Half::phases(230, 230, 230))
    {
        feed(h, static_cast<int>(ChannelTriggerContainer::StartupDelay) + 2);
    }
    // The first record of the state, or null.
    ItqPointer firstOf(const std::string& name, TriggerState s)
    {
        for (const ItqPointer& r : records[name]) {
            if (state(r) == s) {
                return r;
            }
        }
        return nullptr;
    }

    // Value k of a trigger record (float values by their bits).
    static unsigned value(const ItqPointer& r, unsigned k) { return r->getValue(k); }
    static float floatValue(const ItqPointer& r, unsigned k) { return logger::TriggerRmsOutput::getFloatValue(r->getValue(k)); }
    static TriggerState state(const ItqPointer& r) { return r->getValue(4); }
    // The states of a trigger's records, in order.
    std::vector<TriggerState> states(const std::string& name)
    {
        std::vector<TriggerState> s;
        for (const ItqPointer& r : records[name]) {
            s.push_back(state(r));
        }
        return s;
    }
    std::vector<long long> stepsOf(const std::string& name) { return recordSteps[&records[name]]; }

    oxtest::TestRoot root;
    std::unique_ptr<oxdata::OxData> mStore;
    std::unique_ptr<ChannelTriggerContainer> container;
    std::vector<std::unique_ptr<ChannelTriggerRms>> triggers;
    std::map<std::string, std::vector<ItqPointer>> records;
    std::map<const std::vector<ItqPointer>*, std::vector<long long>> recordSteps;
    std::vector<ItqPointer> out;
    long long step = -1;
};

} // namespace triggertest
