#include "SignalHandler.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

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
