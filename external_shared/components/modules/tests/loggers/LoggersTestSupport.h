#pragma once
// A private root with the logger's card, the database description, the
// measured-value table and a configuration store of its own; the logger
// database open for writing; helpers that read what the modules stored the
// way a user does (sqlite3, Python's struct) and what they wrote to the
// audit log.

#include <DatabaseInterface.h>
#include <LoggerTestHook.h>
#include <OxData.h>
#include <OxTestSupport.h>
#include <TrackObject.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>

namespace loggerstest {

inline const QByteArray Description = R"(<?xml version="1.0"?>
<database schema="1">
  <file name="ox-logger.db"/>
  <logbooks><logbook name="event"/></logbooks>
</database>
)";

// The items the loggers of the tests log: U1N and U2N of the interval
// values every 0.2 s, an item without an interval, and one described as not
// valid.
inline const QByteArray MeasuredValues = R"({"format": 1, "items": {
  "rms.rms.out.U1N": {"interval": 0.2, "position": 1, "valid": true},
  "rms.rms.out.U2N": {"interval": 0.2, "position": 2, "valid": true},
  "mean.u1n.out": {"interval": 0.0, "valid": true},
  "rms.rms.out.invalid": {"interval": 0.2, "valid": false}
}})";

// A polling wait that keeps the test thread's event loop going (queued
// results and state words); false when the condition did not come true.
inline bool waitFor(const std::function<bool()>& condition, int milliseconds = 30000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > milliseconds) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(500);
    }
    return true;
}

class LoggersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "ox_loggers_tests";
            static char* argv[] = {name, nullptr};
            mApp = std::make_unique<QCoreApplication>(argc, argv);
        }
        LoggerTestHook::clear();
        delete oxdata::OxData::getInstance(false);
        root.makeDir("/mnt/sdcard");
        root.writeFile("/etc/ox/database.xml", Description);
        root.writeFile("/etc/ox/config/measured-values.json", MeasuredValues);
        root.writeFile("/etc/ox/config/user.json", R"({"format": 1, "values": {"test.marker": 1}})");
        store = oxdata::OxData::getInstance(true);
        db.setWriterMode(true);
        ASSERT_TRUE(db.initializeSDCard());
        ASSERT_TRUE(db.initialize(root.path("/etc/ox/database.xml"))) << db.getLastError().toStdString();
    }
    void TearDown() override
    {
        LoggerTestHook::clear();
        db.setShouldStartLoggers(false);
        db.startStopLoggers(false);
        db.close();
        delete oxdata::OxData::getInstance(false);
    }

    QString databaseFile() const { return root.path("/mnt/sdcard/ox-logger.db"); }

    // The records of one logger, decoded by logger_records.py.
    QJsonArray records(const QString& logger) const
    {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-B"), QStringLiteral(LOGGER_RECORDS_SCRIPT), databaseFile(), logger});
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            ADD_FAILURE() << "logger_records.py failed: " << p.readAllStandardError().toStdString();
            return QJsonArray();
        }
        return QJsonDocument::fromJson(p.readAllStandardOutput()).array();
    }

    // One query through the sqlite3 command, its rows as JSON objects.
    QJsonArray query(const QString& sql) const
    {
        QProcess p;
        p.start(QStringLiteral("sqlite3"),
                {QStringLiteral("-batch"), QStringLiteral("-cmd"), QStringLiteral(".timeout 10000"),
                 QStringLiteral("-json"), databaseFile(), sql});
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            ADD_FAILURE() << "sqlite3 failed on " << sql.toStdString() << ": "
                          << p.readAllStandardError().toStdString();
            return QJsonArray();
        }
        const QByteArray out = p.readAllStandardOutput().trimmed();
        return out.isEmpty() ? QJsonArray() : QJsonDocument::fromJson(out).array();
    }

    // The texts of the audit entries so far, with their users.
    QStringList auditTexts(const QString& user = QString()) const
    {
        QStringList texts;
        for (const QString& line : root.seclogLines()) {
            const QJsonObject entry = QJsonDocument::fromJson(line.toUtf8()).object();
            if (user.isEmpty() || entry.value("user").toString() == user) {
                texts << entry.value("text").toString();
            }
        }
        return texts;
    }

    void set(const QByteArray& key, const QVariant& value) { ASSERT_TRUE(store->setValue(key, value)) << key.constData(); }

    int errors() const { return TrackObject::sErrorCounter.load(); }

    std::unique_ptr<QCoreApplication> mApp;
    oxtest::TestRoot root;
    oxdata::OxData* store = nullptr;
    DatabaseInterface db;
};

} // namespace loggerstest
