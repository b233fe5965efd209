/*
 * Checks the JSON line that an accepted seclog call leaves in the test root's audit file, and that
 * a refused call leaves none.
 */
#include "OxTestSupport.h"
#include "seclog.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstring>

TEST(Seclog, WritesOneEntryPerCallWithLevelHostUserAndText)
{
    oxtest::TestRoot root;
    const char host[] = "localhost";
    const char user[] = "user";
    const char text[] = "Reset value of %s%n"; // never interpreted as a format
    ASSERT_EQ(seclog(5, host, std::strlen(host), user, std::strlen(user), text, std::strlen(text)), 0);
    // Null with length 3 is refused; the count of one line below shows that this call wrote
    // nothing.
    ASSERT_EQ(seclog(5, nullptr, 3, user, 4, text, 1), -1);

    const QStringList lines = root.seclogLines();
    ASSERT_EQ(lines.size(), 1);
    // Parsing the line back also proves that it is complete JSON by itself.
    const QJsonObject entry = QJsonDocument::fromJson(lines[0].toUtf8()).object();
    EXPECT_EQ(entry.value("level").toInt(), 5);
    EXPECT_EQ(entry.value("host").toString(), "localhost");
    EXPECT_EQ(entry.value("user").toString(), "user");
    EXPECT_EQ(entry.value("text").toString(), "Reset value of %s%n");
}
