// The digital output against attribute files in a test root: plain files
// for the state writes, a FIFO read by the test for the pulses, the kernel's
// "full" device for a refused write; the operator events read with sqlite3.

#include "ChannelDigitalOutput.h"
#include "PhysicalIoModules.h"
#include "PhysicalIoTestSupport.h"
#include "PulseSender.h"
#include "QualityFlags.h"

#include <QSignalSpy>

#include <limits>
#include <memory>

namespace {

using physiotest::eventually;
using physiotest::readAll;
using physiotest::setKey;

// Prefix of the channel's keys in the configuration store. key() appends a suffix such as
// ".device" to it and make() uses the same string as the channel's full name, so both sides have
// to use this one constant.
const QByteArray kOutName = "basedigitalout.digitaloutput1";
// Path as the channel is configured with it; root.path() maps it into the test root, where the
// files really lie.
const QString kOutDir = QStringLiteral("/opt/ox/oxdev/base-d_out1");

// Gives a test a fresh store, a set of empty attribute files and a channel. The test sets its keys
// first and then calls make() and initialize() itself, which leaves room to swap in a FIFO, remove
// a file or set the clock before the driver files are opened.
class DigitalOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The store is shared by the whole process, so a key such as ".outputType" from one test
        // would otherwise still apply in the next.
        delete oxdata::OxData::getInstance(false);
        // The files have to exist before initialize(): a missing one makes the start fail.
        for (const char* f : {"/mode", "/out", "/polarity", "/pulsewidth_ms", "/blocktime_ms"}) {
            root.writeFile(kOutDir + QLatin1String(f), "");
        }
        key(".device", kOutDir);
        key(".pulseDuration", 5);
        key(".deviceobject", 17);
    }
    void TearDown() override
    {
        // The channel is destroyed before the store that it was configured from.
        channel.reset();
        delete oxdata::OxData::getInstance(false);
    }

    void key(const char* suffix, const QVariant& value) { setKey(kOutName + suffix, value); }

    ChannelDigitalOutput& make()
    {
        channel = std::make_unique<ChannelDigitalOutput>();
        channel->setName("digitaloutput1");
        channel->setFullName(kOutName);
        channel->initInterface(nullptr);
        // The spy is connected before the test calls initialize(), so a state emitted during the
        // start would be counted as well.
        states = std::make_unique<QSignalSpy>(channel.get(), &ChannelDigitalOutput::signalDigitaloutputstate);
        return *channel;
    }

    // Reconfigures as the framework does: the store changed, the base's
    // configure() noticed it and called configChanged().
    void reconfigure()
    {
        channel->setGlobalConfigChangedFlag();
        channel->configChanged();
    }

    static BtqPointer btq(bool v)
    {
        auto r = std::make_shared<Btq>(1, QualityFlags::Ok);
        r->setValue(v, 0);
        return r;
    }
    // Index 0 holds the reading and index 1 the overrange amount. Both are needed, since the
    // channel drops a record with one value.
    static DtqPointer dtq(double reading, Quality quality = QualityFlags::Ok, double overrange = 0.0)
    {
        auto r = std::make_shared<Dtq>(2, quality);
        r->setValue(reading, 0);
        r->setValue(overrange, 1);
        return r;
    }
    QByteArray file(const char* suffix) const { return readAll(root.path(kOutDir + QLatin1String(suffix))); }
    // Unpacks the spied signals into plain states, in the order of emission, so that a test can
    // compare the whole sequence at once.
    std::vector<bool> emitted() const
    {
        std::vector<bool> v;
        for (const QList<QVariant>& args : *states) {
            v.push_back(args.at(0).value<BtqPointer>()->getValue(0));
        }
        return v;
    }

    oxtest::TestRoot root;
    std::unique_ptr<ChannelDigitalOutput> channel;
    std::unique_ptr<QSignalSpy> states;
};

TEST_F(DigitalOutputTest, EveryClassIsCreatedByItsName)
{
    EXPECT_EQ(physicalio::registerPhysicalIoClasses(), 3);
}

TEST_F(DigitalOutputTest, StateModeEmitsTheFirstStateEvenFalseAndRewritesEqualStatesSilently)
{
    ChannelDigitalOutput& c = make();
    ASSERT_TRUE(c.initialize());
    // Neither ".outputType" nor ".pulsePolarity" is set here, so these are the results of the
    // defaults; the width and the block time both come from ".pulseDuration".
    EXPECT_EQ(file("/out"), "0");
    EXPECT_EQ(file("/mode"), "state");
    EXPECT_EQ(file("/polarity"), "1");
    EXPECT_EQ(file("/pulsewidth_ms"), "5");
    EXPECT_EQ(file("/blocktime_ms"), "5");
    EXPECT_EQ(states->count(), 0);

    for (bool v : {false, false, true, true, false}) {
        c.slotLogicinput(btq(v));
    }
    // The channel keeps the file open, so the writes line up in it: "0" from the configuration,
    // then 0, 0, 1, 1, 0 for the five inputs. Only three of the five are emitted: the first false,
    // the change to true and the change back.
    EXPECT_EQ(file("/out"), "000110");
    EXPECT_EQ(emitted(), (std::vector<bool> {false, true, false}));
}

TEST_F(DigitalOutputTest, AReconfigurationWritesZeroAndReappliesTheLogicValue)
{
    ChannelDigitalOutput& c = make();
    ASSERT_TRUE(c.initialize());
    c.slotLogicinput(btq(true));
    key(".pulseDuration", 7);
    key(".pulsePolarity", 1);
    reconfigure();
    // The files were opened anew (truncated): "0" from the configuration,
    // then the logic value again; the state did not change, so nothing more
    // is emitted.
    EXPECT_EQ(file("/out"), "01");
    EXPECT_EQ(file("/pulsewidth_ms"), "7");
    EXPECT_EQ(file("/blocktime_ms"), "7");
    // Polarity is written inverted: the key set to 1 gives "0", while the unset key gave "1".
    EXPECT_EQ(file("/polarity"), "0");
    EXPECT_EQ(emitted(), (std::vector<bool> {true}));
}

TEST_F(DigitalOutputTest, SimulationStoresLogicValuesAndAppliesTheLastAtItsEnd)
{
    physiotest::OperatorLog log(root);
    ASSERT_TRUE(log.ok());
    ChannelDigitalOutput& c = make();
    ASSERT_TRUE(c.initialize());
    c.slotLogicinput(btq(false));
    c.slotSimulation(btq(true));
    c.slotLogicinput(btq(true));   // stored only
    c.slotRemoteinput(btq(true));  // the simulation drives the output
    c.slotRemoteinput(btq(false));
    c.slotLogicinput(btq(false));
    c.slotLogicinput(btq(true));
    EXPECT_EQ(emitted(), (std::vector<bool> {false, true, false}));
    c.slotSimulation(btq(false));  // the last logic value: true
    c.slotSimulation(btq(false));  // again: re-sent, no second event
    EXPECT_EQ(emitted(), (std::vector<bool> {false, true, false, true}));
    // In order: the configuration, logic false, remote true, remote false, then the last logic
    // value once for each of the two simulation ends. The three logic values that arrived during
    // the simulation left no write of their own.
    EXPECT_EQ(file("/out"), "0" "0" "1" "0" "1" "1");
    c.slotRemoteinput(btq(false)); // ignored without simulation in state mode
    EXPECT_EQ(emitted().size(), 4u);
    // Action 4 is the start of the simulation and 5 its end. rows() returns whatever is there once
    // two rows exist, so a third event written by then would fail the comparison.
    EXPECT_EQ(log.rows(2), (QStringList {"user|0.0.0.0|4|17", "user|0.0.0.0|5|17"}));
}

TEST_F(DigitalOutputTest, RemoteModeEndsAnActiveSimulationAndIgnoresTheSimulationInput)
{
    physiotest::OperatorLog log(root);
    ASSERT_TRUE(log.ok());
    ChannelDigitalOutput& c = make();
    ASSERT_TRUE(c.initialize());
    c.slotSimulation(btq(true));
    ASSERT_TRUE(c.isSimulationOn());
    key(".outputType", 2);
    // The simulation was started in state mode; the reconfiguration alone has to end it, without a
    // call of slotSimulation(false).
    reconfigure();
    EXPECT_FALSE(c.isSimulationOn());
    EXPECT_EQ(file("/mode"), "state");
    c.slotSimulation(btq(true));
    EXPECT_FALSE(c.isSimulationOn());
    c.slotLogicinput(btq(true)); // not the remote mode's input
    c.slotRemoteinput(btq(true));
    EXPECT_EQ(emitted(), (std::vector<bool> {true}));
    // The end forced by the reconfiguration is logged like an ordinary one, and the simulation
    // input ignored afterwards adds no row.
    EXPECT_EQ(log.rows(2), (QStringList {"user|0.0.0.0|4|17", "user|0.0.0.0|5|17"}));
}

TEST_F(DigitalOutputTest, AFailedWriteIsReportedAndNeitherEmittedNorTakenAsApplied)
{
    if (!physiotest::makeFullDevice(root.path(kOutDir + "/out"))) {
        // Making a device node needs a privilege that an ordinary user lacks, so the test is
        // skipped rather than failed there.
        GTEST_SKIP() << "this machine does not let the test make a character device (mknod): " << strerror(errno);
    }
    oxtest::LogCapture logs;
    ChannelDigitalOutput& c = make();
    qint64 now = 1000;
    // The clock reads now by reference, so raising now moves the channel's time without waiting.
    c.setSecondsClock([&] { return now; });
    ASSERT_TRUE(c.initialize());
    // The value alternates, so each call would be a change of state and emit if a failed write
    // were taken as applied.
    for (int i = 0; i < 50; ++i) {
        c.slotLogicinput(btq(i % 2 == 0));
    }
    EXPECT_EQ(states->count(), 0);
    // The configuration's "0" was the first failure; the rest are counted.
    EXPECT_EQ(logs.count("Could not write to IO-Device " + root.path(kOutDir + "/out").toStdString()), 1) << logs.dump();
    // A full minute after the first report at 1000, the next failure brings the summary line.
    now += 60;
    c.slotLogicinput(btq(true));
    EXPECT_EQ(logs.count("further writes to the driver of " + kOutName.toStdString() + " failed in the last minute"), 1);
    EXPECT_EQ(states->count(), 0);
}

TEST_F(DigitalOutputTest, PulsesFollowTheReadingOfOneSender)
{
    key(".outputType", 1);
    key(".pulseEnabled", 1);
    key(".pulses", 2u); // two pulses per unit: 0.5 per pulse
    // Replaces the plain file that SetUp() made at this path.
    const QString out = physiotest::makeFifo(root, kOutDir + "/out");
    // The reader first, so that the channel's open does not wait.
    const int fifo = ::open(out.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    QByteArray received;
    auto drain = [&] {
        char buffer[256];
        ssize_t n = 0;
        // The descriptor does not block: read() answers -1 when the FIFO is empty and 0 when no
        // writer has it open, and both end the loop.
        while ((n = ::read(fifo, buffer, sizeof buffer)) > 0) {
            received.append(buffer, int(n));
        }
    };

    ChannelDigitalOutput& c = make();
    ASSERT_TRUE(c.initialize());
    ASSERT_NE(c.pulseSender(), nullptr);
    EXPECT_DOUBLE_EQ(c.energyPerPulse(), 0.5);
    EXPECT_EQ(file("/mode"), "pulse");

    // Two objects are needed because the channel tells meters apart by the sender of the signal;
    // both use the same slot.
    physiotest::RecordSender meter;
    physiotest::RecordSender other;
    QObject::connect(&meter, &physiotest::RecordSender::signalRecord, &c, &ChannelBaseDigitalOutput::slotMeasuredvalue);
    QObject::connect(&other, &physiotest::RecordSender::signalRecord, &c, &ChannelBaseDigitalOutput::slotMeasuredvalue);

    struct Step
    {
        physiotest::RecordSender* from;
        double reading;
        Quality quality;
        double overrange;
        int pulses;       // "1" writes it adds
        double reference; // afterwards
    };
    // With 0.5 per pulse, 101.7 is 1.7 above the reference: 3.4 pulses, of which 3 go out, and the
    // reference moves by 1.5 to 101.5. The remaining 0.2 is not lost, as 103.0 is then 1.5 above
    // it and gives 3 more. The overrange step lowers the reference from 103 to 101, so the
    // unchanged reading gives 4.
    const Step steps[] = {
        {&meter, 100.0, QualityFlags::Ok, 0, 0, 100.0},                      // the first reading: rebase
        {&meter, 101.7, QualityFlags::Ok, 0, 3, 101.5},                      // 3.4 pulses: 3
        {&meter, 103.0, QualityFlags::Ok, 0, 3, 103.0},
        {&meter, 103.0, QualityFlags::Overrange, 2.0, 4, 103.0},             // reference lowered by 2
        {&meter, 200.0, QualityFlags::ValueManipulated, 0, 0, 200.0},        // set from outside: rebase
        {&other, 300.0, QualityFlags::Ok, 0, 0, 300.0},                      // another sender: rebase
        {&other, 301.0, QualityFlags::Ok, 0, 2, 301.0},
        {&meter, 50.0, QualityFlags::Ok, 0, 0, 50.0},                        // back to the first: rebase
    };
    int total = 0;
    for (const Step& s : steps) {
        s.from->send(dtq(s.reading, s.quality, s.overrange));
        total += s.pulses;
        // Pulses go out over time, so the test waits until the expected number has arrived and
        // none is pending before it checks the reference.
        ASSERT_TRUE(eventually([&] {
            drain();
            return received.count('1') == total && c.pulseSender()->pendingPulses() == 0;
        })) << "after " << s.reading << ": " << received.constData();
        EXPECT_NEAR(c.referenceValue(), s.reference, 1e-9) << s.reading;
    }
    // Twelve pulses in all, after the "0" of the configuration. The full comparison also catches a
    // surplus pulse that came after its step was checked.
    EXPECT_EQ(received, QByteArray("0") + QByteArray(total, '1'));
    // The channel closes its end first; a write to a FIFO without a reader would raise SIGPIPE.
    channel.reset();
    ::close(fifo);
}

TEST_F(DigitalOutputTest, FallingReadingsTakePulsesBackAndAHugeJumpIsClamped)
{
    key(".outputType", 1);
    key(".pulseEnabled", 1);
    oxtest::LogCapture logs;
    ChannelDigitalOutput& c = make();
    ASSERT_TRUE(c.initialize());
    // The first reading only sets the reference. ".pulses" is not set, and the counts below show
    // one pulse per unit.
    c.slotMeasuredvalue(dtq(0.0));
    {
        // While the test holds the output no pulse goes out, so the pending
        // count shows what each reading handed over.
        PulseSender::OutputLock hold(c.pulseSender());
        c.slotMeasuredvalue(dtq(10.0));
        EXPECT_EQ(c.pulseSender()->pendingPulses(), 10);
        c.slotMeasuredvalue(dtq(7.0));
        EXPECT_EQ(c.pulseSender()->pendingPulses(), 7);
        // The jump of 2^32 is clamped to 2147483647 pulses, and adding them to the 7 pending
        // saturates instead of overflowing. The reference advances by the clamped amount only, not
        // to the reading.
        c.slotMeasuredvalue(dtq(7.0 + 4294967296.0));
        EXPECT_EQ(c.pulseSender()->pendingPulses(), std::numeric_limits<int>::max());
        EXPECT_DOUBLE_EQ(c.referenceValue(), 7.0 + double(std::numeric_limits<int>::max()));
        EXPECT_EQ(logs.count("pulses at once, clamped to 2147483647"), 1) << logs.dump();
        // A record without its overrange value is dropped: no pulses, no rebase.
        auto shortRecord = std::make_shared<Dtq>(1, QualityFlags::Ok);
        shortRecord->setValue(1.0, 0);
        c.slotMeasuredvalue(shortRecord);
        EXPECT_EQ(logs.count("measured value dropped, 1 values for index 0"), 1);
        EXPECT_DOUBLE_EQ(c.referenceValue(), 7.0 + double(std::numeric_limits<int>::max()));
    }
}

TEST_F(DigitalOutputTest, AMissingDriverFileFailsTheStartAndNothingIsWritten)
{
    QFile::remove(root.path(kOutDir + "/polarity"));
    oxtest::LogCapture logs;
    ChannelDigitalOutput& c = make();
    EXPECT_FALSE(c.initialize());
    EXPECT_TRUE(logs.contains("Could not open IO-Device/opt/ox/oxdev/base-d_out1/polarity")) << logs.dump();
    EXPECT_TRUE(logs.contains("ChannelDigitalOutput not initialized"));
    EXPECT_TRUE(logs.contains("Could not initialize ChannelDigitalOutput"));
    // The files after the failing one were not opened.
    EXPECT_FALSE(logs.contains("pulsewidth_ms"));
    // After a failed start an input is ignored: nothing reaches the file and no state is emitted.
    c.slotLogicinput(btq(true));
    EXPECT_EQ(file("/out"), "");
    EXPECT_EQ(states->count(), 0);
}

TEST_F(DigitalOutputTest, ARefusedDeviceDirectoryIsNeverOpened)
{
    // The file exists at the place the path resolves to, so the failure below comes from the
    // refusal and not from a missing file.
    root.writeFile("/etc/mode", "");
    key(".device", QStringLiteral("/opt/ox/oxdev/../../../etc"));
    oxtest::LogCapture logs;
    ChannelDigitalOutput& c = make();
    EXPECT_FALSE(c.initialize());
    EXPECT_TRUE(logs.contains("Could not open IO-Device/opt/ox/oxdev/../../../etc/mode")) << logs.dump();
    EXPECT_EQ(readAll(root.path("/etc/mode")), "");
}

} // namespace

int main(int argc, char** argv)
{
    // The application object has to exist before the tests run, since eventually() processes
    // events and the operator log is read through QProcess.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
