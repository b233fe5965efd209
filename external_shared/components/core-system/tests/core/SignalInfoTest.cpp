/*
 * Checks that a signal description keeps its signature and content type and translates value names
 * to indexes and back. Names are stored from Latin-1 bytes with an index each, while lookups use
 * QString, so the conversion between the two is covered as well. A failed lookup gives -1 for an
 * index and an empty string for a name.
 */
#include "SignalInfo.h"

#include <gtest/gtest.h>

TEST(SignalInfo, KeepsSignatureAndContentType)
{
    const SignalInfo info("signalVoltage(VtqPointer)", "vtq");
    EXPECT_EQ(info.getSignature(), QByteArray("signalVoltage(VtqPointer)"));
    EXPECT_EQ(info.getContentType(), QByteArray("vtq"));
    EXPECT_TRUE(SignalInfo().getSignature().isEmpty());
}

TEST(SignalInfo, ValueNamesResolveToTheLowestIndexCarryingThem)
{
    struct Lookup
    {
        QString name;
        int index;
    };
    struct Case
    {
        const char* what;
        std::vector<MetaXtqValueName> names;
        std::vector<Lookup> lookups;
    };
    // The empty string finds index 0 as long as no name is stored there: it gives 0 for an empty
    // list, but -1 once index 0 is "L1".
    const Case cases[] = {
        {"three phases", {{"L1", 0}, {"L2", 1}, {"L3", 2}}, {{"L2", 1}, {"L1", 0}, {"L4", -1}, {"l2", -1}, {"", -1}}},
        {"a later record replaces the name at its index", {{"L2", 1}, {"N", 1}}, {{"N", 1}, {"L2", -1}}},
        {"the same name twice", {{"X", 7}, {"X", 4}}, {{"X", 4}}},
        {"no value names", {}, {{"L1", -1}, {"", 0}}},
        {"index 0 without name", {{"A", 2}}, {{"A", 2}, {"", 0}}},
        {"index 0 with an empty name", {{"", 0}, {"A", 1}}, {{"", 0}, {"A", 1}}},
        {"Latin-1 names", {{"\xB5V", 0}, {"\xE4", 3}}, {{QString::fromUtf8("µV"), 0}, {QString::fromUtf8("ä"), 3}}},
        // A name Latin-1 cannot carry does not match the '?' it would become.
        {"outside Latin-1", {{"?", 2}}, {{QString::fromUtf8("€"), -1}, {"?", 2}}},
    };
    for (const Case& c : cases) {
        SignalInfo info("s()", "vtq");
        // This first list must vanish entirely: a "stale" surviving at index 0 would make the
        // empty-name lookup of the "no value names" case give -1.
        info.createXtqValueNames({{"stale", 0}, {"stale", 9}});
        info.createXtqValueNames(c.names);
        for (const Lookup& l : c.lookups) {
            EXPECT_EQ(info.getIndex(l.name), l.index) << c.what << ": " << l.name.toStdString();
        }
    }
}

TEST(SignalInfo, NamesByIndex)
{
    SignalInfo info("s()", "vtq");
    info.createXtqValueNames({{"L1", 0}, {"\xB5V", 5}});
    EXPECT_EQ(info.getName(0), QString("L1"));
    EXPECT_EQ(info.getName(5), QString::fromUtf8("µV"));
    EXPECT_TRUE(info.getName(1).isEmpty());
    EXPECT_TRUE(info.getName(-1).isEmpty());
}
