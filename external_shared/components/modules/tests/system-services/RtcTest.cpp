// The clock channel: the time-zone files in a test root, and the NTP query
// against a Python responder on 127.0.0.1:123 (the test runs in a network
// namespace of its own).

#include "ChannelRtc.h"
#include "OxData.h"
#include "OxTestSupport.h"
#include "QualityFlags.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

// Runs ChannelRtc from the outside. Zone names go in through the OxData singleton and are checked
// as /etc/localtime and /etc/timezone in the test root; NTP answers come from a child process and
// are checked as timer intervals and emitted states. A query test starts the responder, makes and
// initializes the channel, reads the line reporting the query and only then orders replies. Those
// replies take effect once eventually() runs the event loop. OxData outlives a single fixture, so
// it is deleted before and after each test.
const QByteArray kName = "rtc.local";

// Polls the condition while serving Qt events, without which the channel's socket and timer would
// make no progress. The condition is checked before the clock, so one that already holds succeeds
// at once, and a late success is still seen before giving up.
bool eventually(const std::function<bool()>& condition)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The daemon's control port, driven through its standard input.
class Responder
{
public:
    Responder()
    {
        mProcess.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-B"), QStringLiteral(OX_NTP_RESPONDER_PY)});
        // The process being up is not enough: the script's "ready" line is awaited too, so that no
        // query goes out before the responder has announced itself.
        mStarted = mProcess.waitForStarted(10000) && line().startsWith("ready");
    }
    // Asks for a normal exit first and kills after 5 s. The second wait reaps the killed child
    // before mProcess is destroyed.
    ~Responder()
    {
        mProcess.write("quit\n");
        if (!mProcess.waitForFinished(5000)) {
            mProcess.kill();
            mProcess.waitForFinished(5000);
        }
    }
    bool started() const { return mStarted; }
    // The next line it prints (empty after a generous limit). Blocks the
    // test's thread, so datagrams wait in the channel's socket meanwhile.
    QByteArray line()
    {
        while (!mProcess.canReadLine()) {
            // The 20 s apply to each wait for more output, not to the whole call. A responder that
            // has exited also ends here with an empty result.
            if (!mProcess.waitForReadyRead(20000)) {
                return QByteArray();
            }
        }
        return mProcess.readLine().trimmed();
    }
    // Takes the very next output line as the acknowledgement. A "query ..." line still unread
    // would be taken instead and give false, so read the line of each query before sending a
    // command.
    bool command(const QByteArray& text)
    {
        mProcess.write(text + '\n');
        return line() == "ok";
    }

private:
    QProcess mProcess;
    bool mStarted = false;
};

class RtcTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        delete oxdata::OxData::getInstance(false);
        root.writeFile("/usr/share/zoneinfo/Europe/Berlin", "TZif berlin");
        root.writeFile("/usr/share/zoneinfo/UTC", "TZif utc");
        root.writeFile("/etc/passwd", "root:x:0:0");
        root.makeDir("/etc");
        // "Evil" lies inside the zone directory by name but leads to the passwd file outside it,
        // for the case where the path looks right and its target is not.
        ASSERT_EQ(::symlink(root.path("/etc/passwd").toLocal8Bit().constData(),
                            root.path("/usr/share/zoneinfo/Evil").toLocal8Bit().constData()),
                  0);
        zone("UTC");
    }
    void TearDown() override
    {
        channel.reset();
        delete oxdata::OxData::getInstance(false);
    }
    static void zone(const QString& name)
    {
        // The key is built from kName, which make() also sets as the channel's full name; the two
        // must agree for the channel to find its zone.
        ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValue(kName + ".TimeZoneInfo", name));
    }
    // Leaves initialize() to the caller, so settings and log capture can be put in place first.
    // The spy is attached before that call and therefore also records states emitted during it.
    ChannelRtc& make()
    {
        channel = std::make_unique<ChannelRtc>();
        channel->setName("local");
        channel->setFullName(kName);
        channel->initInterface(nullptr);
        states = std::make_unique<QSignalSpy>(channel.get(), &ChannelRtc::signalStatus);
        return *channel;
    }
    QString link() const { return QFileInfo(root.path("/etc/localtime")).symLinkTarget(); }
    QByteArray timezone() const
    {
        QFile f(root.path("/etc/timezone"));
        // "(missing)" keeps a file that cannot be opened apart from an empty one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }
    // Lists the first value of every status signal since make(), oldest first, so comparisons
    // cover the whole history and also reveal an unwanted extra signal.
    std::vector<quint32> emitted() const
    {
        std::vector<quint32> v;
        for (const QList<QVariant>& args : *states) {
            v.push_back(args.at(0).value<ItqPointer>()->getValue(0));
        }
        return v;
    }
    // One query and its answers; waits until the channel took them (the
    // timer then runs with the polling interval).
    void exchange(Responder& peer, const std::vector<QByteArray>& replies)
    {
        // Sends the query directly instead of waiting for the timer. Nothing here runs the event
        // loop, so several replies are all queued before the channel reads the first.
        channel->queryNtpStatus();
        const QByteArray query = peer.line();
        ASSERT_TRUE(query.startsWith("query ")) << query.constData();
        for (const QByteArray& r : replies) {
            ASSERT_TRUE(peer.command("reply " + r));
        }
    }
    // Recognizes a processed answer by the interval alone. This works because sending a query sets
    // the timer to a retry wait, 10 s at first, which differs from the polling intervals expected
    // here, even when two steps in a row expect 1024 s.
    bool pollingAfter(int seconds)
    {
        return eventually([&] { return channel->queryTimer()->isActive() && channel->queryTimer()->interval() == seconds * 1000; });
    }

    oxtest::TestRoot root;
    std::unique_ptr<ChannelRtc> channel;
    std::unique_ptr<QSignalSpy> states;
};

TEST_F(RtcTest, QueriesCarryTheSequenceFromOneAndWrapToZero)
{
    Responder peer;
    ASSERT_TRUE(peer.started());
    ChannelRtc& c = make();
    ASSERT_TRUE(c.initialize());
    c.queryNtpStatus();
    EXPECT_EQ(peer.line(), "query 1 576");
    // The number is raised before it is sent: 65534 gives 65535, and the next query wraps to 0 in
    // 16 bits.
    c.setSequence(65534);
    c.queryNtpStatus();
    EXPECT_EQ(peer.line(), "query 65535 576");
    c.queryNtpStatus();
    EXPECT_EQ(peer.line(), "query 0 576");
}

TEST_F(RtcTest, AnswersGiveTheStateAndThePollingInterval)
{
    Responder peer;
    ASSERT_TRUE(peer.started());
    ChannelRtc& c = make();
    ASSERT_TRUE(c.initialize());
    struct Step
    {
        std::vector<QByteArray> replies;
        int interval;
        std::vector<quint32> emitted; // all so far
    };
    // The top two bits of the first byte are the leap indicator, the low six the source: 0xC6 is 3
    // and 6, and the 3 overrides what source 6 gives alone. The interval is 2 to the power tc in
    // seconds, so tc=6 gives 64; tc=0, tc=11 and a missing tc give 1024. The emitted list grows
    // only when the state changes, so the steps depend on their order.
    const Step steps[] = {
        {{"0xC6 tc=6"}, 64, {1}},                  // leap indicator 3: 1 whatever the source
        {{"0x05 tc=0"}, 1024, {1}},                // local net: 1 as well, nothing emitted
        {{"0x06 tc=11"}, 1024, {1, 2}},            // NTP server
        {{"0x09 -"}, 1024, {1, 2}},                // modem: 2, no "tc="
        {{"0x01 offset=1,tc=3,x=2"}, 8, {1, 2, 3}}, // atomic clock
        {{"0x04 tc=10"}, 1024, {1, 2, 3}},
        {{"0x00 tc=4", "0x00 tc=8"}, 16, {1, 2, 3, 0}}, // one batch: the smallest
        {{"0x0A tc=5"}, 32, {1, 2, 3, 0}},         // 10 to 63 are 0 too
        {{"0x3F tc=2"}, 4, {1, 2, 3, 0}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.replies.front().constData());
        exchange(peer, s.replies);
        ASSERT_TRUE(pollingAfter(s.interval)) << c.queryTimer()->interval();
        EXPECT_EQ(emitted(), s.emitted);
    }
    const ItqPointer first = states->first().at(0).value<ItqPointer>();
    EXPECT_EQ(first->getQuality(), QualityFlags::Ok);
    EXPECT_GT(first->getTimestamp().tv_sec, 0);
}

TEST_F(RtcTest, SwitchingOffEmitsZeroOnlyAfterANonZeroState)
{
    Responder peer;
    ASSERT_TRUE(peer.started());
    oxtest::LogCapture logs;
    ChannelRtc& c = make();
    ASSERT_TRUE(c.initialize());
    c.enableNtpQuery(true);
    EXPECT_TRUE(c.queryTimer()->isActive());
    EXPECT_EQ(c.queryTimer()->interval(), ChannelRtc::kFirstQueryMs);
    c.enableNtpQuery(true); // running: neither restarted nor logged
    EXPECT_EQ(logs.count("NTP query timer started"), 1);
    c.enableNtpQuery(false);
    EXPECT_EQ(logs.count("NTP query timer stopped"), 1);
    EXPECT_TRUE(emitted().empty()); // the state was 0 already

    // Now the state becomes 2 before the switch-off, so stopping has something to reset and the 0
    // follows.
    c.enableNtpQuery(true);
    exchange(peer, {"0x06 tc=6"});
    ASSERT_TRUE(pollingAfter(64));
    c.enableNtpQuery(false);
    EXPECT_EQ(emitted(), (std::vector<quint32> {2, 0}));
    c.enableNtpQuery(false); // not running: nothing
    EXPECT_EQ(emitted(), (std::vector<quint32> {2, 0}));
    EXPECT_EQ(logs.count("NTP query timer stopped"), 2);
}

TEST_F(RtcTest, AnUnansweredQueryIsAskedAgainAndStrayAnswersAreIgnored)
{
    Responder peer;
    ASSERT_TRUE(peer.started());
    ChannelRtc& c = make();
    ASSERT_TRUE(c.initialize());
    c.queryNtpStatus();
    ASSERT_EQ(peer.line(), "query 1 576");
    // No answer: the query goes out again after 10 s, then 20 s, ...
    EXPECT_TRUE(c.queryTimer()->isActive());
    EXPECT_EQ(c.queryTimer()->interval(), 10000);
    c.queryNtpStatus(); // what the timer's timeout does
    ASSERT_EQ(peer.line(), "query 2 576");
    EXPECT_EQ(c.queryTimer()->interval(), 20000);
    // Answers to an old query, from another port or without the response
    // bit change nothing.
    ASSERT_TRUE(peer.command("reply 0x06 tc=6 seq 1"));
    // The stray answers carry state 2 and 64 s, the valid one below state 3 and 32 s, so the
    // result shows which was taken. The valid one goes last: once its interval appears, the strays
    // sent before it have had their chance.
    ASSERT_TRUE(peer.command("reply 0x06 tc=6 from 1123"));
    ASSERT_TRUE(peer.command("reply 0x06 tc=6 noresponse"));
    ASSERT_TRUE(peer.command("reply 0x01 tc=5"));
    ASSERT_TRUE(pollingAfter(32));
    EXPECT_EQ(emitted(), (std::vector<quint32> {3}));
    // The wait for an answer starts at 10 s again.
    c.queryNtpStatus();
    ASSERT_EQ(peer.line(), "query 3 576");
    EXPECT_EQ(c.queryTimer()->interval(), 10000);
    // Nine more unanswered queries would double 10 s to 5120 s; the wait stops at 1024 s, reached
    // when 640 s would become 1280 s.
    for (int i = 0; i < 9; ++i) {
        c.queryNtpStatus();
        ASSERT_TRUE(peer.line().startsWith("query "));
    }
    EXPECT_EQ(c.queryTimer()->interval(), 1024000);
}

TEST_F(RtcTest, OnlyAZoneFileInsideTheZoneDirectoryIsApplied)
{
    oxtest::LogCapture logs;
    zone("Europe/Berlin");
    ChannelRtc& c = make();
    ASSERT_TRUE(c.initialize());
    EXPECT_EQ(link(), root.path("/usr/share/zoneinfo/Europe/Berlin"));
    EXPECT_EQ(timezone(), "Europe/Berlin\n");
    EXPECT_EQ(logs.count("Wrong Value for Timezone"), 0) << logs.dump();

    // Several of these would reach a real file if merely joined to the directory: "Europe/../UTC"
    // and "Europe//Berlin" are refused for their spelling. "Europe" is a directory, and
    // "Europe/Paris" does not exist in this root.
    for (const char* refused : {"", "../../etc/passwd", "Europe/Berlin\nUTC", "Europe", "Europe/../UTC", "/UTC",
                                "Evil", "Europe/Paris", "Europe//Berlin"}) {
        SCOPED_TRACE(refused);
        // Clearing per round lets the count of 1 below belong to this name only; for the empty
        // name the search text is just the message's prefix.
        logs.clear();
        zone(QString::fromLatin1(refused));
        c.setGlobalConfigChangedFlag();
        c.configChanged();
        EXPECT_EQ(logs.count(std::string("Wrong Value for Timezone: ") + refused), 1) << logs.dump();
        // A refusal must leave the previous zone in force, in both the link and the text file.
        EXPECT_EQ(link(), root.path("/usr/share/zoneinfo/Europe/Berlin"));
        EXPECT_EQ(timezone(), "Europe/Berlin\n");
    }
    zone("UTC");
    c.setGlobalConfigChangedFlag();
    c.configChanged();
    EXPECT_EQ(link(), root.path("/usr/share/zoneinfo/UTC"));
    EXPECT_EQ(timezone(), "UTC\n");
    // Nothing left behind by the replacement.
    EXPECT_EQ(QDir(root.path("/etc")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot),
              (QStringList {"localtime", "passwd", "timezone"}));
}

TEST_F(RtcTest, TheQueryStartsWithTheThreadOnlyWhenTheDaemonRuns)
{
    struct Case
    {
        const char* pidFile; // null: none
        bool started;
    };
    // The test's own process id stands for a running daemon, being sure to exist. The array keeps
    // only a pointer into this QByteArray, so it has to outlive the cases.
    const QByteArray self = QByteArray::number(qint64(::getpid()));
    // 999999999 is a well-formed number but beyond the process ids Linux hands out, so no process
    // can have it.
    const Case cases[] = {{nullptr, false}, {"0", false}, {"x12", false}, {"999999999", false}, {self.constData(), true}};
    for (const Case& cs : cases) {
        // Removes the previous round's file, so that a null case really has none.
        QFile::remove(root.path("/var/run/ntpd.pid"));
        if (cs.pidFile != nullptr) {
            root.writeFile("/var/run/ntpd.pid", QByteArray(cs.pidFile) + "\n");
        }
        ChannelRtc& c = make();
        ASSERT_TRUE(c.initialize());
        c.startNtpTimer();
        EXPECT_EQ(c.queryTimer()->isActive(), cs.started) << (cs.pidFile ? cs.pidFile : "(none)");
        // Destroys the channel before the next round; otherwise make() would construct the new one
        // while the old still exists.
        channel.reset();
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Must exist before the tests run: event processing, the channel's timer and QProcess rely on
    // the application object.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
