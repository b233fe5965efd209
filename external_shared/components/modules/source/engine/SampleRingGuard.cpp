#include "SampleRingGuard.h"

#include <algorithm>
#include <cmath>
#include <sstream>

// ---- LossEpisode ----

LossEpisode::LossEpisode(const TrackObject& owner, std::string what, std::int64_t quietNs, std::string how,
                         std::string consequence)
    : mOwner(owner), mWhat(std::move(what)), mQuietNs(quietNs), mHow(std::move(how)),
      mConsequence(std::move(consequence))
{
}

bool LossEpisode::lost(std::int64_t nowNs, const std::string& detail, long long n)
{
    if (!counted(nowNs, n)) {
        return false;
    }
    TRACK_LOG_ERROR(mOwner.getLogger(), mWhat << " " << mHow << ": " << detail << "; " << mConsequence);
    return true;
}

bool LossEpisode::counted(std::int64_t nowNs, long long n)
{
    mTotal += n;
    mLastLossNs = nowNs;
    if (mActive) {
        mCount += n;
        return false;
    }
    mActive = true;
    mCount = n;
    ++mEpisodes;
    return true;
}

bool LossEpisode::intact(std::int64_t nowNs)
{
    if (!mActive) {
        return false;
    }
    // A clock that went back also ends the wait.
    if (nowNs - mLastLossNs < mQuietNs && nowNs >= mLastLossNs) {
        return false;
    }
    mActive = false;
    TRACK_LOG_INFO(mOwner.getLogger(), mWhat << ": the loss has ended; " << mCount << " were " << mHow);
    return true;
}

// ---- SampleWindow ----

namespace samplewindow {

std::int64_t nanoseconds(const Timespec32& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::int64_t nanoseconds(const timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

bool whole(RB_ReadPointer<strEQT>* times, int start, int count, std::int64_t noticeNs, std::int64_t expectedLagNs,
           double sampleRate, Timespec32& firstTime, std::string* why)
{
    if (times == nullptr || count <= 0 || !(sampleRate > 0.0) || times->getInterface()->writePosition() < 0) {
        return true;
    }
    times->setPos(start);
    firstTime = times->current()->mTime;
    times->setPosOffset(count - 1);
    const std::int64_t last = nanoseconds(times->current()->mTime);
    const std::int64_t first = nanoseconds(firstTime);
    const double halfRingNs = 0.5 * times->size() / sampleRate * 1e9;
    const double spanNs = (count - 1) / sampleRate * 1e9;
    const double lag = static_cast<double>(noticeNs - last);
    const bool spanOk = std::fabs(static_cast<double>(last - first) - spanNs) < halfRingNs;
    const bool lagOk = std::fabs(lag - static_cast<double>(expectedLagNs)) < halfRingNs;
    if ((!spanOk || !lagOk) && why != nullptr) {
        std::ostringstream s;
        s << "window at ring position " << start << ", its samples "
          << std::llround((noticeNs - first) / 1e6) << " ms before the notice";
        *why = s.str();
    }
    return spanOk && lagOk;
}

bool stillWhole(RB_ReadPointer<strEQT>* times, int start, const Timespec32& firstTime)
{
    if (times == nullptr || times->getInterface()->writePosition() < 0) {
        return true;
    }
    times->setPos(start);
    const Timespec32 now = times->current()->mTime;
    return now.tv_sec == firstTime.tv_sec && now.tv_nsec == firstTime.tv_nsec;
}

} // namespace samplewindow

// ---- SampleRingHolds ----

SampleRingHolds& SampleRingHolds::instance()
{
    static SampleRingHolds holds;
    return holds;
}

SampleRingHolds::Hold::Hold(std::string who) : mWho(std::move(who))
{
    SampleRingHolds::instance().add(this);
}

SampleRingHolds::Hold::~Hold()
{
    SampleRingHolds::instance().remove(this);
}

void SampleRingHolds::Hold::set(int position)
{
    mPosition.store(position, std::memory_order_release);
    mActive.store(true, std::memory_order_release);
    SampleRingHolds::instance().changed();
}

void SampleRingHolds::Hold::release()
{
    if (mActive.exchange(false)) {
        SampleRingHolds::instance().changed();
    }
}

void SampleRingHolds::add(Hold* h)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mHolds.push_back(h);
}

void SampleRingHolds::remove(Hold* h)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHolds.erase(std::remove(mHolds.begin(), mHolds.end(), h), mHolds.end());
    }
    mChanged.notify_all();
}

void SampleRingHolds::changed()
{
    if (mWaiters.load(std::memory_order_acquire) > 0) {
        // Tested under the lock, so that a waiter between its test and its
        // wait does not miss the change; woken only when it can go on (each
        // wake-up of the writer that finds no room costs as much as a block).
        bool room = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            room = mWaiters.load() > 1 || !blocking(mWaitPosition, mWaitCount, mWaitRing, mWaitLag, nullptr);
        }
        if (room) {
            mChanged.notify_all();
        }
    }
}

bool SampleRingHolds::blocking(int writePosition, int count, int ringSize, int maxLag, std::vector<Hold*>* out)
{
    bool any = false;
    for (Hold* h : mHolds) {
        if (!h->mActive.load(std::memory_order_acquire)) {
            continue;
        }
        const int behind = rbdetail::wrap(static_cast<long long>(writePosition) - h->mPosition.load(), ringSize);
        if (behind + count > maxLag) {
            any = true;
            if (out != nullptr) {
                out->push_back(h);
            }
        }
    }
    return any;
}

bool SampleRingHolds::waitForRoom(int writePosition, int count, int ringSize, int maxLag,
                                  std::chrono::milliseconds timeout, std::string* released, int resumeCount)
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (!blocking(writePosition, count, ringSize, maxLag, nullptr)) {
        return true;
    }
    const int want = std::min(std::max(count, resumeCount), maxLag);
    mWaitPosition = writePosition;
    mWaitCount = want;
    mWaitRing = ringSize;
    mWaitLag = maxLag;
    ++mWaiters;
    const bool room = mChanged.wait_for(lock, timeout,
                                        [&] { return !blocking(writePosition, want, ringSize, maxLag, nullptr); });
    --mWaiters;
    if (room || !blocking(writePosition, count, ringSize, maxLag, nullptr)) {
        return true;
    }
    std::vector<Hold*> stalled;
    blocking(writePosition, count, ringSize, maxLag, &stalled);
    for (Hold* h : stalled) {
        h->mActive.store(false);
        if (released != nullptr) {
            *released += (released->empty() ? "" : ", ") + h->mWho;
        }
    }
    return false;
}

bool SampleRingHolds::hasRoom(int writePosition, int count, int ringSize, int maxLag)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return !blocking(writePosition, count, ringSize, maxLag, nullptr);
}

int SampleRingHolds::activeHolds()
{
    std::lock_guard<std::mutex> lock(mMutex);
    int n = 0;
    for (Hold* h : mHolds) {
        n += h->mActive.load() ? 1 : 0;
    }
    return n;
}
