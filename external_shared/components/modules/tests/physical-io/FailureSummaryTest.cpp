// The rate limit of the I/O failure reports: the first of a run in full,
// then a count at most once a minute, and the rest when the run ends.

#include "FailureSummary.h"

#include <gtest/gtest.h>

namespace {

TEST(FailureSummary, FirstInFullThenACountPerMinuteThenTheRestAtTheEnd)
{
    using A = FailureSummary::Action;
    FailureSummary s;
    struct Step
    {
        qint64 now;
        A action;
        quint64 summed;
    };
    const Step steps[] = {
        {100, A::Report, 0}, {100, A::Quiet, 0},     {130, A::Quiet, 0},  {159, A::Quiet, 0},
        {160, A::Summarize, 4}, {161, A::Quiet, 0}, {219, A::Quiet, 0}, {220, A::Summarize, 3},
    };
    for (const Step& step : steps) {
        const A a = s.failed(step.now);
        EXPECT_EQ(a, step.action) << step.now;
        if (a == A::Summarize) {
            EXPECT_EQ(s.summed(), step.summed) << step.now;
        }
    }
    s.failed(221);
    s.failed(222);
    EXPECT_EQ(s.succeeded(), 2u);
    EXPECT_EQ(s.succeeded(), 0u);
    // A new run starts in full again.
    EXPECT_EQ(s.failed(223), A::Report);
}

} // namespace
