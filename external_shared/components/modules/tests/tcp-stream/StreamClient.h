/*
 * Starts a Python client against a running stream server and hands back, as JSON, what it read. A
 * Client is built once the server listens, and its constructor returns after the connection was
 * accepted, so later messages reach it. The test then writes its records and calls result(), which
 * waits for the process to end. The waits run the Qt event loop, because server and test share one
 * thread of control.
 */
#pragma once
// The tests' side of the value stream: a Python client process and the
// event-loop waits.

#include "TcpServerThr.h"
#include "Xtq.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <vector>

namespace streamtest {

constexpr int WaitMs = 20000;

// Runs the event loop until the condition holds (or the time-out passes).
template <typename Condition>
bool waitFor(Condition condition)
{
    QDeadlineTimer deadline(WaitMs);
    while (!condition() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // Objects given to deleteLater() are not reliably freed by processEvents() outside a
        // running event loop, so their deletion is forced here. Conditions that count sockets
        // depend on it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return condition();
}

inline VtqConstPointer floats(std::vector<float> values, long sec = 1700000000, long nsec = 5000, Quality q = 0)
{
    auto r = Vtq::create(static_cast<quint32>(values.size()), sec, nsec, q);
    // An empty record is valid and has no data to copy.
    if (!values.empty()) {
        r->setValues(values.data(), 0, values.size());
    }
    return r;
}

// One Python stream client.
class Client
{
public:
    Client(TcpServerThr& server, const QStringList& layouts)
    {
        // Made before the process starts, so that a quick connection is not missed.
        QSignalSpy accepted(&server, &TcpServerThr::connectNewSocket);
        QStringList args {QString::fromLocal8Bit(qgetenv("OX_STREAM_CLIENT")), QString::number(server.serverPort())};
        mProcess.start("/usr/bin/python3", args + layouts);
        EXPECT_TRUE(mProcess.waitForStarted(WaitMs));
        EXPECT_TRUE(accepted.wait(WaitMs)) << "client was not accepted";
    }
    ~Client()
    {
        if (mProcess.state() != QProcess::NotRunning) {
            // The end of its standard input tells a stalled client to leave; kill() is the last
            // resort.
            mProcess.closeWriteChannel();
            QSignalSpy finished(&mProcess, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
            if (!finished.wait(WaitMs)) {
                mProcess.kill();
                mProcess.waitForFinished();
            }
        }
    }
    // Runs the event loop until the client has read its records.
    QJsonObject result()
    {
        // The output can be read once, so later calls return the stored result.
        if (mDone) {
            return mResult;
        }
        mDone = true;
        if (mProcess.state() != QProcess::NotRunning) {
            QSignalSpy finished(&mProcess, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
            EXPECT_TRUE(finished.wait(WaitMs)) << "client did not finish";
        }
        EXPECT_EQ(mProcess.exitCode(), 0) << mProcess.readAllStandardError().constData();
        const QList<QByteArray> lines = mProcess.readAllStandardOutput().split('\n');
        EXPECT_GE(lines.size(), 2);
        // The JSON is expected on the second output line.
        mResult = lines.size() >= 2 ? QJsonDocument::fromJson(lines[1]).object() : QJsonObject();
        return mResult;
    }
    QProcess& process() { return mProcess; }

private:
    QProcess mProcess;
    bool mDone = false;
    QJsonObject mResult;
};

} // namespace streamtest
