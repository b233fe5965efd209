#include "SignalHandler.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

// Qt's count of the events posted to this thread and not yet delivered.
extern Q_CORE_EXPORT uint qGlobalPostedEventsCount();

TEST(SignalHandler, SigtermEndsTheEventLoopWithExitCodeZero)
{
    ASSERT_EQ(installSignalHandler("oxutil_tests"), 0);
    int argc = 1;
    char name[] = "oxutil_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
    // A loop that is not ended by the signal fails with 3.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(3); });
    EXPECT_EQ(app.exec(), 0);
}

// A program that makes a short-lived application object (its command line)
// before the one whose loop it runs: a SIGTERM whose quit went to the first
// one still ends the second loop.
TEST(SignalHandler, ATerminationLostWithAnApplicationObjectEndsTheNextLoop)
{
    ASSERT_EQ(installSignalHandler("oxutil_tests"), 0);
    int argc = 1;
    char name[] = "oxutil_tests";
    char* argv[] = {name, nullptr};
    {
        QCoreApplication first(argc, argv);
        ::kill(::getpid(), SIGTERM);
        // Until the handler's quit is posted to this object; it is then
        // destroyed without running its loop.
        for (int i = 0; i < 10000 && qGlobalPostedEventsCount() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GT(qGlobalPostedEventsCount(), 0u);
    }
    QCoreApplication second(argc, argv);
    // A loop that is not ended by the signal fails with 3.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(3); });
    EXPECT_EQ(second.exec(), 0);
}

// Code that waits without an event loop asks whether it was told to stop:
// the answer is yes from the signal on, and no once a loop took the quit.
TEST(SignalHandler, TerminationIsPendingFromTheSignalUntilALoopTakesIt)
{
    ASSERT_EQ(installSignalHandler("oxutil_tests"), 0);
    EXPECT_FALSE(terminationPending());
    ::kill(::getpid(), SIGTERM);
    for (int i = 0; i < 10000 && !terminationPending(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(terminationPending());
    int argc = 1;
    char name[] = "oxutil_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QTimer::singleShot(10000, [] { QCoreApplication::exit(3); });
    EXPECT_EQ(app.exec(), 0);
    EXPECT_FALSE(terminationPending());
}
