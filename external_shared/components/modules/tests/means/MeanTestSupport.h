#pragma once
// A private root with a configuration store for the mean modules, records
// built by second, the outputs collected as they are emitted, and numpy
// (through /usr/bin/python3) as the independent reckoner of array results.

#include <OxData.h>
#include <OxTestSupport.h>
#include <TrackObject.h>
#include <Xtq.h>
#include <XtqTypes.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QObject>
#include <QProcess>
#include <QVariant>

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace meanstest {

// A multiple of 600 s: every interval grid of the tests has a point here.
constexpr long T0 = 1700000400;

inline VtqPointer record(long seconds, const std::vector<float>& values, Quality quality = QualityFlags::Ok,
                         long nanoseconds = 0)
{
    VtqPointer r = Vtq::create(static_cast<quint32>(values.size()), seconds, nanoseconds, quality);
    if (!values.empty()) {
        r->setValues(values.data(), 0, values.size());
    }
    return r;
}

// The records of one output in the order they went out.
struct Collected
{
    std::vector<VtqPointer> records;
    void clear() { records.clear(); }
    std::size_t size() const { return records.size(); }
    const VtqPointer& at(std::size_t i) const { return records.at(i); }
    const VtqPointer& last() const { return records.back(); }
};

template <typename Sender, typename Signal>
void collect(Sender* sender, Signal signal, Collected& into)
{
    QObject::connect(sender, signal, [&into](VtqPointer r) { into.records.push_back(r); });
}

class MeanModuleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        delete oxdata::OxData::getInstance(false);
        store = oxdata::OxData::getInstance(true);
    }
    void TearDown() override { delete oxdata::OxData::getInstance(false); }

    void set(const QByteArray& key, const QVariant& value) { ASSERT_TRUE(store->setValue(key, value)) << key.constData(); }
    void configure(const QByteArray& fullName, std::initializer_list<std::pair<const char*, QVariant>> keys)
    {
        for (const auto& k : keys) {
            set(fullName + k.first, k.second);
        }
    }
    template <typename Channel>
    std::unique_ptr<Channel> make(const QByteArray& module, const QByteArray& name)
    {
        auto c = std::make_unique<Channel>();
        c->setName(name);
        c->setFullName(module + "." + name);
        c->initInterface(nullptr);
        return c;
    }

    static int errors() { return TrackObject::sErrorCounter.load(); }

    // Runs a numpy expression over the JSON data x and answers its result,
    // a (nested) list of numbers.
    static QJsonArray numpy(const QJsonDocument& x, const char* expression)
    {
        QProcess p;
        const QString script = QStringLiteral("import json,sys\nimport numpy as np\n"
                                              "x = np.array(json.load(sys.stdin), dtype=np.float64)\n"
                                              "print(json.dumps(np.asarray(%1).tolist()))\n")
                                   .arg(QString::fromUtf8(expression));
        p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script});
        p.write(x.toJson(QJsonDocument::Compact));
        p.closeWriteChannel();
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            ADD_FAILURE() << "numpy failed: " << p.readAllStandardError().toStdString();
            return QJsonArray();
        }
        return QJsonDocument::fromJson(p.readAllStandardOutput()).array();
    }

    oxtest::TestRoot root;
    oxdata::OxData* store = nullptr;
};

} // namespace meanstest
