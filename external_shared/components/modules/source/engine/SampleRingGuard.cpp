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

namespace {

// The time from the first of `count` samples to the last, less the steps of
// the clock between them: a sample marked ClockChanged lies one sample
// period after the one before it, whatever its time says.
std::int64_t spanWithoutClockSteps(RB_ReadPointer<strEQT>* times, int start, int count, double sampleRate)
{
    const std::int64_t period = std::llround(1e9 / sampleRate);
    times->setPos(start);
    std::int64_t previous = nanoseconds(times->current()->mTime);
    std::int64_t span = 0;
    for (int i = 1; i < count; ++i) {
        times->advance();
        const strEQT* e = times->current();
        const std::int64_t t = nanoseconds(e->mTime);
        span += (e->mQuality & QualityFlags::ClockChanged) != 0 ? period : t - previous;
        previous = t;
    }
    return span;
}

} // namespace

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
    bool spanOk = std::fabs(static_cast<double>(last - first) - spanNs) < halfRingNs;
    if (!spanOk) {
        // The clock set while the window was sampled moves its later
        // samples' times: no loss. Samples of two rounds of the ring keep
        // the jump back between them.
        spanOk = std::fabs(static_cast<double>(spanWithoutClockSteps(times, start, count, sampleRate)) - spanNs) <
                 halfRingNs;
    }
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

bool inWritingOrder(RB_ReadPointer<strEQT>* times, int start, int count, Timespec32& firstTime)
{
    if (times == nullptr || count <= 0 || times->getInterface()->writePosition() < 0) {
        return true;
    }
    times->setPos(start);
    firstTime = times->current()->mTime;
    times->setPosOffset(count - 1);
    if (nanoseconds(firstTime) < nanoseconds(times->current()->mTime) || count == 1) {
        return true;
    }
    times->setPos(start);
    for (int i = 1; i < count; ++i) {
        times->advance();
        if ((times->current()->mQuality & QualityFlags::ClockChanged) != 0) {
            return true;
        }
    }
    return false;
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
    // Sequentially consistent, as the waiters' count that changed() reads
    // next and the waiter's increment of it before it reads the holds: a
    // release store followed by an acquire load may pass each other, and
    // a writer that has just come to wait would miss the move and sleep its
    // slice.
    mPosition.store(position, std::memory_order_seq_cst);
    mMoves.fetch_add(1, std::memory_order_seq_cst);
    mActive.store(true, std::memory_order_seq_cst);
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
    if (mWaiters.load(std::memory_order_seq_cst) > 0) {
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
        if (!h->mActive.load(std::memory_order_seq_cst)) {
            continue;
        }
        const int behind =
            rbdetail::wrap(static_cast<long long>(writePosition) - h->mPosition.load(std::memory_order_seq_cst), ringSize);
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
                                  std::chrono::milliseconds letGo, std::string* released, int resumeCount,
                                  const std::function<bool()>& giveUp, std::chrono::milliseconds stretchQuiet)
{
    constexpr auto kSlice = std::chrono::milliseconds(100);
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
    // The holds that block, with their moves when last seen and since when
    // they have not moved.
    struct Seen
    {
        Hold* hold;
        std::uint64_t moves;
        std::chrono::steady_clock::time_point since;
    };
    std::vector<Seen> seen;
    std::vector<Hold*> stalled;
    // The moves of the holds in the stretch's way, and when they last moved.
    const auto stretchMoves = [&] {
        std::vector<Hold*> inTheWay;
        blocking(writePosition, want, ringSize, maxLag, &inTheWay);
        std::uint64_t moves = 0;
        for (Hold* h : inTheWay) {
            moves += h->mMoves.load(std::memory_order_acquire);
        }
        return moves;
    };
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t lastStretchMoves = stretchMoves();
    auto lastStretchMove = start;
    bool nobodyReleased = true;
    for (;;) {
        if (mChanged.wait_for(lock, kSlice,
                              [&] { return !blocking(writePosition, want, ringSize, maxLag, nullptr); })) {
            break;
        }
        if (giveUp && giveUp()) {
            nobodyReleased = false;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t moves = stretchMoves();
        if (moves != lastStretchMoves) {
            lastStretchMoves = moves;
            lastStretchMove = now;
        }
        // Room for the block, not for the stretch: the writer goes on once
        // the readers in the stretch's way have been still for the quiet
        // time (a reader that follows the stream at a distance moves only
        // when this writer has written more), and at the latest after the
        // let-go time.
        if ((now - lastStretchMove >= stretchQuiet || now - start >= letGo) &&
            !blocking(writePosition, count, ringSize, maxLag, nullptr)) {
            break;
        }
        stalled.clear();
        blocking(writePosition, count, ringSize, maxLag, &stalled);
        std::vector<Seen> next;
        for (Hold* h : stalled) {
            const std::uint64_t moves = h->mMoves.load(std::memory_order_acquire);
            auto it = std::find_if(seen.begin(), seen.end(), [h](const Seen& s) { return s.hold == h; });
            const bool still = it != seen.end() && it->moves == moves;
            const auto since = still ? it->since : now;
            if (still && now - since >= letGo) {
                h->mActive.store(false);
                nobodyReleased = false;
                if (released != nullptr) {
                    *released += (released->empty() ? "" : ", ") + h->mWho;
                }
                continue;
            }
            next.push_back(Seen {h, moves, since});
        }
        seen.swap(next);
        if (!blocking(writePosition, count, ringSize, maxLag, nullptr) && !nobodyReleased) {
            break;
        }
    }
    --mWaiters;
    return nobodyReleased;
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

// ---- RecordingStartHolds ----

RecordingStartHolds& RecordingStartHolds::instance()
{
    static RecordingStartHolds starts;
    return starts;
}

void RecordingStartHolds::addRecorder()
{
    std::lock_guard<std::mutex> lock(mMutex);
    ++mRecorders;
}

void RecordingStartHolds::removeRecorder()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRecorders = std::max(0, mRecorders - 1);
    if (mRecorders == 0) {
        mPending.clear();
    }
    updateLocked();
}

int RecordingStartHolds::reachOf(int samplePretrigger, int rmsPretrigger)
{
    const int rmsRoom = std::max(0, kRmsRingSize - 1 - std::max(0, rmsPretrigger)) * kMinHalfPeriodSamples;
    return std::min(kMaxLag, std::max({kReach, samplePretrigger, kMaxLag - rmsRoom}));
}

void RecordingStartHolds::announce(int samplePosition, int reach)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRecorders == 0) {
        return;
    }
    const int position = rbdetail::wrap(samplePosition, kRingSize);
    // A start further back than a held stream lets the trigger get was let
    // go, or its record never reached the recorder: it holds nothing.
    while (!mPending.empty() &&
           rbdetail::wrap(static_cast<long long>(position) - mPending.front().first, kRingSize) > kMaxLag) {
        mPending.pop_front();
    }
    mPending.emplace_back(position, std::min(std::max(reach, 0), kMaxLag));
    updateLocked();
}

void RecordingStartHolds::taken(int samplePosition)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPending.empty()) {
        return;
    }
    const int position = rbdetail::wrap(samplePosition, kRingSize);
    // At or after the start: less than half the ring ahead of it.
    while (!mPending.empty() &&
           rbdetail::wrap(static_cast<long long>(position) - mPending.front().first, kRingSize) < kRingSize / 2) {
        mPending.pop_front();
    }
    updateLocked();
}

std::size_t RecordingStartHolds::pending()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPending.size();
}

void RecordingStartHolds::updateLocked()
{
    if (mPending.empty()) {
        mHold.release();
    } else {
        // The oldest start holds; a later one with a longer reach too.
        int hold = mPending.front().first - mPending.front().second;
        int behind = 0;
        for (const auto& start : mPending) {
            const int h = start.first - start.second;
            const int b = rbdetail::wrap(static_cast<long long>(mPending.back().first) - h, kRingSize);
            if (b > behind) {
                behind = b;
                hold = h;
            }
        }
        mHold.set(rbdetail::wrap(hold, kRingSize));
    }
}
