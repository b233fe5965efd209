/*
 * Tests the binary DAT reader and writer, the command line converter and the depth limit of the
 * XML reader, mostly against one fixture that exists in both forms. The helpers at the top read
 * and patch fields at fixed offsets, so a test can damage a single field of a good file, renew its
 * checksum and expect one particular error. Other tests build trees in memory and check that a
 * writer refuses what its reader would not give back.
 */
#include "IDATDomParser.h"
#include "IXMLDomParser.h"
#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <cstring>
#include <functional>

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

// The XML form of the fixture is the reference for the DAT tests. White space between elements is
// skipped, as the DAT tree has no such text.
ITCNode fixtureFromXml()
{
    IXMLDomParser parser;
    parser.setSkipIgnorableSpaces(true);
    IXMLResults results;
    ITCNode root = parser.parseFile(OXENUM_FIXTURE_XML, "", &results);
    EXPECT_EQ(results.error, 0) << IXMLDomParser::getErrorMessage(results).toStdString();
    return root;
}

// Field access by the documented layout.
quint32 get32(const QByteArray& d, qint64 at)
{
    quint32 v = 0;
    // Fields are stored low byte first, so the loop starts at the highest byte. Bytes 2C 01 00 00
    // give 0, 0, 1 and then 1 * 256 + 44 = 300. The cast to uchar keeps bytes above 7F from being
    // sign-extended over the rest.
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<uchar>(d[static_cast<int>(at + i)]);
    }
    return v;
}

void set32(QByteArray& d, qint64 at, quint32 v)
{
    // The reverse of get32: the lowest byte goes first, so 300 is stored as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) {
        d[static_cast<int>(at + i)] = static_cast<char>(v >> (8 * i));
    }
}

void set16(QByteArray& d, qint64 at, quint16 v)
{
    d[static_cast<int>(at)] = static_cast<char>(v);
    d[static_cast<int>(at + 1)] = static_cast<char>(v >> 8);
}

// Recomputes the checksum, as a hostile writer would.
void reseal(QByteArray& d)
{
    // The checksum is the last four bytes and covers everything before them, so this must run
    // after the last change to the data.
    set32(d, d.size() - 4, IDATDomParser::crc32(d.constData(), d.size() - 4));
}

// Header fields of a DAT file, read once at construction, with helpers that give the byte position
// of a table entry. A string entry is offset and length (8 bytes); an element is name, text,
// parent, first attribute and attribute count (20 bytes); an attribute is name and value (8
// bytes). The values are a snapshot and do not follow later patches to the data.
struct Layout
{
    quint32 fileSize, stringCount, stringTable, stringData, stringDataSize;
    quint32 elementCount, elementTable, attributeCount, attributeTable;

    explicit Layout(const QByteArray& d)
        : fileSize(get32(d, 12)), stringCount(get32(d, 16)), stringTable(get32(d, 20)), stringData(get32(d, 24)),
          stringDataSize(get32(d, 28)), elementCount(get32(d, 32)), elementTable(get32(d, 36)),
          attributeCount(get32(d, 40)), attributeTable(get32(d, 44))
    {
    }
    qint64 string(quint32 i) const { return stringTable + qint64(i) * 8; }
    // The index is widened first so that the product is computed in 64 bits. Element 2 starts 40
    // bytes into the table, and its attribute count is 16 bytes further on.
    qint64 element(quint32 i) const { return elementTable + qint64(i) * 20; }
    qint64 attribute(quint32 i) const { return attributeTable + qint64(i) * 8; }
};

// String offsets count from the start of the string data, not from the start of the file.
QByteArray stringAt(const QByteArray& d, const Layout& l, quint32 i)
{
    return d.mid(static_cast<int>(l.stringData + get32(d, l.string(i))), static_cast<int>(get32(d, l.string(i) + 4)));
}

quint32 stringIndex(const QByteArray& d, const Layout& l, const QByteArray& s)
{
    for (quint32 i = 0; i < l.stringCount; ++i) {
        if (stringAt(d, l, i) == s) {
            return i;
        }
    }
    // Records a failure but lets the test go on, so the 0 returned here is only a filler and not a
    // match.
    ADD_FAILURE() << "string not in table: " << s.constData();
    return 0;
}

// Builds a tree of exactly depth levels, one element on each. The root is the first level, so the
// loop starts at 1 and chain(1) is a lone root.
ITCNode chain(int depth)
{
    ITCNode root = ITCNode::createRoot("level");
    ITCNode node = root;
    for (int i = 1; i < depth; ++i) {
        node = node.addChild("level");
    }
    return root;
}

} // namespace

TEST(DatForm, BothFormsOfTheFixtureGiveTheSameTreeAndAbsentAttributesStayAbsent)
{
    const ITCNode fromXml = fixtureFromXml();
    IDATDomParser dat;
    IDATResults results;
    const ITCNode fromDat = dat.parseFile(OXENUM_FIXTURE_DAT, "", &results);
    ASSERT_EQ(results.error, 0) << IDATDomParser::getErrorMessage(results).toStdString();
    EXPECT_TRUE(fromDat.sameTree(fromXml));

    // The tagged element is found below the root, as with the XML reader.
    const ITCNode meta = dat.parseFile(OXENUM_FIXTURE_DAT, "meta", &results);
    ASSERT_EQ(results.error, 0);
    EXPECT_STREQ(meta.getName(), "meta");
    const ITCNode group = meta.getChildNode("group");
    // Checked for null first, because the point is that an empty attribute is present and differs
    // from a missing one, which gives null.
    ASSERT_NE(group.getAttribute("empty"), nullptr);
    EXPECT_STREQ(group.getAttribute("empty"), "");
    EXPECT_EQ(group.getAttribute("missing"), nullptr);
    // The literal is split because C is a hex digit: written in one piece, the escape would run on
    // as B0C and not fit in a char.
    EXPECT_STREQ(group.getAttribute("unit"), "\xC2\xB0" "C");
    // Index 1 is the second item, as positions among children of the same name count from 0.
    EXPECT_STREQ(group.getChildNode("item", 1).getText(), "escaped <markup> & \"quotes\"");

    EXPECT_TRUE(dat.parseFile(OXENUM_FIXTURE_DAT, "nosuchelement", &results).isEmpty());
    EXPECT_EQ(results.error, IDATDomParser::TagNotFound);
    EXPECT_TRUE(IDATDomParser::getErrorMessage(results).contains("nosuchelement"));
}

TEST(DatForm, ConverterTurnsDatBackIntoEquivalentXmlAndRefusesBadInput)
{
    oxtest::TestRoot root;
    const QString xmlOut = root.path("/tmp/back.xml");
    const QString datOut = root.path("/tmp/again.dat");
    QDir().mkpath(root.path("/tmp"));

    auto run = [](const QStringList& args) {
        QProcess p;
        p.start(OX_XML2DAT, args);
        EXPECT_TRUE(p.waitForFinished(60000));
        // A crashed converter gives -1, which matches none of the exit codes expected below.
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };
    ASSERT_EQ(run({"--to-xml", OXENUM_FIXTURE_DAT, xmlOut}), 0);
    IXMLDomParser xml;
    IXMLResults xr;
    EXPECT_TRUE(xml.parseFile(xmlOut, "", &xr).sameTree(fixtureFromXml()));

    // XML -> DAT -> XML -> DAT is stable byte for byte.
    ASSERT_EQ(run({xmlOut, datOut}), 0);
    EXPECT_EQ(readAll(datOut), readAll(OXENUM_FIXTURE_DAT));

    // An XML file given where DAT is expected, a missing input, bad usage:
    // non-zero exit and the output left alone.
    const QString untouched = root.path("/tmp/untouched");
    root.writeFile("/tmp/untouched", "keep");
    // Exit code 1 stands for input that cannot be read or parsed, 2 for a wrong command line.
    EXPECT_EQ(run({"--to-xml", OXENUM_FIXTURE_XML, untouched}), 1);
    EXPECT_EQ(run({"/nonexistent.xml", untouched}), 1);
    EXPECT_EQ(run({"--frobnicate", OXENUM_FIXTURE_XML, untouched}), 2);
    EXPECT_EQ(run({OXENUM_FIXTURE_XML}), 2);
    // Checked after all the failing runs, so a single run that opened its output too early would
    // show up here.
    EXPECT_EQ(readAll(untouched), QByteArray("keep"));
}

TEST(DatForm, EveryTruncationAndEveryFlippedByteIsRefused)
{
    const QByteArray good = readAll(OXENUM_FIXTURE_DAT);
    ASSERT_GT(good.size(), 100);
    IDATDomParser dat;
    IDATResults results;
    // Covers each shorter length, down to the empty file and to cuts inside the header. All must
    // report Truncated, so the size has to be judged before the checksum or the contents.
    for (int n = 0; n < good.size(); ++n) {
        EXPECT_TRUE(dat.parseData(good.left(n), "", &results).isEmpty()) << n;
        EXPECT_EQ(results.error, IDATDomParser::Truncated) << "length " << n;
    }
    for (int i = 0; i < good.size(); ++i) {
        QByteArray bad = good;
        // XOR with a non-zero value always changes the byte. Which error follows depends on the
        // field that was hit, so only the presence of an error is checked.
        bad[i] = static_cast<char>(bad[i] ^ 0x5A);
        EXPECT_TRUE(dat.parseData(bad, "", &results).isEmpty()) << "byte " << i;
        EXPECT_NE(results.error, 0) << "byte " << i;
    }
    // One byte more than the header declares is an error of its own, not data to be ignored.
    EXPECT_EQ(dat.parseData(good + QByteArray(1, '\0'), "", &results).isEmpty(), true);
    EXPECT_EQ(results.error, IDATDomParser::BadLayout);
}

TEST(DatForm, HostileButCorrectlySealedFilesAreRefused)
{
    const QByteArray good = readAll(OXENUM_FIXTURE_DAT);
    const Layout l(good);
    // The patches below depend on these facts about the fixture. If it is regenerated with other
    // content, these asserts stop the test before a patch lands on the wrong field.
    ASSERT_EQ(l.fileSize, static_cast<quint32>(good.size()));
    // Element 2 is the first "group", with three attributes; the last element
    // is the "def" leaf.
    ASSERT_EQ(stringAt(good, l, get32(good, l.element(2))), QByteArray("group"));
    ASSERT_EQ(get32(good, l.element(2) + 16), 3u);
    const quint32 last = l.elementCount - 1;
    const quint32 firstAttrOf2 = get32(good, l.element(2) + 12);

    using Patch = std::function<void(QByteArray&)>;
    // One damaged field and the error it must give. The patch changes a fresh copy of the good
    // file, while the positions it uses come from the layout of the undamaged one.
    struct Case
    {
        const char* what;
        Patch patch;
        int error;
    };
    // The large numbers probe for 32-bit overflow. An element count of 0x40000000 times 20 bytes
    // is 0x500000000, whose low 32 bits are 0, so a 32-bit product would look like an empty table.
    // Likewise an offset of 0xFFFFFFF0 plus 20 bytes would wrap around to 4.
    const Case cases[] = {
        {"version 2", [](QByteArray& d) { set16(d, 8, 2); }, IDATDomParser::BadVersion},
        {"header size 40", [](QByteArray& d) { set16(d, 10, 40); }, IDATDomParser::BadVersion},
        {"declared size too big", [&](QByteArray& d) { set32(d, 12, l.fileSize + 1); }, IDATDomParser::Truncated},
        {"declared size too small", [&](QByteArray& d) { set32(d, 12, l.fileSize - 1); }, IDATDomParser::BadLayout},
        {"huge string count", [](QByteArray& d) { set32(d, 16, 0xFFFFFFFFu); }, IDATDomParser::BadLayout},
        {"huge element count", [](QByteArray& d) { set32(d, 32, 0x40000000u); }, IDATDomParser::BadLayout},
        {"huge attribute count", [](QByteArray& d) { set32(d, 40, 0xFFFFFFF0u); }, IDATDomParser::BadLayout},
        {"huge string data size", [](QByteArray& d) { set32(d, 28, 0xFFFFFFFFu); }, IDATDomParser::BadLayout},
        {"string table inside header", [](QByteArray& d) { set32(d, 20, 8); }, IDATDomParser::BadLayout},
        {"string table past the end", [&](QByteArray& d) { set32(d, 20, l.fileSize); }, IDATDomParser::BadLayout},
        {"offset wraps around", [](QByteArray& d) { set32(d, 36, 0xFFFFFFF0u); }, IDATDomParser::BadLayout},
        {"element table over string table", [&](QByteArray& d) { set32(d, 36, l.stringTable); }, IDATDomParser::BadLayout},
        {"string data over the checksum", [&](QByteArray& d) { set32(d, 24, l.stringData + 4); }, IDATDomParser::BadLayout},
        {"no elements", [](QByteArray& d) { set32(d, 32, 0); }, IDATDomParser::BadElement},
        {"string offset outside data", [&](QByteArray& d) { set32(d, l.string(0), l.stringDataSize); }, IDATDomParser::BadString},
        {"huge string length", [&](QByteArray& d) { set32(d, l.string(0) + 4, 0xFFFFFFFFu); }, IDATDomParser::BadString},
        {"every string is all the data",
         [&](QByteArray& d) {
             // Each entry alone is within bounds; only the sum is too much. With 50 strings over
             // 1000 bytes of data, a reader that copied them all would take 50000 bytes, so a
             // small file could demand a great deal of memory.
             for (quint32 i = 0; i < l.stringCount; ++i) {
                 set32(d, l.string(i), 0);
                 set32(d, l.string(i) + 4, l.stringDataSize);
             }
         },
         IDATDomParser::BadString},
        {"NUL inside a string", [&](QByteArray& d) { d[static_cast<int>(l.stringData)] = '\0'; }, IDATDomParser::BadString},
        {"invalid UTF-8", [&](QByteArray& d) { d[static_cast<int>(l.stringData)] = '\xFF'; }, IDATDomParser::BadString},
        {"element name out of range", [&](QByteArray& d) { set32(d, l.element(1), l.stringCount); }, IDATDomParser::BadElement},
        {"empty element name", [&](QByteArray& d) { set32(d, l.element(1), stringIndex(d, l, "")); }, IDATDomParser::BadElement},
        {"element text out of range", [&](QByteArray& d) { set32(d, l.element(1) + 4, 0xFFFFFFFFu); }, IDATDomParser::BadElement},
        {"root with a parent", [&](QByteArray& d) { set32(d, l.element(0) + 8, 0); }, IDATDomParser::BadElement},
        {"element its own parent", [&](QByteArray& d) { set32(d, l.element(1) + 8, 1); }, IDATDomParser::BadElement},
        {"parent after the child", [&](QByteArray& d) { set32(d, l.element(1) + 8, last); }, IDATDomParser::BadElement},
        {"second root", [&](QByteArray& d) { set32(d, l.element(1) + 8, IDATDomParser::kNone); }, IDATDomParser::BadElement},
        {"attribute range moved", [&](QByteArray& d) { set32(d, l.element(2) + 12, firstAttrOf2 + 1); }, IDATDomParser::BadAttribute},
        {"huge attribute range", [&](QByteArray& d) { set32(d, l.element(2) + 16, 0xFFFFFFFFu); }, IDATDomParser::BadAttribute},
        {"attribute of no element", [&](QByteArray& d) { set32(d, l.element(last) + 16, get32(d, l.element(last) + 16) - 1); }, IDATDomParser::BadAttribute},
        {"attribute name out of range", [&](QByteArray& d) { set32(d, l.attribute(0), 0x7FFFFFFFu); }, IDATDomParser::BadAttribute},
        {"attribute value out of range", [&](QByteArray& d) { set32(d, l.attribute(0) + 4, l.stringCount); }, IDATDomParser::BadAttribute},
        {"empty attribute name", [&](QByteArray& d) { set32(d, l.attribute(0), stringIndex(d, l, "")); }, IDATDomParser::BadAttribute},
        {"duplicate attribute name",
         [&](QByteArray& d) { set32(d, l.attribute(firstAttrOf2 + 1), get32(d, l.attribute(firstAttrOf2))); },
         IDATDomParser::BadAttribute},
    };
    IDATDomParser dat;
    for (const Case& c : cases) {
        QByteArray bad = good;
        c.patch(bad);
        // With the old checksum the file could be refused for that alone, and the check meant by
        // the case would never be reached.
        reseal(bad);
        IDATResults results;
        EXPECT_TRUE(dat.parseData(bad, "", &results).isEmpty()) << c.what;
        // The exact code matters: a different error would mean that some other check caught the
        // file first.
        EXPECT_EQ(results.error, c.error) << c.what << ": " << IDATDomParser::getErrorMessage(results).toStdString();
        EXPECT_FALSE(results.reason.isEmpty()) << c.what;
    }
}

TEST(DatForm, NestingIsBoundedOnBothSidesAndInXml)
{
    IDATDomParser dat;
    IDATResults results;
    QByteArray data;
    // The deepest allowed tree travels; one level more is refused by the writer.
    ASSERT_TRUE(IDATDomParser::writeData(chain(IDATDomParser::kMaxDepth), &data, &results));
    EXPECT_TRUE(dat.parseData(data, "", &results).sameTree(chain(IDATDomParser::kMaxDepth)));
    EXPECT_FALSE(IDATDomParser::writeData(chain(IDATDomParser::kMaxDepth + 1), &data, &results));
    EXPECT_EQ(results.error, IDATDomParser::CannotWrite);

    // A leaf hung below the deepest element by a hostile file is refused by the reader.
    ITCNode tree = chain(IDATDomParser::kMaxDepth);
    // Hung below the root, the leaf is only on level two, so the writer accepts the tree. That
    // gives a well-formed file to patch, which the writer would not produce with the leaf at the
    // bottom.
    tree.addChild("leaf");
    ASSERT_TRUE(IDATDomParser::writeData(tree, &data, &results));
    const Layout l(data);
    // Offset 8 of an element is its parent. The leaf is the last element and the deepest of the
    // chain comes just before it, so this moves the leaf to level kMaxDepth + 1 while its parent
    // still precedes it.
    set32(data, l.element(l.elementCount - 1) + 8, l.elementCount - 2);
    reseal(data);
    EXPECT_TRUE(dat.parseData(data, "", &results).isEmpty());
    EXPECT_EQ(results.error, IDATDomParser::BadElement);

    // The XML reader applies the same bound.
    QByteArray xml;
    // The <= makes one element more than the limit, and the closing loop matches it, so depth is
    // the only thing wrong with the text.
    for (int i = 0; i <= IXMLDomParser::kMaxDepth; ++i) {
        xml += "<e>";
    }
    for (int i = 0; i <= IXMLDomParser::kMaxDepth; ++i) {
        xml += "</e>";
    }
    IXMLDomParser reader;
    IXMLResults xr;
    EXPECT_TRUE(reader.parseString(xml, "", &xr).isEmpty());
    EXPECT_EQ(xr.error, IXMLDomParser::SyntaxError);
    EXPECT_TRUE(xr.reason.contains("nested")) << xr.reason.toStdString();
    // Removes the first <e> (3 bytes) and the last </e> (4 bytes), hence 7 in all. What is left is
    // exactly kMaxDepth levels, which must be accepted.
    xml = xml.mid(3, xml.size() - 7);
    EXPECT_FALSE(reader.parseString(xml, "", &xr).isEmpty());
}

TEST(DatForm, WritersRefuseTreesTheirReadersWouldNotGiveBack)
{
    // One change to a bare root element and whether each writer must refuse it. The two flags
    // differ where the DAT form can carry something that XML cannot.
    struct Case
    {
        const char* what;
        std::function<void(const ITCNode&)> build;
        bool datRefuses;
        bool xmlRefuses;
    };
    // Values with a NUL are built with an explicit length of 3, since a plain literal would end at
    // the NUL and test only "a". Outer spaces, a name with a space and a control character pass
    // through DAT unchanged, so only the XML writer refuses those.
    const Case cases[] = {
        {"plain tree", [](const ITCNode& r) { r.addChild("a").addAttribute("k", "v"); }, false, false},
        {"NUL in a value", [](const ITCNode& r) { r.addAttribute("k", QByteArray("a\0b", 3)); }, true, true},
        {"NUL in a name", [](const ITCNode& r) { r.addChild(QByteArray("a\0b", 3)); }, true, true},
        {"text not UTF-8", [](const ITCNode& r) { r.setText("\xC0\xAF"); }, true, true},
        {"empty element name", [](const ITCNode& r) { r.addChild(""); }, true, true},
        {"empty attribute name", [](const ITCNode& r) { r.addAttribute("", "v"); }, true, true},
        {"duplicate attribute", [](const ITCNode& r) { r.addAttribute("k", "1"); r.addAttribute("k", "2"); }, true, true},
        {"text with outer spaces", [](const ITCNode& r) { r.setText(" padded "); }, false, true},
        {"name XML cannot carry", [](const ITCNode& r) { r.addChild("a b"); }, false, true},
        {"control character", [](const ITCNode& r) { r.setText("bell\x07"); }, false, true},
    };
    IDATDomParser dat;
    for (const Case& c : cases) {
        ITCNode root = ITCNode::createRoot("root");
        c.build(root);
        QByteArray data;
        IDATResults results;
        // The writer returns true on success, so its negated result is compared with the refusal
        // flag.
        EXPECT_EQ(!IDATDomParser::writeData(root, &data, &results), c.datRefuses) << c.what;
        if (!c.datRefuses) {
            // Accepting a tree is not enough: reading the data back must give the same tree, here
            // with the padded text and the odd name intact.
            EXPECT_TRUE(dat.parseData(data, "", &results).sameTree(root)) << c.what;
        } else {
            EXPECT_EQ(results.error, IDATDomParser::CannotWrite) << c.what;
        }
        QString error;
        EXPECT_EQ(!IXMLDomParser::writeString(root, &data, &error), c.xmlRefuses) << c.what << ": " << error.toStdString();
        // The message must be set exactly when writing fails, so callers can rely on either sign.
        EXPECT_EQ(error.isEmpty(), !c.xmlRefuses) << c.what;
    }
}

TEST(DatForm, ReaderRefusesOtherFilesClearly)
{
    oxtest::TestRoot root;
    IDATDomParser dat;
    IDATResults results;
    EXPECT_TRUE(dat.parseFile(root.path("/etc/ox/meta.dat"), "meta", &results).isEmpty());
    EXPECT_EQ(results.error, IDATDomParser::FileNotFound);
    // The message has to start with the path, so that a user can tell which file is meant.
    EXPECT_TRUE(IDATDomParser::getErrorMessage(results).startsWith(root.path("/etc/ox/meta.dat") + ": "));

    // A likely mistake is XML content under the DAT name. It must be reported as the wrong kind of
    // file and not as a damaged one.
    root.writeFile("/etc/ox/meta.dat", readAll(OXENUM_FIXTURE_XML));
    EXPECT_TRUE(dat.parseFile(root.path("/etc/ox/meta.dat"), "meta", &results).isEmpty());
    EXPECT_EQ(results.error, IDATDomParser::BadMagic);

    // One byte over the limit, the smallest size that must be refused.
    QByteArray huge(static_cast<int>(IDATDomParser::kMaxFileSize + 1), '\0');
    // With a correct magic at the start, the file cannot be turned away as BadMagic, so TooLarge
    // must come from the size check.
    std::memcpy(huge.data(), IDATDomParser::kMagic, sizeof(IDATDomParser::kMagic));
    root.writeFile("/etc/ox/meta.dat", huge);
    EXPECT_TRUE(dat.parseFile(root.path("/etc/ox/meta.dat"), "meta", &results).isEmpty());
    EXPECT_EQ(results.error, IDATDomParser::TooLarge);
}

TEST(DatForm, Utf8CheckFollowsTheStandard)
{
    struct Case
    {
        QByteArray bytes;
        bool valid;
    };
    // The cases sit on the edges of the valid ranges. E2 82 AC decodes as 0x2000 + 0x80 + 0x2C =
    // 0x20AC, while C0 80 spends two bytes on the value 0, which fits in one. ED A0 80 would be
    // D800, the first surrogate, and F4 90 80 80 would be 0x110000, one past the last code point.
    const Case cases[] = {
        {"", true},
        {"ascii", true},
        {"\xC3\xA4", true},                 // U+00E4
        {"\xE2\x82\xAC", true},             // U+20AC
        {"\xF0\x9D\x84\x9E", true},         // U+1D11E
        {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
        {"\xC0\x80", false},                // overlong NUL
        {"\xE0\x80\xAF", false},            // overlong
        {"\xED\xA0\x80", false},            // surrogate
        {"\xF4\x90\x80\x80", false},        // above U+10FFFF
        {"\xE2\x82", false},                // cut short
        {"\x80", false},                    // lone continuation
        {"\xFE", false},
    };
    for (const Case& c : cases) {
        // The length is passed along, so a sequence cut short must be noticed from it. A failure
        // prints the bytes in hex because many of them are not printable text.
        EXPECT_EQ(IDATDomParser::isValidUtf8(c.bytes.constData(), c.bytes.size()), c.valid) << c.bytes.toHex().constData();
    }
}
