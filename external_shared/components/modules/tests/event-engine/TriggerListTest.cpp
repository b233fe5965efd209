// The trigger registries: dispatch order, the kinds each dispatch skips,
// duplicates, null entries, the quality OR and the digital coincidence.

#include "TriggerList.h"

#include "EventEngineTestSupport.h"

#include <OxTestSupport.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <string>
#include <vector>

namespace {

using eventtest::ts;
using logger::TriggerDigitalState;
using logger::TriggerList;
using logger::TriggersQuality;

// Records every call the registry makes, in one shared log.
class ProbeTrigger : public TriggerBase
{
public:
    // The type goes straight into configuration.triggerType, the field that decides how a dispatch
    // treats the probe. The default quality of 0 adds no bit to an OR, so a test passes a quality
    // only where it wants to see who contributed.
    ProbeTrigger(std::vector<std::string>& log, const std::string& name, EnumTriggerType type, Quality quality = 0)
        : mLog(log), mName(name), mQuality(quality)
    {
        configuration.triggerType = type;
    }

    // The entry holds the name, then rmsIndex, auxIndex, sampleIndex and pruStatus, each in
    // decimal. A status of 0x400 therefore shows up in the expected texts as 1024.
    Quality triggerEvent(unsigned rmsIndex, unsigned auxIndex, unsigned sampleIndex, ReferenceValues&,
                         unsigned pruStatus) override
    {
        mLog.push_back(mName + ":rms " + std::to_string(rmsIndex) + " " + std::to_string(auxIndex) + " " +
                       std::to_string(sampleIndex) + " " + std::to_string(pruStatus));
        // The hook runs after the probe has logged itself and while the registry is still inside
        // its dispatch, so a test can change the list in mid-walk and still find this probe's
        // entry first.
        if (onEvent) {
            onEvent();
        }
        return mQuality;
    }
    // Logs under its own tag and without rmsIndex or pruStatus, so the shared log shows which of
    // the two entry points the registry chose for a trigger in the RMS list.
    Quality triggerDigitalValues(unsigned auxIndex, unsigned sampleIndex) override
    {
        mLog.push_back(mName + ":digital " + std::to_string(auxIndex) + " " + std::to_string(sampleIndex));
        return mQuality;
    }
    Quality triggerEventFlags(unsigned, unsigned, timespec, unsigned char const*) override
    {
        mLog.push_back(mName + ":flags");
        return mQuality;
    }
    void triggerSignal(std::shared_ptr<Xtq<float, Quality> const>, EnumSystemType, float) override
    {
        mLog.push_back(mName + ":signal");
    }
    // Logs first and then passes the call on, so the base class still resets its own state.
    void resetStates() override
    {
        mLog.push_back(mName + ":reset");
        TriggerBase::resetStates();
    }

    std::function<void()> onEvent;

private:
    // Refers to the fixture's mLog, which is declared before the probes there and so outlives
    // them.
    std::vector<std::string>& mLog;
    std::string mName;
    Quality mQuality;
};

// Leaves the process-wide registries as it found them.
class TriggerListTest : public ::testing::Test
{
protected:
    // The registry is one instance for the whole process and holds raw pointers. The probes must
    // be out of it before the fixture's members are destroyed, otherwise the next test would
    // dispatch into freed objects. This also covers a test that stopped before its own removals.
    void TearDown() override
    {
        TriggerList* list = TriggerList::getInstance();
        for (ProbeTrigger* t : mAdded) {
            // One remove takes out one entry only, so the rounds are there for duplicates: up to
            // four entries of a probe per list are cleared. Removing a probe that is not in the
            // list does nothing, so every list can be tried for every probe.
            for (int i = 0; i < 4; ++i) {
                list->removeRmsTrigger(t);
                list->removeEventFlagsTrigger(t);
                list->removeSignalTrigger(t);
            }
        }
        TriggersQuality::clear();
        // Checked after the clean-up, so a trigger left over under another pointer fails the test
        // that left it and not a later one.
        EXPECT_EQ(list->getCountRms(), 0);
        EXPECT_EQ(list->getCountEventFlags(), 0);
        EXPECT_EQ(list->getCountSignal(), 0);
    }

    // Creates a probe but does not register it; the test chooses the list. The returned reference
    // stays valid when later calls grow the vector, because only the unique_ptr moves and not the
    // probe.
    ProbeTrigger& make(const std::string& name, EnumTriggerType type, Quality quality = 0)
    {
        mTriggers.emplace_back(new ProbeTrigger(mLog, name, type, quality));
        mAdded.push_back(mTriggers.back().get());
        return *mTriggers.back();
    }

    std::vector<std::string> mLog;
    std::vector<std::unique_ptr<ProbeTrigger>> mTriggers;
    // Plain pointers for TearDown; ownership stays with mTriggers.
    std::vector<ProbeTrigger*> mAdded;
};

TEST_F(TriggerListTest, RmsDispatchCallsInOrderAndSkipsOtherKinds)
{
    TriggerList* list = TriggerList::getInstance();
    // Each nonzero quality here is a different bit, so the OR at the end tells exactly whose
    // result was taken in.
    ProbeTrigger& swell = make("swell", TriggerType::Swell, QualityFlags::VoltageSwell);
    ProbeTrigger& signal = make("signal", TriggerType::SignalVoltage, 0x1);
    ProbeTrigger& none = make("none", TriggerType::None, 0x2);
    ProbeTrigger& din = make("din", TriggerType::DigitalOn, 0x4);
    ProbeTrigger& pst = make("pst", TriggerType::ShortTermFlicker, 0x8);
    ProbeTrigger& imbalance = make("imbalance", TriggerType::Imbalance);
    ProbeTrigger& dip = make("dip", TriggerType::Dip, QualityFlags::VoltageDip);
    for (ProbeTrigger* t : {&swell, &signal, &none, &din, &pst, &imbalance, &dip}) {
        list->addRmsTrigger(t);
    }
    ReferenceValues refs;
    const Quality q = list->triggerEvent(12, 3, 21000, refs, 0x400);
    // The order is that of registration. The signal, none and pst probes are in the list but are
    // passed over, and din is reached through triggerDigitalValues with the auxiliary and sample
    // index only.
    EXPECT_EQ(mLog, (std::vector<std::string> {"swell:rms 12 3 21000 1024", "din:digital 3 21000",
                                                "imbalance:rms 12 3 21000 1024", "dip:rms 12 3 21000 1024"}));
    // The 0x4 comes from din, so the digital path feeds the same OR. The bits 0x1, 0x2 and 0x8 of
    // the skipped probes must be missing, and imbalance returns 0.
    EXPECT_EQ(q, QualityFlags::VoltageSwell | QualityFlags::VoltageDip | 0x4u);
    EXPECT_GE(list->getCurrentDuration(), 0.0f);
    // The kinds that a dispatch skips still occupy entries, so they have to be removed like the
    // others before the count is 0.
    for (ProbeTrigger* t : {&swell, &signal, &none, &din, &pst, &imbalance, &dip}) {
        list->removeRmsTrigger(t);
    }
    EXPECT_EQ(list->getCountRms(), 0);
}

TEST_F(TriggerListTest, DuplicatesRunTwiceAndNullIsRefused)
{
    TriggerList* list = TriggerList::getInstance();
    ProbeTrigger& a = make("a", TriggerType::Swell);
    list->addRmsTrigger(&a);
    list->addRmsTrigger(&a);
    {
        oxtest::LogCapture log;
        // The error counter is static and may already have counted errors from other tests, so
        // only the difference is compared.
        const int errors = TrackObject::sErrorCounter;
        list->addRmsTrigger(nullptr);
        list->addEventFlagsTrigger(nullptr);
        list->addSignalTrigger(nullptr);
        // A null replacement is refused as a whole: both entries of the probe stay, which is why
        // the count below is still 2.
        list->changeRmsTrigger(&a, nullptr);
        EXPECT_EQ(TrackObject::sErrorCounter - errors, 4);
        EXPECT_EQ(log.count("refused"), 4);
    }
    EXPECT_EQ(list->getCountRms(), 2);
    ReferenceValues refs;
    list->triggerEvent(1, 2, 3, refs, 0);
    // One dispatch, two entries of the same probe, two log lines.
    EXPECT_EQ(mLog.size(), 2u);
    list->removeRmsTrigger(&a);
    EXPECT_EQ(list->getCountRms(), 1) << "one remove leaves one entry";
    list->removeRmsTrigger(&a);
    // The list is already empty here; the extra remove must leave the count at 0 and not take it
    // below.
    list->removeRmsTrigger(&a);
    EXPECT_EQ(list->getCountRms(), 0);
}

TEST_F(TriggerListTest, DispatchWalksASnapshot)
{
    TriggerList* list = TriggerList::getInstance();
    ProbeTrigger& first = make("first", TriggerType::Swell);
    ProbeTrigger& second = make("second", TriggerType::Dip);
    ProbeTrigger& late = make("late", TriggerType::Dip);
    // Changes the list from within the dispatch: one trigger that is still to be called goes out
    // and a new one comes in. The lambda refers to locals of this test, so it must not be called
    // after the test body ends.
    first.onEvent = [&] {
        list->removeRmsTrigger(&second);
        list->addRmsTrigger(&late);
    };
    list->addRmsTrigger(&first);
    list->addRmsTrigger(&second);
    ReferenceValues refs;
    list->triggerEvent(0, 0, 0, refs, 0);
    // The removed trigger is still called and the added one is not yet. A trigger taken out during
    // a dispatch must therefore stay alive until that dispatch has returned.
    EXPECT_EQ(mLog, (std::vector<std::string> {"first:rms 0 0 0 0", "second:rms 0 0 0 0"}));
    // Without this the second dispatch would run the hook again and add the late probe a second
    // time.
    first.onEvent = nullptr;
    mLog.clear();
    list->triggerEvent(0, 0, 0, refs, 0);
    // The changes show from the next dispatch on.
    EXPECT_EQ(mLog, (std::vector<std::string> {"first:rms 0 0 0 0", "late:rms 0 0 0 0"}));
    list->removeRmsTrigger(&first);
    list->removeRmsTrigger(&late);
}

TEST_F(TriggerListTest, OtherDispatchesResetAndLookup)
{
    TriggerList* list = TriggerList::getInstance();
    ProbeTrigger& swell = make("swell", TriggerType::Swell);
    ProbeTrigger& current = make("current", TriggerType::CurrentEvent);
    ProbeTrigger& signal = make("signal", TriggerType::SignalVoltage);
    ProbeTrigger& replacement = make("replacement", TriggerType::Swell);
    // Two probes of the same kind, told apart only by channel. The replacement is not registered
    // yet, so a lookup of channel 5 has to fail until the change below.
    swell.channelIndex = 4;
    replacement.channelIndex = 5;
    list->addRmsTrigger(&swell);
    list->addEventFlagsTrigger(&current);
    list->addSignalTrigger(&signal);

    EXPECT_EQ(list->triggerEventFlags(1, 2, ts(3, 4), nullptr), QualityFlags::Ok);
    list->triggerSignal(std::make_shared<Vtq>(1u, ts(0, 0)), 10, 1.0f);
    list->resetTriggerStates();
    // The reset goes through the RMS list first and the event flag list second.
    EXPECT_EQ(mLog, (std::vector<std::string> {"current:flags", "signal:signal", "swell:reset", "current:reset"}))
        << "signal triggers are not reset";

    EXPECT_EQ(list->findChannel(TriggerType::Swell, 4), &swell);
    EXPECT_EQ(list->findChannel(TriggerType::Swell, 5), nullptr);
    // This probe is only in the event flag list and its channel was never set, so the lookup
    // covers that list too and matches the start value 0.
    EXPECT_EQ(list->findChannel(TriggerType::CurrentEvent, 0), &current);
    // The new trigger takes over the entry of the old one, so the count stays 1 and the old one
    // needs no removal.
    list->changeRmsTrigger(&swell, &replacement);
    EXPECT_EQ(list->findChannel(TriggerType::Swell, 5), &replacement);
    EXPECT_EQ(list->getCountRms(), 1);

    // The value needs 33 bits; a cut to 32 bits anywhere on the way would return 0x23456789.
    list->setCurrentEventFlags(0x123456789ULL);
    EXPECT_EQ(list->getCurrentEventFlags(), 0x123456789ULL);

    list->removeRmsTrigger(&replacement);
    list->removeEventFlagsTrigger(&current);
    list->removeSignalTrigger(&signal);
}

TEST(TriggerKindsTest, DispatchClasses)
{
    // The range starts below zero and runs past 23, so numbers without any dispatch class are
    // tried as well.
    for (EnumTriggerType t = -2; t <= 25; ++t) {
        // The three classes do not overlap. Kinds such as 0, 6, 7 and 19 to 22 belong to none of
        // them, and 16 and 17 are digital although a digital trigger can sit in the RMS list.
        const bool rms = (t >= 1 && t <= 5) || (t >= 8 && t <= 15) || t == 18;
        EXPECT_EQ(TriggerList::isRmsTrigger(t), rms) << t;
        EXPECT_EQ(TriggerList::isDigitalTrigger(t), t == 16 || t == 17) << t;
        EXPECT_EQ(TriggerList::isEventFlagsTrigger(t), t == 23) << t;
    }
}

TEST_F(TriggerListTest, QualityRegistryOrsOnceRegisteredTriggers)
{
    ProbeTrigger& swell = make("swell", TriggerType::Swell);
    ProbeTrigger& dip = make("dip", TriggerType::Dip);
    // This registry reads the currentQuality field of a trigger. The quality handed to the probe's
    // constructor is 0 here and plays no part.
    swell.currentQuality = QualityFlags::VoltageSwell;
    dip.currentQuality = QualityFlags::VoltageDip;
    // Setting the field has no effect on the sum before the trigger is registered.
    EXPECT_EQ(TriggersQuality::getQualityFlags(), QualityFlags::Ok);

    // A module registers at every initialisation: the second one is ignored.
    TriggersQuality::registerTrigger(&swell);
    TriggersQuality::registerTrigger(&swell);
    {
        oxtest::LogCapture log;
        TriggersQuality::registerTrigger(nullptr);
        EXPECT_EQ(log.count("refused"), 1);
    }
    TriggersQuality::registerTrigger(&dip);
    // Three accepted-looking calls and one null leave two entries, unlike the RMS list, which
    // keeps duplicates.
    EXPECT_EQ(TriggersQuality::count(), 2);
    EXPECT_EQ(TriggersQuality::getQualityFlags(), QualityFlags::VoltageSwell | QualityFlags::VoltageDip)
        << "a refused null does not cut the OR short";

    // One unregistration leaves no entry behind.
    TriggersQuality::unregisterTrigger(&swell);
    EXPECT_EQ(TriggersQuality::count(), 1);
    EXPECT_EQ(TriggersQuality::getQualityFlags(), QualityFlags::VoltageDip);
    // The trigger is already gone; a second unregistration must not touch the remaining entry.
    TriggersQuality::unregisterTrigger(&swell);
    TriggersQuality::setSumQuality(0x1);
    // The dip probe is still registered at this point, so the count of 0 below is the work of
    // clear().
    TriggersQuality::clear();
    EXPECT_EQ(TriggersQuality::count(), 0);
}

TEST(TriggerDigitalStateTest, Coincidence)
{
    TriggerDigitalState* state = TriggerDigitalState::getInstance();
    struct Case
    {
        timespec stored;
        timespec event;
        EnumPqEventSource expected;
    } cases[] = {
        {ts(9, 980000000), ts(10, 0), 0},
        {ts(9, 980000000), ts(10, 50000000), 0x4000},
        {ts(9, 950000000), ts(10, 50000000), 0},
        {ts(10, 0), ts(10, 50000000), 0},
        {ts(10, 40000000), ts(10, 50000000), 0x4000},
    };
    for (const Case& c : cases) {
        // The instance is shared, so a time stored by the previous case would otherwise count in
        // this one.
        state->reset();
        // Input 2 is reported as 0x4000, which is bit 12 + 2.
        state->setActualTime(c.stored, 2);
        EXPECT_EQ(state->checkCoincidence(c.event), c.expected)
            << c.stored.tv_sec << "." << c.stored.tv_nsec << " at " << c.event.tv_sec << "." << c.event.tv_nsec;
    }
    state->reset();
    state->setActualTime(ts(10, 1), 0);
    state->setActualTime(ts(10, 2), 11);
    state->setActualTime(ts(10, 3), 12); // no such input
    // Inputs that coincide are ORed: input 0 gives bit 12 (0x1000) and input 11 gives bit 23
    // (0x800000). Number 12 would be bit 24 and must not appear.
    EXPECT_EQ(state->checkCoincidence(ts(10, 5)), 0x1000u | 0x800000u);
    state->reset();
    EXPECT_EQ(state->checkCoincidence(ts(10, 5)), 0u);
}

} // namespace
