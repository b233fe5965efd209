#pragma once
// The recorders on a real logger database in a private root with a
// configuration store of its own; the rows they stored read back with the
// sqlite3 command (blobs as hex, decoded here by their layouts); and a rig
// for the quality-event recorder: the RMS, sample and time rings written
// by the test, the eleven RMS recorders and the sample recorder found
// through a fake core system, trigger records of 34 values.

#include "ChannelLoggerQualityEvent.h"
#include "ChannelLoggerRms1_2.h"
#include "ChannelLoggerSamples.h"
#include "ChannelLoggerSignalVoltages.h"

#include <DatabaseInterface.h>
#include <LoggerTestHook.h>
#include <MockCoreSystem.h>
#include <OxData.h>
#include <OxTestSupport.h>
#include <RmsLoggerNames.h>
#include <TrackObject.h>
#include <TriggerRmsOutput.h>
#include <strEQT.h>

#include <RingbufferList.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QVariant>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rectest {

inline const QByteArray Description = R"(<?xml version="1.0"?>
<database schema="1">
  <file name="ox-logger.db"/>
  <logbooks><logbook name="event"/></logbooks>
</database>
)";

constexpr std::int32_t kSecond = 1798761600;

inline timespec at(long long hundredths)
{
    timespec t {};
    t.tv_sec = kSecond + static_cast<std::int32_t>(hundredths / 100);
    t.tv_nsec = static_cast<long>((hundredths % 100) * 10000000);
    return t;
}

// An RMS excerpt with values at the given times (hundredths of a second).
inline RmsXtqPointer rmsExcerpt(const std::vector<long long>& times, float value = 230.0f)
{
    auto r = std::make_shared<RmsXtq>(static_cast<quint32>(times.size()), timespec {}, QualityFlags::Ok);
    for (std::size_t i = 0; i < times.size(); ++i) {
        DataXtq<float> e;
        e.mTime = at(times[i]);
        e.mValue = value + static_cast<float>(i);
        r->setValue(e, static_cast<quint32>(i));
    }
    return r;
}

class RecorderDb : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "ox_pq_recorders_tests";
            static char* argv[] = {name, nullptr};
            mApp = std::make_unique<QCoreApplication>(argc, argv);
        }
        LoggerTestHook::clear();
        delete oxdata::OxData::getInstance(false);
        root.makeDir("/mnt/sdcard");
        root.writeFile("/etc/ox/database.xml", Description);
        root.writeFile("/etc/ox/config/user.json", R"({"format": 1, "values": {"test.marker": 1}})");
        store = oxdata::OxData::getInstance(true);
        db.setWriterMode(true);
        ASSERT_TRUE(db.initializeSDCard());
        ASSERT_TRUE(db.initialize(root.path("/etc/ox/database.xml"))) << db.getLastError().toStdString();
        ASSERT_TRUE(db.startStopLoggers(true));
    }
    void TearDown() override
    {
        LoggerTestHook::clear();
        db.setShouldStartLoggers(false);
        db.startStopLoggers(false);
        db.close();
        delete oxdata::OxData::getInstance(false);
    }

    void set(const std::string& key, const QVariant& value)
    {
        ASSERT_TRUE(store->setValue(QByteArray::fromStdString(key), value)) << key;
    }
    // The six keys of a recorder, enabled.
    void recorderKeys(const std::string& fullName, bool enabled = true, unsigned maxFileSize = 1000000)
    {
        set(fullName + ".Enabled", enabled);
        set(fullName + ".maxFileSize", maxFileSize);
        set(fullName + ".EnabledStartStop", false);
    }

    template <typename R>
    std::unique_ptr<R> makeRecorder(const std::string& module, const std::string& name, bool initialize = true)
    {
        recorderKeys(module + "." + name);
        auto r = std::make_unique<R>();
        r->setName(QByteArray::fromStdString(name));
        r->setFullName(QByteArray::fromStdString(module + "." + name));
        r->initInterface(nullptr);
        if (initialize) {
            EXPECT_TRUE(r->initialize());
        }
        return r;
    }

    QString databaseFile() const { return root.path("/mnt/sdcard/ox-logger.db"); }

    QJsonArray query(const QString& sql) const
    {
        QProcess p;
        p.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), QStringLiteral("-cmd"),
                                            QStringLiteral(".timeout 10000"), QStringLiteral("-json"),
                                            databaseFile(), sql});
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            ADD_FAILURE() << "sqlite3 failed on " << sql.toStdString() << ": " << p.readAllStandardError().toStdString();
            return QJsonArray();
        }
        const QByteArray out = p.readAllStandardOutput().trimmed();
        return out.isEmpty() ? QJsonArray() : QJsonDocument::fromJson(out).array();
    }

    // The record images of one logger in the order of writing.
    std::vector<QByteArray> blobs(const QString& logger) const
    {
        std::vector<QByteArray> out;
        const QJsonArray rows =
            query(QStringLiteral("SELECT hex(r.data) AS d FROM records r JOIN loggers l ON l.id = r.logger_id "
                                 "WHERE l.name = '%1' ORDER BY r.id")
                      .arg(logger));
        for (const QJsonValue& v : rows) {
            out.push_back(QByteArray::fromHex(v.toObject().value("d").toString().toLatin1()));
        }
        return out;
    }

    // The times (hundredths after kSecond) of the 16-byte RMS rows.
    std::vector<long long> rmsTimes(const QString& logger) const
    {
        std::vector<long long> out;
        for (const QByteArray& b : blobs(logger)) {
            EXPECT_EQ(b.size(), 16);
            std::int32_t w[2];
            std::memcpy(w, b.constData(), 8);
            out.push_back(static_cast<long long>(w[0] - kSecond) * 100 + w[1] / 10000000);
        }
        return out;
    }

    std::unique_ptr<QCoreApplication> mApp;
    oxtest::TestRoot root;
    oxdata::OxData* store = nullptr;
    DatabaseInterface db;
};

} // namespace rectest
