// The blink client against a stand-in of the display service on a private
// system bus, checked from outside with busctl.

#include "NetxDpmLayout.h"
#include "NetxSystem.h"
#include "NetxTrack.h"
#include "PnsApp.h"
#include "SendDiversion.h"

#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>

namespace {

QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "blink-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication a(argc, argv);
    return a;
}

class Screen
{
public:
    Screen()
    {
        // The peer: the stand-in, or the real display service when the
        // environment names its driver.
        const QString peer = qEnvironmentVariableIsSet("OX_BLINK_PEER") ? qEnvironmentVariable("OX_BLINK_PEER")
                                                                         : QStringLiteral(OX_SCREEN_STANDIN_PY);
        mProcess.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-B"), peer});
        mStarted = waitFor("ready");
    }
    ~Screen()
    {
        mProcess.write("quit\n");
        if (!mProcess.waitForFinished(30000)) {
            mProcess.kill();
            mProcess.waitForFinished(2000);
        }
    }
    bool started() const { return mStarted; }
    bool waitFor(const QByteArray& line)
    {
        // The display service's log lines carry a prefix: a line matches
        // when it ends with the text.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000) {
            if (has(line))
                return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            mProcess.waitForReadyRead(10);
            while (mProcess.canReadLine())
                mLines << mProcess.readLine().trimmed();
        }
        return has(line);
    }
    bool has(const QByteArray& line) const
    {
        for (const QByteArray& l : mLines)
            if (l == line || l.endsWith(line))
                return true;
        return false;
    }
    const QList<QByteArray>& lines() const { return mLines; }

private:
    QProcess mProcess;
    QList<QByteArray> mLines;
    bool mStarted = false;
};

QByteArray isBlinking()
{
    QProcess p;
    p.start(QStringLiteral("busctl"), {QStringLiteral("--system"), QStringLiteral("get-property"),
                                       QStringLiteral("ox.Screen1"), QStringLiteral("/ox/blink"),
                                       QStringLiteral("ox.Blink1"), QStringLiteral("IsBlinking")});
    p.waitForFinished(10000);
    return p.readAllStandardOutput().trimmed();
}

TEST(BlinkClientTest, WithoutTheServiceTheCallsDoNothing)
{
    app();
    ASSERT_FALSE(QDBusConnection::systemBus().interface()->isServiceRegistered(QStringLiteral("ox.Screen1")));
    callBlinkingOn();
    callBlinkingOff();
    // The service started afterwards has received nothing.
    Screen screen;
    ASSERT_TRUE(screen.started());
    EXPECT_EQ(isBlinking(), "b false");
    for (const QByteArray& l : screen.lines())
        EXPECT_FALSE(l.contains("Blinking")) << l.constData();
}

TEST(BlinkClientTest, OnAndOffReachTheDisplayService)
{
    app();
    Screen screen;
    ASSERT_TRUE(screen.started());
    callBlinkingOn();
    EXPECT_TRUE(screen.waitFor("BlinkingOn(frequency=1000,duration=-1)"));
    EXPECT_EQ(isBlinking(), "b true");
    callBlinkingOff();
    // The stand-in reports the call; the display service only its state.
    if (!qEnvironmentVariableIsSet("OX_BLINK_PEER")) {
        EXPECT_TRUE(screen.waitFor("BlinkingOff()"));
    }
    QElapsedTimer t;
    t.start();
    while (isBlinking() != "b false" && t.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(isBlinking(), "b false");
}

// A controller's identification request (DCP) starts the blinking, its end
// stops it.
TEST(BlinkClientTest, DcpSignalFromTheController)
{
    app();
    Screen screen;
    ASSERT_TRUE(screen.started());
    // The answers leave through the send ring's diversion, recorded here.
    static CHANNELINSTANCE channel;
    static std::vector<uint32_t> answered;
    answered.clear();
    netX_app_tApp.hCommChannel = &channel;
    netxtest_pfnSendPacket = [](CHANNELINSTANCE*, const uint8_t* p, uint32_t, uint32_t, uint32_t) -> NETX_RESULT {
        answered.push_back(netx_get_u32(p + NETX_PKT_CMD));
        return 0;
    };
    const auto indicate = [](uint32_t cmd) {
        std::vector<uint8_t> p(NETX_PACKET_MAX, 0);
        netx_put_u32(p.data() + NETX_PKT_CMD, cmd);
        return PNS_APP_ProcessIndication(&netX_app_tApp, p.data());
    };
    EXPECT_EQ(indicate(PNS_IND_START_BLINKING), 0u);
    EXPECT_TRUE(screen.waitFor("BlinkingOn(frequency=1000,duration=-1)"));
    EXPECT_EQ(isBlinking(), "b true");
    EXPECT_EQ(indicate(PNS_IND_STOP_BLINKING), 0u);
    // The stand-in reports the call; the display service only its state.
    if (!qEnvironmentVariableIsSet("OX_BLINK_PEER")) {
        EXPECT_TRUE(screen.waitFor("BlinkingOff()"));
    }
    QElapsedTimer t;
    t.start();
    while (isBlinking() != "b false" && t.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(isBlinking(), "b false");
    EXPECT_EQ(answered, (std::vector<uint32_t>{PNS_IND_START_BLINKING | 1u, PNS_IND_STOP_BLINKING | 1u}));
    netxtest_pfnSendPacket = nullptr;
    netX_app_tApp.hCommChannel = nullptr;
}

} // namespace
