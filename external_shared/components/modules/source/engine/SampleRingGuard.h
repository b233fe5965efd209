#pragma once
// What the readers of the sample rings share to keep their values true when
// they fall behind the acquisition:
//
// - LossEpisode: a run of lost units (blocks, windows, snapshots) is one
//   episode: one ERROR line (counted once by the error counter) when it
//   starts, saying what was lost, where and how far behind, and one INFO
//   line with the count when it has ended. An episode ends with the first
//   intact unit that comes a quiet time after the last loss (in the units'
//   own time), so that a reader that keeps losing every few units still
//   writes two lines, not two per loss.
// - SampleWindow: whether a window of the sample rings still holds the
//   samples a notice announced, read through the time ring "SampleQuality"
//   that the acquisition writes beside them. The acquisition overwrites the
//   oldest samples first, so a window whose first sample still carries its
//   time and whose last sample lies close to the notice's time is whole.
// - SampleRingHolds: in free-running operation (the simulator's fast pace)
//   the acquisition waits before it writes a block over samples a reader
//   still needs; each reader holds the ring position from which on it
//   needs the samples. At real-time pace nothing waits (the device's driver
//   does not either); there the checks above protect the values.
// - RecordingStartHolds: the samples (and half-period values) before an
//   event's start, held from the step in which its trigger starts the
//   recordings until the event recorder, a thread further down, has taken
//   the start record and holds the rings itself.

#include "RB_ReadPointer.h"
#include "strEQT.h"

#include "TrackObject.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class LossEpisode
{
public:
    static constexpr std::int64_t kQuietNs = 10LL * 1000000000LL;

    static constexpr const char* kWrittenOver = "written over before they were read";
    static constexpr const char* kSkipped = "they are skipped and what depends on them is flagged until the loss ends";

    // what: the kind of unit and who reads, e.g. "rms.rms: blocks".
    // Logs through the owner's logger (looked up at each line): "<what>
    // <how>: <detail>; <consequence>" at the start, "<what>: the loss has
    // ended; <count> were <how>" at the end.
    LossEpisode(const TrackObject& owner, std::string what, std::int64_t quietNs = kQuietNs,
                std::string how = kWrittenOver, std::string consequence = kSkipped);

    // n units lost at nowNs; detail says where and how far behind. True
    // when it started an episode (then it was logged).
    bool lost(std::int64_t nowNs, const std::string& detail, long long n = 1);
    // As lost(), for a caller whose starting line has a text of its own: it
    // logs nothing; the caller writes its line when this returns true.
    bool counted(std::int64_t nowNs, long long n = 1);
    // An intact unit at nowNs. True when it ended an episode (then the count
    // was logged).
    bool intact(std::int64_t nowNs);

    void setWhat(std::string what) { mWhat = std::move(what); }
    bool active() const { return mActive; }
    // Units lost in the present (or last) episode, in all episodes, and the
    // number of episodes.
    long long episodeCount() const { return mCount; }
    long long total() const { return mTotal; }
    long long episodes() const { return mEpisodes; }

private:
    const TrackObject& mOwner;
    std::string mWhat;
    std::int64_t mQuietNs;
    std::string mHow;
    std::string mConsequence;
    bool mActive = false;
    std::int64_t mLastLossNs = 0;
    long long mCount = 0;
    long long mTotal = 0;
    long long mEpisodes = 0;
};

namespace samplewindow {

std::int64_t nanoseconds(const Timespec32& t);
std::int64_t nanoseconds(const timespec& t);

// The window of `count` samples from ring position `start`, announced by a
// notice whose time lies `expectedLagNs` after the window's last sample
// (give or take half the ring's time), read with the time ring's pointer.
// A pointer whose ring has no writer (nothing to compare with) answers
// true. `firstTime` receives the first sample's time for stillWhole().
bool whole(RB_ReadPointer<strEQT>* times, int start, int count, std::int64_t noticeNs, std::int64_t expectedLagNs,
           double sampleRate, Timespec32& firstTime, std::string* why = nullptr);
// After the samples were read: the first one was not written over meanwhile.
bool stillWhole(RB_ReadPointer<strEQT>* times, int start, const Timespec32& firstTime);
// Whether the acquisition has not yet written over the first of the
// `count` samples from ring position `start` whose last sample is known to
// be there: the writer overwrites the oldest first, so a sample written
// over again is newer than the last one. The times are looked at where
// they must keep their order, so that a window far longer than its time
// (a clock set forward) is no loss; a clock set back between them (a sample
// marked ClockChanged) makes their order no proof, and they count as
// there. Samples never written (time 0) are older than any.
bool inWritingOrder(RB_ReadPointer<strEQT>* times, int start, int count, Timespec32& firstTime);

} // namespace samplewindow

class SampleRingHolds
{
public:
    static SampleRingHolds& instance();

    // One reader's hold. Inactive until set(); release() or a stall (no
    // move for the let-go time) lets the acquisition go on without it.
    class Hold
    {
    public:
        explicit Hold(std::string who);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        // The reader needs the samples from ring position on.
        void set(int position);
        void release();
        const std::string& who() const { return mWho; }
        // Whether it holds the writer, and from which position (tests).
        bool active() const { return mActive.load(std::memory_order_acquire); }
        int position() const { return mPosition.load(std::memory_order_acquire); }

    private:
        friend class SampleRingHolds;
        std::string mWho;
        std::atomic<int> mPosition {0};
        std::atomic<bool> mActive {false};
        std::atomic<std::uint64_t> mMoves {0}; // set() calls: whether it moved
    };

    // Waits until writing `count` samples at ring position `writePosition`
    // leaves every active hold at most `maxLag` samples behind the end of
    // the block (a ring of `ringSize`). A hold that still blocks and has not
    // moved for `letGo` is released (and named in the answer); one that
    // moves, however slowly, is waited for. True when nothing had to be
    // released. `giveUp` (looked at every tenth of a second) ends the wait
    // at once with false, releasing nobody (the writer stops).
    //
    // With `resumeCount` (more than count) the wait lasts until there is
    // room for that many samples, so that the writer goes on for a stretch
    // instead of waking for every step of a reader that holds it. Once the
    // block itself fits and the readers in the stretch's way have not moved
    // for `stretchQuiet`, the writer goes on: a reader may follow the
    // stream at a distance and move only when the writer has written more
    // (the scope buffer holds the last zero crossing it was told of, about
    // as far behind as the stretch). The waiter is woken only when it can
    // go on, or to look again every tenth of a second.
    bool waitForRoom(int writePosition, int count, int ringSize, int maxLag, std::chrono::milliseconds letGo,
                     std::string* released = nullptr, int resumeCount = 0,
                     const std::function<bool()>& giveUp = nullptr,
                     std::chrono::milliseconds stretchQuiet = std::chrono::milliseconds(200));
    // Whether the block could be written now without waiting.
    bool hasRoom(int writePosition, int count, int ringSize, int maxLag);
    // Holds in use, and writers waiting for room (tests, diagnostics).
    int activeHolds();
    int waiters() const { return mWaiters.load(std::memory_order_acquire); }

private:
    SampleRingHolds() = default;
    void add(Hold* h);
    void remove(Hold* h);
    void changed();
    bool blocking(int writePosition, int count, int ringSize, int maxLag, std::vector<Hold*>* out);

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Hold*> mHolds;
    std::atomic<int> mWaiters {0};
    // What the waiter waits for (under the mutex while mWaiters > 0).
    int mWaitPosition = 0;
    int mWaitCount = 0;
    int mWaitRing = 0;
    int mWaitLag = 0;
};

// Free-running, the records of a trigger reach the event recorder through
// its thread's queue, which may lag the acquisition by about a second of
// signal: by then the pre-trigger samples and half-period values of a
// starting event could be written over. The trigger announces the start at
// its step's sample position with the reach of its recordings; the stream
// then keeps that many samples before it until the recorder says it has
// taken a record of that step or a later one. Announcements count only
// while a recorder takes them (one that is not there would hold the stream
// until it is let go).
class RecordingStartHolds
{
public:
    static constexpr int kRingSize = 21600;
    // The most a held stream gets ahead of a hold (the acquisition's lag).
    static constexpr int kMaxLag = 14400;
    static constexpr int kReach = 7200;
    static constexpr int kRmsRingSize = 150;
    // The fewest samples of a half period (60 Hz).
    static constexpr int kMinHalfPeriodSamples = 150;

    // The reach of a start with these pre-triggers: its samples, and the
    // samples after the start that the stream may write before the trigger
    // container, which follows it, would write over the RMS pre-trigger's
    // first value (a value a half period, the container not ahead of the
    // acquisition).
    static int reachOf(int samplePretrigger, int rmsPretrigger);

    static RecordingStartHolds& instance();

    // A recorder that takes the announced starts comes or goes.
    void addRecorder();
    void removeRecorder();
    // A trigger started recordings in the step at the sample position;
    // what lies `reach` samples before it is still needed.
    void announce(int samplePosition, int reach = kReach);
    // The recorder took a record of the step at the sample position: the
    // starts at or before it are its own to hold now.
    void taken(int samplePosition);
    // Starts announced and not yet taken (tests, diagnostics).
    std::size_t pending();
    const SampleRingHolds::Hold& hold() const { return mHold; }

private:
    RecordingStartHolds() = default;
    void updateLocked();

    std::mutex mMutex;
    std::deque<std::pair<int, int>> mPending; // (position, reach)
    int mRecorders = 0;
    SampleRingHolds::Hold mHold {"recording starts not yet taken by the event recorder"};
};
