// The polling thread's end as the server's stop sequence sees it: once its
// loop has ended and wait() returned, the system thread itself must be gone
// before the process exits, or the thread's own clean-up is left undone.
#include "PollingThread.h"

#include <QDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

int taskCount()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

}  // namespace

TEST(PollingThreadEnd, AfterTheLoopEndsTheSystemThreadIsAwaitedUntilItIsGone)
{
    // Before a start there is no thread to wait for.
    EXPECT_TRUE(gPollingThread.awaitSystemThreadEnd(0));
    const int before = taskCount();
    // The stack is not set up here: its poll fails at once and the loop
    // goes round until the stop comes.
    gPollingThread.start();
    for (int i = 0; i < 5000 && taskCount() == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(taskCount(), before);
    gPollingThread.requestStop();
    ASSERT_TRUE(gPollingThread.wait(20000));
    ASSERT_TRUE(gPollingThread.awaitSystemThreadEnd(20000));
    EXPECT_EQ(taskCount(), before);
}
