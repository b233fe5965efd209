/*
 * Checks how track objects come by their loggers, and that the error and fatal macros count
 * independently of the logger's level.
 */
#include "OxTestSupport.h"
#include "TrackObject.h"

#include <gtest/gtest.h>

TEST(TrackObject, DefaultObjectsShareOneLoggerAndNamedOnesGetTheirOwn)
{
    TrackObject a;
    TrackObject b;
    EXPECT_EQ(a.getLogger().get(), b.getLogger().get());
    EXPECT_EQ(a.getTrackName(), "TrackObject");

    a.initTrack("channel.Fft");
    EXPECT_EQ(a.getTrackName(), "channel.Fft");
    EXPECT_NE(a.getLogger().get(), b.getLogger().get());
    // log4cxx keeps one logger per name, so a second object with that name shares it.
    EXPECT_EQ(TrackObject("channel.Fft").getLogger().get(), a.getLogger().get());
}

TEST(TrackObject, ErrorAndFatalMacrosCountEvenWhenTheLevelIsOff)
{
    oxtest::LogCapture capture;
    TrackObject t("counting");
    t.getLogger()->setLevel(log4cxx::Level::getOff());
    // The counters are static and other tests may have raised them, so only the differences are
    // compared.
    const int errors = TrackObject::sErrorCounter;
    const int fatals = TrackObject::sFatalCounter;

    TRACK_LOG_ERROR(t.getLogger(), "e");
    TRACK_LOG_FATAL(t.getLogger(), "f");
    TRACK_LOG_WARN(t.getLogger(), "w");
    // Neither a warning nor the NOCOUNT form may raise a counter, hence exactly one more of each
    // below.
    TRACK_LOG_ERROR_NOCOUNT(t.getLogger(), "n");

    EXPECT_EQ(TrackObject::sErrorCounter, errors + 1);
    EXPECT_EQ(TrackObject::sFatalCounter, fatals + 1);
    EXPECT_TRUE(capture.lines().empty()) << capture.dump();

    t.getLogger()->setLevel(log4cxx::Level::getAll());
    // The macros must accept QString and QByteArray in the stream and keep the umlaut intact.
    TRACK_LOG_INFO(t.getLogger(), "text " << QString::fromUtf8("ä") << " " << QByteArray("raw"));
    EXPECT_EQ(capture.count("text ä raw", log4cxx::Level::getInfo()), 1) << capture.dump();
    EXPECT_EQ(TrackObject::sErrorCounter, errors + 1);
}
