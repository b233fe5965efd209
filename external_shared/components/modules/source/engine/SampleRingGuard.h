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

#include "RB_ReadPointer.h"
#include "strEQT.h"

#include "TrackObject.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

} // namespace samplewindow

class SampleRingHolds
{
public:
    static SampleRingHolds& instance();

    // One reader's hold. Inactive until set(); release() or a stall of more
    // than the wait time lets the acquisition go on without it.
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

    private:
        friend class SampleRingHolds;
        std::string mWho;
        std::atomic<int> mPosition {0};
        std::atomic<bool> mActive {false};
    };

    // Waits until writing `count` samples at ring position `writePosition`
    // leaves every active hold at most `maxLag` samples behind the end of
    // the block (a ring of `ringSize`). A hold that does not move within
    // `timeout` is released (and named in the answer). True when nothing
    // had to be released.
    //
    // With `resumeCount` (more than count) the wait lasts until there is
    // room for that many samples, so that the writer goes on for a stretch
    // instead of waking for every step of a reader that holds it; a reader
    // that moves but not that far within the time-out is not released when
    // the block itself fits. The waiter is woken only when it can go on.
    bool waitForRoom(int writePosition, int count, int ringSize, int maxLag, std::chrono::milliseconds timeout,
                     std::string* released = nullptr, int resumeCount = 0);
    // Whether the block could be written now without waiting.
    bool hasRoom(int writePosition, int count, int ringSize, int maxLag);
    // Holds in use (tests, diagnostics).
    int activeHolds();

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
