#pragma once
// What the function-block tests share: a private root with the real
// configuration store, channels made as the core system makes them (name,
// full name, no core system), records built in one line and the records a
// signal emits, collected.

#include "OxData.h"
#include "OxTestSupport.h"
#include "QualityFlags.h"
#include "XtqTypes.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QVariant>

#include <gtest/gtest.h>

#include <ctime>
#include <initializer_list>
#include <memory>
#include <vector>

namespace fntest {

inline timespec at(double seconds)
{
    timespec t;
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9 + 0.5);
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

inline double seconds(const timespec& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline BtqPointer btq(bool value, double time, Quality quality = QualityFlags::Ok)
{
    BtqPointer r = Btq::create(1u, at(time), quality);
    r->setValue(value, 0);
    return r;
}

inline VtqPointer vtq(std::initializer_list<float> values, double time, Quality quality = QualityFlags::Ok)
{
    VtqPointer r = Vtq::create(static_cast<quint32>(values.size()), at(time), quality);
    quint32 i = 0;
    for (float v : values) {
        r->setValue(v, i++);
    }
    return r;
}

inline ItqPointer itq(quint32 value, double time, Quality quality = QualityFlags::Ok)
{
    ItqPointer r = Itq::create(1u, at(time), quality);
    r->setValue(value, 0);
    return r;
}

inline DtqPointer dtq(double value, double time, Quality quality = QualityFlags::Ok)
{
    DtqPointer r = Dtq::create(1u, at(time), quality);
    r->setValue(value, 0);
    return r;
}

inline EtqPointer etq(double time, Quality quality = QualityFlags::Ok)
{
    return Etq::create(0u, at(time), quality);
}

// Every record one signal emitted, in order.
template <typename Pointer>
struct Sink
{
    std::vector<Pointer> records;

    template <typename Sender, typename Signal>
    void attach(Sender* sender, Signal signal)
    {
        QObject::connect(sender, signal, [this](Pointer p) { records.push_back(p); });
    }
    size_t size() const { return records.size(); }
    const Pointer& last() const { return records.back(); }
    void clear() { records.clear(); }
};

// A private root and the store in it, fresh for every test.
class StoreTest : public ::testing::Test
{
public:
    void SetUp() override { delete oxdata::OxData::getInstance(false); }
    void TearDown() override { delete oxdata::OxData::getInstance(false); }

    static oxdata::OxData* store() { return oxdata::OxData::getInstance(true); }

    // Forgets the store and every key written so far (the files stay in
    // the root otherwise, and the next store would read them again).
    void clearStore()
    {
        delete oxdata::OxData::getInstance(false);
        for (const char* file : {"global.json", "user.json", "adjust.json", "measured-values.json"}) {
            QFile::remove(root.path(QStringLiteral("/etc/ox/config/") + QLatin1String(file)));
        }
    }

    void setKey(const QByteArray& fullName, const char* key, const QVariant& value)
    {
        ASSERT_TRUE(store()->setValue(fullName + key, value)) << fullName.constData() << key;
    }

    // Writes the store's measured-value table.
    void writeMeasuredValues(const QByteArray& itemsJson)
    {
        root.writeFile("/etc/ox/config/measured-values.json",
                       QByteArray("{\"format\": 1, \"items\": {") + itemsJson + "}}");
        store()->reload();
    }

    // A channel as the core system makes it, without a core system.
    template <typename T>
    std::unique_ptr<T> makeChannel(const QByteArray& fullName)
    {
        auto channel = std::make_unique<T>();
        channel->setName(fullName.mid(fullName.indexOf('.') + 1));
        channel->setFullName(fullName);
        channel->initInterface(nullptr);
        return channel;
    }

    int errorsSince(int before) const { return TrackObject::sErrorCounter.load() - before; }

    oxtest::TestRoot root;
};

} // namespace fntest
