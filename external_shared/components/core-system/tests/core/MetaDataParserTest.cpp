/*
 * Feeds meta data files to the parser and compares the records, log lines and error counter that
 * result with values written out by hand. A test writes an XML file, a DAT file, both or neither
 * into a fresh root, has parseMetaFile read them, and then looks at the modules and types the
 * parser holds. The DAT form is tried first and the XML form is the fallback. DAT content comes
 * from the fixture file or is converted from XML text. The error counter is static and outlives a
 * test, so it is compared with its value before the parse, not with zero.
 */
#include "MetaDataParser.h"

#include <IDATDomParser.h>
#include <IXMLDomParser.h>
#include <OxTestSupport.h>
#include <TrackObject.h>

#include <gtest/gtest.h>

#include <QFile>

#include <log4cxx/level.h>

namespace {

// Uses a non-fatal check, because the fatal ones need a function returning void. If the file can't
// be opened, the test is marked failed but goes on with empty bytes.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

// A document with the given modules and, unless null, value definitions.
QByteArray document(const QByteArray& modules, const char* definitions = nullptr)
{
    QByteArray doc = "<?xml version=\"1.0\"?>\n<meta>\n<system>\n<modules>\n" + modules + "\n</modules>\n</system>\n";
    // A null pointer leaves the definitions element out altogether, which is a different input
    // from an empty element; both are tried further down.
    if (definitions) {
        doc += definitions;
    }
    return doc + "\n</meta>\n";
}

// The same document in the DAT form.
QByteArray toDat(const QByteArray& xml)
{
    // Parses the XML text to a node tree and writes that tree out as DAT bytes, so the DAT cases
    // can be written as readable XML. A failure in either step marks the calling test as failed,
    // but bytes are still returned.
    IXMLDomParser reader;
    IXMLResults xr;
    const ITCNode root = reader.parseString(xml, "", &xr);
    EXPECT_EQ(xr.error, 0) << IXMLDomParser::getErrorMessage(xr).toStdString();
    QByteArray dat;
    IDATResults dr;
    EXPECT_TRUE(IDATDomParser::writeData(root, &dat, &dr)) << IDATDomParser::getErrorMessage(dr).toStdString();
    return dat;
}

// Each test gets its own root with the two file names below /etc/ox.
struct Files
{
    // Must stay the first member: the two paths below are initialized from it, and members are
    // initialized in the order of their declaration.
    oxtest::TestRoot root;
    QString dat = root.path("/etc/ox/meta.dat");
    QString xml = root.path("/etc/ox/meta.xml");
    // Creates the directory alone. Until a test writes them, neither file exists, which is how the
    // cases with a missing file are made.
    Files() { root.makeDir("/etc/ox"); }
    void writeXml(const QByteArray& content) const { root.writeFile("/etc/ox/meta.xml", content); }
    void writeDat(const QByteArray& content) const { root.writeFile("/etc/ox/meta.dat", content); }
};

// The records the fixture meta data describes.
std::vector<MetaModuleData> fixtureModules()
{
    // The fields are content type, name, signal signature, slot signature and value names. An
    // output fills the signal signature and an input the slot signature, so "reset" is an input of
    // source1 and "voltage" an output.
    MetaSignalData voltage{"vtq", "voltage", "signalVoltage(VtqPointer)", "", {{"L1", 0}, {"L2", 1}, {"L3", 2}}};
    MetaSignalData tick{"etq", "tick", "signalTick(EtqPointer)", "", {}};
    MetaSignalData reset{"etq", "reset", "", "slotReset(EtqPointer)", {}};
    MetaSignalData count{"itq", "count", "signalCount(ItqPointer)", "", {}};
    MetaSignalData sinkVoltage{"vtq", "voltage", "", "slotVoltage(VtqPointer)", {{"N", 3}}};
    MetaSignalData alarm{"btq", "alarm", "signalAlarm(BtqPointer)", "", {}};
    return {
        {"TestSource", "TestSource", "SourceThread", 1, 50,
         {{"source1", "TestSource", "SourceThread", 1, 50, {voltage, tick, reset}},
          {"source2", "TestSource", "Source2Thread", -1, -1, {count}}}},
        {"TestSink", "TestSink", "SinkThread", -1, -1, {{"sink1", "TestSink", "SinkThread", 2, 10, {sinkVoltage, alarm}}}},
    };
}

std::vector<MetaTypeData> fixtureTypes()
{
    // Vectors are compared element by element, so the order counts: the alarm of the sink stands
    // between the two source entries, unlike the order of the modules above.
    return {{"TestSource.source1.voltage", MetaTypeVtq}, {"TestSink.sink1.alarm", MetaTypeBtq}, {"TestSource.source2.count", MetaTypeItq}};
}

std::vector<MetaTypeData> typesOf(const MetaDataParser& parser)
{
    // Starts from an empty vector, so whatever comes back was put there by the parser.
    std::vector<MetaTypeData> types;
    parser.getMetaTypes(types);
    return types;
}

int errorLines(const oxtest::LogCapture& log)
{
    int n = 0;
    for (const auto& line : log.lines()) {
        // Counts ERROR and anything more severe, so a FATAL line is not missed.
        n += line.level->isGreaterOrEqual(log4cxx::Level::getError()) ? 1 : 0;
    }
    return n;
}

} // namespace

TEST(MetaDataParser, DatFormIsUsedAndTheXmlFileNotRead)
{
    Files files;
    files.writeDat(readAll(OX_CORE_META_DAT));
    // Broken on purpose: the elements are never closed, so reading this file instead of the DAT
    // file could not give the fixture records.
    files.writeXml("<meta><system>this file must not be read");
    oxtest::LogCapture log;
    const int errors = TrackObject::sErrorCounter;

    MetaDataParser parser;
    ASSERT_TRUE(parser.parseMetaFile(files.dat, files.xml)) << log.dump();
    EXPECT_EQ(parser.getModules(), fixtureModules());
    EXPECT_EQ(typesOf(parser), fixtureTypes());
    EXPECT_EQ(parser.getMetaDatFilename(), files.dat);
    EXPECT_EQ(parser.getMetaXmlFilename(), files.xml);
    EXPECT_EQ(TrackObject::sErrorCounter, errors);
    EXPECT_EQ(errorLines(log), 0) << log.dump();

    // Other lines may be logged as well, so the success line is searched for; the flag catches the
    // case where it is absent.
    bool found = false;
    for (const auto& line : log.lines()) {
        if (line.message == "Successfully parsed meta data") {
            found = true;
            EXPECT_EQ(line.logger, "CoreSystem");
            EXPECT_EQ(line.level, log4cxx::Level::getInfo());
        }
    }
    EXPECT_TRUE(found) << log.dump();
}

TEST(MetaDataParser, XmlFormIsTheFallbackForAMissingOrBadDatFile)
{
    struct Case
    {
        const char* what;
        bool writeDat;
        QByteArray dat;
        // Whether one "not usable" warning is expected. A DAT file that is absent is a normal
        // situation and stays quiet, while one that exists but can't be used is reported once.
        bool warns;
    };
    const QByteArray good = readAll(OX_CORE_META_DAT);
    QByteArray flipped = good;
    // Changes the lowest bit of one byte and leaves the length as it was, so the damage can't be
    // noticed by size as in the truncated case. Writing through the index detaches the copy, so
    // "good" keeps its bytes.
    flipped[60] = static_cast<char>(flipped[60] ^ 1);
    const Case cases[] = {
        {"no DAT file", false, {}, false},
        {"truncated DAT file", true, good.left(good.size() / 2), true},
        {"DAT file with a flipped bit", true, flipped, true},
        {"XML given as DAT", true, readAll(OX_CORE_META_XML), true},
        {"DAT without a meta element", true, toDat("<other/>"), true},
    };
    for (const Case& c : cases) {
        // A new root for each case, so that no DAT file of an earlier case is left to be read.
        Files files;
        if (c.writeDat) {
            files.writeDat(c.dat);
        }
        files.writeXml(readAll(OX_CORE_META_XML));
        oxtest::LogCapture log;
        const int errors = TrackObject::sErrorCounter;
        MetaDataParser parser;
        EXPECT_TRUE(parser.parseMetaFile(files.dat, files.xml)) << c.what << log.dump();
        EXPECT_EQ(parser.getModules(), fixtureModules()) << c.what;
        EXPECT_EQ(typesOf(parser), fixtureTypes()) << c.what;
        EXPECT_EQ(TrackObject::sErrorCounter, errors) << c.what;
        // Falling back is not an error: the bad DAT file may cost a warning, but neither an ERROR
        // line nor a step of the error counter.
        EXPECT_EQ(errorLines(log), 0) << c.what << log.dump();
        EXPECT_EQ(log.count("not usable", log4cxx::Level::getWarn()), c.warns ? 1 : 0) << c.what << log.dump();
    }
}

TEST(MetaDataParser, SchedulingIsTakenOnlyWhenBothAttributesArePresent)
{
    struct Case
    {
        const char* attributes;
        // The numbers are the Linux scheduling policies, for example 1 for SCHED_FIFO and 5 for
        // SCHED_IDLE. -1 stands for "not given", which differs from the valid 0 of SCHED_NORMAL.
        int32_t policy;
        int32_t priority;
    };
    const Case cases[] = {
        {R"(schedPolicy="SCHED_FIFO" schedPriority="50")", 1, 50},
        {R"(schedPolicy="SCHED_NORMAL" schedPriority="0")", 0, 0},
        {R"(schedPolicy="SCHED_IDLE" schedPriority="0")", 5, 0},
        {R"(schedPolicy="SCHED_DEADLINE" schedPriority="7")", 6, 7},
        {R"(schedPriority="50")", -1, -1},
        {R"(schedPolicy="SCHED_FIFO")", -1, -1},
        {"", -1, -1},
        // An unknown policy name keeps its priority; the thread layer then uses the default.
        {R"(schedPolicy="sched_fifo" schedPriority="50")", -1, 50},
        {R"(schedPolicy="" schedPriority="3")", -1, 3},
        // A priority that is not a 32-bit decimal number gives the default scheduling.
        {R"(schedPolicy="SCHED_RR" schedPriority="high")", -1, -1},
        {R"(schedPolicy="SCHED_RR" schedPriority="")", -1, -1},
        {R"(schedPolicy="SCHED_RR" schedPriority="99999999999")", -1, -1},
    };
    for (const Case& c : cases) {
        Files files;
        // The same attributes go to the module and to its channel, so one case covers the reading
        // of both elements. With schedPriority="50" alone, both must end with -1 and -1, not with
        // a priority lacking its policy.
        files.writeXml(document(QByteArray("<module name=\"m\" type=\"T\" thread=\"t\" ") + c.attributes +
                                ">\n<channel name=\"c\" type=\"T\" thread=\"t\" " + c.attributes + "/>\n</module>"));
        MetaDataParser parser;
        ASSERT_TRUE(parser.parseMetaFile(files.dat, files.xml)) << c.attributes;
        // Fatal, because the next line takes element 0 and would read past the end of an empty
        // list.
        ASSERT_EQ(parser.getModules().size(), 1u);
        const MetaModuleData& module = parser.getModules()[0];
        EXPECT_EQ(module.schedPolicy, c.policy) << c.attributes;
        EXPECT_EQ(module.schedPriority, c.priority) << c.attributes;
        ASSERT_EQ(module.channelData.size(), 1u);
        EXPECT_EQ(module.channelData[0].schedPolicy, c.policy) << c.attributes;
        EXPECT_EQ(module.channelData[0].schedPriority, c.priority) << c.attributes;
    }
}

TEST(MetaDataParser, StrayElementsAndValueNamesWithoutAttributesAreIgnored)
{
    Files files;
    files.writeXml(document(R"X(
<description>not a module</description>
<channel name="loose" type="T" thread="t"/>
<module name="m" type="T">
  <parameter name="p" value="1"/>
  <channel name="c" type="T" thread="t">
    <parameter name="p" value="1"/>
    <output contentType="vtq" name="out" signalSignature="signalOut(VtqPointer)">
      <XtqValueName/>
      <XtqValueName name="first"/>
      <XtqValueName index="5"/>
      <XtqValueName name="bad" index="x"/>
      <XtqValueName name="negative" index="-1"/>
      <comment name="skip" index="9"/>
      <XtqValueName name="last" index="7"/>
    </output>
    <input contentType="etq" name="in" slotSignature="slotIn(EtqPointer)" signalSignature="ignored(EtqPointer)"/>
    <output name="bare"/>
  </channel>
  <module name="nested" type="T"/>
</module>)X"));
    oxtest::LogCapture log;
    MetaDataParser parser;
    ASSERT_TRUE(parser.parseMetaFile(files.dat, files.xml)) << log.dump();

    // Of the value names, the one without attributes is dropped, "first" gets 0 for want of an
    // index, index 5 stays with an empty name, and "x" and "-1" are dropped. The comment element
    // doesn't count although it has both attributes. The input loses its signal signature, the
    // output "bare" stays with empty texts, and neither the loose channel nor the nested module
    // shows up.
    const std::vector<MetaModuleData> expected = {
        {"m", "T", "", -1, -1,
         {{"c", "T", "t", -1, -1,
           {{"vtq", "out", "signalOut(VtqPointer)", "", {{"first", 0}, {"", 5}, {"last", 7}}},
            {"etq", "in", "", "slotIn(EtqPointer)", {}},
            {"", "bare", "", "", {}}}}}},
    };
    EXPECT_EQ(parser.getModules(), expected);
    // The two unusable indexes are named in warnings, not silently remapped.
    EXPECT_EQ(log.count("Invalid index 'x'", log4cxx::Level::getWarn()), 1) << log.dump();
    EXPECT_EQ(log.count("Invalid index '-1'", log4cxx::Level::getWarn()), 1) << log.dump();
    // Dropping a value name costs a warning but doesn't fail the parse.
    EXPECT_EQ(errorLines(log), 0);
}

TEST(MetaDataParser, ValueDefinitionsGiveTheirTypeCodes)
{
    struct Case
    {
        const char* what;
        const char* definitions;
        std::vector<MetaTypeData> types;
    };
    // The element names a, b, c and d play no part; the id and type attributes make the record.
    // Type names match exactly, so "VTQ" gives code 0 where "vtq" gives 1. An empty id is accepted
    // as long as the attribute is there, unlike a missing one, which fails the parse in the next
    // test.
    const Case cases[] = {
        {"absent", nullptr, {}},
        {"empty", "<input_value_definitions/>", {}},
        {"every type",
         R"(<input_value_definitions>
              <a id="1" type="vtq"/><a id="2" type="dtq"/><a id="3" type="itq"/><a id="4" type="stq"/>
              <a id="5" type="ctq"/><a id="6" type="ltq"/><a id="7" type="btq"/><a id="8" type="etq"/>
              <a id="9" type="utq"/><a id="10" type="vtqext"/><a id="11" type="scopeBuffer"/>
              <b id="13" type="sampleXtq"/><c id="14" type="digitalXtq"/><d id="15" type="rms1_2Xtq"/>
            </input_value_definitions>)",
         {{"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"5", 5}, {"6", 6}, {"7", 7}, {"8", 8}, {"9", 9}, {"10", 10}, {"11", 11},
          {"13", 13}, {"14", 14}, {"15", 15}}},
        {"unknown types stay with code 0",
         R"(<input_value_definitions>
              <a id="x" type="VTQ"/><a id="y" type=""/><a id="z" type="rmsXtq"/><a id="" type="vtq"/>
            </input_value_definitions>)",
         {{"x", 0}, {"y", 0}, {"z", 0}, {"", 1}}},
    };
    for (const Case& c : cases) {
        Files files;
        files.writeXml(document(R"(<module name="m" type="T"/>)", c.definitions));
        MetaDataParser parser;
        EXPECT_TRUE(parser.parseMetaFile(files.dat, files.xml)) << c.what;
        EXPECT_EQ(typesOf(parser), c.types) << c.what;
        // The definitions have no influence on the modules: the one module is there in every case.
        EXPECT_EQ(parser.getModules().size(), 1u) << c.what;
    }
}

TEST(MetaDataParser, FailuresAreLoggedWithTheirTextsAndCountedOnce)
{
    struct Case
    {
        const char* what;
        QByteArray xml; // empty: no XML file
        QByteArray dat; // empty: no DAT file
        std::string text; // the ERROR line starts with it
        std::string detail; // and contains this
        // Records the parser holds after the failed call. They are not always zero, because bad
        // definitions do not discard the modules.
        size_t modules;
        size_t types;
    };
    // Holds a valid definition, yet the case expects no types: without a system element the
    // definitions are not taken either.
    const QByteArray noSystem = "<meta><other/><input_value_definitions><a id=\"i\" type=\"vtq\"/></input_value_definitions></meta>";
    // Here a module stands directly below system, without the modules element around it, and that
    // is not accepted as a module list.
    const QByteArray noModules = "<meta><system><module name=\"m\"/></system></meta>";
    const Case cases[] = {
        {"neither file", "", "", "Can not parse meta module data (", "meta.xml:", 0, 0},
        {"XML syntax error", "<meta>\n<system>\n</meta>", "", "Can not parse meta module data (", "meta.xml:3:", 0, 0},
        {"XML without meta", "<root><system/></root>", "", "Can not parse meta module data (", "element 'meta' not found", 0, 0},
        {"no system", noSystem, "", "Invalid content in meta.xml", "", 0, 0},
        {"no modules", noModules, "", "Invalid content in meta.xml", "", 0, 0},
        {"no system, DAT form", "", toDat(noSystem), "Invalid content in meta.xml", "", 0, 0},
        {"definition without type",
         document(R"(<module name="m"/>)", R"(<input_value_definitions><a id="1" type="vtq"/><a id="2"/><a id="3" type="btq"/></input_value_definitions>)"),
         "", "Can not parse meta input data", "", 1, 2},
        {"definition without id",
         document(R"(<module name="m"/>)", R"(<input_value_definitions><a type="vtq"/><a id="3" type="btq"/></input_value_definitions>)"),
         "", "Can not parse meta input data", "", 1, 1},
    };
    for (const Case& c : cases) {
        Files files;
        if (!c.xml.isEmpty()) {
            files.writeXml(c.xml);
        }
        if (!c.dat.isEmpty()) {
            files.writeDat(c.dat);
        }
        // A parser that held records before: a failed parse does not leave them behind.
        Files previous;
        previous.writeDat(readAll(OX_CORE_META_DAT));
        MetaDataParser parser;
        ASSERT_TRUE(parser.parseMetaFile(previous.dat, previous.xml));

        // Made after the successful parse above, whose success line would otherwise be found by
        // the check for none further down. The counter is read here for the same reason.
        oxtest::LogCapture log;
        const int errors = TrackObject::sErrorCounter;
        EXPECT_FALSE(parser.parseMetaFile(files.dat, files.xml)) << c.what;
        EXPECT_EQ(TrackObject::sErrorCounter, errors + 1) << c.what;
        ASSERT_EQ(errorLines(log), 1) << c.what << log.dump();
        for (const auto& line : log.lines()) {
            if (line.level == log4cxx::Level::getError()) {
                EXPECT_EQ(line.logger, "CoreSystem") << c.what;
                // Searching backwards from position 0 can match at the start alone, so this is a
                // "starts with" test.
                EXPECT_EQ(line.message.rfind(c.text, 0), 0u) << c.what << ": " << line.message;
                EXPECT_NE(line.message.find(c.detail), std::string::npos) << c.what << ": " << line.message;
                // This text is followed by a varying reason in brackets, so its start, its detail
                // and the closing bracket are checked. The other texts are fixed and must match as
                // a whole.
                if (c.text == "Can not parse meta module data (") {
                    EXPECT_EQ(line.message.back(), ')') << line.message;
                } else {
                    EXPECT_EQ(line.message, c.text);
                }
            }
        }
        EXPECT_EQ(log.count("Successfully parsed meta data"), 0) << c.what;
        EXPECT_EQ(parser.getModules().size(), c.modules) << c.what;
        EXPECT_EQ(typesOf(parser).size(), c.types) << c.what;
    }
}

TEST(MetaDataParser, ChannelLookupCopiesTheFirstChannelOfThatExactName)
{
    Files files;
    files.writeXml(document(R"X(
<module name="A" type="T">
  <channel name="x" type="First" thread="tA" schedPolicy="SCHED_FIFO" schedPriority="20">
    <output contentType="vtq" name="o" signalSignature="signalO(VtqPointer)"><XtqValueName name="L1" index="0"/></output>
  </channel>
</module>
<module name="B" type="T"><channel name="x" type="Second"/><channel name="y" type="Third"/></module>)X",
                            R"(<input_value_definitions><a id="A.x.o" type="vtq"/></input_value_definitions>)"));
    MetaDataParser parser;
    ASSERT_TRUE(parser.parseMetaFile(files.dat, files.xml));

    struct Case
    {
        QByteArray name;
        bool found;
        QByteArray type;
    };
    // Channel "x" exists in both modules, and module A comes first in the document, so its type
    // "First" is the answer. A different case, a module prefix or a trailing blank makes it
    // another name.
    const Case cases[] = {
        {"x", true, "First"}, {"y", true, "Third"}, {"X", false, ""}, {"A.x", false, ""}, {"", false, ""}, {"x ", false, ""},
    };
    for (const Case& c : cases) {
        MetaChannelData out;
        // A marker that shows whether a failed lookup wrote to the caller's record; it has to
        // survive.
        out.type = "untouched";
        EXPECT_EQ(parser.getMetaChannel(c.name, out), c.found) << c.name.constData();
        EXPECT_EQ(out.type, c.found ? c.type : QByteArray("untouched")) << c.name.constData();
    }
    MetaChannelData x;
    ASSERT_TRUE(parser.getMetaChannel("x", x));
    // Compares the whole record, so scheduling, ports and value names must be copied too, not just
    // the type.
    EXPECT_EQ(x, parser.getModules()[0].channelData[0]);

    // The types replace what the caller's vector held.
    std::vector<MetaTypeData> types = {{"stale", 9}, {"stale2", 1}};
    parser.getMetaTypes(types);
    EXPECT_EQ(types, (std::vector<MetaTypeData>{{"A.x.o", MetaTypeVtq}}));

    // Releasing drops modules, channels and types, but the file names stay, as the last check of
    // this group shows.
    parser.releaseMetaDoc();
    EXPECT_FALSE(parser.getMetaChannel("x", x));
    parser.getMetaTypes(types);
    EXPECT_TRUE(types.empty());
    EXPECT_TRUE(parser.getModules().empty());
    EXPECT_EQ(parser.getMetaXmlFilename(), files.xml);

    // Parsing again after a release gives everything back.
    ASSERT_TRUE(parser.parseMetaFile(files.dat, files.xml));
    EXPECT_TRUE(parser.getMetaChannel("x", x));
}
