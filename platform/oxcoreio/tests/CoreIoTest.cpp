// The process-image client without a main program: what it does on its own.

#include "CoreIO.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QString>

#include <atomic>
#include <thread>
#include <vector>

// Threads that subscribe to one change condition at once start one follower
// of it between them (two starts of one follower end the process).
TEST(CoreIoSubscriptions, ThreadsSubscribingAtOnceShareOneFollower)
{
    constexpr int kRounds = 300;
    constexpr int kThreads = 6;
    QObject receiver;
    for (int round = 0; round < kRounds; ++round) {
        oxcoreio::CoreIO io;
        // A condition that does not exist: its follower looks for it, and
        // ends at once with the object.
        const QString name = QStringLiteral("synCoreIoTestNone%1").arg(round);
        std::atomic<int> ready {0};
        std::atomic<bool> go {false};
        std::atomic<int> failed {0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                ++ready;
                while (!go.load()) {
                    std::this_thread::yield();
                }
                if (io.piAddChangeNotification(name, &receiver, [](bool) {}) != 0) {
                    ++failed;
                }
            });
        }
        while (ready.load() < kThreads) {
            std::this_thread::yield();
        }
        go = true;
        for (std::thread& t : threads) {
            t.join();
        }
        ASSERT_EQ(failed.load(), 0) << "round " << round;
    }
}
