// The tracing system is set up for the FRAM failures at most once, and only
// in a process that logs nowhere yet: later failures must not reconfigure
// log4cxx under the feet of the threads that log.
//
// Its own program: nothing may have configured the tracing system before.

#include "FramTestSupport.h"
#include "NonVolatileBase.h"
#include "OxTestSupport.h"

#include <log4cxx/logger.h>

#include <gtest/gtest.h>

#include <QFile>

namespace {

int lineCount(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    return file.readAll().count('\n');
}

} // namespace

TEST(NonVolatileLogSetup, TheTrackConfigurationIsLoadedOnceAndNeverAgain)
{
    oxtest::TestRoot root;
    const QString logFile = root.path("/var/log/fram.log");
    root.makeDir("/var/log");
    root.writeFile("/etc/ox/ox-hx7400.trackconfig.xml",
                   QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
                              "  <appender name=\"file\" class=\"org.apache.log4j.FileAppender\">\n"
                              "    <param name=\"File\" value=\"") +
                       logFile.toUtf8() +
                       QByteArray("\"/>\n"
                                  "    <param name=\"Append\" value=\"true\"/>\n"
                                  "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
                                  "      <param name=\"ConversionPattern\" value=\"%c %m%n\"/>\n"
                                  "    </layout>\n"
                                  "  </appender>\n"
                                  "  <root><priority value=\"info\"/><appender-ref ref=\"file\"/></root>\n"
                                  "</log4j:configuration>\n"));
    ASSERT_TRUE(log4cxx::Logger::getRootLogger()->getAllAppenders().empty());
    ASSERT_LT(NonVolatileBase::openFile(), 0);

    char buffer[4];
    EXPECT_FALSE(NonVolatileBase::readData(buffer, 16, 4));
    EXPECT_EQ(lineCount(logFile), 1);
    ASSERT_EQ(log4cxx::Logger::getRootLogger()->getAllAppenders().size(), 1u);

    // An appender added now would be dropped by a second configuration.
    oxtest::LogCapture capture;
    root.writeFile("/proc/spi-fram", QByteArray(8, '\0'));
    ASSERT_GE(NonVolatileBase::openFile(), 0);
    // Two runs of failures, each begun and ended: four lines more.
    EXPECT_TRUE(NonVolatileBase::readData(buffer, 0, 4));
    EXPECT_FALSE(NonVolatileBase::readData(buffer, 8, 4));
    EXPECT_TRUE(NonVolatileBase::readData(buffer, 0, 4));
    EXPECT_FALSE(NonVolatileBase::readData(buffer, 6, 4));

    EXPECT_EQ(capture.count("Cannot read all data (num=0,size=4); further"), 1) << capture.dump();
    EXPECT_EQ(capture.count("Cannot read all data (num=2,size=4); further"), 1) << capture.dump();
    EXPECT_EQ(capture.count("FRAM reads work again after 1 failure"), 2) << capture.dump();
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.logger, "NonVolatileBase");
    }
    EXPECT_EQ(lineCount(logFile), 5);
    EXPECT_EQ(log4cxx::Logger::getRootLogger()->getAllAppenders().size(), 2u);
}
