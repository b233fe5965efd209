/*
 * Runs the backlight code and the number-file helpers on plain files below a test root instead of
 * the real sysfs. A test writes a device's maximum, sets a percentage and reads back the raw text
 * that landed in the brightness file. Log lines and the shared error counter are compared too,
 * because a file that cannot be opened is logged while a text that is no number is not.
 */
#include "Backlight.h"
#include "FileUtil.h"
#include "OxTestSupport.h"
#include "TrackObject.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// The marker text tells a file that is absent from one that is empty.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

class BacklightTest : public ::testing::Test
{
protected:
    // Empties the brightness file again, so that a level left by the previous case cannot satisfy
    // the next one.
    void device(const QString& name, const QByteArray& max)
    {
        root.writeFile("/sys/class/backlight/" + name + "/max_brightness", max);
        root.writeFile("/sys/class/backlight/" + name + "/brightness", "");
    }
    QByteArray brightness(const QString& name) const
    {
        return readFile(root.path("/sys/class/backlight/" + name + "/brightness"));
    }
    oxtest::TestRoot root;
};

TEST_F(BacklightTest, PercentagesGiveTheNearestRawLevel)
{
    struct Case
    {
        QByteArray max;
        int percent;
        QByteArray raw;
    };
    // Raw level = maximum * percent / 100, rounded: 7 at 50 % is 3.5 and gives 4, at 30 % 2.1
    // gives 2, at 10 % 0.7 gives 1. Only the first line counts, with blanks trimmed. The last
    // maximum is the largest 32-bit value, so multiplying it by 100 needs wider arithmetic.
    const std::vector<Case> cases = {
        {"255\n", 80, "204"}, {"255\n", 20, "51"}, {"255\n", 100, "255"}, {"255\n", 0, "0"},
        {"7\n", 50, "4"},     {"7\n", 30, "2"},    {"7\n", 10, "1"},      {"255\n17\nfoo\n", 100, "255"},
        {" 7 \n", 100, "7"},  {"4294967295\n", 100, "4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.max.constData() << " at " << c.percent << " %");
        device("lcd", c.max);
        Backlight b(QStringLiteral("lcd"));
        EXPECT_TRUE(b.setBrightness(c.percent));
        EXPECT_EQ(brightness("lcd"), c.raw);
    }
}

TEST_F(BacklightTest, AnUnknownMaximumWritesNothingAndIsReadAgainAtTheNextChange)
{
    oxtest::LogCapture log;
    // A word, a negative number and an empty file: each opens but holds no unsigned number, so the
    // maximum reads as 0.
    for (const QByteArray& max : {QByteArray("dark\n"), QByteArray("-3\n"), QByteArray("")}) {
        SCOPED_TRACE(max.constData());
        device("lcd", max);
        root.writeFile("/sys/class/backlight/lcd/brightness", "200");
        Backlight b(QStringLiteral("lcd"));
        EXPECT_FALSE(b.setBrightness(50));
        EXPECT_EQ(brightness("lcd"), "200");
        EXPECT_EQ(b.maxBrightness(), 0u);
        root.writeFile("/sys/class/backlight/lcd/max_brightness", "100\n");
        EXPECT_TRUE(b.setBrightness(50));
        EXPECT_EQ(brightness("lcd"), "50");
        // Kept once read.
        root.writeFile("/sys/class/backlight/lcd/max_brightness", "10\n");
        // With the new maximum of 10 the level would be 5; 50 shows that 100 was remembered.
        EXPECT_TRUE(b.setBrightness(50));
        EXPECT_EQ(brightness("lcd"), "50");
    }
    EXPECT_EQ(log.count("readU32: could not open"), 0);

    Backlight missing(QStringLiteral("gone"));
    // The counter is shared by the whole process, so the test compares differences.
    const int errors = TrackObject::sErrorCounter;
    EXPECT_FALSE(missing.setBrightness(50));
    EXPECT_EQ(log.count("readU32: could not open " + root.path("/sys/class/backlight/gone/max_brightness").toStdString()), 1);
    EXPECT_EQ(TrackObject::sErrorCounter - errors, 1);
    // The failed attempt must not create the file either.
    EXPECT_FALSE(QFileInfo::exists(root.path("/sys/class/backlight/gone/brightness")));
}

TEST_F(BacklightTest, MoreThanOneHundredPercentTouchesNoFile)
{
    device("lcd", "255\n");
    root.writeFile("/sys/class/backlight/lcd/brightness", "9");
    Backlight b(QStringLiteral("lcd"));
    // Without reading the maximum: a broken maximum file would log.
    QFile::remove(root.path("/sys/class/backlight/lcd/max_brightness"));
    oxtest::LogCapture log;
    EXPECT_FALSE(b.setBrightness(101));
    EXPECT_EQ(brightness("lcd"), "9");
    EXPECT_EQ(log.lines().size(), 0u);
}

TEST_F(BacklightTest, ValueFilesHoldTheBareNumber)
{
    const QString path = root.path("/value");
    EXPECT_TRUE(FileUtil::write(path, 0));
    EXPECT_EQ(readFile(path), "0");
    EXPECT_TRUE(FileUtil::write(path, 4096));
    EXPECT_EQ(readFile(path), "4096");
    std::uint32_t value = 7;
    EXPECT_TRUE(FileUtil::read(path, value));
    EXPECT_EQ(value, 4096u);
    oxtest::LogCapture log;
    // Opening for writing creates a missing file but not a missing directory.
    EXPECT_FALSE(FileUtil::write(root.path("/no/such/dir/value"), 1));
    EXPECT_EQ(log.count("write: could not open "), 1);
    // 7 differs from the 0 that an unreadable number would store, so it shows that a failed open
    // leaves the value alone.
    value = 7;
    EXPECT_FALSE(FileUtil::read(root.path("/no/such/file"), value));
    EXPECT_EQ(value, 7u);
}

TEST_F(BacklightTest, DevicesAreTheDirectoriesAndLinksSortedIgnoringCase)
{
    EXPECT_TRUE(listBacklightDevices().isEmpty());
    device("zeta", "1");
    device("Alpha", "1");
    // The link's target lies outside the class directory, so the entry is found as a link; the
    // plain file beside it is left out.
    root.writeFile("/sys/devices/pwm/max_brightness", "7");
    ASSERT_TRUE(QFile::link(root.path("/sys/devices/pwm"), root.path("/sys/class/backlight/beta")));
    root.writeFile("/sys/class/backlight/a-file", "x");
    EXPECT_EQ(listBacklightDevices(), QStringList({"Alpha", "beta", "zeta"}));
}

} // namespace
