/*
 * Drives Eventhandler and Inputdevice through fake peers for the input device, /dev/uinput and the
 * front keys, with a clock that moves when a test moves it. Records go in through inputEvent() or,
 * by way of a peer, through the reader thread; the uinput peer collects what is forwarded. Its
 * first write is the keyboard's description, so a test that expects n records waits for n + 1
 * writes. The maintenance scripts are small stubs that append a line to a file, which is how runs
 * are counted.
 */
#include "Eventhandler.h"
#include "FakeInputPeer.h"
#include "OxTestSupport.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <linux/uinput.h>

#include <gtest/gtest.h>

#include <atomic>

namespace {

constexpr std::uint16_t kEnter = 28;

// The seams capture this object, so a Peers must be declared before the handler that uses them and
// so outlive it. The clock and the open counter are atomic because the reader thread may call a
// seam while the test runs.
struct Peers
{
    std::unique_ptr<FakeInputPeer> input;
    std::unique_ptr<FakeInputPeer> uinput;
    std::unique_ptr<FakeInputPeer> frontKeys;
    std::atomic<std::int64_t> now{1000000};
    std::atomic<int> inputOpens{0};

    explicit Peers(std::vector<int> keysDown = {})
    {
        input = std::make_unique<FakeInputPeer>([](const FakeInputPeer::Request& r, std::vector<unsigned char>& d) {
            // Matches the request for the device name by type and number alone, since the rest of
            // the request number carries the caller's buffer size. Other requests, the grab among
            // them, are answered with 0.
            if (_IOC_TYPE(r.number) == 'E' && _IOC_NR(r.number) == 0x06) {
                const char name[] = "front_keys";
                d.assign(name, name + sizeof name);
            }
            return 0;
        });
        uinput = std::make_unique<FakeInputPeer>();
        frontKeys = std::make_unique<FakeInputPeer>(
            [keysDown](const FakeInputPeer::Request& r, std::vector<unsigned char>& d) {
                // The answer is a bitmap with one bit per key: key k is bit k % 8 of byte k / 8,
                // so 105 and 106 are bits 1 and 2 of byte 13. The result is the number of bytes
                // filled in.
                d.assign(_IOC_SIZE(r.number), 0);
                for (int k : keysDown)
                    d[k / 8] |= static_cast<unsigned char>(1u << (k % 8));
                return static_cast<std::int32_t>(d.size());
            });
    }

    Eventhandler::Seams seams()
    {
        Eventhandler::Seams s;
        s.clock = [this] { return now.load(); };
        s.openInput = [this](int* error) -> std::unique_ptr<oxinput::InputFile> {
            ++inputOpens;
            // Without a file the error has to be set, because the reader logs its text.
            auto f = input->take();
            if (!f)
                *error = ENOENT;
            return f;
        };
        s.openUinput = [this](int*) { return uinput->take(); };
        s.openFrontKeys = [this](int*) { return frontKeys->take(); };
        return s;
    }

    std::vector<input_event> forwarded() const { return uinput->events(); }
};

// Values are 1 for a press, 2 for a repeat and 0 for a release; the time stays zero.
input_event key(std::uint16_t code, std::int32_t value)
{
    input_event e{};
    e.type = EV_KEY;
    e.code = code;
    e.value = value;
    return e;
}

class EventhandlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* script : {"/opt/ox/bin/ox-reset-config-lan.sh", "/usr/bin/setUpdaterEnvironmentAndStart.sh"}) {
            const QString name = QString::fromLatin1(script).section(QLatin1Char('/'), -1);
            // The stub writes its name and its argument count, so a line ending in 0 proves that
            // it was started without arguments.
            root.writeFile(QString::fromLatin1(script),
                           "#!/bin/sh\necho \"" + name.toUtf8() + " $#\" >> '" + root.path("/runs").toUtf8() + "'\n");
            // The script is started by its path and not handed to a shell, so it needs the execute
            // permission.
            QFile::setPermissions(root.path(QString::fromLatin1(script)),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }
    QStringList runs() const
    {
        QFile f(root.path("/runs"));
        // The file appears with the first run; until then the list is empty.
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Sends the records through the handler's filter, in this thread.
    static void feed(Eventhandler& h, std::initializer_list<input_event> events)
    {
        for (const auto& e : events)
            h.inputEvent(e);
    }
    // The forwarded records as (code, value).
    static std::vector<std::pair<int, int>> keys(const std::vector<input_event>& events)
    {
        std::vector<std::pair<int, int>> out;
        for (const auto& e : events)
            out.emplace_back(e.code, e.value);
        return out;
    }
    // The peer receives the writes on its own time, so a test has to wait for the expected number
    // before it compares them.
    static bool settle(Peers& p, std::size_t writes) { return p.uinput->waitForWrites(writes); }

    oxtest::TestRoot root;
};

TEST_F(EventhandlerTest, TheVirtualKeyboardHasItsIdentityEveryKeyAndGoesWithTheHandler)
{
    Peers p;
    {
        Eventhandler handler(QStringLiteral("event0"), p.seams());
        ASSERT_TRUE(settle(p, 1));
        const auto requests = p.uinput->requests();
        // One request to enable key events, one for each key code from 0 to 766, and one to create
        // the device.
        ASSERT_EQ(requests.size(), 1u + 767u + 1u);
        EXPECT_EQ(requests[0].number, static_cast<std::uint32_t>(UI_SET_EVBIT));
        EXPECT_EQ(requests[0].value, EV_KEY);
        for (int code = 0; code <= 766; ++code) {
            EXPECT_EQ(requests[1 + code].number, static_cast<std::uint32_t>(UI_SET_KEYBIT));
            EXPECT_EQ(requests[1 + code].value, code);
        }
        EXPECT_EQ(requests.back().number, static_cast<std::uint32_t>(UI_DEV_CREATE));
        const auto description = p.uinput->writes().at(0);
        ASSERT_EQ(description.size(), sizeof(uinput_user_dev));
        uinput_user_dev dev;
        std::memcpy(&dev, description.data(), sizeof dev);
        EXPECT_STREQ(dev.name, "ox-event0");
        EXPECT_EQ(dev.id.bustype, 0x0003);
        EXPECT_EQ(dev.id.vendor, 0x0012);
        EXPECT_EQ(dev.id.product, 0x0001);
        EXPECT_EQ(dev.id.version, 0x0100);
        // The grab follows the request for the name, so it is the last one the input device sees.
        EXPECT_EQ(p.input->requests().back().number, static_cast<std::uint32_t>(EVIOCGRAB));
    }
    // The handler is gone at the end of the inner block while the peer lives on, so the removal of
    // the keyboard can still be seen.
    EXPECT_EQ(p.uinput->requests().back().number, static_cast<std::uint32_t>(UI_DEV_DESTROY));
}

TEST_F(EventhandlerTest, AfterTheScreensaverThePressRepeatsAndReleaseOfTheWakingKeyAreSwallowed)
{
    struct Case
    {
        const char* name;
        std::vector<input_event> events;
        std::vector<std::pair<int, int>> forwarded;
    };
    // In the first case the press of Enter wakes the display and is swallowed with its two repeats
    // and its release; the second press passes. In the second case key 30 passes although Enter is
    // still held, because just the first key pressed counts as the waking one.
    const std::vector<Case> cases = {
        {"waking key whole", {key(kEnter, 1), key(kEnter, 2), key(kEnter, 2), key(kEnter, 0), key(kEnter, 1)},
         {{kEnter, 1}}},
        {"another key after the waking one",
         {key(kEnter, 1), key(30, 1), key(30, 0), key(kEnter, 0)},
         {{30, 1}, {30, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peers p;
        Eventhandler handler(QStringLiteral("event0"), p.seams());
        handler.screensaverActive();
        for (const auto& e : c.events)
            handler.inputEvent(e);
        // A marker behind them: everything before it has been written.
        feed(handler, {key(99, 1)});
        // The description, the expected records and the marker: 3 writes in the first case, 4 in
        // the second.
        ASSERT_TRUE(settle(p, 1 + c.forwarded.size() + 1));
        auto got = keys(p.forwarded());
        ASSERT_FALSE(got.empty());
        // Drops the marker, which is not part of the expectation.
        got.pop_back();
        EXPECT_EQ(got, c.forwarded);
    }
}

TEST_F(EventhandlerTest, OtherEventTypesPassUnchangedWithClearedTimes)
{
    Peers p;
    Eventhandler handler(QStringLiteral("event0"), p.seams());
    // With the filter waiting for a waking key, records of other types must neither be swallowed
    // nor taken for that key.
    handler.screensaverActive();
    input_event scan{};
    scan.time.tv_sec = 1234;
    scan.time.tv_usec = 5678;
    scan.type = EV_MSC;
    scan.code = MSC_SCAN;
    scan.value = 458792;
    input_event sync = scan;
    sync.type = EV_SYN;
    sync.code = SYN_REPORT;
    sync.value = 0;
    feed(handler, {scan, sync});
    ASSERT_TRUE(settle(p, 3));
    const auto got = p.forwarded();
    ASSERT_EQ(got.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const input_event& sent = i == 0 ? scan : sync;
        EXPECT_EQ(got[i].time.tv_sec, 0);
        EXPECT_EQ(got[i].time.tv_usec, 0);
        EXPECT_EQ(got[i].type, sent.type);
        EXPECT_EQ(got[i].code, sent.code);
        EXPECT_EQ(got[i].value, sent.value);
    }
}

TEST_F(EventhandlerTest, SideKeysHeldFromStartRunTheUpdaterOnlyAfterMoreThanTwentySeconds)
{
    struct Case
    {
        std::vector<int> down;
        std::int64_t heldMs;
        bool pressedAgain;
        int runs;
    };
    // The limit behaves as whole seconds greater than 20: 20999 ms counts as 20 and starts
    // nothing, 21000 ms counts as 21 and does. A single side key down at start does not arm the
    // updater, and a new press of a side key during the hold disarms it.
    const std::vector<Case> cases = {
        {{105, 106}, 25000, false, 1}, {{105, 106}, 21000, false, 1}, {{105, 106}, 20999, false, 0},
        {{105, 106}, 15000, false, 0}, {{106}, 25000, false, 0},      {{105, 106}, 25000, true, 0},
    };
    int expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "held " << c.heldMs << " ms, keys down " << c.down.size());
        Peers p(c.down);
        // The handler reads the key state and the clock while it is built, so the keys are set
        // before and the time moves after this line.
        Eventhandler handler(QStringLiteral("event0"), p.seams());
        if (c.pressedAgain)
            feed(handler, {key(105, 1)});
        p.now += c.heldMs;
        // Both keys are released, yet the updater may run just once for the pair.
        feed(handler, {key(106, 0), key(105, 0)});
        // The cases append to the same file, so the expected count is a running total.
        expected += c.runs;
        EXPECT_EQ(runs().size(), static_cast<std::size_t>(expected));
    }
    EXPECT_EQ(runs(), QStringList({"setUpdaterEnvironmentAndStart.sh 0", "setUpdaterEnvironmentAndStart.sh 0"}));
}

TEST_F(EventhandlerTest, LanResetRunsOncePerHoldAtTheFirstRepeatAfterFourSeconds)
{
    Peers p;
    Eventhandler handler(QStringLiteral("event0"), p.seams());
    feed(handler, {key(222, 1)});
    // One millisecond short of 4 s; the next repeat, at exactly 4000 ms, starts the script.
    p.now += 3999;
    feed(handler, {key(222, 2)});
    EXPECT_TRUE(runs().isEmpty());
    p.now += 1;
    feed(handler, {key(222, 2)});
    EXPECT_EQ(runs(), QStringList({"ox-reset-config-lan.sh 0"}));
    // Further repeats of the same hold must not start it again, however long the key stays down.
    p.now += 10000;
    feed(handler, {key(222, 2), key(222, 0)});
    EXPECT_EQ(runs().size(), 1);
    // A new hold, and a repeat without a press (the press came before start).
    feed(handler, {key(222, 1)});
    p.now += 4000;
    // The release ends the hold, so the repeat sent later has no start time to measure from and
    // runs nothing.
    feed(handler, {key(222, 2), key(222, 0)});
    EXPECT_EQ(runs().size(), 2);
    p.now += 5000;
    feed(handler, {key(222, 2)});
    EXPECT_EQ(runs().size(), 2);
    // Every record still reaches the keyboard.
    EXPECT_TRUE(settle(p, 1 + 9));
}

TEST_F(EventhandlerTest, AFailingLanResetScriptIsLoggedAndCounted)
{
    // Replaces the stub of SetUp(). The 3 expected in the log is the script's exit status; a
    // script that could not run would give -1.
    root.writeFile("/opt/ox/bin/ox-reset-config-lan.sh", "#!/bin/sh\nexit 3\n");
    oxtest::LogCapture log;
    Peers p;
    Eventhandler handler(QStringLiteral("event0"), p.seams());
    const int errors = TrackObject::sErrorCounter;
    feed(handler, {key(222, 1)});
    p.now += 4000;
    feed(handler, {key(222, 2)});
    EXPECT_EQ(log.count("Executing script ox-reset-config-lan.sh failed (3)"), 1);
    EXPECT_EQ(TrackObject::sErrorCounter - errors, 1);
}

TEST_F(EventhandlerTest, RecordsOfTheDeviceArriveThroughTheReaderThread)
{
    Peers p;
    Eventhandler handler(QStringLiteral("event0"), p.seams());
    QSignalSpy activity(&handler, &Eventhandler::activity);
    p.input->push(EV_KEY, kEnter, 1, 77, 88);
    p.input->push(EV_KEY, kEnter, 0, 77, 99);
    // The records cross from the reader thread to this one, so the event loop must run for them to
    // arrive. A wait may end after the first, hence the loop below.
    ASSERT_TRUE(activity.wait(10000));
    while (activity.size() < 2)
        ASSERT_TRUE(activity.wait(10000));
    // The description and the two records.
    ASSERT_TRUE(settle(p, 3));
    EXPECT_EQ(keys(p.forwarded()), (std::vector<std::pair<int, int>>{{kEnter, 1}, {kEnter, 0}}));
}

TEST_F(EventhandlerTest, WithoutTheFrontKeysTheUpdaterIsNotArmed)
{
    oxtest::LogCapture log;
    // Both side keys are reported as down here, so the failing open alone keeps the updater from
    // being armed.
    Peers p({105, 106});
    auto seams = p.seams();
    seams.openFrontKeys = [](int* error) -> std::unique_ptr<oxinput::InputFile> {
        *error = ENOENT;
        return nullptr;
    };
    Eventhandler handler(QStringLiteral("event0"), seams);
    EXPECT_EQ(log.count("Can't open keyboard '/dev/input/by-path/platform-front-keys-event'"), 1);
    // Well past the limit, so the hold time cannot be the reason that nothing runs.
    p.now += 30000;
    feed(handler, {key(106, 0)});
    EXPECT_TRUE(runs().isEmpty());
}

TEST(InputdeviceTest, AFailingDeviceIsReopenedAfterAPauseAndLoggedOnce)
{
    oxtest::LogCapture log;
    // Declared before the reader, as is the counter, because its thread uses both until the
    // reader's destructor has joined it.
    std::vector<std::unique_ptr<FakeInputPeer>> peers;
    for (int i = 0; i < 2; ++i)
        peers.push_back(std::make_unique<FakeInputPeer>());
    std::atomic<int> opens{0};
    // The constructor makes the first open and the thread the second; from the third on there is
    // no peer left and the open fails.
    Inputdevice reader(QStringLiteral("/dev/input/event0"), [&](int* error) -> std::unique_ptr<oxinput::InputFile> {
        const int n = opens++;
        if (n < static_cast<int>(peers.size()))
            return peers[n]->take();
        *error = ENOENT;
        return nullptr;
    });
    QSignalSpy activity(&reader, &Inputdevice::activity);
    reader.start();
    peers[0]->closePeer();
    // Reopened after the pause: the second device's record arrives.
    peers[1]->push(EV_KEY, 30, 1);
    ASSERT_TRUE(activity.wait(10000));
    EXPECT_EQ(opens.load(), 2);
    // The closed peer gives one failed read. The record that arrived since has reset the failure
    // state, so the next failure is logged again.
    EXPECT_EQ(log.count("Failed to read: "), 1);
    // The third open fails and keeps failing: one more line at most a minute.
    peers[1]->closePeer();
    // Four opens mean that two have already been tried in vain, with the pause growing from 100 to
    // 200 ms.
    ASSERT_TRUE(QTest::qWaitFor([&] { return opens.load() >= 4; }, 10000));
    // The second failed read is the other line; the failed opens after it fall within the same
    // minute and are just counted.
    EXPECT_EQ(log.count("Failed to read: ") + log.count("Failed to open: "), 2);
    // Stopped while it waits: the thread ends and is joined.
    reader.stop();
    EXPECT_TRUE(reader.isFinished());
}

} // namespace
