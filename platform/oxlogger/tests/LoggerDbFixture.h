/*
 * Sets up what a logger test needs to open a real database and to look into it from outside. SetUp
 * prepares the folder and the description but leaves the database closed, so a test calls open()
 * itself. sqliteRows and sqliteText read the file through a separate sqlite3 process and so see
 * just what was committed. When that command fails they record a non-fatal failure, and the test
 * goes on with what they return.
 */
#pragma once
// A private root with an SD card and a database description, and the
// process's logger database back in its initial state around every test.

#include "DatabaseInterface.h"
#include "LoggerDatabase.h"
#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

namespace loggertest {

inline const QByteArray GoodDescription = R"(<?xml version="1.0"?>
<database schema="1">
  <file name="ox-logger.db"/>
  <logbooks><logbook name="event"/><logbook name="alarm"/></logbooks>
</database>
)";

class LoggerDbTest : public ::testing::Test
{
protected:
    LoggerDbTest() { LoggerDatabase::instance().resetState(); }
    // The body runs before the members are destroyed, so the library is reset while db and the
    // folder under root still exist.
    ~LoggerDbTest() override { LoggerDatabase::instance().resetState(); }

    void SetUp() override
    {
        root.makeDir("/mnt/sdcard");
        root.writeFile("/etc/ox/database.xml", GoodDescription);
        db.setWriterMode(true);
    }

    QString description() const { return root.path("/etc/ox/database.xml"); }
    QString databaseFile() const { return root.path("/mnt/sdcard/ox-logger.db"); }

    bool open() { return db.initialize(description()); }

    oxtest::TestRoot root;
    DatabaseInterface db;
};

// Runs the sqlite3 command on the database file and returns its rows
// (sqlite3 -json); fails the test when the command fails.
inline QJsonArray sqliteRows(const QString& file, const QString& sql)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), QStringLiteral("-cmd"), QStringLiteral(".timeout 10000"), QStringLiteral("-json"), file, sql});
    // The 60 s limit lies above the 10 s that sqlite3 itself waits for a lock, so a locked
    // database is reported with sqlite3's own message.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << "sqlite3 failed on " << sql.toStdString() << ": " << p.readAllStandardError().toStdString();
        return QJsonArray();
    }
    const QByteArray out = p.readAllStandardOutput().trimmed();
    // With -json, sqlite3 prints nothing for a query without rows; that is no JSON text and would
    // fail the array check below.
    if (out.isEmpty()) {
        return QJsonArray();
    }
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(out, &error);
    if (!doc.isArray()) {
        ADD_FAILURE() << "sqlite3 output is no JSON array: " << out.toStdString();
    }
    return doc.array();
}

inline QString sqliteText(const QString& file, const QString& sql)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), QStringLiteral("-cmd"), QStringLiteral(".timeout 10000"), file, sql});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        ADD_FAILURE() << "sqlite3 failed on " << sql.toStdString() << ": " << p.readAllStandardError().toStdString();
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

} // namespace loggertest
