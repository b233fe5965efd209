#include "UtcTick.h"

#include "TimeArithmetic.h"

#include <QDateTime>

constexpr timespec TimeStampBase<timespec>::OneSecond;
constexpr timespec TimeStampBase<timespec>::OneMinute;
constexpr timespec TimeStampBase<timespec>::TenMinutes;

namespace {

timespec recordTime(const struct_pru_sample& r)
{
    timespec t {};
    t.tv_sec = r.seconds;
    t.tv_nsec = r.nanoseconds;
    return t;
}

} // namespace

UtcTick::UtcTick(timespec gridLength, Quality tickFlag, const char* trackName)
    : TrackObject(trackName != nullptr ? trackName : "UtcTick"), mGrid(gridLength), mTickFlag(tickFlag)
{
}

UtcTick::~UtcTick() = default;

void UtcTick::config(timespec gridLength, Quality tickFlag)
{
    mGrid.setLength(gridLength);
    mTickFlag = tickFlag;
}

void UtcTick::resetStates()
{
    mNextTickTime = timespec {};
    mLastTickTime = timespec {};
    mAligned = false;
}

void UtcTick::getSampleBufferInfo(const struct_pru_sample* records, unsigned int count, sampleBufferInfo& info)
{
    info.clockChanged = false;
    info.blockTime = timespec {};
    if (records == nullptr || count == 0) {
        return;
    }
    info.blockTime = recordTime(records[0]);
    for (unsigned int i = 0; i < count; ++i) {
        // The flag may come with others (a voltage event, a reset).
        if ((records[i].quality & QualityFlags::ClockChanged) != 0) {
            info.clockChanged = true;
            info.blockTime = recordTime(records[i]);
        }
    }
}

bool UtcTick::markTick(struct_pru_sample* records, sampleBufferInfo info, unsigned int count, unsigned int& index)
{
    if (records == nullptr || count == 0) {
        return false;
    }
    if (!mAligned || info.clockChanged) {
        // A record that lies on the grid is a tick's record, the first one
        // of a block included.
        mAligned = true;
        timespec boundary = info.blockTime;
        mGrid.truncTime(boundary);
        mNextTickTime = info.blockTime;
        if (oxtime::before(boundary, info.blockTime)) {
            mGrid.calcNextTime(mNextTickTime);
        }
    }
    const timespec last = recordTime(records[count - 1]);
    if (oxtime::before(last, mNextTickTime)) {
        return false;
    }
    // The first record at or after the tick: a record exactly on the grid
    // time belongs to the interval that begins there. The search may reach
    // record 0: a tick that fell between two blocks marks the first record
    // of the later.
    index = count - 1;
    while (index > 0 && oxtime::atOrAfter(recordTime(records[index - 1]), mNextTickTime)) {
        --index;
    }
    if (getLogger()->isTraceEnabled()) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(oxtime::toNs(mNextTickTime) / 1000000);
        TRACK_TRACE(QStringLiteral("UTC-Tick : %1").arg(local.time().toString(QStringLiteral("hh:mm:ss.zzz"))));
    }
    mLastTickTime = mNextTickTime;
    mNextTickTime = last;
    mGrid.calcNextTime(mNextTickTime);
    records[index].quality |= mTickFlag;
    return true;
}

bool ExternalTrigger::ExternalTriggerTime(timespec&, const struct_pru_sample*, unsigned int)
{
    return false;
}
