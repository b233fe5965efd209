// The synchronisation against the eight rings written by the test: the
// search for the sensors' sync mark, the half-second window, and the voltage
// part of the emitted cycle record (checked against numpy).
#include "ChannelXsnSync.h"
#include "TestRing.h"

#include "OxTestSupport.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

namespace {

constexpr int kRing = 21600;
constexpr std::int32_t kBaseSec = 1000;
constexpr std::int32_t kNsPerSample = 55555; // 18 kHz: 360 samples per 50-Hz period

Timespec32 sampleTime(long k)
{
    return Timespec32(kBaseSec + static_cast<std::int32_t>(k / 18000),
                      static_cast<std::int32_t>((k % 18000) * kNsPerSample));
}

class XsnSyncTest : public ::testing::Test
{
protected:
    XsnSyncTest() { reset(); }

    // Everything anew: empty rings written from position 0, a new channel.
    void reset()
    {
        sync.reset();
        voltages.clear();
        quality.reset();
        out.clear();
        written = 0;
        quality = std::make_unique<TestRing<strEQT>>(QStringLiteral("SampleQuality"));
        for (const char* name : {"U1N", "U2N", "U3N", "UN", "U12", "U23", "U31"}) {
            voltages.push_back(std::make_unique<TestRing<float>>(QString::fromLatin1(name)));
        }
        sync = std::make_unique<ChannelXsnSync>();
        QObject::connect(sync.get(), &ChannelBaseXsnSync::signalXsn_samples, sync.get(),
                         [this](VtqPointer r) { out.push_back(r); }, Qt::DirectConnection);
    }

    // Writes quality records for samples [written, to): marked where `marks`
    // says, event word `upper` << 28 on the record after each mark run,
    // quality word `quality` on sample `qualityAt`.
    void writeQuality(long to, const std::set<long>& marks, std::uint32_t upper = 0, long qualityAt = -1,
                      Quality quality = 0)
    {
        std::vector<strEQT> block;
        for (long k = written; k < to; ++k) {
            strEQT r;
            r.mEvent = marks.count(k) ? ChannelXsnSync::kSyncMark : 0u;
            if (!marks.count(k) && marks.count(k - 1)) {
                r.mEvent |= upper << 28;
            }
            r.mQuality = k == qualityAt ? quality : 0u;
            r.mTime = sampleTime(k);
            block.push_back(r);
        }
        written = to;
        this->quality->write(block, 900);
    }

    void writeVoltage(long count, const std::function<float(long)>& value)
    {
        std::vector<float> v;
        for (long k = 0; k < count; ++k) {
            v.push_back(value(k));
        }
        for (auto& ring : voltages) {
            ring->write(v, 900);
        }
    }

    void triggerU(unsigned int position, Quality q = 0, int index = 0, int values = 1)
    {
        ItqInput in;
        in.mXtq = Itq::create(static_cast<quint32>(values), 0, 0, q);
        if (values > 0) {
            in.mXtq->data()[0] = position;
        }
        in.mValueIndex = index;
        sync->calculateTriggerU(in);
    }

    void triggerI(Timespec32 t, std::uint8_t sysFreq = 0, Quality q = 0, quint32 values = 14322)
    {
        VtqInput in;
        in.mXtq = Vtq::create(values, t.tv_sec, t.tv_nsec, q);
        if (values >= 14322) {
            auto* bytes = reinterpret_cast<unsigned char*>(in.mXtq->data());
            bytes[struct_xsn_samples::kSysFreqOffset] = sysFreq;
            bytes[struct_xsn_samples::kMessageOffset] = 7;
            bytes[struct_xsn_samples::sensorOffset(0)] = 0x42;
        }
        sync->calculateTriggerI(in);
    }

    static Timespec32 plusUs(Timespec32 t, long us)
    {
        long long ns = static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec + us * 1000LL;
        return Timespec32(static_cast<std::int32_t>(ns / 1000000000LL), static_cast<std::int32_t>(ns % 1000000000LL));
    }

    static xsn::Time recordTime(const VtqPointer& r, std::size_t offset)
    {
        return xsn::readTime(reinterpret_cast<const unsigned char*>(r->data()), offset);
    }

    static float recordFloat(const VtqPointer& r, std::size_t offset)
    {
        return xsn::readFloat(reinterpret_cast<const unsigned char*>(r->data()), offset);
    }

    std::unique_ptr<TestRing<strEQT>> quality;
    std::vector<std::unique_ptr<TestRing<float>>> voltages;
    std::unique_ptr<ChannelXsnSync> sync;
    std::vector<VtqPointer> out;
    long written = 0;
};

// The search over blocks of 3,600 records, as a table: where the marks lie,
// how many blocks are scanned, and the event latched (or none).
TEST_F(XsnSyncTest, TheSyncPositionIsFoundAcrossBlocks)
{
    struct Case
    {
        const char* name;
        std::set<long> marks;
        int blocks;
        bool found;
        int position;
        long reference; // sample whose time is the reference time
        bool foundAfterFirst;
    };
    const std::vector<Case> cases = {
        {"mark across blocks", {3597, 3598, 3599, 3600, 3601}, 2, true, 3602, 3601, false},
        {"one-record mark", {100}, 1, true, 101, 100, true},
        {"two events in a block", {100, 101, 1000}, 1, true, 1001, 1000, true},
        {"360th record in the next block", {3500}, 2, true, 3501, 3500, false},
        {"359 records only", {3240}, 1, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        writeQuality(3600L * c.blocks, c.marks);
        triggerU(0);
        EXPECT_EQ(sync->eventFound(), c.foundAfterFirst);
        for (int b = 1; b < c.blocks; ++b) {
            triggerU(3600u * static_cast<unsigned int>(b));
        }
        ASSERT_EQ(sync->eventFound(), c.found);
        if (c.found) {
            EXPECT_EQ(sync->latched().position, c.position);
            EXPECT_EQ(sync->latched().referenceTime.tv_nsec, sampleTime(c.reference).tv_nsec);
            EXPECT_EQ(sync->eventTime().tv_nsec, sampleTime(c.position).tv_nsec);
            EXPECT_EQ(sync->latched().end50.tv_nsec, sampleTime(c.position + 359).tv_nsec);
            EXPECT_EQ(sync->latched().end60.tv_nsec, sampleTime(c.position + 299).tv_nsec);
        }
        EXPECT_TRUE(out.empty()); // no sensor cycle yet
    }
}

TEST_F(XsnSyncTest, AMarkInsideTheCountedPeriodStartsAgainWithAWarning)
{
    oxtest::LogCapture log;
    writeQuality(3600, {100, 300});
    triggerU(0);
    EXPECT_EQ(log.count("unexpected State Transition:   XSN_EVENT_OCCURRED -> EVENT_FLAG_PENDING"), 1) << log.dump();
    ASSERT_TRUE(sync->eventFound());
    EXPECT_EQ(sync->latched().position, 301);
}

// The half-second window between the sensor cycle and the event.
TEST_F(XsnSyncTest, OnlyCyclesWithinHalfASecondAreSynchronised)
{
    struct Case
    {
        long us;
        bool emitted;
    };
    for (const Case& c : std::vector<Case> {{500000, false}, {499999, true}, {-499999, true}, {-500000, false}}) {
        SCOPED_TRACE(c.us);
        reset();
        writeQuality(3600, {100});
        triggerU(0);
        triggerI(plusUs(sampleTime(101), c.us));
        EXPECT_EQ(out.size(), c.emitted ? 1u : 0u);
        // An unmatched event waits for a later cycle.
        EXPECT_EQ(sync->eventFound(), !c.emitted);
    }
}

TEST_F(XsnSyncTest, TheRecordCarriesTimesQualityAndTheSensorPart)
{
    writeQuality(3600, {100}, 0, 250, 0x40);
    writeVoltage(3600, [](long) { return 1.0f; });
    triggerI(sampleTime(101), 0, 0x8); // first the cycle: nothing yet
    EXPECT_TRUE(out.empty());
    triggerU(0, 0x100);
    ASSERT_EQ(out.size(), 1u);
    const VtqPointer& r = out[0];
    ASSERT_EQ(r->getNumberOfValues(), 14322u);
    EXPECT_EQ(r->getQualityFlags(), 0x148u);
    EXPECT_EQ(r->getTimestamp().tv_nsec, sampleTime(101 + 359).tv_nsec);
    EXPECT_EQ(recordTime(r, struct_xsn_samples::kSyncTimeOffset).nsec, sampleTime(100).tv_nsec);
    EXPECT_EQ(recordTime(r, struct_xsn_samples::kPeriodEndTimeOffset).nsec, sampleTime(460).tv_nsec);
    const auto* bytes = reinterpret_cast<const unsigned char*>(r->data());
    EXPECT_EQ(bytes[struct_xsn_samples::sensorOffset(0)], 0x42);
    // The accumulator starts again after an emission.
    writeQuality(7200, {4000});
    triggerI(sampleTime(4001));
    triggerU(3600);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1]->getQualityFlags(), 0u);
}

TEST_F(XsnSyncTest, At60HzThePeriodEndsAtThe300thRecord)
{
    writeQuality(3600, {100}, 0, 450, 0x40); // behind the 60-Hz period
    triggerI(sampleTime(101), 1);
    EXPECT_EQ(sync->configuredSysFreq(), 1);
    triggerU(0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->getTimestamp().tv_nsec, sampleTime(101 + 299).tv_nsec);
    EXPECT_EQ(out[0]->getQualityFlags(), 0u);
}

TEST_F(XsnSyncTest, ANewEventIsEmittedAtOnceWithTheSameSensorPart)
{
    writeQuality(3600, {100});
    triggerI(sampleTime(2000)); // 105 ms after the event
    triggerU(0);
    ASSERT_EQ(out.size(), 1u);
    writeQuality(7200, {3700});
    triggerU(3600); // 94 ms after the cycle: emitted without a new one
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1]->getTimestamp().tv_nsec, sampleTime(3701 + 359).tv_nsec);
    const auto* bytes = reinterpret_cast<const unsigned char*>(out[1]->data());
    EXPECT_EQ(bytes[struct_xsn_samples::sensorOffset(0)], 0x42);
}

// A sync position in the first entries of the ring: the look-back reads the
// ring's last entries. The voltage is the sample number, so every
// decimated value is the number of the sample it is centred on.
TEST_F(XsnSyncTest, TheLookBackWrapsToTheRingsEnd)
{
    writeQuality(kRing, {});
    writeVoltage(kRing + 3600, [](long k) { return static_cast<float>(k); });
    written = kRing;
    std::vector<strEQT> block;
    writeQuality(kRing + 3600, {kRing + 1}); // sync position at ring entry 2
    triggerU(0);
    ASSERT_TRUE(sync->eventFound());
    EXPECT_EQ(sync->latched().position, 2);
    triggerI(sampleTime(kRing + 2));
    ASSERT_EQ(out.size(), 1u);
    const std::size_t base = struct_xsn_samples::voltageChannelOffset(6);
    EXPECT_FLOAT_EQ(recordFloat(out[0], base), kRing + 2.0f);
    EXPECT_FLOAT_EQ(recordFloat(out[0], base + 4 * 119), kRing + 2.0f + 357.0f);
    // 30 values of 12 samples with half weights at both ends: centred too.
    EXPECT_FLOAT_EQ(recordFloat(out[0], base + struct_xsn_samples::kVoltage30Offset), kRing + 2.0f);
    EXPECT_FLOAT_EQ(recordFloat(out[0], base + struct_xsn_samples::kVoltage30Offset + 4 * 29), kRing + 2.0f + 348.0f);
}

// The short records of the inputs are dropped, each logged once.
TEST_F(XsnSyncTest, ShortRecordsAreDroppedAndLoggedOnce)
{
    oxtest::LogCapture log;
    writeQuality(3600, {100});
    triggerU(0, 0, 3, 2); // value index 3 of a 2-value record
    triggerU(0, 0, 3, 2);
    EXPECT_FALSE(sync->eventFound());
    EXPECT_EQ(log.count("has no value 3"), 1) << log.dump();
    triggerI(sampleTime(101), 0, 0, 14321);
    triggerI(sampleTime(101), 0, 0, 100);
    EXPECT_EQ(log.count("record dropped"), 2) << log.dump();
    triggerU(0);
    EXPECT_TRUE(sync->eventFound());
    EXPECT_TRUE(out.empty()); // the short cycles gave no sensor time
}

// Against numpy: a 230-V sine starting at the sync position, then a
// sub-sample phase of one third.
TEST_F(XsnSyncTest, TheVoltagePartMatchesTheReference)
{
    struct Case
    {
        std::uint32_t upper;
        std::uint8_t sysFreq;
        int period;
        float phaseDeg;
    };
    for (const Case& c : std::vector<Case> {{0, 0, 360, 0.0f}, {1, 0, 360, 0.0f}, {2, 1, 300, 40.0f}}) {
        SCOPED_TRACE(std::to_string(c.upper) + "/" + std::to_string(c.period));
        reset();
        const long s = 1001;
        const int n = c.period;
        const double phase = c.phaseDeg * M_PI / 180.0;
        auto value = [s, n, phase](long k) {
            return static_cast<float>(230.0 * std::sqrt(2.0) * std::sin(2.0 * M_PI * (k - s) / n + phase));
        };
        writeVoltage(3600, value);
        writeQuality(3600, {1000}, c.upper);
        triggerI(sampleTime(s), c.sysFreq);
        triggerU(0);
        ASSERT_EQ(out.size(), 1u);

        QProcess ref;
        ref.start("/usr/bin/python3", {QString::fromUtf8(OX_XSN_TEST_DIR) + "/xsn_sync_reference.py"});
        ASSERT_TRUE(ref.waitForStarted(10000));
        std::ostringstream in;
        in.precision(9);
        in << n << " " << c.upper / 3.0 << "\n";
        for (long k = s - 6; k < s - 6 + 367; ++k) {
            in << value(k) << " ";
        }
        in << "\n";
        ref.write(in.str().c_str());
        ref.closeWriteChannel();
        ASSERT_TRUE(ref.waitForFinished(30000));
        const QStringList lines = QString::fromUtf8(ref.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 5) << ref.readAllStandardError().toStdString();
        const std::size_t offsets[4] = {0, struct_xsn_samples::kVoltage90Offset, struct_xsn_samples::kVoltage60Offset,
                                        struct_xsn_samples::kVoltage30Offset};
        const int counts[4] = {120, 90, 60, 30};
        for (int a = 0; a < 4; ++a) {
            const QStringList expected = lines[a].split(' ');
            ASSERT_EQ(expected.size(), counts[a]);
            const int valid = n == 360 ? counts[a] : counts[a] * 5 / 6;
            for (int k = 0; k < valid; ++k) {
                for (int ch : {0, 6}) {
                    const float got = recordFloat(out[0], struct_xsn_samples::voltageChannelOffset(ch) + offsets[a] + 4 * k);
                    ASSERT_NEAR(got, expected[k].toDouble(), 2e-3) << "array " << counts[a] << " value " << k;
                }
            }
        }
        const QStringList h1 = lines[4].split(' ');
        const float re = recordFloat(out[0], struct_xsn_samples::voltageH1Offset(0));
        const float im = recordFloat(out[0], struct_xsn_samples::voltageH1Offset(0) + 4);
        EXPECT_NEAR(re, h1[0].toDouble(), 2e-3);
        EXPECT_NEAR(im, h1[1].toDouble(), 2e-3);
        if (c.upper == 0 && n == 360) {
            EXPECT_NEAR(re, 230.0, 230.0 * 1e-4);
            EXPECT_NEAR(im, 0.0, 230.0 * 1e-4);
        }
    }
}

} // namespace
