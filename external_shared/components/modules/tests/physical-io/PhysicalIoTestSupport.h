#pragma once
// What the tests of the physical inputs and outputs share: a root with the
// drivers' attribute files, the configuration store, the operator events
// as sqlite3 reads them, a sender of records (the channels tell senders
// apart) and FIFOs the tests read from or write to.

#include "DatabaseInterface.h"
#include "OxData.h"
#include "OxTestSupport.h"
#include "XtqTypes.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace physiotest {

// Waits until the condition holds, processing the thread's events; false
// after a generous limit, so that a hang fails instead of blocking.
inline bool eventually(const std::function<bool()>& condition)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A sender of measured values: the digital output tells readings of one
// sender from those of another.
class RecordSender : public QObject
{
    Q_OBJECT

public:
    void send(DtqPointer record) { emit signalRecord(std::move(record)); }

signals:
    void signalRecord(DtqPointer record);
};

inline void setKey(const QByteArray& key, const QVariant& value)
{
    ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValue(key, value)) << key.constData();
}

inline QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// A FIFO in the root; answers its path on the machine.
inline QString makeFifo(const oxtest::TestRoot& root, const QString& instrumentPath)
{
    const QString path = root.path(instrumentPath);
    QDir().mkpath(QFileInfo(path).absolutePath());
    ::unlink(path.toLocal8Bit().constData());
    EXPECT_EQ(::mkfifo(path.toLocal8Bit().constData(), 0600), 0) << path.toStdString();
    return path;
}

// A character device that refuses every write with ENOSPC (the kernel's
// "full" device); false when the machine does not let us make it.
inline bool makeFullDevice(const QString& path)
{
    ::unlink(path.toLocal8Bit().constData());
    return ::mknod(path.toLocal8Bit().constData(), S_IFCHR | 0600, makedev(1, 7)) == 0;
}

// The operator events as a user reads them.
inline QStringList operatorRows(const QString& databaseFile)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"),
                 {QStringLiteral("-separator"), QStringLiteral("|"), databaseFile,
                  QStringLiteral("SELECT user_name, address, action, object FROM operator_events ORDER BY id")});
    if (!sqlite.waitForFinished(10000) || sqlite.exitCode() != 0) {
        return {QStringLiteral("sqlite3 failed: ") + QString::fromUtf8(sqlite.readAllStandardError())};
    }
    return QString::fromUtf8(sqlite.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// The operator-event database on the root's SD card.
class OperatorLog
{
public:
    explicit OperatorLog(const oxtest::TestRoot& root)
    {
        root.makeDir(QStringLiteral("/mnt/sdcard"));
        root.writeFile(QStringLiteral("/etc/ox/database.xml"),
                       "<database schema=\"1\"><file name=\"ox-logger.db\"/><logbooks/></database>\n");
        mDatabase.setWriterMode(true);
        mOk = mDatabase.initializeSDCard() && mDatabase.initialize(root.path(QStringLiteral("/etc/ox/database.xml")));
    }
    ~OperatorLog() { mDatabase.close(); }
    bool ok() const { return mOk; }

    // Waits until count rows are there (the events are written behind).
    QStringList rows(int count)
    {
        QStringList r;
        eventually([&] {
            r = operatorRows(mDatabase.getDatabaseFile());
            return r.size() >= count;
        });
        return r;
    }

private:
    DatabaseInterface mDatabase;
    bool mOk = false;
};

} // namespace physiotest
