#pragma once
// The platform's scheduler or power manager played by the python3-dbus mock
// on the test's private system bus, driven through its standard input.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include <functional>

namespace sysservicestest {

class ServiceMock
{
public:
    // only: "scheduler" or "powermanager".
    explicit ServiceMock(const QString& only, int lifetime = 600)
    {
        mProcess.setProcessChannelMode(QProcess::SeparateChannels);
        mProcess.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral("-B"), QStringLiteral(OX_PLATFORM_MOCK_PY), QStringLiteral("--only"), only,
                        QStringLiteral("--lifetime"), QString::number(lifetime)});
        mStarted = waitFor("ready");
    }
    ~ServiceMock() { quit(); }
    void quit()
    {
        if (mProcess.state() == QProcess::NotRunning) {
            return;
        }
        mProcess.write("quit\n");
        if (!mProcess.waitForFinished(5000)) {
            mProcess.kill();
            mProcess.waitForFinished(5000);
        }
    }
    bool started() const { return mStarted; }

    // Sends a command and waits for its own acknowledgement.
    bool command(const QByteArray& line)
    {
        const QByteArray ok = "ok " + line.split(' ').value(0);
        collect();
        const int before = int(mLines.count(ok));
        mProcess.write(line + "\n");
        return waitUntil([&] { return int(mLines.count(ok)) > before; });
    }

    // Waits (bounded, serving this thread's events) for an output line.
    bool waitFor(const QByteArray& line) { return waitUntil([&] { return mLines.contains(line); }); }
    bool waitUntil(const std::function<bool()>& condition)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000) {
            collect();
            if (condition()) {
                return true;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            mProcess.waitForReadyRead(5);
        }
        collect();
        return condition();
    }
    // The announcements received so far ("<type> <id>").
    QList<QByteArray> announcements()
    {
        collect();
        QList<QByteArray> out;
        for (const QByteArray& l : mLines) {
            if (l.startsWith("NewEventAnnouncement ")) {
                out << l.mid(int(sizeof("NewEventAnnouncement ")) - 1);
            }
        }
        return out;
    }
    const QList<QByteArray>& lines()
    {
        collect();
        return mLines;
    }

private:
    // Takes what the mock has written so far: it prints each call before
    // it answers, so a call that returned is in the pipe already.
    void collect()
    {
        while (mProcess.waitForReadyRead(0)) {
        }
        while (mProcess.canReadLine()) {
            mLines << mProcess.readLine().trimmed();
        }
    }

    QProcess mProcess;
    QList<QByteArray> mLines;
    bool mStarted = false;
};

} // namespace sysservicestest
