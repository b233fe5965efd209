/*
 * Checks the quality word from three sides: its rendering as text, the groups of bits its masks
 * select, and the replacement of the word inside an extended quality. The first two tests walk a
 * table of literal cases in a loop, so extending them means adding a row. Expected texts and
 * booleans are written out instead of being derived from the constants, so a changed mark or mask
 * shows up as a failing row.
 */
#include "QualityFlags.h"

#include <gtest/gtest.h>

// The text has seven columns, one for each possible mark, as the all-ones word shows by filling
// them. Absent marks leave no gap: SnapShot with ModuleReset gives five blanks and then "SR".
TEST(QualityFlags, EventMarksInFixedOrderRightJustified)
{
    struct Case
    {
        Quality quality;
        const char* text;
    };
    const Case cases[] = {
        {QualityFlags::Ok, "       "},
        {QualityFlags::SnapShot | QualityFlags::ModuleReset, "     SR"},
        {QualityFlags::VoltageEvent, "    <0>"},
        {0xFFFFFFFFu, "S~<0>TR"},
        {QualityFlags::_10MinTick, "      T"},
        {QualityFlags::VoltageChange | QualityFlags::VoltageSwell, "     ~>"},
        // Flags without a mark leave no trace.
        {QualityFlags::VoltageTransient | QualityFlags::AdcOor | QualityFlags::ClockChanged | 0x7u, "       "},
        {QualityFlags::ModuleReset | QualityFlags::VoltageDip | QualityFlags::Overrange, "     <R"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QualityFlags::toString(c.quality).toStdString(), c.text) << std::hex << c.quality;
    }
}

TEST(QualityFlags, MasksCatchExactlyTheirBits)
{
    struct Case
    {
        Quality quality;
        bool measurementError;
        bool badSample;
        bool badTime;
        bool voltageEvent;
        bool triggerSource;
    };
    const Case cases[] = {
        {QualityFlags::AdcOor, true, false, false, false, false},
        {QualityFlags::AdcDevReadError, false, true, true, false, false},
        {QualityFlags::PrusTimeout, true, true, true, false, false},
        {QualityFlags::ClockChanged, false, false, true, false, false},
        {0x1u, true, true, false, false, false},
        {0x2u, false, true, false, false, false},
        {0x4u, true, false, false, false, false},
        {QualityFlags::_10MinTick, false, false, false, false, false},
        {QualityFlags::VoltageDip, false, false, false, true, true},
        {QualityFlags::VoltageSwell, false, false, false, true, true},
        {QualityFlags::VoltageInterrupt, false, false, false, true, true},
        {QualityFlags::VoltageChange, false, false, false, false, true},
        {QualityFlags::Overrange, false, false, false, false, true},
        {QualityFlags::VoltageInterruptU2, false, false, false, false, true},
        {QualityFlags::ModuleReset, false, false, false, false, false},
        {0x80000000u, false, false, false, false, true},
        {0x00000800u, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.quality);
        EXPECT_EQ((c.quality & QualityFlags::MeasurementError) != 0, c.measurementError);
        EXPECT_EQ((c.quality & QualityFlags::BadSampleQuality) != 0, c.badSample);
        EXPECT_EQ((c.quality & QualityFlags::BadTimeStampQuality) != 0, c.badTime);
        EXPECT_EQ((c.quality & QualityFlags::VoltageEvent) != 0, c.voltageEvent);
        // PowerQuality shares the voltageEvent column because both masks have the same value,
        // which the check after the loop pins down.
        EXPECT_EQ((c.quality & QualityFlags::PowerQuality) != 0, c.voltageEvent);
        EXPECT_EQ((c.quality & QualityFlags::TriggerSource) != 0, c.triggerSource);
    }
    EXPECT_EQ(QualityFlags::VoltageEvent, QualityFlags::PowerQuality);
    // Three adjacent bits, 0x00200000, 0x00400000 and 0x00800000. In the table dip, swell and
    // interrupt hit this mask, whereas a plain change hits the trigger mask alone.
    EXPECT_EQ(QualityFlags::VoltageEvent, 0x00E00000u);
}

TEST(QualityFlags, ExtendedQualityKeepsItsExtensionsWhenTheWordChanges)
{
    ExtendedQuality q(QualityFlags::ModuleReset);
    EXPECT_EQ(q.mFlags, QualityFlags::ModuleReset);
    EXPECT_EQ(q.mExtension1, 0u);
    EXPECT_EQ(q.mExtension2, 0u);
    // A value other than the initial 0, so that the last check can tell a kept extension from one
    // that was reset along with the word.
    q.mExtension1 = 7;
    QualityFlags::setFlagWord(q, QualityFlags::SnapShot);
    EXPECT_EQ(QualityFlags::flagWord(q), QualityFlags::SnapShot);
    EXPECT_EQ(q.mExtension1, 7u);
}
