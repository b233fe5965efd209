/*
 * Prepares a private environment for each logger test and runs the Python helpers that read the
 * results back. SetUp puts the configuration and the FRAM image in place before the code that uses
 * them starts, and switches the timers to the manual clock before it starts the loggers. Tests
 * create channels with make() and samples with value(), then compare what stored() and framWords()
 * return. Both helpers report a failed script as a test failure and return an empty result, so a
 * test continues after it.
 */
#pragma once
// The loggers' test root (LoggersTestSupport.h) with the measured items of
// the histogram and statistic loggers, the library's timers on their manual
// clock, a private FRAM, and the records read back by statistic_records.py.

#include "LoggersTestSupport.h"

#include <LoggerTimer.h>
#include <NonVolatileBase.h>
#include <NonVolatileRecords.h>
#include <XtqTypes.h>

#include <QFile>
#include <QJsonObject>

#include <memory>
#include <vector>

namespace statistictest {

// The last item has interval 0.0 and no position, unlike the others.
inline const QByteArray Items = R"({"format": 1, "items": {
  "rms.rms.systemfrequency": {"interval": 10.0, "position": 0, "valid": true},
  "rms.rms.mainssign": {"interval": 3.0, "position": 0, "valid": true},
  "rms.fft.mains_signalling": {"interval": 0.2, "position": 0, "valid": true},
  "rms.rms.u1n": {"interval": 3.0, "position": 0, "valid": true},
  "fft.harmonics.u1": {"interval": 3.0, "position": 0, "valid": true},
  "rms.rms.nointerval": {"interval": 0.0, "valid": true}
}})";

inline VtqPointer value(long seconds, long nanoseconds, float v, Quality q = QualityFlags::Ok)
{
    VtqPointer r = Vtq::create(1u, seconds, nanoseconds, q);
    r->setValue(v, 0);
    return r;
}

class StatisticFixture : public loggerstest::LoggersTest
{
protected:
    void SetUp() override
    {
        LoggersTest::SetUp();
        root.writeFile("/etc/ox/config/measured-values.json", Items);
        // The old instance goes first, so that store cannot point to one created before the items
        // file was written. Deleting null does nothing.
        delete oxdata::OxData::getInstance(false);
        store = oxdata::OxData::getInstance(true);
        root.makeDir("/proc");
        root.makeDir("/tmp");
        root.writeFile("/proc/spi-fram", QByteArray(32768, '\0'));
        // A failed assertion leaves SetUp here. Googletest then skips the test body but still
        // calls TearDown.
        ASSERT_GE(NonVolatileBase::openFile(), 0);
        NonVolatileLoggerStatistic::mChannelOffset = 3516;
        NonVolatileLoggerStatisticArray::mChannelOffset = 3804;
        LoggerTimerService::setManualClock(true);
        ASSERT_TRUE(db.startStopLoggers(true));
    }
    void TearDown() override
    {
        LoggerTimerService::setManualClock(false);
        LoggersTest::TearDown();
    }

    // Output that is not a JSON array also gives an empty array, without a test failure.
    QJsonArray stored(const QString& logger) const
    {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-B"), QStringLiteral(STATISTIC_RECORDS_SCRIPT), databaseFile(), logger});
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            ADD_FAILURE() << "statistic_records.py failed: " << p.readAllStandardError().toStdString();
            return QJsonArray();
        }
        return QJsonDocument::fromJson(p.readAllStandardOutput()).array();
    }

    // The FRAM image decoded by fram_decode.py: the six words of record n
    // of a region.
    std::vector<unsigned> framWords(const char* region, int n) const
    {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-B"), QStringLiteral(FRAM_DECODE_SCRIPT), root.path("/proc/spi-fram")});
        std::vector<unsigned> out;
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            ADD_FAILURE() << "fram_decode.py failed: " << p.readAllStandardError().toStdString();
            return out;
        }
        const QJsonObject all = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
        const QJsonArray records = all.value(QString::fromLatin1(region)).toArray();
        // An unknown region or an n out of range leads to an empty object, and so to an empty
        // vector.
        for (const QJsonValue& w : records.at(n).toObject().value("words").toArray()) {
            // A double holds every 32-bit word exactly; toInt() would turn 4294967295 into its
            // default 0.
            out.push_back(static_cast<unsigned>(w.toDouble()));
        }
        return out;
    }

    // The full name joins both parts: "rms.rms" and "u1n" give "rms.rms.u1n", one of the keys in
    // Items. Names are set before initInterface() runs.
    template <typename C>
    std::unique_ptr<C> make(const QByteArray& module, const QByteArray& channel)
    {
        auto c = std::make_unique<C>();
        c->setName(channel);
        c->setFullName(module + "." + channel);
        c->initInterface(nullptr);
        return c;
    }
};

} // namespace statistictest
