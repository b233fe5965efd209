#include "MeasIntervall.h"

#include "ErrorManagement.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const std::uint32_t kStart[6] = {0x4, 0x10, 0x40, 0x100, 0x400, 0x1000};
const std::uint32_t kStop[6] = {0x8, 0x20, 0x80, 0x200, 0x800, 0x2000};

// One block cut at the scheduler's events, as the measurement module does:
// the event word of every step and the sample count it covered.
struct IntervalStep
{
    unsigned int n;
    unsigned int events;
    unsigned int startPos;
};

std::vector<IntervalStep> run(MeasIntervall& m, unsigned int samples, unsigned int& ringPos)
{
    std::vector<IntervalStep> steps;
    while (samples > 0) {
        unsigned int n = samples;
        m.getNumSamplesToNextEvent(n);
        IntervalStep s {n, 0, 0xFFFFFFFFu};
        m.updateEvent(s.events, n, ringPos, &s.startPos);
        steps.push_back(s);
        samples -= n;
        ringPos += n;
    }
    return steps;
}

TEST(MeasIntervall, RefusedConfigurationsKeepTheirFields)
{
    struct Case
    {
        std::uint32_t step, length;
        std::int32_t syncPoints;
        const char* message;
        ErrorCodes code;
    } cases[] = {
        {0, 360, 1, "Frequency of a MeasIntervall must be bigger than 0!", ErrorCodeInvalidParameter},
        {180, 0, 1, "Period of a MeasIntervall must be bigger than 0!", ErrorCodeInvalidParameter},
        {180, 360, 7, "numSync :7Max.:6", ErrorCodeSyncOverflow},
    };
    for (const Case& c : cases) {
        MeasIntervall m;
        const std::uint32_t start[1] = {0x1};
        const std::uint32_t stop[1] = {0x2};
        m.config(90, 90, 1, start, stop, MeasIntervall::SyncAbsoluteOverlap);
        const int before = ErrorManagement::count();
        m.config(c.step, c.length, c.syncPoints, kStart, kStop, MeasIntervall::SyncAbsoluteNearest);
        EXPECT_EQ(ErrorManagement::count(), before + 1) << c.message;
        const ErrorInfo e = ErrorManagement::lastError();
        EXPECT_EQ(e.text.toStdString(), c.message);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.type, ErrorTypeStop);
        EXPECT_EQ(m.step(), c.step == 0 ? 90u : c.step);
        EXPECT_EQ(m.length(), c.length == 0 ? 90u : c.length);
        EXPECT_EQ(m.syncPoints(), c.syncPoints > 6 ? 1 : c.syncPoints);
        EXPECT_EQ(m.syncType(), MeasIntervall::SyncAbsoluteNearest); // stored in every case
    }
}

TEST(MeasIntervall, OffNeitherCountsNorRaisesEvents)
{
    MeasIntervall m;
    m.config(0, 0, 9, nullptr, nullptr, MeasIntervall::SyncOff); // no check when off
    unsigned int n = 90;
    m.getNumSamplesToNextEvent(n);
    EXPECT_EQ(n, 90u);
    unsigned int events = 0;
    m.updateEvent(events, 90, 0, nullptr);
    EXPECT_EQ(events, 0u);
    EXPECT_EQ(m.getCount(), 0u);
}

TEST(MeasIntervall, BasicWindowStopsAndStartsAtEachBoundary)
{
    MeasIntervall m;
    const std::uint32_t start[1] = {0x1};
    const std::uint32_t stop[1] = {0x2};
    m.config(3600, 3600, 1, start, stop, MeasIntervall::SyncAbsoluteOverlap);

    unsigned int n = 90;
    m.getNumSamplesToNextEvent(n); // the first start is due now
    EXPECT_EQ(n, 0u);
    unsigned int ring = 500;
    std::vector<IntervalStep> steps = run(m, 90, ring);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].n, 0u);
    EXPECT_EQ(steps[0].events, 0x1u);
    EXPECT_EQ(steps[1].events, 0u);

    // 40 blocks of 90 later the window ends exactly at a block end.
    unsigned int stopStart = 0;
    unsigned int windowStart = 0;
    for (int b = 0; b < 40; ++b) {
        for (const IntervalStep& s : run(m, 90, ring)) {
            EXPECT_NE(s.n, 0u);
            if (s.events != 0) {
                ++stopStart;
                EXPECT_EQ(s.events, 0x3u);
                windowStart = s.startPos;
            }
        }
    }
    EXPECT_EQ(stopStart, 1u);
    EXPECT_EQ(windowStart, 500u); // the ring position where the window began
    EXPECT_EQ(m.getCount(), 3690u);
    EXPECT_EQ(m.pendingEnds(), 1);
}

TEST(MeasIntervall, HalfPeriodWindowsOverlap)
{
    MeasIntervall m;
    m.config(180, 360, 1, kStart, kStop, MeasIntervall::SyncAbsoluteNearest);
    unsigned int ring = 0;
    std::vector<unsigned int> events;
    std::vector<unsigned int> at;
    unsigned int count = 0;
    for (int b = 0; b < 12; ++b) {
        for (const IntervalStep& s : run(m, 90, ring)) {
            count += s.n;
            if (s.events != 0) {
                events.push_back(s.events);
                at.push_back(count);
            }
        }
    }
    // Starts every 180 samples, each window ends 360 samples after its start.
    EXPECT_EQ(events, (std::vector<unsigned int> {0x4, 0x4, 0xC, 0xC, 0xC, 0xC, 0xC}));
    EXPECT_EQ(at, (std::vector<unsigned int> {0, 180, 360, 540, 720, 900, 1080}));
    EXPECT_EQ(m.pendingEnds(), 2);
}

TEST(MeasIntervall, NeverRaisesTheCountAndFiresTwoPointsInOneBlock)
{
    MeasIntervall m;
    m.config(180, 360, 2, kStart, kStop, MeasIntervall::SyncAbsoluteNearest);
    unsigned int events = 0;
    m.updateEvent(events, 0, 0, nullptr);
    EXPECT_EQ(events, 0x14u); // both sync points start at 0

    m.synchronizeAbsoluteNearest(1, 50);
    unsigned int n = 1000;
    m.getNumSamplesToNextEvent(n);
    EXPECT_EQ(n, 180u); // sync point 0 at 180 comes before sync point 1 at 230
    n = 5;
    m.getNumSamplesToNextEvent(n);
    EXPECT_EQ(n, 5u);
    events = 0;
    m.updateEvent(events, 240, 0, nullptr); // both next starts lie in this block
    EXPECT_EQ(events, 0x14u);
}

TEST(MeasIntervall, NearestSynchronisation)
{
    struct Case
    {
        std::uint32_t pos;
        std::int32_t k;
        std::uint32_t nextStart;
    } cases[] = {
        // last start 0, step 180: the reference is 90; the start goes to the
        // first point of pos + k * 180 after it.
        {1000, -5, 100},
        {10, 1, 190},
        {90, 0, 90},
        {95, 0, 95},
        {300, -1, 120},
    };
    for (const Case& c : cases) {
        MeasIntervall m;
        m.config(180, 360, 1, kStart, kStop, MeasIntervall::SyncAbsoluteNearest);
        EXPECT_EQ(m.synchronizeAbsoluteNearest(0, c.pos), static_cast<float>(c.k)) << c.pos;
        EXPECT_EQ(m.nextStart(0), c.nextStart) << c.pos;
    }
    // A reference already passed is replaced by the count. When the grid
    // point nearest the scheduled start (180) lies behind the count too, the
    // window opens at once: the next grid point would leave one out.
    struct Late
    {
        std::uint32_t count;
        std::uint32_t pos;
        std::uint32_t nextStart;
    } late[] = {
        {150, 10, 190},  // grid 10, 190: 190 is still ahead
        {175, 170, 175}, // grid 170, 350: 170 just passed
        {179, 100, 179}, // grid 100, 280
        {120, 100, 120},
        {120, 80, 260},  // 80 is nearer the last start than the next
    };
    for (const Late& c : late) {
        MeasIntervall m;
        m.config(180, 360, 1, kStart, kStop, MeasIntervall::SyncAbsoluteNearest);
        unsigned int events = 0;
        m.updateEvent(events, 0, 0, nullptr); // last start 0, next 180
        m.updateEvent(events, c.count, 0, nullptr);
        m.synchronizeAbsoluteNearest(0, c.pos);
        EXPECT_EQ(m.nextStart(0), c.nextStart) << c.count << " " << c.pos;
    }
    MeasIntervall m;
    m.config(180, 360, 1, kStart, kStop, MeasIntervall::SyncAbsoluteNearest);
    unsigned int events = 0;
    m.updateEvent(events, 0, 0, nullptr);
    m.updateEvent(events, 150, 0, nullptr);
    // Through the type-independent entry the nearest kind answers 0.
    EXPECT_EQ(m.synchronizeRelative(0, 7), 0.0f);
    EXPECT_EQ(m.nextStart(0), 157u);
}

TEST(MeasIntervall, OverlapSynchronisationCountsWindows)
{
    MeasIntervall m;
    const std::uint32_t start[1] = {0x1};
    const std::uint32_t stop[1] = {0x2};
    m.config(3600, 3600, 1, start, stop, MeasIntervall::SyncAbsoluteOverlap);
    EXPECT_EQ(m.synchronizeAbsolute(0, 36000), 10.0f);
    EXPECT_EQ(m.nextStart(0), 36000u);
    EXPECT_EQ(m.synchronizeAbsolute(0, 37800), 0.5f);
    EXPECT_EQ(m.synchronizeAbsolute(7, 1), 0.0f); // no such sync point
    m.resetStates();
    EXPECT_EQ(m.getCount(), 0u);
    EXPECT_EQ(m.nextStart(0), 0u);
    EXPECT_EQ(m.synchronizeAbsolute(0, 7200), 2.0f);
    // A reset (the calculation restarted) between two synchronisations: the
    // next counts the windows from the reset, not from the last one on the
    // old count (nor, with a sync position below it, wrapped to millions).
    EXPECT_EQ(m.synchronizeAbsolute(0, 36000), 8.0f);
    m.resetIntervall(0);
    EXPECT_EQ(m.getCount(), 0u);
    EXPECT_EQ(m.synchronizeAbsolute(0, 10800), 3.0f);
}

} // namespace
