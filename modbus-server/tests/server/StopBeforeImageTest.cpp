// A stop that comes while the server starts, before it waits for the main
// program's image, ends the wait before it begins: the quit it gave the
// program's own handler waits for an event loop that a server without the
// main program never reaches.
#include "ServerGlobals.h"

#include <SignalHandler.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

TEST(StopBeforeImage, AStopBeforeTheWaitEndsItWithoutWaiting)
{
    ASSERT_EQ(installSignalHandler("ox_modbus_server_tests"), 0);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    for (int i = 0; i < 5000 && !terminationPending(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(terminationPending());
    // A wait that began would never end here (no main program, no bus): the
    // alarm's default action ends the test program instead.
    ::alarm(60);
    EXPECT_EQ(getSharedMemoryId(), -1);
    ::alarm(0);
    EXPECT_TRUE(stoppedWhileWaitingForImage());
    // No child was made for the wait.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}
