// The sampling-driver reader against a scripted device: the configuration
// block, the requests and their failures, and sample reads with their error
// marking; against device paths for opening and the not-open wait.

#include "ADC_Reader.h"
#include "AdcReaderSettings.h"
#include "FakeAdcDevice.h"
#include "OxDevice.h"
#include "OxTestSupport.h"
#include "PeriodValues.h"
#include "QualityFlags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using oxtest::FakeAdcState;
using Words = std::vector<std::uint32_t>;

// The reader takes ownership of the fake device, while the state is shared with the test. Through
// it the test scripts answers and data and inspects the requests after the device itself has been
// handed over.
std::shared_ptr<FakeAdcState> attachFake(ADC_Reader& reader)
{
    auto state = std::make_shared<FakeAdcState>();
    reader.attachDevice(std::make_unique<oxtest::FakeAdcDevice>(state));
    return state;
}

// Copies the block into a vector so that it can be compared and printed as a whole. Word 0 is the
// send counter, 0 until something was sent, and the settings begin at word 1.
Words block(const ADC_Reader& reader)
{
    std::uint32_t w[ADC_Reader::kConfigWords];
    reader.getPruConfig(w);
    return Words(w, w + ADC_Reader::kConfigWords);
}

Words wordsOf(const std::vector<unsigned char>& image)
{
    Words w;
    // Takes only complete groups of four bytes: an image of 10 bytes gives the words at offsets 0
    // and 4, and the last two bytes are dropped without an error.
    for (std::size_t i = 0; i + 4 <= image.size(); i += 4) {
        w.push_back(oxadc::getWord(image.data(), static_cast<int>(i / 4)));
    }
    return w;
}

using adctest::Settings;
using adctest::configure;

TEST(AdcReaderConfig, BlockWordsFollowTheSettings)
{
    struct Case
    {
        const char* name;
        Settings settings;
        Words expected; // words 1 to 11
    };
    // Word 1 collects the flags, with the decimation from bit 6 up: 5 << 6 = 0x140. In the second
    // case synchronisation off gives 0x1, type 1 gives 0x2, freeze 0x10 and decimation 1 gives
    // 0x40. Word 4 is the preset divided by the factor with integer division: 14316558 / 3 =
    // 4772186. Factor 0 leaves it undivided, and decimation 0 stays 0 in the flags.
    const Case cases[] = {
        {"50 Hz decimation 5, plain flags", {0, 1, false, 0, 1, 5, 29800, 3},
         {0x140, 82, 360, 11930465, 2000000, 2380952, 1724138, 10000000, 1000000, 29800, 3}},
        {"fixed rate, freeze, converter type 1", {0, 0, true, 1, 1, 1, 29800, 3},
         {0x1 | 0x2 | 0x10 | 0x40, 82, 360, 11930465, 2000000, 2380952, 1724138, 10000000, 1000000, 29800, 3}},
        {"60 Hz with factor 3 sets the 60 Hz flag", {1, 1, false, 0, 3, 2, 20000, 5},
         {0x400 | (2u << 6), 82, 300, 14316558u / 3, 1666667, 1980198, 1438849, 10000000, 1000000, 20000, 5}},
        {"factor 0 behaves as 1", {0, 1, false, 0, 0, 0, 29800, 3},
         {0, 82, 360, 11930465, 2000000, 2380952, 1724138, 10000000, 1000000, 29800, 3}},
        {"the largest ratio at 50 Hz", {0, 1, false, 0, 40, 1, 29800, 3},
         {0x40, 82, 360, 11930465u / 40, 2000000, 2380952, 1724138, 10000000, 1000000, 29800, 3}},
        {"the largest ratio at 60 Hz", {1, 1, false, 0, 96, 2, 29800, 3},
         {0x400 | 0x80, 82, 300, 14316558u / 96, 1666667, 1980198, 1438849, 10000000, 1000000, 29800, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ADC_Reader reader;
        configure(reader, c.settings);
        const Words w = block(reader);
        // Word 0 is left out of the comparison and checked separately: it counts sends, and
        // configuring alone must not raise it.
        EXPECT_EQ(Words(w.begin() + 1, w.end()), c.expected);
        EXPECT_EQ(w[0], 0u);
    }
}

TEST(AdcReaderConfig, RecomputationReloadsThePresetAndTheFrequencyFlagFollowsIt)
{
    ADC_Reader reader;
    // The values survive because configure() sets the frequency first and the OOR level and filter
    // last. With the frequency set last, the preset would overwrite 12345 and 7 with 29800 and 3,
    // as the next step shows.
    configure(reader, {0, 1, false, 0, 1, 1, 12345, 7});
    EXPECT_EQ(block(reader)[10], 12345u);

    // Changing to 60 Hz reloads every preset word, OOR level and filter too.
    reader.configPruFreq(SysFreq60Hz);
    Words w = block(reader);
    EXPECT_EQ(w[1] & 0x400u, 0x400u);
    EXPECT_EQ(w[5], 1666667u);
    EXPECT_EQ(w[10], 29800u);
    EXPECT_EQ(w[11], 3u);

    // And back: the 60 Hz flag goes with the 60 Hz preset.
    reader.configPruFreq(SysFreq50Hz);
    w = block(reader);
    EXPECT_EQ(w[1] & 0x400u, 0u);
    EXPECT_EQ(w[3], 360u);
    EXPECT_EQ(w[5], 2000000u);
}

// What replaces an illegal value differs: a frequency falls back to the 50 Hz preset, a
// synchronisation value changes nothing, and a converter type becomes type 0. The preparatory
// calls in the cases make these outcomes distinguishable.
TEST(AdcReaderConfig, IllegalValuesAreReportedAndReplaced)
{
    struct Case
    {
        const char* name;
        std::function<void(ADC_Reader&)> apply;
        const char* message;
        int messages;
        std::uint32_t flagMask;
        std::uint32_t flags; // expected flag bits under the mask
    };
    const Case cases[] = {
        {"frequency 7 is logged by the setter and by the recomputation",
         [](ADC_Reader& r) { r.configPruFreq(static_cast<EnumSysFreq>(7)); }, "illegal freq", 2, 0x400, 0},
        {"synchronisation 5 leaves bit 0",
         [](ADC_Reader& r) {
             // Switching synchronisation off sets bit 0 first. Otherwise the bit would be 0 before
             // and after, and leaving it alone could not be told from clearing it.
             r.configPruFreqSynchronisation(EnumNo);
             r.configPruFreqSynchronisation(static_cast<EnumYesNo>(5));
         },
         "illegal sync", 1, 0x1, 0x1},
        {"converter type 3 gives type 0",
         [](ADC_Reader& r) {
             // Type 1 is set first, which gives 0x2 under the mask 0x6, so the expected 0 proves
             // that the illegal type is replaced and not just ignored.
             r.configAdcType(AdcType1);
             r.configAdcType(static_cast<EnumAdcType>(3));
         },
         "AdcType = 3", 1, 0x6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oxtest::LogCapture log;
        ADC_Reader reader;
        reader.configPruFreq(SysFreq50Hz);
        // The error counter is static and keeps its value across tests in the process, so only the
        // difference can be compared.
        const int errorsBefore = TrackObject::sErrorCounter.load();
        c.apply(reader);
        EXPECT_EQ(log.count(c.message, log4cxx::Level::getError()), c.messages) << log.dump();
        EXPECT_EQ(TrackObject::sErrorCounter.load() - errorsBefore, c.messages);
        EXPECT_EQ(block(reader)[1] & c.flagMask, c.flags);
        // The block stays the one of the 50 Hz preset.
        EXPECT_EQ(block(reader)[3], 360u);
    }
}

// The limit applies to factor divided by decimation and depends on the system frequency, while the
// decimation has a range of its own. A refused pair is replaced as a pair: neither half of it may
// reach the device.
TEST(AdcReaderConfig, RatiosTheSamplePathCannotCarryKeepThePreviousPairAndAreStillSent)
{
    struct Case
    {
        const char* name;
        int frequency;
        int oscFactor;
        int decimation;
        bool refused;
    };
    // The ratio is not rounded down: 81 / 2 = 40.5 is refused, although integer division would
    // give an allowed 40, while 80 / 2 = 40 passes. The limits are 40 at 50 Hz and 48 at 60 Hz,
    // and 40 × 360 and 48 × 300 both give 14400. Decimation 14 is the last accepted value.
    const Case cases[] = {
        {"ratio 41 at 50 Hz", 0, 41, 1, true},
        {"ratio 40.5 at 50 Hz", 0, 81, 2, true},
        {"ratio 40 at 50 Hz, the factor alone above it", 0, 80, 2, false},
        {"ratio 48 at 60 Hz", 1, 48, 1, false},
        {"ratio 49 at 60 Hz", 1, 49, 1, true},
        {"decimation 15", 0, 1, 15, true},
        {"decimation -1", 0, 1, -1, true},
        {"negative factor", 0, -2, 1, true},
        {"decimation 14", 0, 1, 14, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ADC_Reader reader;
        auto device = attachFake(reader);
        // A valid previous configuration: factor 2, decimation 1.
        configure(reader, {c.frequency, 1, false, 0, 2, 1, 29800, 3});
        ASSERT_TRUE(reader.sendPruConfig());

        oxtest::LogCapture log;
        configure(reader, {c.frequency, 1, false, 0, c.oscFactor, c.decimation, 29800, 3});
        EXPECT_TRUE(reader.sendPruConfig());

        // A refused pair must leave the 2 and 1 of the first configuration, even where only one of
        // the two values was out of range, as with decimation 15 and factor 1.
        const int osc = c.refused ? 2 : c.oscFactor;
        const int dec = c.refused ? 1 : c.decimation;
        EXPECT_EQ(reader.getOscFactor(), osc);
        EXPECT_EQ(reader.getDecimationRate(), dec);
        const auto sent = device->made(oxadc::kReqPruConfig);
        // Two sends are expected in the refused cases as well: the reader reports the pair but
        // still sends the other settings, with the counter at 2.
        ASSERT_EQ(sent.size(), 2u);
        const Words w = wordsOf(sent[1].argument);
        EXPECT_EQ(w[0], 2u);
        EXPECT_EQ((w[1] >> 6) & 0xFu, static_cast<std::uint32_t>(dec));
        // For a refused ratio at 50 Hz this is 11930465 / 2 = 5965232, so the word sent must
        // belong to the kept factor and not to the requested one.
        EXPECT_EQ(w[4], (c.frequency == 1 ? 14316558u : 11930465u) / static_cast<std::uint32_t>(osc));
        EXPECT_EQ(log.count("refused", log4cxx::Level::getError()), c.refused ? 1 : 0) << log.dump();
    }
}

// Keeping the previous pair is not enough here: the previous pair is the same 45 / 1, which is
// below 48 at 60 Hz but above 40 at 50 Hz. The reader then has to drop to 1 / 1.
TEST(AdcReaderConfig, APairValidAt60HzFallsBackWhenTheFrequencyChangesTo50Hz)
{
    ADC_Reader reader;
    attachFake(reader);
    configure(reader, {1, 1, false, 0, 45, 1, 29800, 3});
    ASSERT_TRUE(reader.sendPruConfig());
    EXPECT_EQ(reader.getOscFactor(), 45);

    configure(reader, {0, 1, false, 0, 45, 1, 29800, 3});
    EXPECT_TRUE(reader.sendPruConfig());
    // The earlier factor 45 must not linger: with factor 1, word 4 is the undivided 50 Hz preset.
    EXPECT_EQ(reader.getOscFactor(), 1);
    EXPECT_EQ(reader.getDecimationRate(), 1);
    EXPECT_EQ(block(reader)[4], 11930465u);
}

TEST(AdcReaderConfig, TheDriverAndTheAcquisitionsPeriodValuesAgreeOnEveryRatio)
{
    // The acquisition configures both from the same keys; the driver must
    // sample at the rate whose quarter period the acquisition reads.
    struct Step
    {
        int frequency;
        int oscFactor;
        int decimation;
    };
    // The order is part of the test, since a refused step leaves its result to the steps before
    // it. After {0, 80, 2} the decimation 20 is refused, and after {1, 45, 1} the change to 50 Hz
    // makes the same pair too large. Both objects live through the whole list so that such
    // carried-over state is compared too.
    const Step steps[] = {{0, 1, 1},  {0, 80, 2}, {0, 1, 20}, {1, 45, 1}, {0, 45, 1}, {1, 96, 2},
                          {0, 41, 1}, {0, 0, 0},  {1, -1, 3}, {1, 7, 14}, {0, 3, 15}, {0, 2, 1}};
    ADC_Reader reader;
    attachFake(reader);
    PeriodValues period;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.frequency << " " << s.oscFactor << "/" << s.decimation);
        configure(reader, {s.frequency, 1, false, 0, s.oscFactor, s.decimation, 29800, 3});
        reader.sendPruConfig();
        period.setSystemFrequency(static_cast<EnumSysFreq>(s.frequency), s.oscFactor, s.decimation);
        EXPECT_EQ(reader.getOscFactor(), period.mNumerator);
        // The reader can keep a decimation of 0, which behaves as 1, while the period values hold
        // a denominator of 1. The step {0, 0, 0} needs this adjustment.
        EXPECT_EQ(std::max(reader.getDecimationRate(), 1), period.mDenominator);
    }
}

TEST(AdcReaderRequests, ConfigurationsFromTwoReadersLogTheSingleSourceMessage)
{
    oxtest::LogCapture log;
    ADC_Reader acquisition("AdcReader");
    ADC_Reader trigger("TriggerAdcReader");
    // Each reader gets a fake device of its own, so neither device sees both sources. The message
    // can therefore only come from state that the readers share within the process.
    attachFake(acquisition);
    attachFake(trigger);
    const char* message = "Die PRU-Config darf nur von einer Quelle in die PRU geschrieben werden";

    // Sending equally often never logs it.
    for (int i = 0; i < 2; ++i) {
        // Alternating sends keep the two counts at most one apart: 1 and 1, then 2 and 2. That
        // much difference is normal and must stay silent.
        EXPECT_TRUE(acquisition.sendPruConfig());
        EXPECT_TRUE(trigger.sendPruConfig());
    }
    EXPECT_EQ(log.count(message), 0);

    // One reader ahead by two: the other's next send logs it and still goes out.
    EXPECT_TRUE(acquisition.sendPruConfig());
    EXPECT_TRUE(acquisition.sendPruConfig());
    EXPECT_TRUE(trigger.sendPruConfig());
    EXPECT_EQ(log.count(message, log4cxx::Level::getError()), 1);
}

TEST(AdcReaderRequests, QualityFlagsAreSentOnlyWhenChangedAndAgainAfterAFailure)
{
    ADC_Reader reader;
    // A call without a device fails and must not remember the value. The next call passes the same
    // 0x20 and has to send it, or the count of 1 below would be 0.
    EXPECT_FALSE(reader.sendQualityFlags(0x20));
    auto device = attachFake(reader);

    EXPECT_TRUE(reader.sendQualityFlags(0x20));
    EXPECT_TRUE(reader.sendQualityFlags(0x20));
    EXPECT_EQ(device->count(oxadc::kReqQualityFlags), 1);

    device->answer(oxadc::kReqQualityFlags, EIO);
    oxtest::LogCapture log;
    // The failed value must not be taken as sent. Otherwise the repeated 0x40 would look unchanged
    // and the device would stay at 0x20.
    EXPECT_FALSE(reader.sendQualityFlags(0x40));
    EXPECT_EQ(log.count("sendQualityFlags: ioctl(errno:5)"), 1);
    device->answer(oxadc::kReqQualityFlags, 0);
    EXPECT_TRUE(reader.sendQualityFlags(0x40));
    const auto sent = device->made(oxadc::kReqQualityFlags);
    // The three requests are 0x20, the failed 0x40 and the repeated 0x40. The second call with
    // 0x20 made none, so index 2 is the repetition.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(wordsOf(sent[2].argument), Words{0x40});
}

TEST(AdcReaderRequests, FailedRequestsReportTheirErrorNumber)
{
    struct Case
    {
        const char* name;
        std::uint32_t request;
        std::function<bool(ADC_Reader&)> call;
        const char* message;
    };
    // Declared outside the table because one of the lambdas captures it by reference; it has to
    // live as long as the cases are run.
    struct_pru_sample sums;
    const Case cases[] = {
        {"peripheral", oxadc::kReqPeripheral, [](ADC_Reader& r) { return r.readPeri2Host(); }, "readPeri2Host(errno:5)"},
        {"digital inputs", oxadc::kReqDigitalIn, [](ADC_Reader& r) { return r.readDigi2Host(); },
         "readDigi2Host: ioctl(errno:5)"},
        {"PRU-to-host", oxadc::kReqPrusToHost, [](ADC_Reader& r) { return r.readPrus2Host(); },
         "readPrus2Host(errno:5)"},
        {"square sums", oxadc::kReqSquareSums, [&sums](ADC_Reader& r) { return r.readAdjustSquareSum(sums); },
         "readAdjustSquareSum: ioctl(errno:5)"},
        {"configuration", oxadc::kReqPruConfig, [](ADC_Reader& r) { return r.sendPruConfig(); },
         "sendPruConfig: ioctl(errno:5)"},
        {"serial enable", oxadc::kReqEnableSerial, [](ADC_Reader& r) { return r.enablePru1SerialCom(); },
         "enablePru1SerialCom: ioctl(errno:5)"},
        {"reset", oxadc::kReqReset,
         [](ADC_Reader& r) {
             // resetAdcDriver gives the caller no result, so the lambda supplies the false that
             // the common check expects. For this case only the message and the counters show the
             // failure.
             r.resetAdcDriver();
             return false;
         },
         "resetAdcDriver: ioctl(errno:5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ADC_Reader reader;
        auto device = attachFake(reader);
        // EIO is 5, which is the number each expected message ends with.
        device->answer(c.request, EIO);
        oxtest::LogCapture log;
        const int errorsBefore = TrackObject::sErrorCounter.load();
        EXPECT_FALSE(c.call(reader));
        EXPECT_EQ(log.count(c.message, log4cxx::Level::getError()), 1) << log.dump();
        EXPECT_EQ(TrackObject::sErrorCounter.load() - errorsBefore, 1);
        // One failure means one request: the methods report it and leave a repetition to the
        // caller.
        EXPECT_EQ(device->count(c.request), 1);
    }
}

TEST(AdcReaderRequests, PeripheralAndDigitalInputBlocksAreDecoded)
{
    ADC_Reader reader;
    auto device = attachFake(reader);
    // The words are the present period count, the seconds and nanoseconds of the 10-second value,
    // and its count. The counts become a frequency as 100000000 / count: 2002002 gives 49.95 Hz
    // and 2000000 gives 50 Hz.
    device->answerWords(oxadc::kReqPeripheral, {2002002, 1798761600, 0, 2000000});
    device->answerWords(oxadc::kReqDigitalIn, {0x5, 1798761601, 250000000, 99});
    device->answerWords(oxadc::kReqPrusToHost, {1, 2, 3, 0x7, 5, 6, 7});
    device->answerWords(oxadc::kReqRingStatus, {18000, 1, 5400, 5310});
    ASSERT_TRUE(reader.readPeri2Host());
    ASSERT_TRUE(reader.readDigi2Host());
    ASSERT_TRUE(reader.readPrus2Host());

    float f = 0.0f;
    reader.getPruFreq(f);
    EXPECT_NEAR(f, 49.95f, 1e-4f);
    unsigned int s = 0;
    // Preset to 1 so that the expected 0 proves the getter wrote it.
    unsigned int ns = 1;
    reader.get10sFreq(f, s, ns);
    EXPECT_FLOAT_EQ(f, 50.0f);
    EXPECT_EQ(s, 1798761600u);
    EXPECT_EQ(ns, 0u);
    EXPECT_EQ(reader.getPeriMess(), 2002002u);
    EXPECT_EQ(reader.getStatus(), 0x7u);
    unsigned int inputs = 0;
    timespec t{};
    reader.getDigitalInputs(&inputs, &t);
    EXPECT_EQ(inputs, 0x5u);
    EXPECT_EQ(t.tv_sec, 1798761601);
    EXPECT_EQ(t.tv_nsec, 250000000);
    unsigned int fill = 0;
    unsigned int capacity = 0;
    reader.getRingBufStat(fill, capacity);
    // The fill is the difference of the last two status words, 5400 - 5310 = 90; the capacity is
    // the first word.
    EXPECT_EQ(fill, 90u);
    EXPECT_EQ(capacity, 18000u);

    // The same 10-second time again is not new; zero counts give 0 Hz.
    timespec tenSeconds{};
    EXPECT_TRUE(reader.get10sFreq(f, tenSeconds));
    EXPECT_FALSE(reader.get10sFreq(f, tenSeconds));
    // The time is 10 s later, so the value counts as new even though both counts are 0. A count of
    // 0 must be caught before the division and give 0 Hz.
    device->answerWords(oxadc::kReqPeripheral, {0, 1798761610, 0, 0});
    ASSERT_TRUE(reader.readPeri2Host());
    EXPECT_TRUE(reader.get10sFreq(f, tenSeconds));
    EXPECT_EQ(f, 0.0f);
    reader.getPruFreq(f);
    EXPECT_EQ(f, 0.0f);
}

TEST(AdcReaderRequests, DigitalOutputWritesOneOrZero)
{
    oxtest::LogCapture log;
    ADC_Reader reader;
    // Without a device the call only logs. It is not stored for later either: after attaching, the
    // device sees just the two requests that follow.
    reader.setDigitalOut(true, timespec{});
    EXPECT_EQ(log.count("ioctl device not opened", log4cxx::Level::getError()), 1);
    auto device = attachFake(reader);
    reader.setDigitalOut(true, timespec{});
    reader.setDigitalOut(false, timespec{});
    const auto sent = device->made(oxadc::kReqDigitalOut);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(wordsOf(sent[0].argument), Words{1});
    EXPECT_EQ(wordsOf(sent[1].argument), Words{0});
    device->answer(oxadc::kReqDigitalOut, EIO);
    reader.setDigitalOut(true, timespec{});
    EXPECT_EQ(log.count("ioctl error", log4cxx::Level::getError()), 1);
}

TEST(AdcReaderSamples, AnOverflowResetsTheStreamAndFlagsOnlyTheFirstRecordOfTheNextBlock)
{
    ADC_Reader reader;
    auto device = attachFake(reader);
    std::vector<struct_pru_sample> buffer(90);

    device->pushRecords(oxtest::makeRecords(90));
    ASSERT_EQ(reader.getAdcSamples(buffer.data(), 90), 0);
    EXPECT_EQ(buffer[0].quality, 0u);

    // The script is consumed in order: the overflow for the next read, then one block to carry the
    // error mark and one that has to be free of it.
    device->pushError(EFBIG);
    device->pushRecords(oxtest::makeRecords(90));
    device->pushRecords(oxtest::makeRecords(90));
    oxtest::LogCapture log;
    EXPECT_EQ(reader.getAdcSamples(buffer.data(), 90), OxDevice::ReadOverflowError);
    // The reset is made inside the failing read, before it returns, so the caller does not have to
    // do it and simply reads on.
    EXPECT_EQ(device->count(oxadc::kReqReset), 1);
    EXPECT_EQ(log.count("Error while reading from fake-adc : ", log4cxx::Level::getError()), 1);

    ASSERT_EQ(reader.getAdcSamples(buffer.data(), 90), 0);
    // Compared for equality and not with a mask: the scripted records have quality 0, so no other
    // bit may appear beside the error flag.
    EXPECT_EQ(buffer[0].quality, QualityFlags::AdcDevReadError);
    for (std::size_t i = 1; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i].quality, 0u) << i;
    }
    EXPECT_EQ(log.count("Continue reading from fake-adc after error: "), 1);
    ASSERT_EQ(reader.getAdcSamples(buffer.data(), 90), 0);
    EXPECT_EQ(buffer[0].quality, 0u);
    // Still the one reset from the overflow; going back to normal reads must not cause another.
    EXPECT_EQ(device->count(oxadc::kReqReset), 1);
}

TEST(AdcReaderSamples, ReadErrorsGiveTheirCodesAndRepeatsAreLoggedOnce)
{
    struct Case
    {
        const char* name;
        int error;
        int code;
        bool logged;
    };
    // Error 0 means that nothing is queued, so the reader finds no data and runs into its
    // time-out. EINTR has a code of its own and is not logged as an error, but the next good block
    // is still marked.
    const Case cases[] = {
        {"no data in time", 0, OxDevice::ReadTimeoutError, true},
        {"read failure", EIO, OxDevice::ReadUnspecificError, true},
        {"signal", EINTR, OxDevice::ReadSignalReceived, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ADC_Reader reader;
        auto device = attachFake(reader);
        std::vector<struct_pru_sample> buffer(75);
        oxtest::LogCapture log;
        // Three equal failures in a row must each return the code, while the log gets one line at
        // most.
        for (int i = 0; i < 3; ++i) {
            if (c.error != 0) {
                device->pushError(c.error);
            }
            EXPECT_EQ(reader.getAdcSamples(buffer.data(), 75), c.code);
        }
        EXPECT_EQ(log.count("Error while reading from ", log4cxx::Level::getError()), c.logged ? 1 : 0);
        // Only an overflow resets the stream; these errors leave it running.
        EXPECT_EQ(device->count(oxadc::kReqReset), 0);

        // A record delivered in two portions is read whole.
        const auto records = oxtest::makeRecords(75);
        // The 75 records arrive as 40 and 35, so the reader has to continue behind the first
        // portion. Record 74 lies in the second one, and its time and values show that it landed
        // at the right place.
        device->pushRecords({records.begin(), records.begin() + 40});
        device->pushRecords({records.begin() + 40, records.end()});
        ASSERT_EQ(reader.getAdcSamples(buffer.data(), 75), 0);
        EXPECT_EQ(buffer[0].quality, QualityFlags::AdcDevReadError);
        EXPECT_EQ(buffer[74].seconds, records[74].seconds);
        EXPECT_EQ(buffer[74].nanoseconds, records[74].nanoseconds);
        EXPECT_EQ(buffer[74].values[7], records[74].values[7]);
    }
}

class AdcReaderDevicePath : public ::testing::Test
{
protected:
    oxtest::TestRoot root;
    std::string path;

    void SetUp() override
    {
        // Only the directory is created. The path itself does not exist until a test makes a FIFO
        // there, which lets the tests decide when the device appears.
        root.makeDir("/dev");
        path = root.path("/dev/adc").toStdString();
    }
};

TEST_F(AdcReaderDevicePath, AReaderThatWasNeverOpenedWaitsUntilTerminated)
{
    ADC_Reader reader;
    std::vector<struct_pru_sample> buffer(90);
    // The read blocks, so it needs a thread of its own. It does not matter whether sendTerm comes
    // before or after the read begins, because the termination persists in the reader; the outcome
    // does not depend on the scheduling.
    auto pending = std::async(std::launch::async, [&] { return reader.getAdcSamples(buffer.data(), 90); });
    reader.sendTerm();
    EXPECT_EQ(pending.get(), OxDevice::ReadSignalReceived);
    // Terminated, every later read returns at once.
    EXPECT_EQ(reader.getAdcSamples(buffer.data(), 90), OxDevice::ReadSignalReceived);
}

TEST_F(AdcReaderDevicePath, AFailedOpenWaitsTheReadTimeOutRetriesAndReportsOnce)
{
    oxtest::LogCapture log;
    ADC_Reader reader;
    EXPECT_TRUE(reader.hasFilePathChanged(QString::fromStdString(path)));
    EXPECT_FALSE(reader.reopenAdcDriver(QString::fromStdString(path)));
    // The path is remembered although opening it failed, which is what allows later reads to retry
    // it. The comparison is case-sensitive, as the upper-case path on the next line shows.
    EXPECT_FALSE(reader.hasFilePathChanged(QString::fromStdString(path)));
    EXPECT_TRUE(reader.hasFilePathChanged(QString::fromStdString(path).toUpper()));
    EXPECT_EQ(log.count("Can not open File:" + path, log4cxx::Level::getError()), 1);
    EXPECT_FALSE(reader.isOpen());

    std::vector<struct_pru_sample> buffer(2);
    for (int i = 0; i < 2; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        // The lower bound on the duration keeps a caller that reads in a loop from spinning while
        // there is no device.
        EXPECT_EQ(reader.getAdcSamples(buffer.data(), 2), OxDevice::ReadUnspecificError);
        // A read without a device does not return before the read time-out.
        EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(ADC_Reader::kReadTimeoutMs));
    }
    EXPECT_EQ(log.count("Error while reading from " + path + " : device not open", log4cxx::Level::getError()), 1)
        << log.dump();
    // Still the one message from the explicit reopen: each read tries the path again, but its
    // failures add no further line.
    EXPECT_EQ(log.count("Can not open File:"), 1);

    // The device appears: the next read opens the stored path and reads.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // On Linux, opening a FIFO with O_RDWR does not wait for the other end. With O_WRONLY this
    // call would block for good, since the reader opens the path only in the later read on this
    // same thread.
    const int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const auto records = oxtest::makeRecords(2);
    unsigned char image[2 * oxadc::kRecordSize];
    oxadc::encodeRecord(records[0], image);
    oxadc::encodeRecord(records[1], image + oxadc::kRecordSize);
    // Both records must be in the FIFO before the read, because nothing else writes to it while
    // the read is waiting. Two records fit the pipe's buffer, so the write does not block.
    ASSERT_EQ(::write(writer, image, sizeof image), static_cast<ssize_t>(sizeof image));
    EXPECT_EQ(reader.getAdcSamples(buffer.data(), 2), 0);
    EXPECT_TRUE(reader.isOpen());
    // The failed reads before the device appeared count as a read error, so the first record of
    // the first good block is marked like one after a broken connection.
    EXPECT_EQ(buffer[0].quality, QualityFlags::AdcDevReadError);
    EXPECT_EQ(buffer[1].seconds, records[1].seconds);
    EXPECT_EQ(log.count("Opened " + path), 1);
    EXPECT_EQ(log.count("Continue reading from " + path + " after error: device not open"), 1);
    ::close(writer);
}

TEST_F(AdcReaderDevicePath, TerminationWakesAReadBlockedOnTheDevice)
{
    // Nothing ever writes to this FIFO, so the read cannot end with data; the termination has to
    // end it.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    ADC_Reader reader;
    ASSERT_TRUE(reader.reopenAdcDriver(QString::fromStdString(path)));
    std::vector<struct_pru_sample> buffer(90);
    auto pending = std::async(std::launch::async, [&] { return reader.getAdcSamples(buffer.data(), 90); });
    reader.sendTerm();
    EXPECT_EQ(pending.get(), OxDevice::ReadSignalReceived);
    // A reopen keeps the termination.
    ASSERT_TRUE(reader.reopenAdcDriver(QString::fromStdString(path)));
    // Opening the device again must not bring a terminated reader back to life, or a reopen during
    // shutdown would leave its thread blocked in the next read.
    EXPECT_EQ(reader.getAdcSamples(buffer.data(), 90), OxDevice::ReadSignalReceived);
}

} // namespace
