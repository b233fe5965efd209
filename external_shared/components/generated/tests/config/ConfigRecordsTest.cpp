// Tests of the generated parameter sets and changed-flag sets.
//
// The table-driven part walks all module types through oxgen's record table
// and compares them with the configuration skeleton written from the same
// model; the focused part checks the comparison and marking rules on
// representative types with their own member names.

#include "ConfigRecordTypes.h"
#include "ConfigRecords.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using oxgen::ConfigKeyKind;
using oxgen::ConfigRecordType;

namespace {

// ---- helpers over the type-erased table ----------------------------------

struct ParamsDeleter {
    // The record must outlive each handle that points at it, because the erased void pointer can
    // only be destroyed through the type's own delete function.
    const ConfigRecordType* type;
    void operator()(void* p) const { type->deleteParams(p); }
};
struct DiffDeleter {
    // Kept apart from the parameter deleter so that a flag set can't be handed to deleteParams:
    // the two handle types don't convert into each other.
    const ConfigRecordType* type;
    void operator()(void* p) const { type->deleteDiff(p); }
};
using ParamsPtr = std::unique_ptr<void, ParamsDeleter>;
using DiffPtr = std::unique_ptr<void, DiffDeleter>;

// The caller owns the new set, which holds the type's defaults. Tests create two of these to get
// equal starting points.
ParamsPtr newParams(const ConfigRecordType& t)
{
    return ParamsPtr(t.newParams(), ParamsDeleter{&t});
}

DiffPtr newDiff(const ConfigRecordType& t)
{
    return DiffPtr(t.newDiff(), DiffDeleter{&t});
}


// Zero rows marks a scalar key, which counts as one element. An array of 8 rows and 20 columns
// gives 160.
int elementCount(const oxgen::ConfigKeyInfo& k)
{
    return k.rows == 0 ? 1 : k.rows * k.cols;
}

// Treats an array key as one contiguous row-major block, so index is row * cols + column. Neither
// key nor index is checked here: keyAddress gives null for a key equal to keyCount, and adding an
// offset to that would be invalid.
void* element(const ConfigRecordType& t, void* params, int key, int index)
{
    return static_cast<char*>(t.keyAddress(params, key)) + elementSize(t.keys[key].kind) * size_t(index);
}

// Gives element `index` of key `key` a value different from the one it has.
void changeElement(const ConfigRecordType& t, void* params, int key, int index)
{
    void* e = element(t, params, key, index);
    // Each kind is changed in a way the comparison must notice. Appending a character never gives
    // an equal text, and flipping the lowest bit changes an integer without overflow. The float
    // step needs a moderate value: near 2^25 neighbouring floats are 4 apart, so adding 1.5 would
    // be rounded away.
    switch (t.keys[key].kind) {
    case ConfigKeyKind::Text:
    case ConfigKeyKind::Input: {
        QString& s = *static_cast<QString*>(e);
        s = s + QStringLiteral("x");
        break;
    }
    case ConfigKeyKind::Float:
        *static_cast<float*>(e) += 1.5f;
        break;
    case ConfigKeyKind::Unsigned:
        *static_cast<quint32*>(e) ^= 1u;
        break;
    case ConfigKeyKind::Bool:
        *static_cast<bool*>(e) = !*static_cast<bool*>(e);
        break;
    case ConfigKeyKind::Int:
        *static_cast<qint32*>(e) ^= 1;
        break;
    }
}

// Returns the indices of the raised flags in ascending order, with -1 standing for the summary. A
// set in which only key 3 changed gives {-1, 3}, so tests can compare whole vectors and catch
// stray flags too.
std::vector<int> setFlags(const ConfigRecordType& t, void* diff)
{
    std::vector<int> out;
    for (int i = -1; i < t.keyCount; ++i) {
        if (*t.flagAddress(diff, i)) {
            out.push_back(i);
        }
    }
    return out;
}

// The result setFlags gives when the summary and all keys are raised, in the same order so that
// the two compare equal.
std::vector<int> allFlags(const ConfigRecordType& t)
{
    std::vector<int> out;
    for (int i = -1; i < t.keyCount; ++i) {
        out.push_back(i);
    }
    return out;
}

// Yields the kind names used in the second column of the skeleton rows. Only Text, Float and Int
// have a separate array name; for the other kinds the array argument makes no difference.
const char* kindName(ConfigKeyKind kind, bool array)
{
    switch (kind) {
    case ConfigKeyKind::Text:
        return array ? "text_array" : "text";
    case ConfigKeyKind::Input:
        return "input";
    case ConfigKeyKind::Float:
        return array ? "float_array" : "float";
    case ConfigKeyKind::Unsigned:
        return "unsigned";
    case ConfigKeyKind::Bool:
        return "bool";
    case ConfigKeyKind::Int:
        return array ? "int_array" : "int";
    }
    // Reached only for a value outside the enumeration.
    return "?";
}

// ---- the skeleton written from the model ----------------------------------

struct Skeleton {
    // Type names in the order the file lists them, needed beside the object below because that one
    // loses the order.
    QStringList order;
    // Maps a type name to its array of key rows, each holding suffix, kind name and default.
    QJsonObject types;
};

// Reads the file once, on first use, and shares the result among all tests. A failed open leaves
// an empty skeleton that is kept for the rest of the run, so the tests detect it by size and not
// by an error value.
const Skeleton& skeleton()
{
    static const Skeleton s = [] {
        Skeleton out;
        QFile f(QStringLiteral(OX_CONFIG_SKELETON));
        if (!f.open(QIODevice::ReadOnly)) {
            return out;
        }
        const QByteArray data = f.readAll();
        // Text that doesn't parse gives a null document and therefore an empty object; the name
        // scan below works on the raw bytes and doesn't notice.
        out.types = QJsonDocument::fromJson(data).object();
        // QJsonObject sorts its keys; the file's own order is the model order.
        int pos = 0;
        // Finds top-level names by layout: a newline, exactly one space, then a quote. Deeper
        // indented lines don't match, so reformatting the file with another indent breaks the
        // order list.
        while ((pos = data.indexOf("\n \"", pos)) >= 0) {
            // Skips newline, space and quote. If the file starts with a brace and the newline is
            // at offset 1, the name Errors starts at 4, its closing quote is at 10, and mid(4, 6)
            // cuts it out.
            const int start = pos + 3;
            const int end = data.indexOf('"', start);
            out.order << QString::fromUtf8(data.mid(start, end - start));
            // Resuming at the closing quote is enough to move on, since the next match has to
            // begin with a newline.
            pos = end;
        }
        return out;
    }();
    return s;
}

// Whether element `index` of key `key` holds the JSON default.
bool holdsDefault(const ConfigRecordType& t, void* params, int key, int index, const QJsonValue& want)
{
    const void* e = element(t, params, key, index);
    // The JSON type is tested along with the value because Qt's conversions fall back quietly: a
    // missing or wrongly typed entry reads as an empty text, 0 or false, and would otherwise pass
    // for such a default.
    switch (t.keys[key].kind) {
    case ConfigKeyKind::Text:
    case ConfigKeyKind::Input:
        return *static_cast<const QString*>(e) == want.toString() && want.isString();
    case ConfigKeyKind::Float: {
        // JSON numbers are doubles, so the wanted value is narrowed to float first. Comparing the
        // bytes afterwards tells -0.0 from +0.0, which == would not.
        const float expected = float(want.toDouble());
        return std::memcmp(e, &expected, sizeof expected) == 0 && want.isDouble();
    }
    case ConfigKeyKind::Unsigned:
        // A double holds each 32-bit integer exactly, so even a default of 4294967295 survives the
        // conversion.
        return *static_cast<const quint32*>(e) == quint32(want.toDouble()) && want.isDouble();
    case ConfigKeyKind::Bool:
        return *static_cast<const bool*>(e) == want.toBool() && want.isBool();
    case ConfigKeyKind::Int:
        return *static_cast<const qint32*>(e) == qint32(want.toDouble()) && want.isDouble();
    }
    return false;
}

// ---- all types, through the table -----------------------------------------

TEST(ConfigRecordTable, HoldsTheModelsTypesInModelOrder)
{
    const Skeleton& s = skeleton();
    // Has to stop the test on failure, because the loop below indexes s.order with table
    // positions.
    ASSERT_EQ(s.order.size(), 79) << "skeleton " << OX_CONFIG_SKELETON << " unreadable or incomplete";
    ASSERT_EQ(oxgen::configRecordTypeCount(), 79);
    int keys = 0;
    int inputs = 0;
    for (int i = 0; i < oxgen::configRecordTypeCount(); ++i) {
        const ConfigRecordType& t = oxgen::configRecordType(i);
        // Position in the table, the stored index and the place in the file must all agree.
        EXPECT_EQ(t.modelIndex, i);
        EXPECT_EQ(QString::fromLatin1(t.typeName), s.order[i]);
        keys += t.keyCount;
        inputs += t.inputCount;
    }
    // The totals over all types change as soon as a key is added or dropped, so they have to be
    // updated along with the model.
    EXPECT_EQ(keys, 1411);
    EXPECT_EQ(inputs, 417);
    EXPECT_STREQ(oxgen::configRecordType(0).typeName, "Errors");
    EXPECT_STREQ(oxgen::configRecordType(78).typeName, "Tcp");
}

// A class prefix alone, or a prefix followed by an unknown name, must give null and not some
// nearest match.
TEST(ConfigRecordTable, FindsNothingForUnknownNames)
{
    for (const char* name : {"", "CaConfigParams", "Nope", "CaConfigParamsfft", "fft"}) {
        EXPECT_EQ(oxgen::findConfigRecordType(QString::fromLatin1(name)), nullptr) << name;
    }
}

// Each call runs in a child process that must die with this text on its error output. The bound 79
// is part of the expected message, so it changes together with the type count.
TEST(ConfigRecordTableDeathTest, RefusesAnIndexOutsideTheModel)
{
    EXPECT_DEATH(oxgen::configRecordType(79), "modelIndex >= 0 && modelIndex < 79");
    EXPECT_DEATH(oxgen::configRecordType(-1), "modelIndex >= 0 && modelIndex < 79");
}

// Builds the label for failure messages: key -1 gives "Errors summary", while a real key gives its
// type and suffix, such as "Ethernet .WLAN_PSK".
std::string where(const ConfigRecordType& t, int key)
{
    return std::string(t.typeName) + (key < 0 ? std::string(" summary") : " " + std::string(t.keys[key].suffix));
}

// Runs check once for every module type, in model order.
template <class Check>
void forEachType(Check check)
{
    for (int i = 0; i < oxgen::configRecordTypeCount(); ++i) {
        const ConfigRecordType& t = oxgen::configRecordType(i);
        // Adds the type name to each failure reported inside check. An ASSERT in check leaves only
        // that one call, so the remaining types are still tested.
        SCOPED_TRACE(t.typeName);
        check(t);
    }
}

// Parameter class, flag class, common prefix and bare name all have to lead to the same record.
// The comparison is by address, so the lookup must hand out the table's own entry and not a copy.
TEST(EveryModuleType, IsCreatedByItsClassNames)
{
    forEachType([](const ConfigRecordType& t) {
        const QString name = QString::fromLatin1(t.typeName);
        for (const QString& className : {QStringLiteral("CaConfigParams") + name, QStringLiteral("CaConfigDiff") + name,
                                         QStringLiteral("CaConfig") + name, name}) {
            EXPECT_EQ(oxgen::findConfigRecordType(className), &t) << className.toStdString();
        }
        EXPECT_EQ(QString::fromLatin1(t.paramsClassName), QStringLiteral("CaConfigParams") + name);
        EXPECT_EQ(QString::fromLatin1(t.diffClassName), QStringLiteral("CaConfigDiff") + name);
        ParamsPtr p = newParams(t);
        DiffPtr d = newDiff(t);
        EXPECT_NE(p.get(), nullptr);
        EXPECT_NE(d.get(), nullptr);
    });
}

TEST(EveryModuleType, KeysAndDefaultsAreThoseOfTheModel)
{
    forEachType([](const ConfigRecordType& t) {
        const QJsonArray keys = skeleton().types.value(QLatin1String(t.typeName)).toArray();
        // Stops this type on a mismatch, since the rows are then read by key index.
        ASSERT_EQ(keys.size(), t.keyCount) << t.typeName;
        ParamsPtr p = newParams(t);
        int inputs = 0;
        for (int i = 0; i < t.keyCount; ++i) {
            const oxgen::ConfigKeyInfo& k = t.keys[i];
            const QJsonArray row = keys[i].toArray();
            EXPECT_EQ(row[0].toString(), QLatin1String(k.suffix)) << where(t, i);
            EXPECT_EQ(row[1].toString(), QLatin1String(kindName(k.kind, k.rows != 0))) << where(t, i);
            // Ties the kind to the suffix in both directions: an input key must end in .config,
            // and no other kind may.
            EXPECT_EQ(k.kind == ConfigKeyKind::Input, QByteArray(k.suffix).endsWith(".config")) << where(t, i);
            if (k.kind == ConfigKeyKind::Input) {
                ++inputs;
                // ASSERT and not EXPECT, because the next line dereferences the address. Only
                // input keys have a companion word; for the others the address must be null.
                ASSERT_NE(t.companionAddress(p.get(), i), nullptr) << where(t, i);
                EXPECT_EQ(*t.companionAddress(p.get(), i), 0u) << where(t, i);
            } else {
                EXPECT_EQ(t.companionAddress(p.get(), i), nullptr) << where(t, i);
            }
            // A scalar has its default directly in the third column, while an array has a list of
            // rows there, each a list of columns.
            if (k.rows == 0) {
                EXPECT_TRUE(holdsDefault(t, p.get(), i, 0, row[2]))
                    << where(t, i) << " holds " << oxgen::configValueText(t, p.get(), i).toStdString();
                continue;
            }
            const QJsonArray rows = row[2].toArray();
            ASSERT_EQ(rows.size(), k.rows) << where(t, i);
            for (int r = 0; r < k.rows; ++r) {
                const QJsonArray cols = rows[r].toArray();
                ASSERT_EQ(cols.size(), k.cols) << where(t, i);
                for (int c = 0; c < k.cols; ++c) {
                    // The flat index follows the row-major layout: in an array of 8 by 20, element
                    // [7][19] is 7 * 20 + 19 = 159, the last one.
                    EXPECT_TRUE(holdsDefault(t, p.get(), i, r * k.cols + c, cols[c])) << where(t, i) << " [" << r << "][" << c << "]";
                }
            }
        }
        EXPECT_EQ(inputs, t.inputCount);
        // One past the last key is out of range and must give null. For flags the lower bound lies
        // at -2, since -1 is the summary.
        EXPECT_EQ(t.keyAddress(p.get(), t.keyCount), nullptr);
        DiffPtr d = newDiff(t);
        EXPECT_EQ(t.flagAddress(d.get(), t.keyCount), nullptr);
        EXPECT_EQ(t.flagAddress(d.get(), -2), nullptr);
    });
}

TEST(EveryModuleType, OneChangedKeySetsItsFlagAndTheSummaryInBothSets)
{
    forEachType([](const ConfigRecordType& t) {
        ParamsPtr current = newParams(t);
        for (int i = 0; i < t.keyCount; ++i) {
            // Testing the first and the last element shows that the comparison covers an array to
            // its end. For a scalar both indices are 0 and the check simply runs twice.
            for (int e : {0, elementCount(t.keys[i]) - 1}) {
                ParamsPtr fresh = newParams(t);
                changeElement(t, fresh.get(), i, e);
                DiffPtr changed = newDiff(t);
                DiffPtr initialized = newDiff(t);
                // The order of arguments matters to the callers: newly read values first, then the
                // held ones, then the two flag sets to mark.
                t.checkConfiguration(fresh.get(), current.get(), changed.get(), initialized.get());
                // The braces make a list of two elements; parentheses would be taken as a count
                // and a fill value.
                const std::vector<int> want{-1, i};
                EXPECT_EQ(setFlags(t, changed.get()), want) << where(t, i) << " element " << e;
                EXPECT_EQ(setFlags(t, initialized.get()), want) << where(t, i) << " element " << e;
            }
        }
    });
}

// First shows that two default sets compare equal, then that comparing equal sets leaves raised
// flags standing. Callers therefore have to clear the changed flags themselves before each
// comparison.
TEST(EveryModuleType, EqualSetsRaiseNoFlagAndClearNone)
{
    forEachType([](const ConfigRecordType& t) {
        ParamsPtr a = newParams(t);
        ParamsPtr b = newParams(t);
        DiffPtr changed = newDiff(t);
        DiffPtr initialized = newDiff(t);
        t.checkConfiguration(a.get(), b.get(), changed.get(), initialized.get());
        EXPECT_TRUE(setFlags(t, changed.get()).empty());
        EXPECT_TRUE(setFlags(t, initialized.get()).empty());

        // With true as argument this raises all flags, the summary included, despite the name of
        // the function.
        t.clearChangedFlags(changed.get(), true);
        t.clearChangedFlags(initialized.get(), true);
        t.checkConfiguration(a.get(), b.get(), changed.get(), initialized.get());
        EXPECT_EQ(setFlags(t, changed.get()), allFlags(t));
        EXPECT_EQ(setFlags(t, initialized.get()), allFlags(t));
    });
}

// Changes each element of the source first, so that a value left out of the copy still holds its
// default in the target and shows up as a difference.
TEST(EveryModuleType, CopyTakesEveryValueButNoCompanionWord)
{
    forEachType([](const ConfigRecordType& t) {
        ParamsPtr source = newParams(t);
        ParamsPtr target = newParams(t);
        for (int i = 0; i < t.keyCount; ++i) {
            for (int e = 0; e < elementCount(t.keys[i]); ++e) {
                changeElement(t, source.get(), i, e);
            }
            // A non-null address picks out the input keys. Source and target get different words,
            // so a copied word could not be mistaken for the one already there.
            if (quint32* w = t.companionAddress(source.get(), i)) {
                *w = 0xdeadbeefu;
                *t.companionAddress(target.get(), i) = 7u;
            }
        }
        t.copyParams(target.get(), source.get());
        // Copying a set onto itself must leave its values intact; the comparison below would show
        // a loss.
        t.copyParams(target.get(), target.get());
        DiffPtr changed = newDiff(t);
        DiffPtr initialized = newDiff(t);
        // Uses the comparison itself as the proof of the copy: no flag may be raised between
        // source and target.
        t.checkConfiguration(source.get(), target.get(), changed.get(), initialized.get());
        EXPECT_TRUE(setFlags(t, changed.get()).empty()) << t.typeName;
        for (int i = 0; i < t.keyCount; ++i) {
            if (quint32* w = t.companionAddress(target.get(), i)) {
                EXPECT_EQ(*w, 7u) << where(t, i);
            }
            // Numeric arrays copy bit for bit, so they compare equal byte by byte.
            if (t.keys[i].rows != 0 && t.keys[i].kind != ConfigKeyKind::Text) {
                // Text arrays are left out because QString objects refer to their characters, so
                // equal texts need not have equal object bytes.
                EXPECT_EQ(std::memcmp(t.keyAddress(source.get(), i), t.keyAddress(target.get(), i),
                                      elementSize(t.keys[i].kind) * size_t(elementCount(t.keys[i]))),
                          0)
                    << where(t, i);
            }
        }
    });
}

TEST(EveryModuleType, FlagSetsClearCopyAndMarkNeverSetKeys)
{
    forEachType([](const ConfigRecordType& t) {
        DiffPtr d = newDiff(t);
        EXPECT_TRUE(setFlags(t, d.get()).empty());

        // A pattern that sets every other flag, summary included.
        for (int i = -1; i < t.keyCount; i += 2) {
            *t.flagAddress(d.get(), i) = true;
        }
        // With five keys the pattern is {-1, 1, 3}. Mixing raised and clear flags lets the copies
        // below fail on either kind of mistake.
        const std::vector<int> pattern = setFlags(t, d.get());
        // copyDiff returns a new set that the caller owns, hence the deleter of the same type.
        DiffPtr copy(t.copyDiff(d.get()), DiffDeleter{&t});
        EXPECT_EQ(setFlags(t, copy.get()), pattern);
        DiffPtr other = newDiff(t);
        // All flags are raised beforehand so that copyChangedFlags has to write the clear ones as
        // well, and not merely add the raised ones.
        t.clearChangedFlags(other.get(), true);
        t.copyChangedFlags(other.get(), d.get());
        EXPECT_EQ(setFlags(t, other.get()), pattern);
        t.clearChangedFlags(other.get(), false);
        EXPECT_TRUE(setFlags(t, other.get()).empty());

        // Never configured: copyInitialized marks every key and the summary.
        DiffPtr initialized = newDiff(t);
        t.copyInitialized(other.get(), initialized.get());
        EXPECT_EQ(setFlags(t, other.get()), allFlags(t));
        // The set that is consulted must stay as it was: marking keys as changed doesn't count as
        // having configured them.
        EXPECT_TRUE(setFlags(t, initialized.get()).empty());

        // Every key ever set and nothing changed: nothing to mark.
        DiffPtr quiet = newDiff(t);
        t.clearChangedFlags(initialized.get(), true);
        t.copyInitialized(quiet.get(), initialized.get());
        EXPECT_TRUE(setFlags(t, quiet.get()).empty());
    });
}

TEST(EveryModuleType, ValueTextsNeverShowASecret)
{
    forEachType([](const ConfigRecordType& t) {
        ParamsPtr p = newParams(t);
        const QString secret = QStringLiteral("s3cr3t-Value");
        for (int i = 0; i < t.keyCount; ++i) {
            // Plants a recognisable text in each scalar text key, so that the second loop can tell
            // a masked value from one that is printed.
            if (t.keys[i].kind == ConfigKeyKind::Text && t.keys[i].rows == 0) {
                *static_cast<QString*>(t.keyAddress(p.get(), i)) = secret;
            }
        }
        for (int i = 0; i < t.keyCount; ++i) {
            const QString text = oxgen::configValueText(t, p.get(), i);
            if (t.keys[i].secret) {
                // Searches for the first part of the planted text only, so a shortened value would
                // be found too.
                EXPECT_FALSE(text.contains(QStringLiteral("s3cr3t"))) << where(t, i);
                // The placeholder still tells that a value is present, which keeps the output
                // useful without revealing it.
                EXPECT_EQ(text, QStringLiteral("<secret, set>")) << where(t, i);
            } else if (t.keys[i].kind == ConfigKeyKind::Text && t.keys[i].rows == 0) {
                // The counterpart check: masking must not spread to ordinary text keys.
                EXPECT_TRUE(text.contains(secret)) << where(t, i);
            }
        }
    });
}

TEST(ConfigSecrets, TheCredentialsAreMarked)
{
    const struct {
        const char* type;
        const char* key;
    } cases[] = {
        {"Ethernet", ".WLAN_PSK"},   {"Ethernet", ".RadiusSecret"}, {"Ethernet", ".SNMP_AuthPwd"},
        {"Ethernet", ".SNMP_PrivPwd"}, {"BasicSecurity", ".adminPw"},
    };
    // The total over all types and the five named keys together pin down the exact set. Marking a
    // further key breaks the count, and moving a mark breaks one of the named checks.
    int marked = 0;
    for (int i = 0; i < oxgen::configRecordTypeCount(); ++i) {
        const ConfigRecordType& t = oxgen::configRecordType(i);
        for (int k = 0; k < t.keyCount; ++k) {
            marked += t.keys[k].secret ? 1 : 0;
        }
    }
    EXPECT_EQ(marked, 5);
    for (const auto& c : cases) {
        const ConfigRecordType* t = oxgen::findConfigRecordType(QLatin1String(c.type));
        ASSERT_NE(t, nullptr);
        bool found = false;
        for (int k = 0; k < t->keyCount; ++k) {
            if (std::strcmp(t->keys[k].suffix, c.key) == 0) {
                found = true;
                EXPECT_TRUE(t->keys[k].secret) << c.key;
            }
        }
        // Without this a renamed key would pass unnoticed, because the loop would never reach its
        // check.
        EXPECT_TRUE(found) << c.key;
    }
}

// ---- the comparison rules on representative types -------------------------

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Scalar floats follow the != operator with no tolerance. The two zeros are equal, NaN differs
// even from itself and so counts as changed on each comparison, and 230.00002f, the next float
// above 230, already counts as a change.
TEST(ConfigCompare, FloatKeysCompareAsIeeeValues)
{
    const struct {
        float held;
        float read;
        bool differs;
    } cases[] = {
        {0.0f, -0.0f, false},
        {-0.0f, 0.0f, false},
        {kNaN, kNaN, true},
        {1.0f, kNaN, true},
        {kNaN, 1.0f, true},
        {230.0f, 230.0f, false},
        {230.0f, 230.00002f, true},
    };
    for (const auto& c : cases) {
        CaConfigParamsRms held;
        CaConfigParamsRms read;
        held.ZeroPointSupressionVoltage = c.held;
        read.ZeroPointSupressionVoltage = c.read;
        CaConfigDiffRms changed;
        CaConfigDiffRms initialized;
        CaConfigDiffRms::checkConfiguration(read, held, changed, initialized);
        EXPECT_EQ(changed.ZeroPointSupressionVoltage, c.differs) << c.held << " -> " << c.read;
        EXPECT_EQ(changed.mSummary, c.differs) << c.held << " -> " << c.read;
        EXPECT_EQ(initialized.ZeroPointSupressionVoltage, c.differs) << c.held << " -> " << c.read;
    }
}

// Arrays follow the opposite rule to scalars: -0.0 against 0.0 is a change, while a NaN with
// unchanged bits is not.
TEST(ConfigCompare, NumericArraysCompareByteByByte)
{
    // Two quiet NaNs that differ only in their low bits. They are built by copying bits, since
    // arithmetic gives no control over which NaN results.
    quint32 nanBits = 0x7fc00001u;
    float nanA;
    std::memcpy(&nanA, &nanBits, sizeof nanA);
    nanBits = 0x7fc00002u;
    float nanB;
    std::memcpy(&nanB, &nanBits, sizeof nanB);
    const struct {
        float held;
        float read;
        bool differs;
    } cases[] = {
        {0.0f, -0.0f, true},     // the same value, different bytes
        {nanA, nanA, false},     // the same bytes
        {nanA, nanB, true},
        {1.25f, 1.25f, false},
    };
    for (const auto& c : cases) {
        // Rows 0 and 7 with column 19 reach the end of the first row and the very last element of
        // the array.
        for (int r : {0, 7}) {
            CaConfigParamsAdcReader held;
            CaConfigParamsAdcReader read;
            held.adjustGain[r][19] = c.held;
            read.adjustGain[r][19] = c.read;
            CaConfigDiffAdcReader changed;
            CaConfigDiffAdcReader initialized;
            CaConfigDiffAdcReader::checkConfiguration(read, held, changed, initialized);
            EXPECT_EQ(changed.adjustGain, c.differs) << c.held << " -> " << c.read << " row " << r;
            EXPECT_EQ(changed.mSummary, c.differs);
            // A difference in one array must not raise the flag of its neighbour.
            EXPECT_FALSE(changed.adjustOffset);
        }
    }
    CaConfigParamsR2V_ModbusStrings held;
    CaConfigParamsR2V_ModbusStrings read;
    // Both sets start from the same defaults, so this one element is the only difference between
    // them.
    read.SlaveID[3][0] = 1;
    CaConfigDiffR2V_ModbusStrings changed;
    CaConfigDiffR2V_ModbusStrings initialized;
    CaConfigDiffR2V_ModbusStrings::checkConfiguration(read, held, changed, initialized);
    EXPECT_TRUE(changed.SlaveID);
    EXPECT_TRUE(initialized.SlaveID);
}

// Only the characters count. A null and an empty text are equal, a text joined from two parts
// equals the whole one, and both letter case and a single blank make a difference.
TEST(ConfigCompare, TextsCompareByContentWithNullEqualToEmpty)
{
    const struct {
        QString held;
        QString read;
        bool differs;
    } cases[] = {
        {QString(), QString(QLatin1String("")), false},
        {QString(QLatin1String("")), QString(), false},
        {QString::fromUtf8("Europe/Berlin"), QString::fromUtf8("Europe/") + QString::fromUtf8("Berlin"), false},
        {QStringLiteral("UTC"), QStringLiteral("utc"), true},
        {QString(), QStringLiteral(" "), true},
    };
    for (const auto& c : cases) {
        CaConfigParamsRtc held;
        CaConfigParamsRtc read;
        held.TimeZoneInfo = c.held;
        read.TimeZoneInfo = c.read;
        held.ntpd_config = c.held;
        read.ntpd_config = c.read;
        CaConfigDiffRtc changed;
        CaConfigDiffRtc initialized;
        CaConfigDiffRtc::checkConfiguration(read, held, changed, initialized);
        EXPECT_EQ(changed.TimeZoneInfo, c.differs) << c.held.toStdString() << " -> " << c.read.toStdString();
        EXPECT_EQ(changed.ntpd_config, c.differs) << c.held.toStdString() << " -> " << c.read.toStdString();

        // The same rule for every element of a text array.
        CaConfigParamsLoggerQualityEvent heldArrays;
        CaConfigParamsLoggerQualityEvent readArrays;
        heldArrays.rmsLoggers[10][0] = c.held;
        readArrays.rmsLoggers[10][0] = c.read;
        CaConfigDiffLoggerQualityEvent arrayChanged;
        CaConfigDiffLoggerQualityEvent arrayInitialized;
        CaConfigDiffLoggerQualityEvent::checkConfiguration(readArrays, heldArrays, arrayChanged, arrayInitialized);
        EXPECT_EQ(arrayChanged.rmsLoggers, c.differs) << c.held.toStdString() << " -> " << c.read.toStdString();
        // Nothing was written to this second array, so its flag must stay down whatever the case.
        EXPECT_FALSE(arrayChanged.sampleLoggers);
    }
}

// The words differ between the two sets in three places, yet no flag may rise. After the copy the
// text has arrived, while the target keeps its own words: 0, 0 and 9, not 42 and 0xffffffff.
TEST(ConfigCompare, CompanionWordsAreNeitherComparedNorCopied)
{
    CaConfigParamsTcp held;
    CaConfigParamsTcp read;
    read.inputvtq_config_word = 42;
    read.inputctq_config_word = 0xffffffffu;
    held.inputvtqext_config_word = 9;
    CaConfigDiffTcp changed;
    CaConfigDiffTcp initialized;
    CaConfigDiffTcp::checkConfiguration(read, held, changed, initialized);
    EXPECT_FALSE(changed.mSummary);
    EXPECT_FALSE(initialized.mSummary);

    read.inputvtq_config = QStringLiteral("rms.rms1.U1");
    held.copyConfiguration(read);
    EXPECT_EQ(held.inputvtq_config, QStringLiteral("rms.rms1.U1"));
    EXPECT_EQ(held.inputvtq_config_word, 0u);
    EXPECT_EQ(held.inputctq_config_word, 0u);
    EXPECT_EQ(held.inputvtqext_config_word, 9u);
}

// The life of the flags of one configuration object, as its reader and channel
// base drive them: configure = clear changed, compare, take over.
template <class Params, class Diff>
void configureWith(Params& held, Diff& changed, Diff& initialized, const Params& read)
{
    // The order of the three steps is fixed. The comparison only raises flags, so old ones must go
    // first, and it must run before the copy, after which no difference would be left. The
    // initialized set isn't cleared, so it gathers each key that ever changed.
    changed.clearChangedFlags(false);
    Diff::checkConfiguration(read, held, changed, initialized);
    held.copyConfiguration(read);
}

TEST(ConfigFlagLife, CopyInitializedAfterTheFirstConfigureMarksTheRest)
{
    CaConfigParamsLimit held;
    CaConfigDiffLimit changed;
    CaConfigDiffLimit initialized;
    CaConfigParamsLimit read;
    // Starting from the held values leaves the input text set next as the only difference.
    read.copyConfiguration(held);
    read.measuredvalue_config = QStringLiteral("rms.rms1.U1");
    configureWith(held, changed, initialized, read);
    EXPECT_TRUE(changed.measuredvalue_config);
    EXPECT_TRUE(initialized.measuredvalue_config);

    // The channel base re-made the input and cleared its flag.
    changed.measuredvalue_config = false;
    // Marks those keys whose flag in the initialized set is still down. The input is already
    // recorded there, so its cleared flag stays down while the two limits are raised.
    changed.copyInitialized(initialized);
    EXPECT_TRUE(changed.mSummary);
    EXPECT_FALSE(changed.measuredvalue_config);
    EXPECT_TRUE(changed.onlimit);
    EXPECT_TRUE(changed.offlimit);

    // A second copyInitialized changes nothing more.
    changed.copyInitialized(initialized);
    EXPECT_FALSE(changed.measuredvalue_config);

    // Reading the same values again: nothing changed, nothing newly ever-set.
    configureWith(held, changed, initialized, read);
    EXPECT_FALSE(changed.mSummary);
    EXPECT_FALSE(changed.measuredvalue_config);
    // The mark came from copyInitialized and not from a difference, so the clearing step at the
    // start of the next configure removed it.
    EXPECT_FALSE(changed.onlimit);
    EXPECT_TRUE(initialized.mSummary);
    EXPECT_TRUE(initialized.measuredvalue_config);
    // copyInitialized never wrote to this set, so a key that has kept its default is still not
    // recorded as set.
    EXPECT_FALSE(initialized.onlimit);

    // A value that changes and returns is marked both times and stays ever-set.
    read.onlimit = 5.0f;
    configureWith(held, changed, initialized, read);
    EXPECT_TRUE(changed.onlimit);
    // The held value is 5 by now, so going back to 0 is a change like any other; the comparison
    // knows only the last values taken over.
    read.onlimit = 0.0f;
    configureWith(held, changed, initialized, read);
    EXPECT_TRUE(changed.onlimit);
    EXPECT_TRUE(initialized.onlimit);
}

// A key not yet recorded gets marked and raises the summary. Once it is recorded nothing is
// marked, and the summary keeps its former state: it is never lowered, as the last case shows with
// true staying true.
TEST(ConfigFlagLife, SingleKeyTypesFollowTheirOneKey)
{
    const struct {
        bool initializedFlag;
        bool summaryBefore;
        bool keyAfter;
        bool summaryAfter;
    } cases[] = {
        {false, false, true, true},
        {true, false, false, false},
        {true, true, false, true},
    };
    for (const auto& c : cases) {
        CaConfigDiffCsvGenerator changed;
        CaConfigDiffCsvGenerator initialized;
        initialized.progress_config = c.initializedFlag;
        changed.mSummary = c.summaryBefore;
        changed.copyInitialized(initialized);
        EXPECT_EQ(changed.progress_config, c.keyAfter);
        EXPECT_EQ(changed.mSummary, c.summaryAfter);
    }
}

// ---- defaults worth a look of their own -------------------------------------

TEST(ConfigDefaults, AdcReaderStartsWithZeroAdjustmentAndTheAcquisitionSettings)
{
    CaConfigParamsAdcReader p;
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 20; ++c) {
            quint32 bits;
            // Looks at the bits because == would accept -0.0 as well. Arrays compare byte by byte,
            // so a default of -0.0 would later differ from a reading of +0.0.
            std::memcpy(&bits, &p.adjustGain[r][c], sizeof bits);
            EXPECT_EQ(bits, 0u) << "adjustGain[" << r << "][" << c << "] is not +0.0";
            EXPECT_EQ(p.adjustOffset[r][c], 0.0f);
            EXPECT_EQ(p.adjustPoint[r][c], 0.0f);
        }
        EXPECT_EQ(p.adjustNumberOfPoints[r][0], 0);
    }
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 20; ++c) {
            EXPECT_EQ(p.adjustCosPhi[r][c], 0.0f);
            EXPECT_EQ(p.adjustSinPhi[r][c], 0.0f);
        }
    }
    for (float ratio : {p.PrimaryVT, p.PrimaryCT, p.SecondaryVT, p.SecondaryCT, p.PrimaryVT_Un, p.SecondaryVT_Un}) {
        EXPECT_EQ(ratio, 0.0f);
    }
    EXPECT_EQ(p.oor_level, 29800u);
    EXPECT_EQ(p.MaxVoltage, 480.0f);
    EXPECT_EQ(p.adcDevice, QStringLiteral("/dev/adc"));
    // The f suffix matters: against a double literal the narrowed member would not compare equal.
    EXPECT_EQ(p.adcSimCurrentFactor, 0.0003637754f);
    EXPECT_TRUE(p.VoltageChannel4);
    EXPECT_TRUE(p.CurrentChannel4);
    // Left open by the records; we start them at zero.
    EXPECT_EQ(p.RogowskiType[0][0], 0.0f);
    for (int r = 0; r < 6; ++r) {
        EXPECT_EQ(p.AmmeterType[r][0], 0.0f);
    }
}

TEST(ConfigDefaults, SpotValues)
{
    CaConfigParamsTriggerRms trigger;
    EXPECT_EQ(trigger.pretrigRms, 100u);
    EXPECT_EQ(trigger.factorSamples, 18000u);
    EXPECT_EQ(trigger.pretrigSamples, 1800u);
    EXPECT_EQ(trigger.maxRmsItems, 18000u);
    EXPECT_EQ(trigger.maxSampleItems, 3600u);

    CaConfigParamsDisplay display;
    EXPECT_EQ(display.Date, QStringLiteral("2015-04-17"));
    EXPECT_EQ(display.Time, QStringLiteral("12:00:00"));
    EXPECT_EQ(display.brightness, 0);

    CaConfigParamsRcm rcm;
    // The largest unsigned 32-bit value, so the member has to stay unsigned for the comparison to
    // hold.
    EXPECT_EQ(rcm.setAdjustPoint, 4294967295u);
    EXPECT_EQ(rcm.adjustNumberOfPoints, 6u);
    EXPECT_EQ(rcm.adjustPointPGA[0][5], 0);

    CaConfigParamsEthernet ethernet;
    // Only the presence of a default name is required here, not its wording.
    EXPECT_FALSE(ethernet.HostName.isEmpty());
    EXPECT_TRUE(ethernet.WLAN_PSK.isEmpty());
    EXPECT_EQ(ethernet.SNMP_Port, 0u);

    CaConfigParamsXsnConfigurator xsn;
    EXPECT_EQ(xsn.ZeroPointSupressionRms, 10.0f);
    EXPECT_EQ(xsn.ZeroPointSupressionH1, 2.0f);
    EXPECT_EQ(xsn.ZeroPointSupressionUH1, 1.0f);
    EXPECT_FALSE(xsn.ZeroPointRealtivToNominal);

    CaConfigParamsLoggerQualityEvent quality;
    EXPECT_EQ(quality.maxFileSize, 500000u);
    // Only null is ruled out for this entry, whereas the one below must have no characters and may
    // be null or empty.
    EXPECT_FALSE(quality.rmsLoggers[0][0].isNull());
    EXPECT_TRUE(quality.rmsLoggers[10][0].isEmpty());

    CaConfigParamsAnalogOutput analog;
    // 48.75 has an exact binary form, so comparing for equality involves no rounding.
    EXPECT_EQ(analog.Enel_F_50Hz_tableX1, 48.75f);
    EXPECT_EQ(analog.Enel_F_limitMax, 20.0f);
    EXPECT_EQ(analog.LimitMax, 0.0f);
}

} // namespace
