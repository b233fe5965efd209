/*
 * Drives the configuration store through its public interface on real files under a test root,
 * covering typed and array reads, precedence between files, change stamps and counts, setters,
 * recovery from broken files, secrets in the log, threads and the singleton. A typical test writes
 * files, builds a store that reads them, then edits a file or calls a setter and checks the values
 * and what was announced. After an edit made behind a running store most tests call reload()
 * themselves, so the new content is read at a known point instead of whenever a file watch fires.
 * Spies, log captures and counter readings are set up just before the action they measure, because
 * the initial load can itself log errors and counts as a change.
 */
#include "OxData.h"

#include "OxTestSupport.h"
#include "TrackObject.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

using oxdata::ConfigFile;
using oxdata::OxData;

namespace {

class StoreTest : public ::testing::Test
{
protected:
    void write(const char* file, const QByteArray& text)
    {
        mRoot.writeFile(QStringLiteral("/etc/ox/config/") + QLatin1String(file), text);
    }
    // An unreadable or missing file gives an empty array, so comparisons with expected content
    // fail instead of stopping the test.
    QByteArray read(const char* file) const
    {
        QFile f(mRoot.path(QStringLiteral("/etc/ox/config/") + QLatin1String(file)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // As a member it outlives the stores that the test bodies create as local variables, so the
    // directory is still there while a store shuts down.
    oxtest::TestRoot mRoot;
};

// The numbers sit where the getters differ: 4294967295 is the largest 32-bit unsigned value and
// too big for int, -3 fits int but not unsigned, and 2.5 fits neither because it has a fraction.
const QByteArray kTypedValues = R"({
  "values": {
    "a.b.text": "hello",
    "a.b.half": 2.5,
    "a.b.negative": -3,
    "a.b.big": 4294967295,
    "a.b.flag": true,
    "a.b.list": [1, 2]
  }
})";

// Each name stands for one overload of getValue, which the compiler picks from the type of the
// destination pointer; the switch in the test makes that choice from table data.
enum class Getter { Text, Bytes, Float, Unsigned, Bool, Int };

struct ScalarCase
{
    const char* key;
    Getter getter;
    bool ok;
    // A double holds 32-bit integers exactly, so one field serves the int, unsigned and float
    // cases without rounding.
    double number; // expected number (or bool as 0/1) when ok
    const char* text;
};

TEST_F(StoreTest, TypedGettersDeliverOnlyTheirTypeAndLeaveTheDestinationOnFailure)
{
    write("global.json", kTypedValues);
    OxData store;
    const std::vector<ScalarCase> cases = {
        {"a.b.text", Getter::Text, true, 0, "hello"},
        {"a.b.text", Getter::Bytes, true, 0, "hello"},
        {"a.b.text", Getter::Float, false, 0, nullptr},
        {"a.b.text", Getter::Int, false, 0, nullptr},
        {"a.b.text", Getter::Bool, false, 0, nullptr},
        {"a.b.half", Getter::Float, true, 2.5, nullptr},
        {"a.b.half", Getter::Int, false, 0, nullptr},
        {"a.b.half", Getter::Unsigned, false, 0, nullptr},
        {"a.b.half", Getter::Text, false, 0, nullptr},
        {"a.b.half", Getter::Bool, false, 0, nullptr},
        {"a.b.negative", Getter::Int, true, -3, nullptr},
        {"a.b.negative", Getter::Unsigned, false, 0, nullptr},
        {"a.b.negative", Getter::Float, true, -3, nullptr},
        {"a.b.big", Getter::Unsigned, true, 4294967295.0, nullptr},
        {"a.b.big", Getter::Int, false, 0, nullptr},
        {"a.b.flag", Getter::Bool, true, 1, nullptr},
        {"a.b.flag", Getter::Int, false, 0, nullptr},
        {"a.b.flag", Getter::Text, false, 0, nullptr},
        {"a.b.list", Getter::Int, false, 0, nullptr},
        {"a.b.list", Getter::Text, false, 0, nullptr},
        {"a.b.missing", Getter::Int, false, 0, nullptr},
        {"a.b.missing", Getter::Text, false, 0, nullptr},
    };
    for (const ScalarCase& c : cases) {
        // Each case runs with both values of the last argument, and the result and the destination
        // must be the same for both.
        for (bool flag : {false, true}) {
            SCOPED_TRACE(std::string(c.key) + " getter " + std::to_string(static_cast<int>(c.getter)) +
                         (flag ? " flag true" : " flag false"));
            bool ok = false;
            switch (c.getter) {
            case Getter::Text: {
                // Every branch fills the destination with a known value first. After a refused
                // read that value must still be there, because callers may put a default in the
                // variable and ignore the result.
                QString v = QStringLiteral("untouched");
                ok = store.getValue(c.key, &v, flag);
                EXPECT_EQ(v, ok ? QString::fromUtf8(c.text) : QStringLiteral("untouched"));
                break;
            }
            case Getter::Bytes: {
                QByteArray v("untouched");
                ok = store.getValue(c.key, &v, flag);
                EXPECT_EQ(v, ok ? QByteArray(c.text) : QByteArray("untouched"));
                break;
            }
            case Getter::Float: {
                float v = 99.0f;
                ok = store.getValue(c.key, &v, flag);
                EXPECT_FLOAT_EQ(v, ok ? static_cast<float>(c.number) : 99.0f);
                break;
            }
            case Getter::Unsigned: {
                unsigned v = 99;
                ok = store.getValue(c.key, &v, flag);
                EXPECT_EQ(v, ok ? static_cast<unsigned>(c.number) : 99u);
                break;
            }
            case Getter::Bool: {
                bool v = false;
                ok = store.getValue(c.key, &v, flag);
                EXPECT_EQ(v, ok ? c.number != 0 : false);
                break;
            }
            case Getter::Int: {
                int v = 99;
                ok = store.getValue(c.key, &v, flag);
                EXPECT_EQ(v, ok ? static_cast<int>(c.number) : 99);
                break;
            }
            }
            EXPECT_EQ(ok, c.ok);
        }
    }
}

enum class Element { Int, Float, Text };

// The rows and columns are those the caller asks for, which may differ on purpose from the stored
// shape. Text cases leave the expected numbers empty, as their branch compares with its own list.
struct ArrayCase
{
    const char* key;
    int rows;
    int columns;
    Element element;
    bool ok;
    std::vector<double> expected; // for numbers
};

TEST_F(StoreTest, ArrayReadsMatchTheShapeExactlyAndNeverOverrun)
{
    write("global.json", R"({"values": {
        "m.c.matrix": [[1, 2, 3], [4, 5, 6]],
        "m.c.flat": [7, 8, 9],
        "m.c.halves": [[1.5, 2.5]],
        "m.c.texts": [["x", "y"], ["z", "w"]],
        "m.c.scalar": 5
    }})");
    OxData store;
    // The matrix has 6 elements, yet reading it as 3x2 or 1x6 fails: the shape has to match, not
    // just the number of elements. A flat list is more lenient, so [7, 8, 9] can be read both as
    // 3x1 and as 1x3, but not as 1x2 or 1x4.
    const std::vector<ArrayCase> cases = {
        {"m.c.matrix", 2, 3, Element::Int, true, {1, 2, 3, 4, 5, 6}},
        {"m.c.matrix", 2, 3, Element::Float, true, {1, 2, 3, 4, 5, 6}},
        {"m.c.matrix", 3, 2, Element::Int, false, {}},
        {"m.c.matrix", 1, 6, Element::Int, false, {}},
        {"m.c.matrix", 2, 2, Element::Int, false, {}},
        {"m.c.matrix", 2, 4, Element::Int, false, {}},
        {"m.c.matrix", 2, 3, Element::Text, false, {}},
        {"m.c.flat", 3, 1, Element::Int, true, {7, 8, 9}},
        {"m.c.flat", 1, 3, Element::Int, true, {7, 8, 9}},
        {"m.c.flat", 1, 2, Element::Int, false, {}},
        {"m.c.flat", 1, 4, Element::Int, false, {}},
        {"m.c.halves", 1, 2, Element::Float, true, {1.5, 2.5}},
        {"m.c.halves", 1, 2, Element::Int, false, {}},
        {"m.c.texts", 2, 2, Element::Text, true, {}},
        {"m.c.texts", 2, 2, Element::Int, false, {}},
        {"m.c.scalar", 1, 1, Element::Int, false, {}},
        {"m.c.missing", 1, 1, Element::Int, false, {}},
        {"m.c.matrix", 0, 3, Element::Int, false, {}},
        {"m.c.matrix", -2, -3, Element::Int, false, {}},
    };
    // Spare elements behind the requested area. They keep their fill value unless a read runs past
    // its end, so an overrun fails the test instead of damaging other memory.
    constexpr int kGuard = 4;
    for (const ArrayCase& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.rows) + "x" + std::to_string(c.columns));
        // Both factors are checked before multiplying, since -2 times -3 would give 6 and look
        // like a valid size. With n at 0 the buffer consists of guard elements alone.
        const int n = c.rows > 0 && c.columns > 0 ? c.rows * c.columns : 0;
        bool ok = false;
        switch (c.element) {
        case Element::Int: {
            std::vector<int> buffer(static_cast<size_t>(n + kGuard), -77);
            ok = store.getValues(c.key, c.rows, c.columns, buffer.data(), false);
            for (int i = 0; i < n + kGuard; ++i) {
                // After a successful read the first n elements must hold the data in row order;
                // after a refused one not even the first may have changed. For a 2x3 read that is
                // 6 elements written and 4 guards.
                const bool written = ok && i < n;
                EXPECT_EQ(buffer[i], written ? static_cast<int>(c.expected[i]) : -77) << "element " << i;
            }
            break;
        }
        case Element::Float: {
            std::vector<float> buffer(static_cast<size_t>(n + kGuard), -77.0f);
            ok = store.getValues(c.key, c.rows, c.columns, buffer.data(), true);
            for (int i = 0; i < n + kGuard; ++i) {
                const bool written = ok && i < n;
                EXPECT_FLOAT_EQ(buffer[i], written ? static_cast<float>(c.expected[i]) : -77.0f) << "element " << i;
            }
            break;
        }
        case Element::Text: {
            std::vector<QString> buffer(static_cast<size_t>(n + kGuard), QStringLiteral("guard"));
            ok = store.getValues(c.key, c.rows, c.columns, buffer.data(), false);
            const QStringList expected = {"x", "y", "z", "w"};
            for (int i = 0; i < n + kGuard; ++i) {
                const bool written = ok && i < n;
                EXPECT_EQ(buffer[i], written ? expected[i] : QStringLiteral("guard")) << "element " << i;
            }
            break;
        }
        }
        EXPECT_EQ(ok, c.ok);
    }

    int rows = 0;
    int columns = 0;
    EXPECT_TRUE(store.getArraySize("m.c.matrix", &rows, &columns));
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(columns, 3);
    // A flat list is reported as one column, 3x1 here, even though a read as 1x3 is accepted too.
    EXPECT_TRUE(store.getArraySize("m.c.flat", &rows, &columns));
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(columns, 1);
    EXPECT_FALSE(store.getArraySize("m.c.scalar", &rows, &columns));
}

// The line number and the reason have to appear in one ERROR message together with the file name;
// spread over several messages they do not count.
struct BrokenCase
{
    const char* name;
    QByteArray text;
    int line;
    const char* reason;
};

TEST_F(StoreTest, ABrokenFileKeepsTheLastGoodValuesAndNamesFileLineAndReason)
{
    const std::vector<BrokenCase> cases = {
        {"missing comma", "{\n  \"values\": {\n    \"a.b.c\": 2\n    \"a.b.d\": 3\n  }\n}\n", 4, "unterminated object"},
        {"truncated", "{\n  \"values\": {\n    \"a.b.c\": 2,\n", 4, ""},
        {"null value", "{\n  \"values\": {\n    \"a.b.c\": null\n  }\n}\n", 3, "null is not a value"},
        {"ragged rows", "{\"values\": {\n\"a.b.c\": 1,\n\"a.b.m\": [[1, 2], [3]]\n}}", 3, "array"},
        {"bad key", "{\"values\": {\n\n\"a..c\": 1\n}}", 3, "not a valid key"},
        {"empty", "", 1, "empty"},
        {"not an object", "[1, 2]", 1, "object"},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The store has to take up good content first, for otherwise there would be no earlier
        // value to keep. This also replaces the file that the previous case left.
        write("global.json", R"({"values": {"a.b.c": 1}})");
        OxData store;
        QSignalSpy spy(&store, &OxData::configChanged);
        oxtest::LogCapture log;
        // The counter is static and keeps counting across cases and tests, so only the difference
        // from this point means anything.
        const int errorsBefore = TrackObject::sErrorCounter;

        write("global.json", c.text);
        store.reload();

        int value = 0;
        EXPECT_TRUE(store.getValue("a.b.c", &value, true));
        EXPECT_EQ(value, 1);
        // Content that is refused changes no value, so listeners must not be told of a change.
        EXPECT_EQ(spy.count(), 0);
        EXPECT_EQ(TrackObject::sErrorCounter - errorsBefore, 1);
        const std::string expectedLine = "line " + std::to_string(c.line);
        bool named = false;
        for (const oxtest::LogLine& line : log.lines()) {
            if (line.level == log4cxx::Level::getError() && line.message.find("global.json") != std::string::npos &&
                line.message.find(expectedLine) != std::string::npos &&
                line.message.find(c.reason) != std::string::npos) {
                named = true;
            }
        }
        EXPECT_TRUE(named) << log.dump();

        // Reloading the same broken content does not report it again.
        store.reload();
        EXPECT_EQ(TrackObject::sErrorCounter - errorsBefore, 1);

        // Once the file is mended, its values take effect.
        write("global.json", R"({"values": {"a.b.c": 5}})");
        store.reload();
        EXPECT_TRUE(store.getValue("a.b.c", &value, true));
        EXPECT_EQ(value, 5);
        // One signal for the whole case: the two reloads of the broken text sent none, and only
        // the mended file did.
        EXPECT_EQ(spy.count(), 1);
    }
}

// A file broken while the program was down (truncated by a writer that is
// not atomic, or no JSON at all) costs no configuration at the next start:
// the store keeps a copy of the last content it took up and uses it then,
// with one ERROR naming the file and the copy.
TEST_F(StoreTest, AStartWithABrokenFileUsesItsLastGoodCopy)
{
    struct Case
    {
        const char* name;
        const char* file;
        QByteArray good;
        QByteArray broken;
    };
    // Cutting this text to 30 bytes ends it inside the name \"interval\", so the truncated case is
    // an object broken off in the middle of a string.
    const QByteArray measured = R"({"items": {"rms.rms.U_N": {"interval": 0.2, "offset": 1200}}})";
    const std::vector<Case> cases = {
        {"user truncated", "user.json", R"({"values": {"a.b.c": 7}})", R"({"values": {"a.b.c": 7)"},
        {"global not JSON", "global.json", R"({"values": {"a.b.c": 7}})", "\x01\x02 garbage"},
        {"adjust empty", "adjust.json", R"({"values": {"a.b.c": 7}})", ""},
        {"measured values truncated", "measured-values.json", measured, measured.left(30)},
    };
    // measured-values.json describes items instead of holding keys, so its content is recognised
    // by the byte offset 1200 of the one item. For the other files the key a.b.c with the value 7
    // does the same.
    auto holdsGood = [](OxData& store, const Case& c) {
        if (std::strcmp(c.file, "measured-values.json") == 0) {
            oxdata::MeasuredValueDesc desc;
            return store.getMeasuredValueDesc("rms.rms.U_N", &desc) && desc.byteOffset == 1200;
        }
        int value = 0;
        return store.getValue("a.b.c", &value, false) && value == 7;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root, so neither a file nor a copy from an earlier case can
        // supply the values.
        oxtest::TestRoot root;
        const QString path = root.path(QStringLiteral("/etc/ox/config/") + QLatin1String(c.file));
        const QString copy = path + QStringLiteral(".last-good");
        root.writeFile(QStringLiteral("/etc/ox/config/") + QLatin1String(c.file), c.good);
        {
            // A run that took the file up keeps it, owner and group only.
            OxData store;
            ASSERT_TRUE(holdsGood(store, c));
            QFile kept(copy);
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            // The copy has to equal the file byte for byte, so its formatting is kept as well.
            EXPECT_EQ(kept.readAll(), c.good);
            EXPECT_EQ(kept.permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther), 0);
            EXPECT_EQ(kept.permissions() & QFileDevice::WriteGroup, 0);
        }
        // The first store was destroyed at the end of its scope, so this edit falls between two
        // runs, and the next store meets the broken text while starting, with no earlier values in
        // memory.
        root.writeFile(QStringLiteral("/etc/ox/config/") + QLatin1String(c.file), c.broken);
        {
            oxtest::LogCapture log;
            const int errorsBefore = TrackObject::sErrorCounter;
            // The log capture and the counter reading come before this line because the error is
            // raised while the store is being built.
            OxData store;
            EXPECT_TRUE(holdsGood(store, c));
            EXPECT_EQ(TrackObject::sErrorCounter - errorsBefore, 1);
            bool named = false;
            for (const oxtest::LogLine& line : log.lines()) {
                named = named || (line.level == log4cxx::Level::getError() &&
                                  line.message.find(path.toStdString() + " not taken up") != std::string::npos &&
                                  line.message.find(copy.toStdString() + " is used instead") != std::string::npos);
            }
            EXPECT_TRUE(named) << log.dump();
            // The broken content never becomes the copy, and the file is
            // left as it is for a look.
            store.reload();
            // The reload gave the store a second chance to overwrite the copy with the broken
            // content; copy and file must both still hold what they held before it.
            QFile kept(copy);
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(kept.readAll(), c.good);
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), c.broken);
        }
        // Without a copy the file counts as empty, and the error says so.
        QFile::remove(copy);
        {
            oxtest::LogCapture log;
            OxData store;
            // The broken file is still in place and the copy is gone, so the value can come from
            // nowhere. The store has to start all the same.
            EXPECT_FALSE(holdsGood(store, c));
            EXPECT_NE(log.dump().find("there is no last good copy"), std::string::npos) << log.dump();
        }
    }
}

// What a setter or ox-config writes is the new last good content at once;
// a copy of another writer's content follows its next reading.
TEST_F(StoreTest, TheLastGoodCopyFollowsEveryGoodContent)
{
    write("user.json", R"({"values": {"u.v.w": 1}})");
    OxData store;
    ASSERT_TRUE(store.setValue("u.v.w", 2));
    // There is no reload between the setter and this comparison: the setter itself has to bring
    // the copy up to date with the file it has just written.
    EXPECT_EQ(read("user.json.last-good"), read("user.json"));
    write("user.json", R"({"values": {"u.v.w": 3}})");
    store.reload();
    // The copy keeps the other writer's text exactly, spaces included, and is not a newly
    // formatted version of the same values.
    EXPECT_EQ(read("user.json.last-good"), QByteArray(R"({"values": {"u.v.w": 3}})"));
    // A broken file while the store runs: the values it took stay, and so
    // does the copy.
    write("user.json", R"({"values": {"u.v.w": )");
    store.reload();
    int v = 0;
    EXPECT_TRUE(store.getValue("u.v.w", &v, false));
    EXPECT_EQ(v, 3);
    EXPECT_EQ(read("user.json.last-good"), QByteArray(R"({"values": {"u.v.w": 3}})"));
}

TEST_F(StoreTest, PrecedenceIsAdjustOverUserOverGlobal)
{
    write("global.json", R"({"values": {"p.q.a": 1, "p.q.b": 1, "p.q.c": 1}})");
    write("user.json", R"({"values": {"p.q.b": 2, "p.q.c": 2}})");
    write("adjust.json", R"({"values": {"p.q.c": 3}})");
    OxData store;
    // The files are merged key by key, so a file hides only the keys that it holds itself. p.q.a
    // is in global.json alone and gives 1, user.json raises p.q.b to 2, and p.q.c is in all three
    // files, where adjust.json wins with 3.
    const std::map<QByteArray, int> expected = {{"p.q.a", 1}, {"p.q.b", 2}, {"p.q.c", 3}};
    for (const auto& e : expected) {
        int v = 0;
        EXPECT_TRUE(store.getValue(e.first, &v, false));
        EXPECT_EQ(v, e.second) << e.first.constData();
    }
}

TEST_F(StoreTest, AvailabilityOfKeysPrefixesListedChannelsAndSenderIdentifiers)
{
    write("global.json", R"({
      "values": {"rms.rms.interval": 10, "rms.adcReader.PrimaryVT": 100.0},
      "channels": ["display.display", "xsn.xsn1"]
    })");
    OxData store;
    // Names are compared in whole parts, so the listed channel xsn.xsn1 does not make xsn.xsn10
    // available, and rms.rm is not a prefix of rms.rms.interval. A known channel also accepts one
    // or two further parts that no file mentions, as in rms.rms.out.value; a fifth part is
    // refused.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"rms.rms.interval", true},      // a key
        {"rms.rms", true},               // a channel: prefix of keys
        {"rms", true},                   // a module
        {"rms.rm", false},               // a prefix not followed by "."
        {"rms.rms.interval.x", true},    // four-part sender identifier of a known channel
        {"rms.rms.out", true},           // three-part sender identifier
        {"rms.rms.out.value", true},     // four-part sender identifier
        {"rms.rms.out.value.more", false},
        {"rms.none.out", false},         // channel not known
        {"display.display", true},       // listed without keys
        {"display.display.brightness", true},
        {"display", true},
        {"xsn.xsn10", false},
        {"xsn.xsn10.out", false},
        {"xsn.xsn1.out", true},
        {"rms..out", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.isAvailable(c.first), c.second) << c.first;
    }
}

TEST_F(StoreTest, ChangeStampsPerWholeStoreFileModuleChannelAndKey)
{
    write("global.json", R"({"values": {"rms.rms.interval": 1, "rms.adcReader.PrimaryVT": 100,
                                        "sys.config.location": "hall"}})");
    write("user.json", R"({"values": {"display.display.brightness": 5}})");
    OxData store;

    // The names mix levels on purpose: files, modules, channels and full keys, plus one name that
    // never exists. A change to one key must move the stamps of the levels above it and leave its
    // neighbours alone.
    const std::vector<QByteArray> names = {"",        "user",         "adjust",           "rms",
                                           "rms.rms", "rms.adcReader", "rms.rms.interval", "sys.config.location",
                                           "display", "nothing"};
    // The stamps live through all the steps. A name looked up for the first time starts at 0,
    // which is why the initial load is reported as new for each name that has configuration.
    std::map<QByteArray, int> stamps;
    struct Step
    {
        const char* what;
        std::function<void()> action;
        // The names that must report a change after the action. The loop also checks that all the
        // other names report none.
        std::vector<QByteArray> changed;
    };
    // Each step builds on the files that the earlier ones left. Rewriting global.json with another
    // key order and 100.0 in place of 100 must move no stamp, as values are compared and not text.
    // Removing a key does count as a change, and the removed key itself reports it.
    const std::vector<Step> steps = {
        {"initial load", [] {}, {"", "user", "rms", "rms.rms", "rms.adcReader", "rms.rms.interval",
                                 "sys.config.location", "display"}},
        {"nothing happened", [] {}, {}},
        {"a global key changes",
         [&] {
             write("global.json", R"({"values": {"rms.rms.interval": 2, "rms.adcReader.PrimaryVT": 100,
                                                 "sys.config.location": "hall"}})");
             store.reload();
         },
         {"", "rms", "rms.rms", "rms.rms.interval"}},
        {"a user key is set", [&] { ASSERT_TRUE(store.setValue("display.display.brightness", 7)); },
         {"", "user", "display"}},
        {"an adjustment appears",
         [&] {
             write("adjust.json", R"({"values": {"rms.adcReader.adjustGain": [[1.0, 1.0]]}})");
             store.reload();
         },
         {"", "adjust", "rms", "rms.adcReader"}},
        {"same values, other formatting",
         [&] {
             write("global.json", "{\"values\":{\"sys.config.location\":\"hall\",\"rms.adcReader.PrimaryVT\":100.0,"
                                  "\"rms.rms.interval\":2}}");
             store.reload();
         },
         {}},
        {"a key is removed",
         [&] {
             write("global.json", R"({"values": {"rms.rms.interval": 2, "rms.adcReader.PrimaryVT": 100}})");
             store.reload();
         },
         {"", "sys.config.location"}},
    };
    bool pointerForm = false;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.action();
        // All names are asked after every step, because asking brings the stamp up to date; a name
        // left out would report an old change in a later step.
        for (const QByteArray& name : names) {
            const bool expected = std::find(step.changed.begin(), step.changed.end(), name) != step.changed.end();
            // Both call forms keep the stamp the same way.
            pointerForm = !pointerForm;
            const bool answer = pointerForm ? store.hasNewConfiguration(name, &stamps[name])
                                            : store.hasNewConfiguration(name, stamps[name]);
            EXPECT_EQ(answer, expected) << "name '" << name.constData() << "'";
            // The first call has moved the stamp to the current mark, so asking again without a
            // change in between must give no.
            EXPECT_FALSE(store.hasNewConfiguration(name, stamps[name])) << "asked twice: '" << name.constData() << "'";
        }
    }

    // A stamp that differs from the current mark (reset to 0, or moved on by
    // the caller) reports the configuration once more.
    int stamp = stamps["rms.rms"];
    // The stamp is now ahead of the mark and must still report a change, so the test is for a
    // difference and not for an older number. A caller can therefore force a new read by altering
    // its stamp in either direction.
    ++stamp;
    EXPECT_TRUE(store.hasNewConfiguration("rms.rms", stamp));
    stamp = 0;
    EXPECT_TRUE(store.hasNewConfiguration("rms.rms", stamp));
    int never = 0;
    // For a name without any configuration even a fresh stamp of 0 is not new, and a null stamp
    // pointer gives false instead of being followed.
    EXPECT_FALSE(store.hasNewConfiguration("nothing", never));
    EXPECT_FALSE(store.hasNewConfiguration("x", nullptr));
}

// The counts let a caller tell its own process's writes from other changes.
TEST_F(StoreTest, ChangeCountsSeparateTheStoresOwnWritesFromOtherChanges)
{
    write("user.json", R"({"values": {"rms.rms.interval": 1}})");
    OxData store;
    int last = -1;
    int own = -1;
    store.changeCounts(&last, &own);
    // How many changes the first load counts as is left open; it is only required to be at least
    // one, and none of it may count as the store's own write.
    const int loaded = last;
    EXPECT_GE(loaded, 1) << "the load is a change";
    EXPECT_EQ(own, 0);

    struct Step
    {
        const char* what;
        std::function<void()> action;
        // Expected growth of the two counts across the action. An own write raises both, so the
        // difference between them grows only when the change came from elsewhere.
        int lastGrows;
        int ownGrows;
    };
    // Setting a value that is already stored raises neither count. The text written for the other
    // program repeats rms.SystemFrequency with its current value, so the interval going from 1 to
    // 2 is the only difference, and the reload counts as one change.
    const std::vector<Step> steps = {
        {"an own write", [&] { ASSERT_TRUE(store.setValue("rms.SystemFrequency", QVariant(1))); }, 1, 1},
        {"the same value again", [&] { ASSERT_TRUE(store.setValue("rms.SystemFrequency", QVariant(1))); }, 0, 0},
        {"another program's write",
         [&] {
             write("user.json", R"({"values": {"rms.rms.interval": 2, "rms.SystemFrequency": 1}})");
             store.reload();
         },
         1, 0},
        {"a reload that finds nothing new", [&] { store.reload(); }, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        int lastBefore = 0;
        int ownBefore = 0;
        store.changeCounts(&lastBefore, &ownBefore);
        step.action();
        store.changeCounts(&last, &own);
        EXPECT_EQ(last - lastBefore, step.lastGrows);
        EXPECT_EQ(own - ownBefore, step.ownGrows);
    }
    // Both pointers may be null; the call must simply return.
    store.changeCounts(nullptr, nullptr);
}

// Counts and marks come from one change: stamps set to the marks read with
// the counts take up exactly the changes counted, and a change made after
// that call is still new to them.
TEST_F(StoreTest, MarksReadWithTheCountsMissNoLaterChange)
{
    write("user.json", R"({"values": {"rms.rms.interval": 1}})");
    OxData store;
    ASSERT_TRUE(store.setValue("rms.SystemFrequency", QVariant(1)));
    const QByteArray names[3] = {QByteArray(), QByteArrayLiteral("user"), QByteArrayLiteral("rms.rms")};
    int marks[3] = {-1, -1, -1};
    int last = -1;
    int own = -1;
    // Counts and marks are fetched in one call. With separate calls another thread could change
    // the store in between, and the marks would then cover a change that the counts do not show.
    store.changeCounts(&last, &own, names, marks, 3);
    int countsOnly = -1;
    store.changeCounts(&countsOnly, nullptr);
    EXPECT_EQ(last, countsOnly);
    EXPECT_EQ(own, 1);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i].constData());
        // A copy is passed because hasNewConfiguration may alter its stamp, and the marks are
        // needed unchanged for the second round below.
        int stamp = marks[i];
        EXPECT_FALSE(store.hasNewConfiguration(names[i], stamp)) << "the marks are the current ones";
        EXPECT_EQ(stamp, marks[i]);
    }
    // Another program's change after the call.
    write("user.json", R"({"values": {"rms.rms.interval": 2, "rms.SystemFrequency": 1}})");
    store.reload();
    // The stamps start again from the marks taken before this change. The interval went from 1 to
    // 2 in user.json, so the file and the channel rms.rms must both report it.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i].constData());
        int stamp = marks[i];
        EXPECT_TRUE(store.hasNewConfiguration(names[i], stamp));
    }
}

TEST_F(StoreTest, DataMeasTypeLayout)
{
    write("measured-values.json", R"({"items": {
        "rms.rms.U_N": {"interval": 0.2, "position": 3, "valid": true, "quantity": 7, "offset": 1200, "width": 4},
        "rms.rms.I_N": {"interval": 600, "position": 0, "valid": false},
        "mean_fft_harm_10min.i3_inter_10min.interval_count": {"interval": 1}
    }})");
    OxData store;
    struct Case
    {
        QByteArray item;
        double interval;
        int32_t position;
        unsigned char valid;
        int32_t quantity;
    };
    // The second item is marked invalid and has no quantity, which gives 0 for both. The third has
    // no valid entry and is expected to count as valid. An item without a description yields a
    // record that still carries its name, but with zero values and not valid.
    const std::vector<Case> cases = {
        {"rms.rms.U_N", 0.2, 3, 1, 7},
        {"rms.rms.I_N", 600.0, 0, 0, 0},
        {"mean_fft_harm_10min.i3_inter_10min.interval_count", 1.0, 0, 1, 0},
        {"not.described", 0.0, 0, 0, 0},
    };
    static_assert(sizeof(DataMeasType) == 64, "64-byte record");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item.constData());
        const DataMeasType t = store.getDataMeasType(c.item);
        // The record is checked byte by byte because its layout is fixed: the name in bytes 0 to
        // 43, quantity at 44, interval at 48, position at 56, the valid flag at 60, then three
        // zero bytes. memcpy reads the fields without depending on the alignment of the raw
        // buffer.
        unsigned char raw[64];
        std::memcpy(raw, t.bytes(), 64);
        double interval = -1;
        int32_t position = -1;
        int32_t quantity = -1;
        std::memcpy(&interval, raw + 48, 8);
        std::memcpy(&position, raw + 56, 4);
        std::memcpy(&quantity, raw + 44, 4);
        EXPECT_DOUBLE_EQ(interval, c.interval);
        EXPECT_EQ(position, c.position);
        EXPECT_EQ(raw[60], c.valid);
        EXPECT_EQ(quantity, c.quantity);
        EXPECT_EQ(raw[61] | raw[62] | raw[63], 0);
        // The name field holds at most 43 bytes and always ends in NUL.
        EXPECT_EQ(raw[43], 0);
        // The longest name in the table has 49 characters, so the record keeps the first 43 and
        // loses the final _count. Names that differ only after that point would look alike in the
        // record.
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(raw)), c.item.left(43));
        EXPECT_EQ(t.interval(), c.interval);
        EXPECT_EQ(t.isValid(), c.valid != 0);
        // Rebuilding a record from the raw bytes must give an equal one, so nothing that matters
        // for equality is kept outside the 64 bytes.
        EXPECT_EQ(DataMeasType::fromBytes(raw), t);
    }

    oxdata::MeasuredValueDesc desc;
    ASSERT_TRUE(store.getMeasuredValueDesc("rms.rms.U_N", &desc));
    // The description takes its element index from position and its element width from width. An
    // item without an offset has no description of this kind, though getDataMeasType still returns
    // a record for it.
    EXPECT_EQ(desc.byteOffset, 1200);
    EXPECT_EQ(desc.elementIndex, 3);
    EXPECT_EQ(desc.elementWidth, 4);
    EXPECT_FALSE(store.getMeasuredValueDesc("rms.rms.I_N", &desc)); // no offset
    EXPECT_FALSE(store.getMeasuredValueDesc("not.described", &desc));
}

TEST_F(StoreTest, SettersWriteTheFileThatHoldsTheKeyAndRoundTrip)
{
    write("global.json", R"({"values": {"g.h.level": 1}})");
    OxData store;
    QSignalSpy spy(&store, &OxData::configChanged);

    // This key is already in global.json and is changed there, while the new keys below go to
    // user.json. The reads through the second store check both.
    EXPECT_TRUE(store.setValue("g.h.level", 4));
    EXPECT_TRUE(store.setValue("n.c.text", QStringLiteral("grüß")));
    EXPECT_TRUE(store.setValue("n.c.bytes", QByteArray("raw")));
    EXPECT_TRUE(store.setValue("n.c.float", 1.25f));
    EXPECT_TRUE(store.setValue("n.c.flag", true));
    // 4000000000 is above the largest int, 2147483647, so it comes back intact only if it never
    // passes through a signed 32-bit value.
    EXPECT_TRUE(store.setValue("n.c.unsigned", QVariant(4000000000u)));
    const int matrix[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(store.setValues("n.c.matrix", 2, 3, matrix));
    const QString texts[2] = {"a", "b"};
    EXPECT_TRUE(store.setValues("n.c.texts", 1, 2, texts));
    // One signal for each of the eight successful calls above. They are counted without running an
    // event loop, so a change made in the store's own thread has to be announced before the setter
    // returns.
    EXPECT_EQ(spy.count(), 8);
    // The same value again is no change.
    EXPECT_TRUE(store.setValue("g.h.level", 4));
    EXPECT_EQ(spy.count(), 8);

    // Three refusals: a type with no form in the files, a key with an empty part, and an array
    // with no rows. The second store below confirms that the refused date left nothing behind.
    EXPECT_FALSE(store.setValue("n.c.date", QDate(2020, 1, 1)));
    EXPECT_FALSE(store.setValue("bad..key", 1));
    EXPECT_FALSE(store.setValues("n.c.none", 0, 3, matrix));

    // What a fresh reader of the files sees.
    OxData other;
    int level = 0;
    EXPECT_TRUE(other.getValue("g.h.level", &level, true));
    EXPECT_EQ(level, 4);
    // Starts as User while Global is expected, and holds Global before the next call expects User,
    // so a call that fails to fill in the source cannot pass. The value pointer is null because
    // only the origin is asked for.
    ConfigFile source = ConfigFile::User;
    EXPECT_TRUE(other.getJsonValue("g.h.level", nullptr, &source));
    EXPECT_EQ(source, ConfigFile::Global);
    EXPECT_TRUE(other.getJsonValue("n.c.text", nullptr, &source));
    EXPECT_EQ(source, ConfigFile::User);
    QString text;
    EXPECT_TRUE(other.getValue("n.c.text", &text, true));
    EXPECT_EQ(text, QStringLiteral("grüß"));
    float f = 0;
    EXPECT_TRUE(other.getValue("n.c.float", &f, true));
    EXPECT_FLOAT_EQ(f, 1.25f);
    unsigned u = 0;
    EXPECT_TRUE(other.getValue("n.c.unsigned", &u, true));
    EXPECT_EQ(u, 4000000000u);
    int back[6] = {};
    EXPECT_TRUE(other.getValues("n.c.matrix", 2, 3, back, true));
    EXPECT_EQ(std::vector<int>(back, back + 6), std::vector<int>(matrix, matrix + 6));
    EXPECT_FALSE(other.getJsonValue("n.c.date", nullptr));

    // The files are not readable by others: they may hold secrets.
    for (const char* file : {"global.json", "user.json"}) {
        const QFileInfo info(mRoot.path(QStringLiteral("/etc/ox/config/") + QLatin1String(file)));
        EXPECT_FALSE(info.permissions() & QFileDevice::ReadOther) << file;
    }
}

TEST_F(StoreTest, SettingIntoABrokenFileChangesNothing)
{
    write("user.json", R"({"values": {"u.v.w": 1}})");
    OxData store;
    const QByteArray broken = "{\"values\": {\"u.v.w\": 2,,}}";
    write("user.json", broken);
    // There was no reload, so the store still holds 1 and knows nothing of the broken text. The
    // setter has to look at the file itself before writing; relying on memory alone, it would
    // replace the other writer's text.
    EXPECT_FALSE(store.setValue("u.v.w", 3));
    EXPECT_EQ(read("user.json"), broken);
    int v = 0;
    EXPECT_TRUE(store.getValue("u.v.w", &v, false));
    // The value is the one loaded at the start: neither the 2 in the broken text nor the refused
    // 3.
    EXPECT_EQ(v, 1);
}

TEST_F(StoreTest, SecretsNeverReachTheLog)
{
    const QByteArray secret = "Pa55phrase-that-must-not-leak";
    OxData store;
    oxtest::LogCapture log;
    ASSERT_TRUE(store.setValue("ethernet.ethernet.WLAN_PSK", QString::fromLatin1(secret)));
    // Reading the secret into the wrong type, setting an unsupported type and parsing a broken
    // file all produce messages, and each of them could be tempted to quote the value.
    int wrongType = 0;
    EXPECT_FALSE(store.getValue("ethernet.ethernet.WLAN_PSK", &wrongType, true));
    EXPECT_FALSE(store.setValue("ethernet.ethernet.adminPw", QDate(2020, 1, 1)));
    // The stray word comes right after the secret, so an error message that quoted the text around
    // the fault would expose it.
    write("user.json", "{\"values\": {\"ethernet.ethernet.WLAN_PSK\": \"" + secret + "\" oops}}");
    store.reload();
    // Without this check an empty log would satisfy the loop below and prove nothing.
    EXPECT_GT(log.lines().size(), 0u);
    for (const oxtest::LogLine& line : log.lines()) {
        EXPECT_EQ(line.message.find(secret.constData()), std::string::npos) << line.message;
    }
    QString back;
    EXPECT_TRUE(store.getValue("ethernet.ethernet.WLAN_PSK", &back, true));
    EXPECT_EQ(back.toLatin1(), secret);

    for (const char* key : {"a.b.WLAN_PSK", "a.b.RadiusSecret", "a.b.SNMP_AuthPwd", "a.b.SNMP_PrivPwd", "a.b.adminPw"}) {
        EXPECT_TRUE(OxData::isSecretKey(key)) << key;
    }
    // The network name resembles the key before it but is not a secret, so keys are not hidden
    // merely for belonging to the WLAN settings.
    EXPECT_FALSE(OxData::isSecretKey("a.b.WLAN_SSID"));
}

TEST_F(StoreTest, ChangesMadeInAnotherThreadAreAnnouncedInTheOwnersThread)
{
    OxData store;
    QThread* announcedIn = nullptr;
    // A direct connection runs the lambda in whichever thread emits the signal, so it records
    // where the announcement was really made. An automatic connection would queue the call to the
    // owner's thread and hide a signal emitted by the writer.
    QObject::connect(&store, &OxData::configChanged, &store, [&announcedIn] { announcedIn = QThread::currentThread(); },
                     Qt::DirectConnection);
    QSignalSpy spy(&store, &OxData::configChanged);
    std::thread writer([&store] { EXPECT_TRUE(store.setValue("t.t.value", 1)); });
    writer.join();
    // join() blocks this thread, so an announcement passed to it through the event loop can arrive
    // only once wait() runs that loop. The count is looked at first in case the signal has already
    // been seen.
    EXPECT_TRUE(spy.count() > 0 || spy.wait(5000));
    EXPECT_EQ(announcedIn, QThread::currentThread());
}

TEST_F(StoreTest, ReadersNeverSeeAHalfLoadedConfiguration)
{
    constexpr int kElements = 64;
    // Builds a file in which all 64 elements of the row and the version hold the same number.
    // Version 5, for instance, has a row of 64 fives, so a row with two different numbers must
    // come from two loads.
    auto version = [](int n) {
        QByteArray row = "[";
        for (int i = 0; i < kElements; ++i) {
            row += QByteArray::number(n) + (i + 1 < kElements ? "," : "]");
        }
        return "{\"values\": {\"c.c.row\": [" + row + "], \"c.c.version\": " + QByteArray::number(n) + "}}";
    };
    write("global.json", version(0));
    OxData store;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            int row[kElements];
            while (!stop) {
                // Every version contains the row in the same shape, so a failed read is also a
                // sign of a half-loaded state and is counted as one.
                if (!store.getValues("c.c.row", 1, kElements, row, false)) {
                    ++torn;
                    continue;
                }
                for (int i = 1; i < kElements; ++i) {
                    if (row[i] != row[0]) {
                        ++torn;
                        break;
                    }
                }
                ++reads;
            }
        });
    }
    for (int n = 1; n <= 60; ++n) {
        write("global.json", version(n));
        store.reload();
    }
    // The reloads may be over before the readers have done much. Waiting for at least 100 complete
    // reads keeps the test from passing without having read anything.
    while (reads < 100) {
        std::this_thread::yield();
    }
    // The flag has to be set before joining, as the readers loop until they see it. They hold
    // references to local variables and must therefore have ended before this function returns.
    stop = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn, 0);
    int last = 0;
    EXPECT_TRUE(store.getValue("c.c.version", &last, false));
    EXPECT_EQ(last, 60);
}

TEST_F(StoreTest, TheSingletonIsMadeOnDemandAndForgottenWhenDeleted)
{
    // With false the call only looks and creates nothing. This holds only if no earlier test in
    // the same process has left a singleton behind.
    EXPECT_EQ(OxData::getInstance(false), nullptr);
    EXPECT_FALSE(OxData::isLoaded()); // no files yet; creates the store
    OxData* store = OxData::getInstance(false);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(OxData::getInstance(true), store);
    // As long as there are no configuration files, access is refused even though the store exists.
    // The setter below writes the first file, and from then on both isLoaded and setupAccess
    // succeed.
    EXPECT_TRUE(store->setupAccess(4) == false);
    ASSERT_TRUE(store->setValue("s.s.k", 1));
    EXPECT_TRUE(OxData::isLoaded());
    EXPECT_TRUE(store->setupAccess(4));
    store->releaseAccess();
    // Deleting the store must also clear the pointer kept for getInstance; otherwise the next call
    // would hand out a destroyed object.
    delete store;
    EXPECT_EQ(OxData::getInstance(false), nullptr);
}

} // namespace
