#pragma once
// A private root with a 32 KB FRAM file, a configuration store of its own
// and the audit file; the record regions counted from their starts for
// every case; helpers that read the FRAM the way an independent reader does
// (fram_decode.py, Python's struct) and the audit entries.

#include <ModuleClock.h>
#include <NonVolatileBase.h>
#include <NonVolatileList.h>
#include <NonVolatileRecords.h>
#include <OxData.h>
#include <OxTestSupport.h>
#include <TrackObject.h>
#include <XtqTypes.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <utility>

namespace meterstest {

class MetersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (QCoreApplication::instance() == nullptr) {
            static int argc = 1;
            static char name[] = "ox_meters_tests";
            static char* argv[] = {name, nullptr};
            mApp = std::make_unique<QCoreApplication>(argc, argv);
        }
        delete oxdata::OxData::getInstance(false);
        root.makeDir("/proc");
        root.makeDir("/tmp");
        setFram(QByteArray(32768, '\0'));
        root.writeFile("/etc/ox/config/user.json", R"({"format": 1, "values": {"test.marker": 1}})");
        store = oxdata::OxData::getInstance(true);
        // Every case numbers its records from the regions' starts.
        NonVolatileMeter::mChannelOffset = 4756;
        NonVolatileMeterPulseInput::mChannelOffset = 5652;
        NonVolatileOperationCounter::mChannelOffset = 7252;
        NonVolatileQuadMeter3::mChannelOffset = 7268;
        clock.set(1700000000, 0);
        clock.setMonotonic(5000);
        ModuleClock::setSource(&clock);
    }
    void TearDown() override
    {
        ModuleClock::setSource(nullptr);
        delete oxdata::OxData::getInstance(false);
    }

    // A new FRAM image, opened as the program opens it.
    void setFram(const QByteArray& image)
    {
        root.writeFile("/proc/spi-fram", image);
        ASSERT_GE(NonVolatileBase::openFile(), 0);
    }

    void set(const QByteArray& key, const QVariant& value) { ASSERT_TRUE(store->setValue(key, value)) << key.constData(); }

    // A channel of the given class, named as the core system names it.
    template <typename C>
    std::unique_ptr<C> make(const QByteArray& module, const QByteArray& channel)
    {
        auto c = std::make_unique<C>();
        c->setName(channel);
        c->setFullName(module + "." + channel);
        c->initInterface(nullptr);
        return c;
    }

    // Every record slot of the FRAM image, decoded by fram_decode.py.
    QJsonObject fram() const
    {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-B"), QStringLiteral(FRAM_DECODE_SCRIPT), root.path("/proc/spi-fram")});
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            ADD_FAILURE() << "fram_decode.py failed: " << p.readAllStandardError().toStdString();
            return QJsonObject();
        }
        return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    }
    // Record n of a region as decoded.
    QJsonObject framRecord(const QString& region, int n) const
    {
        const QJsonValue v = fram().value(region);
        const QJsonArray list = v.isArray() ? v.toArray() : v.toObject().value("records").toArray();
        return list.at(n).toObject();
    }
    QByteArray framBytes() const
    {
        QFile f(root.path("/proc/spi-fram"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QStringList auditTexts() const
    {
        QStringList texts;
        for (const QString& line : root.seclogLines()) {
            const QJsonObject entry = QJsonDocument::fromJson(line.toUtf8()).object();
            texts << entry.value("text").toString();
        }
        return texts;
    }
    QStringList auditUsers() const
    {
        QStringList users;
        for (const QString& line : root.seclogLines()) {
            users << QJsonDocument::fromJson(line.toUtf8()).object().value("user").toString();
        }
        return users;
    }

    int errors() const { return TrackObject::sErrorCounter.load(); }

    std::unique_ptr<QCoreApplication> mApp;
    oxtest::TestRoot root;
    oxdata::OxData* store = nullptr;
    ManualModuleClock clock;
};

template <typename R>
std::shared_ptr<R> record(quint32 n, std::int64_t second, long ns, Quality quality)
{
    auto r = R::create(n, static_cast<long>(second), ns, quality);
    return r;
}

inline VtqPointer power(std::int64_t second, std::initializer_list<float> values, Quality q = QualityFlags::Ok,
                        long ns = 0)
{
    VtqPointer r = Vtq::create(static_cast<quint32>(values.size()), static_cast<long>(second), ns, q);
    quint32 i = 0;
    for (float v : values) {
        r->setValue(v, i++);
    }
    return r;
}

inline DtqPointer number(std::int64_t second, double v, Quality q = QualityFlags::Ok)
{
    DtqPointer r = Dtq::create(1, static_cast<long>(second), 0, q);
    r->setValue(v, 0);
    return r;
}

inline BtqPointer flag(std::int64_t second, bool v)
{
    BtqPointer r = Btq::create(1, static_cast<long>(second), 0, QualityFlags::Ok);
    r->setValue(v, 0);
    return r;
}

inline ItqPointer word(std::int64_t second, quint32 v)
{
    ItqPointer r = Itq::create(1, static_cast<long>(second), 0, QualityFlags::Ok);
    r->setValue(v, 0);
    return r;
}

inline EtqPointer event(std::int64_t second, Quality q = QualityFlags::Ok)
{
    return Etq::create(0, static_cast<long>(second), 0, q);
}

// The record emitted i-th on a spy of a DtqPointer signal.
inline DtqPointer at(const QSignalSpy& spy, int i)
{
    return spy.at(i).at(0).value<DtqPointer>();
}

} // namespace meterstest
