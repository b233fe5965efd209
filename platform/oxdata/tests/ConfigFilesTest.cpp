/*
 * Checks the parsing layer beneath the configuration store on text held in memory: which key names
 * are accepted, which JSON values and array shapes are legal, where a parse error is located, and
 * whether a document comes back equal after being written and parsed again. The cases sit in
 * tables, and the loops name the failing row in their output, so covering another rule mostly
 * means adding a row.
 */
#include "ConfigFiles.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <vector>

using namespace oxdata::detail;

namespace {

TEST(ConfigFiles, KeyNames)
{
    // The accepted rows are dot-separated, non-empty parts of ASCII letters, digits, '_' and '-',
    // and a single part is enough. The refused rows have an empty part at the start, the end or
    // the middle, or a character outside that set, such as a letter that takes two bytes in UTF-8.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"rms.rms.interval", true}, {"rms", true},       {"xsn.xsn100.scale_factor", true}, {"a-b.c_d.E9", true},
        {"", false},                {".rms", false},     {"rms.", false},                   {"rms..x", false},
        {"rms rms", false},         {"rms/../x", false}, {"rms.\xc3\xa4", false},           {"a;b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidKey(c.first), c.second) << c.first;
    }
}

TEST(ConfigFiles, ValueFormsAndArrayShapes)
{
    struct Case
    {
        const char* json;
        bool ok;
        int rows;
        int columns;
        // True for a plain list: [1, 2, 3, 4] is expected as 4 rows of 1 column, while [[1, 2, 3],
        // [4, 5, 6]] is 2 by 3 and not flat.
        bool flat;
    };
    const std::vector<Case> cases = {
        {"\"text\"", true, 0, 0, false},
        {"1.5", true, 0, 0, false},
        {"false", true, 0, 0, false},
        {"[[1, 2, 3], [4, 5, 6]]", true, 2, 3, false},
        {"[[\"a\"], [\"b\"]]", true, 2, 1, false},
        {"[1, 2, 3, 4]", true, 4, 1, true},
        {"null", false, 0, 0, false},
        {"{\"a\": 1}", false, 0, 0, false},
        {"[]", false, 0, 0, false},
        {"[[]]", false, 0, 0, false},
        {"[[1, 2], [3]]", false, 0, 0, false},
        {"[[1, \"a\"]]", false, 0, 0, false},
        {"[1, [2]]", false, 0, 0, false},
        {"[true, false]", false, 0, 0, false},
        {"[[1], 2]", false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        QJsonValue value;
        // Parsing has to succeed for the refused rows too. null or [[1, 2], [3]] is sound JSON; it
        // is checkValue that turns it down, by returning a message that is not empty.
        ASSERT_TRUE(parseJsonValue(c.json, &value));
        EXPECT_EQ(checkValue(value).isEmpty(), c.ok) << checkValue(value).toStdString();
        ArrayShape shape;
        if (c.ok && c.rows > 0) {
            ASSERT_TRUE(arrayShape(value, &shape));
            EXPECT_EQ(shape.rows, c.rows);
            EXPECT_EQ(shape.columns, c.columns);
            EXPECT_EQ(shape.flat, c.flat);
        }
    }
    QJsonValue v;
    // A value must take up the whole text, so a second value after a comma or a stray closing
    // bracket is an error.
    EXPECT_FALSE(parseJsonValue("1, 2", &v));
    EXPECT_FALSE(parseJsonValue("1]", &v));
    EXPECT_FALSE(parseJsonValue("", &v));
}

TEST(ConfigFiles, ParseErrorsGiveLineAndColumn)
{
    struct Case
    {
        QByteArray text;
        int line;
        int column;
    };
    const std::vector<Case> cases = {
        {"{\n  \"values\": {\n    \"a.b\": 1\n    \"a.c\": 2\n  }\n}", 4, 5},
        {"{\"values\": {\"a.b\": 1}}\nx", 2, 1},
        {"{\"values\": 5}", 1, 2},
        {"{\n\"extra\": 1}", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.constData());
        ConfigDocument doc;
        ParseError error;
        EXPECT_FALSE(parseConfigDocument(c.text, &doc, &error));
        EXPECT_EQ(error.line, c.line) << error.where().toStdString();
        EXPECT_FALSE(error.reason.isEmpty());
        // Qt reports the position just after the offending token; accept it.
        EXPECT_NEAR(error.column, c.column, 1) << error.where().toStdString();
    }
}

TEST(ConfigFiles, DocumentsSurviveWritingAndReading)
{
    ConfigDocument doc;
    // The quote and the newline have to be escaped on writing, and 0.1 has no exact binary form,
    // so it returns equal only if enough digits are written.
    doc.values.insert("a.b.text", QStringLiteral("x\"y\n"));
    doc.values.insert("a.b.num", 0.1);
    doc.values.insert("a.b.rows", QJsonArray{QJsonArray{1, 2}, QJsonArray{3, 4}});
    doc.channels.insert("a.c", true);
    ConfigDocument back;
    ParseError error;
    ASSERT_TRUE(parseConfigDocument(serializeConfigDocument(doc), &back, &error)) << error.where().toStdString();
    EXPECT_TRUE(back == doc);
}

} // namespace
