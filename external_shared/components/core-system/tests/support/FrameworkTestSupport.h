#pragma once
// Helpers of the module framework's tests.

#include "ThreadList.h"

#include "OxTestSupport.h"

#include <OxData.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

namespace fwtest {

// Collects the Qt messages (qWarning, qCritical) written while it lives.
class QtMessageCapture
{
public:
    QtMessageCapture() { sPrevious = qInstallMessageHandler(&QtMessageCapture::handler); }
    ~QtMessageCapture()
    {
        qInstallMessageHandler(sPrevious);
        std::lock_guard<std::mutex> lock(mutex());
        messages().clear();
    }

    static QStringList all()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return messages();
    }
    static int count(const QString& text)
    {
        int n = 0;
        for (const QString& m : all()) {
            n += m.contains(text) ? 1 : 0;
        }
        return n;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        const char* kind = type == QtCriticalMsg ? "critical: " : type == QtWarningMsg ? "warning: " : "other: ";
        std::lock_guard<std::mutex> lock(mutex());
        messages() << QString::fromLatin1(kind) + text;
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static QStringList& messages()
    {
        static QStringList list;
        return list;
    }
    static inline QtMessageHandler sPrevious = nullptr;
};

// Runs the event loop of the calling thread until done() holds or the bound
// passes; the bound only keeps a broken build from hanging.
inline bool waitUntil(const std::function<bool()>& done, int boundMs = 10000)
{
    QDeadlineTimer deadline(boundMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::yieldCurrentThread();
    }
    return true;
}

// A private root with a configuration store of its own: the process-wide
// store is made anew for every test, below the test's root, and the threads
// of the registry are released after it.
class StoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        delete oxdata::OxData::getInstance(false);
        ThreadList::releaseThreads();
    }
    void TearDown() override
    {
        ThreadList::releaseThreads();
        delete oxdata::OxData::getInstance(false);
    }

    // Writes user.json with the given "values" object members (JSON text)
    // and the channels that exist without keys.
    void writeUserConfig(const std::string& values, const std::string& channels = "")
    {
        const std::string json = "{\"format\": 1, \"values\": {" + values + "}, \"channels\": [" + channels + "]}";
        root.writeFile("/etc/ox/config/user.json", QByteArray::fromStdString(json));
        oxdata::OxData* store = oxdata::OxData::getInstance(false);
        if (store != nullptr) {
            store->reload();
        }
    }

    oxdata::OxData* store() { return oxdata::OxData::getInstance(true); }

    oxtest::TestRoot root;
};

// A plain value type that the registry knows under a channel's class name
// ("ChannelNotAChannel"): registered, but no channel class.
struct NotAChannel
{
    int value = 0;
};

} // namespace fwtest
