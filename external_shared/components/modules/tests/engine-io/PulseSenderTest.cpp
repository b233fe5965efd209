// The pulse sender against a plain file in the test's root standing in for
// the output's "/out" file.

#include "PulseSender.h"

#include "OxTestSupport.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

namespace {

// Waits (without asserting any duration) until the condition holds; false
// after a generous limit, so that a hang fails instead of blocking.
bool eventually(const std::function<bool()>& condition)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// As eventually, for a wait whose length is set by how much processor time
// the writing thread gets (every pulse is a write and a yield): fails only
// when the progress figure has not moved for the same limit.
bool eventuallyWhileMoving(const std::function<bool()>& condition, const std::function<qint64()>& progress)
{
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    qint64 last = progress();
    while (!condition()) {
        const qint64 now = progress();
        if (now != last) {
            last = now;
            limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        } else if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class PulseOutput : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root.makeDir("/sys/class/gpio/do1");
        file = new QFile(root.path("/sys/class/gpio/do1/out"));
        ASSERT_TRUE(file->open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    }
    void TearDown() override
    {
        sender.stop();
        EXPECT_TRUE(sender.wait(20000));
        delete file;
    }
    QByteArray written() const
    {
        QFile f(root.path("/sys/class/gpio/do1/out"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    qint64 size() const { return QFileInfo(root.path("/sys/class/gpio/do1/out")).size(); }

    oxtest::TestRoot root;
    QFile* file = nullptr;
    PulseSender sender {&file};
};

TEST_F(PulseOutput, ThreePulsesWriteOneThreeTimes)
{
    sender.start();
    sender.addPulses(3);
    ASSERT_TRUE(eventually([&] { return sender.pendingPulses() == 0 && size() == 3; })) << written().constData();
    EXPECT_EQ(written(), QByteArray("111"));
}

TEST_F(PulseOutput, EveryPulseHandedOverOneByOneIsWritten)
{
    // Each hand-over may meet the thread just between its loop and its
    // wait; none may be left waiting for a later wake-up.
    sender.start();
    for (int i = 1; i <= 300; ++i) {
        sender.addPulses(1);
        ASSERT_TRUE(eventually([&] { return size() == i; })) << "pulse " << i;
    }
    EXPECT_EQ(sender.pendingPulses(), 0);
}

TEST_F(PulseOutput, PulsesWaitForAMissingOutputUntilTheNextWakeUp)
{
    QFile* open = file;
    file = nullptr;
    sender.start();
    sender.addPulses(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sender.pendingPulses(), 2);
    EXPECT_EQ(size(), 0);
    file = open;
    sender.addPulses(1);
    ASSERT_TRUE(eventually([&] { return size() == 3; }));
    EXPECT_EQ(sender.pendingPulses(), 0);
}

TEST_F(PulseOutput, DeleteAndStopEndTheWriteLoopEarly)
{
    constexpr int kMany = 50000000;
    sender.start();
    sender.addPulses(kMany);
    ASSERT_TRUE(eventually([&] { return size() > 0; }));
    sender.deletePulses();
    ASSERT_TRUE(eventually([&] { return sender.pendingPulses() == 0; }));
    const qint64 afterDelete = size();
    EXPECT_LT(afterDelete, kMany);

    // Pulses added after a delete are counted from zero again.
    sender.addPulses(2);
    ASSERT_TRUE(eventually([&] { return size() == afterDelete + 2; }));

    sender.addPulses(kMany);
    ASSERT_TRUE(eventually([&] { return size() > afterDelete + 2; }));
    sender.stop();
    ASSERT_TRUE(sender.wait(20000));
    EXPECT_LT(size(), afterDelete + 2 + kMany);
    EXPECT_GT(sender.pendingPulses(), 0);
}

TEST_F(PulseOutput, EveryPulseIsWrittenOnceWhileTheOwnerChangesItsOutput)
{
    // The owner changes its output between hand-overs, while the thread
    // writes: reopened in place (closed and opened, as the driver-file
    // helper does), replaced by a new file object (the old one deleted),
    // and taken away for a moment. Each change holds the output, so no
    // pulse is written to a closed or deleted file or lost on the way.
    const QString path = root.path("/sys/class/gpio/do1/out");
    const QIODevice::OpenMode append = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered;
    struct Case
    {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"reopened in place",
         [&] {
             PulseSender::OutputLock lock(&sender);
             file->close();
             ASSERT_TRUE(file->open(append));
         }},
        {"replaced",
         [&] {
             PulseSender::OutputLock lock(&sender);
             QFile* next = new QFile(path);
             ASSERT_TRUE(next->open(append));
             delete file;
             file = next;
         }},
        {"taken away and back",
         [&] {
             QFile* kept = nullptr;
             {
                 PulseSender::OutputLock lock(&sender);
                 kept = file;
                 file = nullptr;
             }
             PulseSender::OutputLock lock(&sender);
             file = kept;
         }},
    };
    constexpr int kRounds = 2000;
    // Few pulses a hand-over: the thread is still writing at every change (it
    // falls behind the rounds at once), and what is left to write after the
    // last round is small, since beside a load each pulse costs a time slice.
    constexpr int kPerRound = 2;
    sender.start();
    qint64 expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < kRounds; ++round) {
            sender.addPulses(kPerRound);
            expected += kPerRound;
            c.change();
        }
        ASSERT_TRUE(eventuallyWhileMoving([&] { return sender.pendingPulses() == 0 && size() == expected; },
                                          [&] { return size(); }))
            << size() << " of " << expected << " pulses written, " << sender.pendingPulses() << " pending";
    }
    EXPECT_EQ(written(), QByteArray(static_cast<int>(expected), '1'));
}

TEST(PulseSender, NegativeCountsTakePulsesBackAndTheCountSaturates)
{
    // Not started: the count alone, nothing is written.
    QFile* none = nullptr;
    PulseSender sender {&none};
    struct Step
    {
        int add;
        int pending;
    };
    const Step steps[] = {
        {5, 5},
        {-3, 2},                                                  // a falling reading takes pulses back
        {-4, -2},                                                 // more than pending: owed back
        {3, 1},                                                   // the rise first pays the debt
        {0, 1},
        {std::numeric_limits<int>::max(), std::numeric_limits<int>::max()}, // saturates, no wrap
        {1, std::numeric_limits<int>::max()},
    };
    for (const Step& s : steps) {
        sender.addPulses(s.add);
        EXPECT_EQ(sender.pendingPulses(), s.pending) << "after adding " << s.add;
    }
    sender.deletePulses();
    sender.addPulses(std::numeric_limits<int>::min());
    sender.addPulses(-1);
    EXPECT_EQ(sender.pendingPulses(), std::numeric_limits<int>::min());
}

TEST(PulseSender, StopWhileWaitingEndsTheThread)
{
    QFile* none = nullptr;
    PulseSender sender(&none);
    sender.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sender.stop();
    EXPECT_TRUE(sender.wait(20000));
    // A stop before the thread ever waited ends it as well.
    PulseSender early(&none);
    early.stop();
    early.start();
    EXPECT_TRUE(early.wait(20000));
}

} // namespace
