// The distortion power module: D = sqrt(m^2 - h^2) from the mean of the
// reactive powers since the last output and the fundamental's reactive
// power, with the qualities and times of the records it was made from.

#include "ChannelDeformedPower.h"
#include "DeformedPowerModule.h"
#include "MoCaFactory.h"
#include "OxTestSupport.h"

#include <QMetaType>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

struct Arrival
{
    bool fundamental; // In_q_h1, else In_q
    float value;
    Quality quality;
};

class DeformedPowerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        channel.setName("d1");
        channel.setFullName("deformed_power.d1");
        QObject::connect(&channel, &ChannelBaseDeformedPower::signalOut, [this](VtqPointer p) { out.push_back(p); });
    }

    static VtqPointer record(float value, Quality quality = QualityFlags::Ok, long seconds = 1700000000)
    {
        VtqPointer r = Vtq::create(1, timespec {seconds, 5}, quality);
        r->setValue(value, 0);
        return r;
    }

    void feed(const std::vector<Arrival>& arrivals)
    {
        for (const Arrival& a : arrivals) {
            if (a.fundamental) {
                channel.slotIn_q_h1(record(a.value, a.quality));
            } else {
                channel.slotIn_q(record(a.value, a.quality));
            }
        }
    }

    ChannelDeformedPower channel;
    std::vector<VtqPointer> out;
};

TEST_F(DeformedPowerTest, TheClassIsCreatedByItsName)
{
    EXPECT_EQ(deformedpowermodule::registerDeformedPowerModuleClasses(), 1);
    const int id = QMetaType::type("ChannelDeformedPower");
    ASSERT_NE(id, QMetaType::UnknownType);
    std::unique_ptr<MoCaItem> item(mocafactory::createMoCaItem(id));
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->metaObject()->className(), "ChannelDeformedPower");
}

TEST_F(DeformedPowerTest, DistortionPowerOfTheMeanAndTheFundamental)
{
    const Quality ok = QualityFlags::Ok;
    struct Case
    {
        const char* name;
        std::vector<Arrival> arrivals;
        std::vector<float> outputs;
    };
    const std::vector<Case> cases = {
        {"3, 5, 4 then 3, then nothing in between",
         {{false, 3, ok}, {false, 5, ok}, {false, 4, ok}, {true, 3, ok}, {true, 3, ok}},
         {2.6457513f, 0.0f}},
        {"-4, -4 then 0", {{false, -4, ok}, {false, -4, ok}, {true, 0, ok}}, {4.0f}},
        {"h^2 above m^2", {{false, 2, ok}, {true, -3, ok}}, {0.0f}},
        {"a new mean after each output", {{false, 5, ok}, {true, 4, ok}, {false, 13, ok}, {true, 5, ok}}, {3.0f, 12.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        feed(c.arrivals);
        ASSERT_EQ(out.size(), c.outputs.size());
        for (std::size_t k = 0; k < out.size(); ++k) {
            EXPECT_FLOAT_EQ(out[k]->getValue(0), c.outputs[k]) << k;
            EXPECT_EQ(out[k]->getTimestamp().tv_sec, 1700000000);
            EXPECT_EQ(out[k]->getTimestamp().tv_nsec, 5);
            EXPECT_TRUE(std::isfinite(out[k]->getValue(0)));
        }
    }
}

// A bad quality of one In_q record goes with the next output only; the
// output always carries the fundamental's quality.
TEST_F(DeformedPowerTest, QualitiesGoWithTheirOutput)
{
    feed({{false, 3, QualityFlags::AdcOor}, {false, 5, QualityFlags::Ok}, {true, 3, QualityFlags::Ok},
          {false, 4, QualityFlags::Ok}, {true, 0, QualityFlags::ModuleConfigChanged}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->getQualityFlags(), QualityFlags::AdcOor);
    EXPECT_EQ(out[1]->getQualityFlags(), QualityFlags::ModuleConfigChanged);
}

// An output without any In_q arrival since the last one (the first after a
// start, or a fundamental ahead of the reactive power) is 0 and marked
// incomplete; the next one with arrivals is good again.
TEST_F(DeformedPowerTest, AnOutputWithoutReactivePowerIsMarkedIncomplete)
{
    feed({{true, 3, QualityFlags::Ok}, {false, 5, QualityFlags::Ok}, {true, 3, QualityFlags::Ok},
          {true, 0, QualityFlags::AdcOor}});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FLOAT_EQ(out[0]->getValue(0), 0.0f);
    EXPECT_EQ(out[0]->getQualityFlags(), QualityFlags::ModuleInterval_Incomplete);
    EXPECT_FLOAT_EQ(out[1]->getValue(0), 4.0f);
    EXPECT_EQ(out[1]->getQualityFlags(), QualityFlags::Ok);
    EXPECT_EQ(out[2]->getQualityFlags(), QualityFlags::AdcOor | QualityFlags::ModuleInterval_Incomplete);
}

// Records without a selected value: a negative index counts as an arrival of
// 0, an index beyond the record likewise (reported once); an In_q_h1
// message without record gives time 0 and the collected quality.
TEST_F(DeformedPowerTest, ArrivalsWithoutValue)
{
    oxtest::LogCapture log;
    channel.slotIn_q(record(6));
    channel.mIn_q.mValueIndex = -1;
    channel.slotIn_q(record(100));
    channel.mIn_q.mValueIndex = 3;
    channel.slotIn_q(record(100, QualityFlags::AdcOor));
    channel.slotIn_q(record(100));
    channel.mIn_q.mValueIndex = 0;
    channel.slotIn_q_h1(record(1));
    ASSERT_EQ(out.size(), 1u);
    // The mean of 6, 0, 0 and 0.
    EXPECT_FLOAT_EQ(out[0]->getValue(0), std::sqrt(1.5f * 1.5f - 1.0f));
    EXPECT_EQ(out[0]->getQualityFlags(), QualityFlags::AdcOor);
    EXPECT_EQ(log.count("d1: value index 3 outside the record of 1 values"), 1) << log.dump();

    channel.slotIn_q(record(2, QualityFlags::PrusTimeout));
    channel.mIn_q_h1.mValueIndex = 2;
    channel.slotIn_q_h1(record(1));
    channel.mIn_q_h1.mValueIndex = 0;
    channel.slotIn_q(record(2));
    channel.slotIn_q_h1(VtqPointer());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FLOAT_EQ(out[1]->getValue(0), 2.0f); // h taken as 0
    EXPECT_EQ(out[1]->getQualityFlags(), QualityFlags::PrusTimeout);
    EXPECT_FLOAT_EQ(out[2]->getValue(0), 2.0f);
    EXPECT_EQ(out[2]->getTimestamp().tv_sec, 0);
    EXPECT_EQ(out[2]->getTimestamp().tv_nsec, 0);
    EXPECT_EQ(out[2]->getQualityFlags(), QualityFlags::Ok);
}

} // namespace
