/*
 * Checks a container that pairs a shared record pointer with a type tag, and the typed input ports
 * that hold a record directly. The container tests establish that tag and record are separate
 * state: the typed getters go by the record's class, while isEmpty goes by the tag. A table then
 * runs the typed setters through one loop, and reference counts show when a record is shared or
 * let go. Each test builds its own records, so the tests need no order among themselves.
 */
#include "XtqContainer.h"
#include "XtqInput.h"

#include <gtest/gtest.h>

#include <functional>

TEST(XtqContainer, GettersCastByClassAndIgnoreTheTag)
{
    const auto vtq = Vtq::create(1, timespec{0, 0});
    const XtqContainer c(vtq, XtqTypeVtq);
    EXPECT_EQ(c.getVtq(), vtq);
    EXPECT_EQ(c.getType(), XtqTypeVtq);
    EXPECT_FALSE(c.isEmpty());
    EXPECT_FALSE(c.mSend);
    EXPECT_EQ(c.getItq(), nullptr);
    EXPECT_EQ(c.getVtqExt(), nullptr) << "same value type, other status";
    EXPECT_EQ(c.getScopeBuffer(), nullptr);
    // One reference is the local pointer and the other is the container's, so the failed casts
    // above left none behind. The count must be read before the containers below take their own
    // references.
    EXPECT_EQ(vtq.use_count(), 2);

    // The tag does not decide what the getters give.
    const XtqContainer mislabelled(vtq, XtqTypeItq);
    EXPECT_EQ(mislabelled.getVtq(), vtq);
    EXPECT_EQ(mislabelled.getItq(), nullptr);

    // A tag of XtqTypeNone makes the container report empty although getXtq still returns the
    // record, so isEmpty is no test for a null pointer.
    const XtqContainer untagged(vtq, XtqTypeNone);
    EXPECT_TRUE(untagged.isEmpty());
    EXPECT_EQ(untagged.getXtq(), vtq);

    const XtqContainer nothing;
    EXPECT_TRUE(nothing.isEmpty());
    EXPECT_EQ(nothing.getVtq(), nullptr);
}

TEST(XtqContainer, EverySetterSetsItsTagAndItsGetterGivesTheRecordBack)
{
    struct Case
    {
        const char* kind;
        XtqType tag;
        // Returns the base pointer so that records of different classes fit one table. The lambdas
        // capture t by reference and must run while it is in scope.
        std::function<XtqPointer(XtqContainer&)> setAndGet;
    };
    const timespec t {1, 2};
    const Case cases[] = {
        {"Vtq", XtqTypeVtq, [&](XtqContainer& c) { c.setVtq(Vtq::create(1, t)); return XtqPointer(c.getVtq()); }},
        {"Btq", XtqTypeBtq, [&](XtqContainer& c) { c.setBtq(Btq::create(1, t)); return XtqPointer(c.getBtq()); }},
        {"Itq", XtqTypeItq, [&](XtqContainer& c) { c.setItq(Itq::create(1, t)); return XtqPointer(c.getItq()); }},
        {"Stq", XtqTypeStq, [&](XtqContainer& c) { c.setStq(Stq::create(1, t)); return XtqPointer(c.getStq()); }},
        {"Ctq", XtqTypeCtq, [&](XtqContainer& c) { c.setCtq(Ctq::create(1, t)); return XtqPointer(c.getCtq()); }},
        {"Dtq", XtqTypeDtq, [&](XtqContainer& c) { c.setDtq(Dtq::create(1, t)); return XtqPointer(c.getDtq()); }},
        {"Ltq", XtqTypeLtq, [&](XtqContainer& c) { c.setLtq(Ltq::create(1, t)); return XtqPointer(c.getLtq()); }},
        {"Etq", XtqTypeEtq, [&](XtqContainer& c) { c.setEtq(Etq::create(1, t)); return XtqPointer(c.getEtq()); }},
        {"VtqExt", XtqTypeVtqExt,
         [&](XtqContainer& c) { c.setVtqExt(VtqExt::create(1, t)); return XtqPointer(c.getVtqExt()); }},
        {"ScopeBuffer", XtqTypeScopeBuffer,
         [&](XtqContainer& c) { c.setScopeBuffer(ScopeBuffer::create()); return XtqPointer(c.getScopeBuffer()); }},
        {"RmsXtq", XtqTypeRmsXtq,
         [&](XtqContainer& c) { c.setRmsXtq(RmsXtq::create(1, t)); return XtqPointer(c.getRmsXtq()); }},
        {"SampleXtq", XtqTypeSampleXtq,
         [&](XtqContainer& c) { c.setSampleXtq(SampleXtq::create(1, t)); return XtqPointer(c.getSampleXtq()); }},
        {"DigitalXtq", XtqTypeDigitalXtq,
         [&](XtqContainer& c) { c.setDigitalXtq(DigitalXtq::create(1, t)); return XtqPointer(c.getDigitalXtq()); }},
        {"Rms1_2Xtq", XtqTypeRms1_2Xtq,
         [&](XtqContainer& c) { c.setRms1_2Xtq(Rms1_2Xtq::create(1)); return XtqPointer(c.getRms1_2Xtq()); }},
    };
    int tagsSeen = 0;
    for (const Case& c : cases) {
        // Starts with a record already held, so a setter has to replace it and not just fill an
        // empty container.
        XtqContainer container(Vtq::create(1, t), XtqTypeVtq);
        const XtqPointer back = c.setAndGet(container);
        EXPECT_EQ(container.getType(), c.tag) << c.kind;
        // Without this check, a setter that stored nothing would pass the next comparison as null
        // against null.
        EXPECT_NE(back, nullptr) << c.kind;
        EXPECT_EQ(back, container.getXtq()) << c.kind;
        // Each tag sets its own bit, tag 2 giving 4. Fourteen rows must fill the fourteen bits of
        // 0xFFFC, so a repeated tag would leave a gap.
        tagsSeen |= 1 << static_cast<int>(c.tag);
    }
    EXPECT_EQ(tagsSeen, 0xFFFC) << "tags 2 to 15, each once";
}

TEST(XtqContainer, SettingAnEmptyPointerKeepsTheTagButNoRecord)
{
    auto vtq = Vtq::create(1, timespec{0, 0});
    XtqContainer c(vtq, XtqTypeVtq);
    c.setItq(ItqPointer());
    EXPECT_EQ(c.getType(), XtqTypeItq);
    EXPECT_FALSE(c.isEmpty());
    EXPECT_EQ(c.getXtq(), nullptr);
    EXPECT_EQ(vtq.use_count(), 1) << "the held record is released";
    c.enableWriteProtection(); // no record: nothing to forward to
}

TEST(XtqInput, NewPortHasIndexZeroAndNoRecord)
{
    VtqInput v;
    EXPECT_EQ(v.mValueIndex, 0);
    EXPECT_EQ(v.mXtq, nullptr);
    auto r = Vtq::create(1, timespec{0, 0});
    v.mXtq = r;
    EXPECT_EQ(r.use_count(), 2);
    CtqInput c;
    c.mXtq = Ctq::create(357, timespec{0, 0}, QualityFlags::Ok);
    EXPECT_EQ(c.mXtq->getNumberOfValues(), 357u);
    XtqInput<DataSamplesBase<float, int>, Quality> samples;
    samples.mXtq = SampleXtq::create(2, timespec{0, 0});
    // For a count of 2 this expects 12 + 112 = 124.
    EXPECT_EQ(samples.mXtq->getBufferSize(), 12u + 2 * 56);
}
