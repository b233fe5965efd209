/*
 * Runs PerformanceTimer on a clock that moves only when a test advances it, so durations, skipped
 * messages and minute periods come out exactly. A loop is startTimer, a clock step and a stop;
 * LogCapture then shows which lines went out and at which level. The last test checks only names
 * and the text from trackMessage.
 */
#include "OxTestSupport.h"
#include "PerformanceTimer.h"

#include <gtest/gtest.h>

namespace {

using log4cxx::Level;

constexpr std::int64_t kSecond = 1000000000LL;

// A timer on a clock the test moves by hand.
class ManualTimer : public PerformanceTimer
{
public:
    using PerformanceTimer::PerformanceTimer;
    std::int64_t clock = 1700000000LL * kSecond;

protected:
    std::int64_t now() const override { return clock; }
};

} // namespace

TEST(PerformanceTimer, EveryLoopsThDurationIsWrittenAtDebug)
{
    oxtest::LogCapture capture;
    ManualTimer timer("perf.test", 3);
    timer.setMessage("calc");
    // The counter drops by one per silent loop and returns to 3 after a written one, so three
    // loops stay silent between two written durations.
    const unsigned int skipBefore[] = {0, 3, 2, 1, 0};
    const bool written[] = {true, false, false, false, true};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(timer.getSkipCounter(), skipBefore[i]);
        capture.clear();
        timer.startTimer();
        timer.clock += 2500000; // 2.5 ms
        timer.stopAndTrack();
        // Five loops take about 5 s, well short of a minute, so no counts line can upset the line
        // total below.
        timer.clock += kSecond;
        EXPECT_EQ(capture.count("calc  Duration: 2.5 ms", Level::getDebug()), written[i] ? 1 : 0) << capture.dump();
        EXPECT_EQ(capture.lines().size(), written[i] ? 1u : 0u) << capture.dump();
    }
    EXPECT_DOUBLE_EQ(timer.getDuration(), 0.0025);
}

TEST(PerformanceTimer, ClosingAPeriodLogsTheCountAndTheDuration)
{
    oxtest::LogCapture capture;
    ManualTimer timer("perf.test", 100);
    timer.setMessage("loop");
    timer.startTimer();
    timer.clock += 61 * kSecond;
    timer.stopAndTrack();
    EXPECT_EQ(timer.getCounts(), 1u);
    EXPECT_EQ(capture.count("loop  Counts: 1 /min", Level::getInfo()), 1) << capture.dump();
    EXPECT_EQ(capture.count("loop  Duration: 61000 ms", Level::getDebug()), 1) << capture.dump();

    // Three more inside the next minute, the fourth closes it.
    for (int i = 0; i < 4; ++i) {
        timer.startTimer();
        // The loops last 1, 1, 1 and 60 s, so only the fourth stop passes the minute; the earlier
        // 61 s loop is not counted again.
        timer.clock += (i < 3 ? 1 : 60) * kSecond;
        timer.stopTimer();
    }
    EXPECT_EQ(timer.getCounts(), 4u);
}

TEST(PerformanceTimer, DurationTextInEachUnit)
{
    struct Case
    {
        int unit;
        double seconds;
        QString expected;
    };
    // Numbers keep six significant digits: 1234.5678 s is 1234567.8 ms, printed as 1.23457e+06.
    const Case cases[] = {
        {PerformanceTimerMilliseconds, 0.0015, "m  Duration: 1.5 ms"},
        {PerformanceTimerMicroseconds, 0.000123456789, "m  Duration: 123.457 us"},
        {PerformanceTimerMilliseconds, 1234.5678, "m  Duration: 1.23457e+06 ms"},
        {PerformanceTimerMicroseconds, 0.0, "m  Duration: 0 us"},
        {7, 1.0, "m  Duration: "},
    };
    PerformanceTimer timer;
    timer.setMessage("m");
    for (const auto& c : cases) {
        timer.setUnit(static_cast<PerformanceTimerUnit>(c.unit));
        EXPECT_EQ(timer.trackMessage(c.seconds), c.expected);
    }
    EXPECT_EQ(timer.getTrackName(), "PerformanceTimer");
    EXPECT_EQ(PerformanceTimer::getInstance()->getTrackName(), "PerformanceTimer");
}
