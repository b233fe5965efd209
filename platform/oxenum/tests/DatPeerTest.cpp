// Checks the DAT form against an independent decoder of the documented layout
// (Debian's Python with its zlib CRC-32).

#include "IDATDomParser.h"
#include "IXMLDomParser.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

namespace {

// Fills a node from a JSON array of name, attribute pairs, text and children, in that order. The
// name at index 0 is read by the caller, because a node needs its name when it is created.
void build(const ITCNode& node, const QJsonArray& json)
{
    for (const QJsonValue& pair : json.at(1).toArray()) {
        node.addAttribute(pair.toArray().at(0).toString().toUtf8(), pair.toArray().at(1).toString().toUtf8());
    }
    node.setText(json.at(2).toString().toUtf8());
    for (const QJsonValue& child : json.at(3).toArray()) {
        build(node.addChild(child.toArray().at(0).toString().toUtf8()), child.toArray());
    }
}

} // namespace

TEST(DatPeer, IndependentDecoderReadsTheSameTreeAndChecksum)
{
    QProcess python;
    python.start("/usr/bin/python3", {OXENUM_DAT_DUMP, OXENUM_FIXTURE_DAT});
    // Waits up to a minute, and also fails if the interpreter could not be started.
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().constData();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(python.readAllStandardOutput(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();

    const QJsonArray top = doc.array();
    ITCNode decoded = ITCNode::createRoot(top.at(0).toString().toUtf8());
    build(decoded, top);

    IXMLDomParser xml;
    // Keeps the indentation of the XML fixture from turning into text that the decoded tree does
    // not have.
    xml.setSkipIgnorableSpaces(true);
    IXMLResults xr;
    const ITCNode expected = xml.parseFile(OXENUM_FIXTURE_XML, "", &xr);
    ASSERT_EQ(xr.error, 0);
    // The comparison includes the order of attributes and children, so the script must print them
    // in file order.
    EXPECT_TRUE(decoded.sameTree(expected));
}
