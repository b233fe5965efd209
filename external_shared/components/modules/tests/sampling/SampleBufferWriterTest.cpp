// The sample-buffer writer: what lands in which named ring buffer, the
// calculated channels per measuring system, the current direction, the
// wrap-around with the reserve flush, the DC-offset averaging, and the
// lifetime of the buffers.

#include "SampleBufferWriter.h"

#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Raw = std::function<std::int32_t(int channel, unsigned int sample)>;

// count records for samples first .. first + count - 1.
std::vector<struct_pru_sample> sampleBlock(unsigned int first, unsigned int count, const Raw& raw)
{
    // Every field derives from the absolute sample number alone, so a block generated later from
    // the same first sample is identical. The tests use this to rebuild their expectations without
    // keeping what was written.
    std::vector<struct_pru_sample> out(count);
    for (unsigned int k = 0; k < count; ++k) {
        const unsigned int s = first + k;
        // 18000 samples make one second. The largest nanosecond value is 17999 * 55555 =
        // 999934445, so it stays below a full second before the seconds step up.
        out[k].seconds = 1798761570 + static_cast<std::int32_t>(s / 18000);
        out[k].nanoseconds = static_cast<std::int32_t>((s % 18000) * 55555);
        // Quality differs from sample to sample, so a record stored at the wrong index shows up.
        // The event flag is set on every 360th sample, starting at 0.
        out[k].quality = s * 3u;
        out[k].event = s % 360 == 0 ? 1u : 0u;
        for (int c = 0; c < 8; ++c) {
            out[k].values[c] = raw(c, s);
        }
    }
    return out;
}

// Values run from -10000 to 10000, and neighbouring channels are 1000 apart before the modulo,
// which exposes swapped channels. The period of 20001 does not divide a lap of 21600 samples:
// channel 0 gives -10000 at sample 0 but 1193 at sample 21600, so old and new laps can be told
// apart.
std::int32_t ramp(int channel, unsigned int sample)
{
    return static_cast<std::int32_t>((sample * 7 + static_cast<unsigned int>(channel) * 1000) % 20001) - 10000;
}

// Looks the buffer up in the registry by name on each call, bypassing the writer. The result is
// null when no such buffer is registered, and the tests index it without a check, so a writer or
// reader must be keeping the buffer registered at that moment.
float* samples(RingbufferNamesIndex index)
{
    auto& reg = RingbufferList<float>::registry();
    const auto it = reg.constFind(cSampleRingbufferNames[index]);
    return it == reg.constEnd() ? nullptr : static_cast<Ringbuffer<float>*>(it.value())->memory();
}

strEQT* qualities()
{
    auto& reg = RingbufferList<strEQT>::registry();
    const auto it = reg.constFind(cSampleQualityRingbufferName);
    return it == reg.constEnd() ? nullptr : static_cast<Ringbuffer<strEQT>*>(it.value())->memory();
}

// Searches the float registry; the quality buffer is registered under its own element type and has
// to be looked up there.
bool registered(const QString& name)
{
    return RingbufferList<float>::registry().contains(name);
}

TEST(SampleBufferWriter, BlocksFillTheNamedBuffersInOrderWithTimeMarksAndQuality)
{
    SampleBufferWriter writer;
    ASSERT_TRUE(writer.initialize(true));
    // With both calculation flags off and type 10, the measured channels are expected unchanged
    // apart from their gains. The last argument is the averaging span in samples, which the DC
    // offset test depends on.
    writer.config(static_cast<EnumSystemType>(10), SystemDirectionNormal, false, false, 360);

    for (unsigned int b = 0; b < 3; ++b) {
        const auto records = sampleBlock(90 * b, 90, ramp);
        // The return value is the ring position where the block starts, here 0, 90 and 180, not
        // the position after it. Later tests use it to find their own samples.
        EXPECT_EQ(writer.adjustAndCopySamplesToRingbuffer(records.data(), 90), 90 * b);
    }
    const auto all = sampleBlock(0, 270, ramp);
    // These are the gains a writer applies when setAdcFactors() has not been called: vf for raw
    // channels 0 to 3, cf for 4 to 7.
    const float vf = 0.02365f;
    const float cf = 0.0003637754f;
    for (unsigned int k = 0; k < 270; ++k) {
        SCOPED_TRACE(k);
        const float u1 = vf * static_cast<float>(all[k].values[0]);
        const float u2 = vf * static_cast<float>(all[k].values[1]);
        const float u3 = vf * static_cast<float>(all[k].values[2]);
        const float i[4] = {cf * static_cast<float>(all[k].values[4]), cf * static_cast<float>(all[k].values[5]),
                            cf * static_cast<float>(all[k].values[6]), cf * static_cast<float>(all[k].values[7])};
        EXPECT_FLOAT_EQ(samples(RB_U1N)[k], u1);
        EXPECT_FLOAT_EQ(samples(RB_U2N)[k], u2);
        EXPECT_FLOAT_EQ(samples(RB_U3N)[k], u3);
        EXPECT_FLOAT_EQ(samples(RB_UN)[k], vf * static_cast<float>(all[k].values[3]));
        EXPECT_FLOAT_EQ(samples(RB_I1)[k], i[0]);
        EXPECT_FLOAT_EQ(samples(RB_I2)[k], i[1]);
        EXPECT_FLOAT_EQ(samples(RB_I3)[k], i[2]);
        EXPECT_FLOAT_EQ(samples(RB_IN)[k], i[3]);
        // An absolute tolerance is used because the four currents can nearly cancel, and a
        // relative float comparison would then fail on mere rounding of the sum.
        EXPECT_NEAR(samples(RB_IPE)[k], -(i[0] + i[1] + i[2] + i[3]), 1e-6);
        EXPECT_FLOAT_EQ(samples(RB_U12)[k], u1 - u2);
        EXPECT_FLOAT_EQ(samples(RB_U23)[k], u2 - u3);
        EXPECT_FLOAT_EQ(samples(RB_U31)[k], u3 - u1);
        const strEQT& q = qualities()[k];
        EXPECT_EQ(q.mEvent, all[k].event);
        EXPECT_EQ(q.mQuality, all[k].quality);
        EXPECT_EQ(q.mTime.tv_sec, all[k].seconds);
        EXPECT_EQ(q.mTime.tv_nsec, all[k].nanoseconds);
    }
    // Nothing beyond the block was touched.
    EXPECT_EQ(samples(RB_U1N)[270], 0.0f);
    EXPECT_EQ(qualities()[270].mTime.tv_sec, 0);
    // One measured channel and two calculated ones stand for the rest: all must advance by the
    // same 270 entries.
    for (RB_WritePointer<float>* w : {writer.writer(RB_U1N), writer.writer(RB_IPE), writer.writer(RB_U31)}) {
        EXPECT_EQ(w->getPos(), 270);
        EXPECT_FALSE(w->isRbFull());
    }
    EXPECT_EQ(writer.qualityWriter()->getPos(), 270);
}

TEST(SampleBufferWriter, WithoutCurrentsOnlyTheVoltageBuffersExist)
{
    SampleBufferWriter writer;
    ASSERT_TRUE(writer.initialize(false));
    for (int i = 0; i < RB_NUM_SAMPLE_BUFFERS; ++i) {
        // Relies on the current channels being contiguous in the enumeration, from RB_I1 through
        // RB_IPE. A voltage entry inserted between them would break this check.
        const bool current = i >= RB_I1 && i <= RB_IPE;
        EXPECT_EQ(registered(cSampleRingbufferNames[i]), !current) << i;
        EXPECT_EQ(writer.writer(static_cast<RingbufferNamesIndex>(i)) == nullptr, current) << i;
    }
    EXPECT_TRUE(RingbufferList<strEQT>::registry().contains(cSampleQualityRingbufferName));
    const auto records = sampleBlock(0, 90, ramp);
    // Writing must still work when the current writers are null, although the records keep
    // carrying raw values for channels 4 to 7.
    EXPECT_EQ(writer.adjustAndCopySamplesToRingbuffer(records.data(), 90), 0u);
    EXPECT_FLOAT_EQ(samples(RB_U31)[89], 0.02365f * static_cast<float>(records[89].values[2]) -
                                             0.02365f * static_cast<float>(records[89].values[0]));
}

TEST(SampleBufferWriter, ABlockEndingAtTheLastEntryMarksFullAndACrossingBlockIsFlushedToTheStart)
{
    SampleBufferWriter writer;
    ASSERT_TRUE(writer.initialize(true));
    RingbufferList<float> readers;
    // The arguments match the ring in use here: 21600 entries plus a reserve of 3600. The reader
    // is created before anything is written and is used after the wrap.
    RB_ReadPointer<float>* reader = readers.createReadPointer("U1N", 21600, 3600);
    ASSERT_NE(reader, nullptr);

    unsigned int next = 0;
    // Stops one block short of a lap: 239 blocks of 90 leave the position at 21510. The next block
    // fills 21510 to 21599 exactly, which sets the full flag and returns the position to 0.
    for (; next < 21600 - 90; next += 90) {
        const auto records = sampleBlock(next, 90, ramp);
        writer.adjustAndCopySamplesToRingbuffer(records.data(), 90);
    }
    EXPECT_FALSE(writer.writer(RB_U1N)->isRbFull());
    auto records = sampleBlock(next, 90, ramp);
    EXPECT_EQ(writer.adjustAndCopySamplesToRingbuffer(records.data(), 90), 21510u);
    next += 90;
    for (int i = 0; i < RB_NUM_SAMPLE_BUFFERS; ++i) {
        EXPECT_TRUE(writer.writer(static_cast<RingbufferNamesIndex>(i))->isRbFull()) << i;
        EXPECT_EQ(writer.writer(static_cast<RingbufferNamesIndex>(i))->getPos(), 0) << i;
    }
    EXPECT_TRUE(writer.qualityWriter()->isRbFull());

    // Up to 21510, then a block of 150 runs 60 entries past the end.
    for (unsigned int b = 0; b < 239; ++b, next += 90) {
        records = sampleBlock(next, 90, ramp);
        writer.adjustAndCopySamplesToRingbuffer(records.data(), 90);
    }
    records = sampleBlock(next, 150, ramp);
    // The start is still reported as 21510 although the block crosses the end. 21510 + 150 =
    // 21660, so the position becomes 60, and the write overflow must be back at 0 once those 60
    // entries have been flushed.
    EXPECT_EQ(writer.adjustAndCopySamplesToRingbuffer(records.data(), 150), 21510u);
    for (int i = 0; i < RB_NUM_SAMPLE_BUFFERS; ++i) {
        EXPECT_EQ(writer.writer(static_cast<RingbufferNamesIndex>(i))->getPos(), 60) << i;
        EXPECT_EQ(writer.writer(static_cast<RingbufferNamesIndex>(i))->getWriteOverflow(), 0) << i;
    }
    const float vf = 0.02365f;
    for (unsigned int k = 0; k < 60; ++k) {
        // The first 90 records fill the ring up to its last entry, so record 90 + k belongs at
        // position k. Calculated channels, quality and time marks must wrap in the same way as the
        // measured ones.
        EXPECT_FLOAT_EQ(samples(RB_U1N)[k], vf * static_cast<float>(records[90 + k].values[0])) << k;
        EXPECT_FLOAT_EQ(samples(RB_U23)[k], vf * static_cast<float>(records[90 + k].values[1]) -
                                                vf * static_cast<float>(records[90 + k].values[2]))
            << k;
        EXPECT_EQ(qualities()[k].mQuality, records[90 + k].quality) << k;
        EXPECT_EQ(qualities()[k].mTime.tv_nsec, records[90 + k].nanoseconds) << k;
    }
    // Entries after the flushed part still hold the previous lap.
    EXPECT_FLOAT_EQ(samples(RB_U1N)[60], vf * static_cast<float>(ramp(0, 21600 + 60)));

    // A reader following the writer gets the crossing block in one piece.
    reader->setPos(21510);
    // The ring positions are 21510 to 21599 and then 0 to 59, yet the reader must return one
    // pointer that is valid for 150 consecutive floats.
    const float* run = reader->getContinuousRbData(150);
    ASSERT_NE(run, nullptr);
    for (unsigned int k = 0; k < 150; ++k) {
        EXPECT_FLOAT_EQ(run[k], vf * static_cast<float>(records[k].values[0])) << k;
    }
    EXPECT_EQ(writer.adjustAndCopySamplesToRingbuffer(sampleBlock(next + 150, 90, ramp).data(), 90), 60u);
    readers.deleteReadPointer(reader);
}

TEST(SampleBufferWriter, CalculatedChannelsFollowTheMeasuringSystem)
{
    // Calibrated values (gains 1): U1 1, U2 5, U3 2, UN 7, I1 3, I2 -1, I3 4, IN 2.
    const std::int32_t in[8] = {1, 5, 2, 7, 3, -1, 4, 2};
    struct Case
    {
        int type;
        bool calcUn;
        bool calcIn;
        // Expected stored values. With gains of 1, type 11 derives U2N as -(1 + 2) = -3, and type
        // 8 derives I2 as -(3 + 4) = -7. A calculated UN is the mean of the phases: (1 + 5) / 2 =
        // 3 for type 2, (1 + 5 + 2) / 3 for type 10.
        float u2n, un, i2, neutral, ipe;
    };
    // IPE is normally -(3 - 1 + 4 + 2) = -8. Type 7 leaves IN out of it and gets -(3 - 1 + 4) =
    // -6, even when IN itself is calculated. In the other rows with a calculated IN, that channel
    // balances the phases counted for the type, such as -(3 - 1) = -2 for type 2, and IPE is 0.
    const Case cases[] = {
        {11, false, false, -3.0f, 7.0f, -1.0f, 2.0f, -8.0f},
        {2, true, false, 5.0f, 3.0f, -1.0f, 2.0f, -8.0f},
        {10, true, false, 5.0f, 8.0f / 3.0f, -1.0f, 2.0f, -8.0f},
        {11, true, false, -3.0f, 0.0f, -1.0f, 2.0f, -8.0f},
        {8, false, false, 5.0f, 7.0f, -7.0f, 2.0f, -2.0f},
        {8, false, true, 5.0f, 7.0f, -7.0f, 0.0f, 0.0f},
        {7, false, false, 5.0f, 7.0f, -1.0f, 2.0f, -6.0f},
        {7, false, true, 5.0f, 7.0f, -1.0f, -6.0f, -6.0f},
        {1, false, true, 5.0f, 7.0f, -1.0f, -3.0f, 0.0f},
        {2, false, true, 5.0f, 7.0f, -1.0f, -2.0f, 0.0f},
        {10, false, true, 5.0f, 7.0f, -1.0f, -6.0f, 0.0f},
    };
    SampleBufferWriter writer;
    ASSERT_TRUE(writer.initialize(true));
    const float ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    writer.setAdcFactors(ones);
    float check[8];
    writer.getAdcFactors(check);
    EXPECT_EQ(check[5], 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " UN " << c.calcUn << " IN " << c.calcIn);
        // The same writer is reconfigured between cases, so each call must fully replace the
        // previous system type and flags. The position moves on by 4 per case, hence the use of
        // the returned start below.
        writer.config(static_cast<EnumSystemType>(c.type), SystemDirectionNormal, c.calcUn, c.calcIn, 360);
        // A lap earlier the IPE entries held something else.
        const auto records = sampleBlock(0, 4, [&](int ch, unsigned int) { return in[ch]; });
        const std::uint32_t at = writer.adjustAndCopySamplesToRingbuffer(records.data(), 4);
        for (unsigned int k = at; k < at + 4; ++k) {
            EXPECT_FLOAT_EQ(samples(RB_U1N)[k], 1.0f);
            EXPECT_FLOAT_EQ(samples(RB_U2N)[k], c.u2n);
            EXPECT_FLOAT_EQ(samples(RB_UN)[k], c.un);
            EXPECT_FLOAT_EQ(samples(RB_I1)[k], 3.0f);
            EXPECT_FLOAT_EQ(samples(RB_I2)[k], c.i2);
            EXPECT_FLOAT_EQ(samples(RB_IN)[k], c.neutral);
            EXPECT_FLOAT_EQ(samples(RB_IPE)[k], c.ipe);
            EXPECT_FLOAT_EQ(samples(RB_U12)[k], 1.0f - c.u2n);
            EXPECT_FLOAT_EQ(samples(RB_U23)[k], c.u2n - 2.0f);
            // U31 is 2 - 1 in every case, because no system type recalculates U1N or U3N.
            EXPECT_FLOAT_EQ(samples(RB_U31)[k], 1.0f);
        }
    }
}

TEST(SampleBufferWriter, DirectionOneInvertsTheCurrentsOnly)
{
    SampleBufferWriter writer;
    ASSERT_TRUE(writer.initialize(true));
    const auto records = sampleBlock(0, 90, ramp);
    bool inverted[8];
    for (int direction : {0, 1}) {
        writer.config(static_cast<EnumSystemType>(10), static_cast<EnumSystemDirection>(direction), false, false, 360);
        writer.getInvertedChannels(inverted);
        const std::uint32_t at = writer.adjustAndCopySamplesToRingbuffer(records.data(), 90);
        const float sign = direction == 1 ? -1.0f : 1.0f;
        for (int c = 0; c < 8; ++c) {
            // Raw channels 0 to 3 are voltages and keep their sign; 4 to 7 are currents and flip
            // with direction 1. Configuring direction 0 must report no channel as inverted.
            EXPECT_EQ(inverted[c], direction == 1 && c >= 4) << c;
        }
        for (unsigned int k = 0; k < 90; ++k) {
            EXPECT_FLOAT_EQ(samples(RB_U2N)[at + k], 0.02365f * static_cast<float>(records[k].values[1]));
            EXPECT_FLOAT_EQ(samples(RB_I3)[at + k], sign * 0.0003637754f * static_cast<float>(records[k].values[6]));
            EXPECT_FLOAT_EQ(samples(RB_IN)[at + k], sign * 0.0003637754f * static_cast<float>(records[k].values[7]));
        }
    }
}

TEST(SampleBufferWriter, TheDcOffsetIsTheClippedMeanOfTheSpanAndFollowsTheFilterFactor)
{
    // Raw 100 on every channel: gained 2.365 V and 0.03637754 A.
    const auto dc = [](int, unsigned int) { return 100; };
    struct Case
    {
        const char* name;
        float filter;
        float voltageLimit;
        bool ready;
        float mean;   // reported for channel 0
        float offset; // subtracted from channel 0 afterwards
    };
    const Case cases[] = {
        {"factor 1: the offset is the mean", 1.0f, 10.0f, true, 2.365f, 2.365f},
        {"factor 0.01: a hundredth of the way", 0.01f, 10.0f, true, 2.365f, 0.02365f},
        {"the mean is clipped to the limit", 1.0f, 1.0f, true, 1.0f, 1.0f},
        {"factor 0: nothing changes", 0.0f, 10.0f, false, 2.365f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh writer per case starts with zero offsets and the initial span. It is destroyed
        // at the end of the iteration, which frees the buffers for the next writer.
        SampleBufferWriter writer(c.name);
        ASSERT_TRUE(writer.initialize(true));
        // 60 Hz: blocks of 75, span 300; the first span is the initial 360.
        writer.config(static_cast<EnumSystemType>(10), SystemDirectionNormal, false, false, 300);
        // Limits are in calibrated units, per channel. The current mean of 0.03637754 lies below
        // 0.05, so clipping affects just the voltages in the case with limit 1.
        const float limits[8] = {c.voltageLimit, c.voltageLimit, c.voltageLimit, c.voltageLimit,
                                 0.05f, 0.05f, 0.05f, 0.05f};
        float offsets[8] = {};
        unsigned int next = 0;
        int blocks = 0;
        bool ready = false;
        while (!ready && blocks < 8) {
            writer.adjustAndCopySamplesToRingbuffer(sampleBlock(next, 75, dc).data(), 75);
            next += 75;
            ++blocks;
            ready = writer.dcOffset(offsets, limits, c.filter);
            // With factor 0 dcOffset() keeps returning false, so the loop must be left by hand at
            // the block where the other cases become ready. The mean is reported in offsets even
            // then.
            if (c.filter == 0.0f && blocks == 5) {
                break;
            }
        }
        EXPECT_EQ(ready, c.ready);
        EXPECT_EQ(blocks, 5); // 375 samples: the first block at or past 360
        EXPECT_NEAR(offsets[0], c.mean, 1e-4);
        if (c.ready) {
            EXPECT_NEAR(offsets[5], 0.03637754f, 1e-6);
        }
        // A new offset applies to blocks written after the dcOffset() call. With factor 0.01 it
        // moves from 0 to 0.01 * 2.365 = 0.02365, so this block reads about 2.341.
        const std::uint32_t at = writer.adjustAndCopySamplesToRingbuffer(sampleBlock(next, 75, dc).data(), 75);
        EXPECT_NEAR(samples(RB_U1N)[at], 2.365f - c.offset, 1e-4);

        if (c.ready) {
            // From now on a span is the configured 300 samples: four blocks.
            int more = 1;
            // The block written above already counts towards the new span, so the count starts at
            // 1 and reaches 4 * 75 = 300.
            while (!writer.dcOffset(offsets, limits, c.filter) && more < 10) {
                writer.adjustAndCopySamplesToRingbuffer(sampleBlock(next, 75, dc).data(), 75);
                ++more;
            }
            EXPECT_EQ(more, 4);
            // The mean is taken before the offset is subtracted. With factor 1 the stored samples
            // are now about 0, yet 2.365 must be reported again.
            EXPECT_NEAR(offsets[0], c.mean, 1e-4);
        }
    }
}

TEST(SampleBufferWriter, BuffersOutliveTheWriterOnlyWhileRead)
{
    // Declared outside the inner block so that the reader survives the writer's destruction.
    RingbufferList<float> readers;
    RB_ReadPointer<float>* reader = nullptr;
    {
        SampleBufferWriter writer;
        ASSERT_TRUE(writer.initialize(true));
        reader = readers.createReadPointer("U1N", 21600, 3600);
        // A second writer on the same buffers is refused.
        SampleBufferWriter second("SecondWriter");
        oxtest::LogCapture log;
        EXPECT_FALSE(second.initialize(true));
        // Thirteen messages from one call show that initialize() goes on after the first refusal
        // and tries the remaining buffers too.
        EXPECT_EQ(log.count("already has a write pointer"), 13) << log.dump();
    }
    EXPECT_TRUE(registered("U1N"));
    EXPECT_FALSE(registered("U2N"));
    EXPECT_FALSE(RingbufferList<strEQT>::registry().contains(cSampleQualityRingbufferName));
    // The reader was the last user of U1N, so deleting it must also remove the buffer from the
    // registry.
    readers.deleteReadPointer(reader);
    EXPECT_FALSE(registered("U1N"));
}

TEST(SampleBufferWriterDeathTest, WritingBeforeInitialiseStopsTheProgram)
{
    SampleBufferWriter writer;
    const auto records = sampleBlock(0, 90, ramp);
    // EXPECT_DEATH runs the statement in a child process, so this test continues afterwards. The
    // dots in the pattern match the brackets of the asserted expression.
    EXPECT_DEATH(writer.adjustAndCopySamplesToRingbuffer(records.data(), 90), "mWriters.RB_U1N. != nullptr");
    // The writer is created inside the statement and so lives in the child process. 3601 is one
    // entry more than the reserve of 3600, the largest block whose overrun is sure to fit behind
    // the ring's end.
    EXPECT_DEATH(
        {
            SampleBufferWriter w;
            w.initialize(true);
            const auto big = sampleBlock(0, 3601, ramp);
            w.adjustAndCopySamplesToRingbuffer(big.data(), 3601);
        },
        "count <= static_cast<unsigned int>.kWraparoundReserve.");
}

} // namespace
