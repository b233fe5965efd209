#pragma once
// Fixtures of the event-engine tests: ring buffers filled by the test, a
// recording event logger, and a private configuration root.

#include "PqEventLoggerBase.h"

#include <DataXtq.h>
#include <OxData.h>
#include <OxTestSupport.h>
#include <RingbufferList.h>

#include <QString>

#include <ctime>
#include <vector>

namespace eventtest {

inline timespec ts(long s, long ns)
{
    timespec t {};
    t.tv_sec = s;
    t.tv_nsec = ns;
    return t;
}

inline bool sameTime(timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A named ring buffer owned by the test through its write pointer; the test
// sets elements directly. Released again when it goes.
template <typename T>
class FilledRing
{
public:
    explicit FilledRing(const QString& name, int size = 150, int reserve = 0) : mList(QStringLiteral("TestWriter"))
    {
        mWriter = mList.createWritePointer(name, size, reserve);
        mBuffer = mWriter != nullptr ? static_cast<Ringbuffer<T>*>(mWriter->getInterface()) : nullptr;
    }
    ~FilledRing() { mList.releaseWritePointer(mWriter); }
    FilledRing(const FilledRing&) = delete;
    FilledRing& operator=(const FilledRing&) = delete;

    T& at(int position) { return mBuffer->memory()[position]; }
    Ringbuffer<T>* buffer() const { return mBuffer; }
    void setFull() { mBuffer->setFull(); }

private:
    RingbufferList<T> mList;
    RB_WritePointer<T>* mWriter = nullptr;
    Ringbuffer<T>* mBuffer = nullptr;
};

// Records what the readers hand on.
class RecordingEventLogger : public PqEventLoggerBase
{
public:
    struct RmsCall
    {
        RmsXtqPointer values;
        unsigned loggerIndex;
        unsigned firstIndex;
    };
    struct DigitalCall
    {
        DigitalXtqPointer values;
        unsigned firstIndex;
    };

    void logRmsValues(RmsXtqPointer values, unsigned loggerIndex, unsigned firstIndex) override
    {
        rms.push_back({values, loggerIndex, firstIndex});
    }
    int logDigitalValues(DigitalXtqPointer values, unsigned firstIndex) override
    {
        digital.push_back({values, firstIndex});
        return static_cast<int>(values->getNumberOfValues()) - static_cast<int>(firstIndex);
    }
    timespec getLastLoggedRmsUtc(unsigned loggerIndex) override
    {
        return loggerIndex < lastLoggedRms.size() ? lastLoggedRms[loggerIndex] : timespec {};
    }
    timespec getLastLoggedDigitalUtc() override { return lastLoggedDigital; }
    void logSampleValues(SampleXtqPointer values) override { samples.push_back(values); }

    const RmsCall* rmsOf(unsigned index) const
    {
        for (const RmsCall& c : rms) {
            if (c.loggerIndex == index) {
                return &c;
            }
        }
        return nullptr;
    }

    std::vector<RmsCall> rms;
    std::vector<DigitalCall> digital;
    std::vector<SampleXtqPointer> samples;
    std::vector<timespec> lastLoggedRms;
    timespec lastLoggedDigital {};
};

// A private root for the configuration store the recorder bases take.
class StoreRoot
{
public:
    StoreRoot() = default;
    ~StoreRoot() { delete oxdata::OxData::getInstance(false); }

private:
    oxtest::TestRoot mRoot;
};

} // namespace eventtest
