/*
 * Parses small documents from memory, plus one missing path, through IXMLDomParser and checks the
 * node returned for the requested tag together with the IXMLResults filled beside it. A failure
 * shows as an empty node, with the reason in the results.
 */
#include "IXMLDomParser.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(XmlReader, ReturnsTheTaggedElementWithChildrenInOrderAndTellsAbsentFromEmptyAttributes)
{
    const QByteArray doc = R"(<?xml version="1.0"?>
<root>
  <meta>
    <a name="first" empty=""/>
    <b/>
    <a name="second">  text  </a>
  </meta>
</root>)";
    IXMLDomParser parser;
    parser.setSkipIgnorableSpaces(true);
    IXMLResults results;
    ITCNode meta = parser.parseString(doc, "meta", &results);
    ASSERT_EQ(results.error, 0);
    ASSERT_FALSE(meta.isEmpty());
    EXPECT_STREQ(meta.getName(), "meta");
    EXPECT_EQ(meta.nChildNode(), 3);
    EXPECT_EQ(meta.nChildNode("a"), 2);
    // With a name, the index counts from 0 among children of that name only, so "a", 1 is the
    // third child; without one, index 1 counts all children and gives b.
    EXPECT_STREQ(meta.getChildNode("a", 1).getAttribute("name"), "second");
    EXPECT_STREQ(meta.getChildNode("a", 1).getText(), "text");
    EXPECT_STREQ(meta.getChildNode(1).getName(), "b");
    EXPECT_TRUE(meta.getChildNode("c").isEmpty());
    EXPECT_TRUE(meta.getChildNode(7).isEmpty());

    ITCNode first = meta.getChildNode("a");
    EXPECT_EQ(first.nAttribute(), 2);
    // A present but empty attribute must be non-null, since null means absent.
    ASSERT_NE(first.getAttribute("empty"), nullptr);
    EXPECT_STREQ(first.getAttribute("empty"), "");
    EXPECT_EQ(first.getAttribute("missing"), nullptr);
    EXPECT_EQ(ITCNode().getAttribute("name"), nullptr);
}

TEST(XmlReader, ErrorsNameFileLineAndReason)
{
    IXMLDomParser parser;
    // Shared by all three parses, so each failure must overwrite the previous error.
    IXMLResults results;

    EXPECT_TRUE(parser.parseString("<a>\n<b></a>", "a", &results).isEmpty());
    EXPECT_EQ(results.error, IXMLDomParser::SyntaxError);
    EXPECT_EQ(results.line, 2);
    EXPECT_TRUE(IXMLDomParser::getErrorMessage(results).startsWith("<text>:2:")) << IXMLDomParser::getErrorMessage(results).toStdString();

    EXPECT_TRUE(parser.parseString("<a><b/></a>", "filenames", &results).isEmpty());
    EXPECT_EQ(results.error, IXMLDomParser::TagNotFound);
    EXPECT_TRUE(IXMLDomParser::getErrorMessage(results).contains("filenames"));

    EXPECT_TRUE(parser.parseFile("/nonexistent/x.xml", "a", &results).isEmpty());
    EXPECT_EQ(results.error, IXMLDomParser::FileNotFound);
    EXPECT_TRUE(IXMLDomParser::getErrorMessage(results).startsWith("/nonexistent/x.xml:"));
}
