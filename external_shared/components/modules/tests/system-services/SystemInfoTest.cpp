// The system information on a FRAM file of a private root: version files,
// the watched option file, uptime, operating and start counters (read back
// with Python's struct from the documented layout) and the device state.

#include "ChannelSystemInfo.h"

#include "NonVolatileBase.h"
#include "OxData.h"
#include "OxTestSupport.h"
#include "QualityFlags.h"
#include "TimeUtils.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

// Reuses an application object that already exists, because Qt allows just one per process.
QCoreApplication& app()
{
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "ox_system_records_tests";
        static char* argv[] = {name, nullptr};
        static QCoreApplication instance(argc, argv);
    }
    return *QCoreApplication::instance();
}

// File notices and timers reach the channel only while events are processed, so the wait has to
// run the event loop. It returns false after 20 s.
bool waitFor(const std::function<bool()>& condition)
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

// Start of the operating counter's record in the FRAM image; the start counter's record follows 16
// bytes later, as framCounters() reads it.
constexpr int kSystemInfoOffset = 13676;

ItqPointer recordAt(const QSignalSpy& spy, int i) { return spy.at(i).at(0).value<ItqPointer>(); }

// Collects the whole record, so that a comparison also checks the number of values.
std::vector<quint32> values(const ItqPointer& r)
{
    std::vector<quint32> v;
    for (quint32 i = 0; i < r->getNumberOfValues(); ++i) {
        v.push_back(r->getValue(i));
    }
    return v;
}

// SetUp provides a zeroed FRAM file, a device version file and the two path keys, but no option
// file. make() builds the channel with its spies; the test then calls initialize() and
// startRunner() itself and can check what each of them publishes.
class SystemInfoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app();
        delete oxdata::OxData::getInstance(false);
        root.writeFile(QStringLiteral("/proc/spi-fram"), QByteArray(32768, '\0'));
        // The device is opened once per process: open this root's.
        ASSERT_GE(NonVolatileBase::openFile(), 0);
        root.writeFile(QStringLiteral("/etc/ox/version"), "3.25.7735-20\n");
        // The keys have to be set before make(), which calls configure().
        key(".versionDeviceFile", "/etc/ox/version");
        key(".versionOptionFile", "/etc/ox/version_opt");
    }
    void TearDown() override
    {
        // The channel goes while the data instance still exists.
        channel.reset();
        delete oxdata::OxData::getInstance(false);
    }
    // The prefix must match the full name that make() gives the channel.
    void key(const char* suffix, const QVariant& value)
    {
        ASSERT_TRUE(oxdata::OxData::getInstance(true)->setValue(QByteArray("sys.sysinfo") + suffix, value));
    }

    // The spies are connected before the caller runs initialize(), which already publishes the
    // restored counters. Each call starts them again at 0, so record indices after a restart begin
    // anew.
    ChannelSystemInfo& make()
    {
        NonVolatileSystemInfo::mChannelOffset = kSystemInfoOffset;
        channel = std::make_unique<ChannelSystemInfo>();
        channel->setName("sysinfo");
        channel->setFullName("sys.sysinfo");
        channel->initInterface(nullptr);
        channel->configure();
        appVersion = std::make_unique<QSignalSpy>(channel.get(), &ChannelSystemInfo::signalVersionMasterApplication);
        version = std::make_unique<QSignalSpy>(channel.get(), &ChannelSystemInfo::signalVersion);
        option = std::make_unique<QSignalSpy>(channel.get(), &ChannelSystemInfo::signalVersionOptionIec61850);
        uptime = std::make_unique<QSignalSpy>(channel.get(), &ChannelSystemInfo::signalUptime);
        hours = std::make_unique<QSignalSpy>(channel.get(), &ChannelSystemInfo::signalOprhours);
        starts = std::make_unique<QSignalSpy>(channel.get(), &ChannelSystemInfo::signalResetcount);
        devstate = std::make_unique<QSignalSpy>(channel.get(), &ChannelSystemInfo::signalDevstate);
        return *channel;
    }

    // The two counters as a reader of the FRAM's documented layout sees them.
    std::pair<quint32, quint32> framCounters()
    {
        QProcess py;
        // "<iiII" is little-endian without padding, 16 bytes in all, and index 3 is the last
        // field, at byte 12. The counters are therefore read at 13676 + 12 = 13688 and 13692 + 12
        // = 13704. Going through Python keeps the check independent of the C++ structures.
        py.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import struct,sys\n"
                                 "d=open(sys.argv[1],'rb').read()\n"
                                 "o=struct.unpack_from('<iiII',d,%1)\n"
                                 "s=struct.unpack_from('<iiII',d,%2)\n"
                                 "print(o[3],s[3])\n")
                      .arg(kSystemInfoOffset)
                      .arg(kSystemInfoOffset + 16),
                  root.path(QStringLiteral("/proc/spi-fram"))});
        EXPECT_TRUE(py.waitForFinished(30000));
        const QList<QByteArray> parts = py.readAllStandardOutput().trimmed().split(' ');
        // If the script failed, both numbers become the largest quint32, so the comparison fails
        // and the list is not indexed out of range.
        if (parts.size() != 2) {
            return {~0u, ~0u};
        }
        return {parts[0].toUInt(), parts[1].toUInt()};
    }

    oxtest::TestRoot root;
    oxtest::LogCapture log;
    std::unique_ptr<ChannelSystemInfo> channel;
    std::unique_ptr<QSignalSpy> appVersion, version, option, uptime, hours, starts, devstate;
};

// The separators alone decide validity: exactly two dots, then one dash. A part that is no number
// counts as 0, so "3.25.x-20" is valid with a 0 in third place, and even "..-" passes with four
// zeros. An invalid line leaves all four values at 0.
TEST(SystemInfoVersionLine, Forms)
{
    struct Case
    {
        const char* line;
        bool valid;
        std::array<quint32, 4> values;
    };
    const Case cases[] = {
        {"3.25.7735-20\n", true, {3, 25, 7735, 20}},
        {"3.25.7735-20", true, {3, 25, 7735, 20}},
        {"3.25.x-20\n", true, {3, 25, 0, 20}},
        {"3.25.7735\n", false, {0, 0, 0, 0}},
        {"3.25.7735-20-1\n", false, {0, 0, 0, 0}},
        {"3.25-20\n", false, {0, 0, 0, 0}},
        {"1.2.3.4-5\n", false, {0, 0, 0, 0}},
        {"..-\n", true, {0, 0, 0, 0}},
        {"", false, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        ChannelSystemInfo::SystemInfoVersion v;
        EXPECT_EQ(ChannelSystemInfo::parseVersionLine(c.line, v), c.valid) << c.line;
        EXPECT_EQ(v.values, c.values) << c.line;
    }
}

TEST_F(SystemInfoTest, StartPublishesVersionsUptimeAndTheStartCounter)
{
    ChannelSystemInfo& c = make();
    ASSERT_TRUE(c.initialize());
    // The restored counters (a fresh FRAM: zeros) go out at once.
    ASSERT_EQ(starts->count(), 1);
    EXPECT_EQ(recordAt(*starts, 0)->getValue(0), 0u);
    ASSERT_EQ(hours->count(), 1);
    // The pointer is kept to check later that counting on does not alter a record already sent
    // out.
    const ItqPointer restoredHours = recordAt(*hours, 0);

    // The uptime is taken on both sides of startRunner(), which gives a range for the first tick's
    // value without knowing the exact second of the start.
    const timespec before = TimeUtils::getUptime();
    c.startRunner();
    const timespec after = TimeUtils::getUptime();
    ASSERT_EQ(appVersion->count(), 1);
    // The application version has 0 in fourth place, where the device version has 20.
    EXPECT_EQ(values(recordAt(*appVersion, 0)), (std::vector<quint32> {3, 25, 7735, 0}));
    ASSERT_EQ(version->count(), 1);
    EXPECT_EQ(values(recordAt(*version, 0)), (std::vector<quint32> {3, 25, 7735, 20}));
    EXPECT_TRUE(log.contains("Device Version:      3.25.7735-20"));
    EXPECT_TRUE(log.contains("Application Version: 3.25.7735 (external:19328) by yocto"));
    EXPECT_EQ(option->count(), 0); // no option file yet
    ASSERT_EQ(uptime->count(), 1);
    EXPECT_EQ(recordAt(*uptime, 0)->getNumberOfValues(), 1u);
    ASSERT_EQ(starts->count(), 2);
    // The start is counted in startRunner(), after initialize() has published the restored 0, and
    // it is in the FRAM file at once.
    EXPECT_EQ(recordAt(*starts, 1)->getValue(0), 1u);
    EXPECT_EQ(framCounters(), std::make_pair(0u, 1u));

    // The first tick: the monotonic seconds at the start plus one.
    c.slotTick(std::make_shared<Etq>(1, 1765000000L, 0L, QualityFlags::Ok));
    ASSERT_EQ(uptime->count(), 2);
    const ItqPointer u = recordAt(*uptime, 1);
    ASSERT_EQ(u->getNumberOfValues(), 3u);
    EXPECT_GE(u->getValue(0), quint32(before.tv_sec) + 1);
    EXPECT_LE(u->getValue(0), quint32(after.tv_sec) + 1);
    EXPECT_EQ(u->getValue(1), 0u);
    EXPECT_EQ(u->getValue(2), 0u);
    EXPECT_EQ(u->getTimestamp().tv_sec, 1765000000);
    ASSERT_EQ(hours->count(), 2);
    // Each tick adds one to the operating counter, starting from the restored 0.
    EXPECT_EQ(recordAt(*hours, 1)->getValue(0), 1u);
    c.slotTick(std::make_shared<Etq>(1, 1765000001L, 0L, QualityFlags::Ok));
    EXPECT_EQ(recordAt(*hours, 2)->getValue(0), 2u);
    // Two ticks and one start, written through to the file without waiting for the channel to
    // close.
    EXPECT_EQ(framCounters(), std::make_pair(2u, 1u));
    // What went out before is not changed by later ticks.
    EXPECT_EQ(restoredHours->getValue(0), 0u);
    EXPECT_EQ(recordAt(*hours, 1)->getValue(0), 1u);
    EXPECT_EQ(recordAt(*hours, 1)->getTimestamp().tv_sec, 1765000000);
    EXPECT_EQ(recordAt(*starts, 0)->getValue(0), 0u);

    // The second start: the restored value first, then one more.
    channel.reset();
    // The first channel was destroyed beforehand; make() alone would construct the new one while
    // the old one still existed.
    ChannelSystemInfo& again = make();
    ASSERT_TRUE(again.initialize());
    again.startRunner();
    ASSERT_EQ(starts->count(), 2);
    EXPECT_EQ(recordAt(*starts, 0)->getValue(0), 1u);
    EXPECT_EQ(recordAt(*starts, 1)->getValue(0), 2u);
    // The operating counter is restored with the two ticks of the first run, and a start does not
    // change it.
    EXPECT_EQ(recordAt(*hours, 0)->getValue(0), 2u);
    EXPECT_EQ(framCounters(), std::make_pair(2u, 2u));
}

TEST_F(SystemInfoTest, MalformedVersionFilesGiveZerosAndOneError)
{
    struct Case
    {
        QByteArray content;
        std::vector<quint32> values;
        bool error;
    };
    // Only the first line of the file counts. A wrong structure gives zeros and an error, while a
    // part that is no number becomes 0 without one.
    const Case cases[] = {
        {"3.25.7735-20\nsecond line\n", {3, 25, 7735, 20}, false},
        {"3.25.7735\n", {0, 0, 0, 0}, true},
        {"3.25.7735-20-2\n", {0, 0, 0, 0}, true},
        {"3.25-20\n", {0, 0, 0, 0}, true},
        {"3.25.b-20\n", {3, 25, 0, 20}, false},
    };
    for (const Case& c : cases) {
        root.writeFile(QStringLiteral("/etc/ox/version"), c.content);
        log.clear();
        // The counter is shared by the whole process, so only its growth during this case says
        // anything.
        const int errors = TrackObject::sErrorCounter.load();
        ChannelSystemInfo& ch = make();
        ASSERT_TRUE(ch.initialize());
        ch.startRunner();
        ASSERT_EQ(version->count(), 1);
        EXPECT_EQ(values(recordAt(*version, 0)), c.values) << c.content.constData();
        // The message names the real path below the private root, not the configured one.
        const std::string error = "Invalid version format in '" + root.path("/etc/ox/version").toStdString() + "'";
        EXPECT_EQ(log.count(error, log4cxx::Level::getError()), c.error ? 1 : 0) << c.content.constData();
        EXPECT_EQ(TrackObject::sErrorCounter.load() - errors, c.error ? 1 : 0) << c.content.constData();
    }
    // No file at all: zeros too.
    QFile::remove(root.path(QStringLiteral("/etc/ox/version")));
    ChannelSystemInfo& ch = make();
    ASSERT_TRUE(ch.initialize());
    ch.startRunner();
    ASSERT_EQ(version->count(), 1);
    EXPECT_EQ(values(recordAt(*version, 0)), (std::vector<quint32> {0, 0, 0, 0}));
}

TEST_F(SystemInfoTest, OptionFileCreatedLaterAndABurstOfChanges)
{
    ChannelSystemInfo& c = make();
    ASSERT_TRUE(c.initialize());
    c.startRunner();
    EXPECT_EQ(option->count(), 0);
    root.writeFile(QStringLiteral("/etc/ox/version_opt"), "1.2.3-4\n");
    // The record appears only after the file notice and the debounce interval have passed through
    // the event loop.
    ASSERT_TRUE(waitFor([&] { return option->count() == 1; }));
    EXPECT_EQ(values(recordAt(*option, 0)), (std::vector<quint32> {1, 2, 3, 4}));
    EXPECT_TRUE(log.contains("   Option version:      1.2.3-4"));
    // Every notice of the burst came before the one check (each restarts
    // the interval), and no other check is pending.
    EXPECT_FALSE(c.debounceTimer()->isActive());

    // From now on the file itself is watched: a burst gives one record.
    for (int i = 5; i <= 8; ++i) {
        // Opened and closed in each turn, so each content reaches the file. Truncating keeps the
        // same file in place, unlike a replacement by rename, which a watch on the file could
        // lose.
        QFile f(root.path(QStringLiteral("/etc/ox/version_opt")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray("1.2.3-") + QByteArray::number(i) + "\n");
    }
    ASSERT_TRUE(waitFor([&] { return option->count() == 2; }));
    // Only the last content, ending in 8, is published; 5 to 7 never appear in a record.
    EXPECT_EQ(values(recordAt(*option, 1)), (std::vector<quint32> {1, 2, 3, 8}));
    EXPECT_FALSE(c.debounceTimer()->isActive());
    QCoreApplication::processEvents();
    EXPECT_EQ(option->count(), 2);

    // A restart with the file present publishes it at once.
    channel.reset();
    ChannelSystemInfo& again = make();
    ASSERT_TRUE(again.initialize());
    again.startRunner();
    // No events are processed before this check, so the record comes from startRunner() itself.
    ASSERT_EQ(option->count(), 1);
    EXPECT_EQ(values(recordAt(*option, 0)), (std::vector<quint32> {1, 2, 3, 8}));
}

// Feeds error counter records straight into the slot and expects state 1 exactly when the selected
// value is positive.
TEST_F(SystemInfoTest, DeviceStateFollowsTheErrorCounter)
{
    ChannelSystemInfo& c = make();
    ASSERT_TRUE(c.initialize());
    struct Case
    {
        int index;
        std::vector<quint32> counter;
        quint32 state;
    };
    // The index selects the value: {3, 0} with index 1 gives 0 although the other value is 3, and
    // an index of -1 selects none. 0x80000000 gives 0 because it is negative when read as a signed
    // number.
    const Case cases[] = {{0, {0}, 0}, {0, {3}, 1}, {1, {0, 3}, 1}, {1, {3, 0}, 0}, {-1, {3}, 0},
                          {0, {0x80000000u}, 0}};
    int n = 0;
    for (const Case& k : cases) {
        // The input carries another quality and a new timestamp each time, which shows that the
        // output takes over the time but not the quality.
        ItqPointer r = Itq::create(quint32(k.counter.size()), 1765000000L + n, 0L, QualityFlags::ValueManipulated);
        for (std::size_t i = 0; i < k.counter.size(); ++i) {
            r->setValue(k.counter[i], quint32(i));
        }
        c.mErrcnt.mValueIndex = k.index;
        c.slotErrcnt(r);
        // A record goes out for each call, even when the state stays the same, as from the second
        // case to the third.
        ASSERT_EQ(devstate->count(), n + 1);
        const ItqPointer s = recordAt(*devstate, n);
        EXPECT_EQ(s->getValue(0), k.state) << n;
        EXPECT_EQ(s->getQuality(), QualityFlags::Ok);
        EXPECT_EQ(s->getTimestamp().tv_sec, 1765000000 + n);
        ++n;
    }
}

} // namespace
