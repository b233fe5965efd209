/*
 * Keeps the last five float values as shared records and publishes all of them on each input.
 * calculateSource hands the value to calculateNewValue, which either shifts it in or clears the
 * array, and then attaches the entries to the outputs. Initialisation publishes a cleared history
 * before it checks the output count.
 */
#include "ChannelHistory.h"

#include "ErrorManagement.h"

ChannelHistory::ChannelHistory(QObject* parent) : ChannelBaseHistory(parent)
{
    // Filled at construction so that entry() returns a record even before initialisation.
    for (VtqPointer& e : mEntries) {
        e = Vtq::create(1u, 0, 0, QualityFlags::Ok);
    }
}

ChannelHistory::~ChannelHistory() = default;

bool ChannelHistory::initialize()
{
    ChannelBaseHistory::initialize();
    resetHistory();
    if (getSignalCount() == kEntries) {
        return true;
    }
    ErrorManagement::Error(ErrorTypeError, ErrorCodeInitFailed, QStringLiteral("components/modules/source/ChannelHistory"),
                           __LINE__, "ChannelHistory not initialized");
    return false;
}

void ChannelHistory::configChanged()
{
    mIndexReport.rearm();
}

void ChannelHistory::clear()
{
    // A cleared entry holds 0.
    for (VtqPointer& e : mEntries) {
        e = Vtq::create(1u, 0, 0, QualityFlags::ModuleReset);
    }
}

void ChannelHistory::resetHistory()
{
    clear();
    emit signalOut_0(mEntries[0]);
    emit signalOut_1(mEntries[1]);
    emit signalOut_2(mEntries[2]);
    emit signalOut_3(mEntries[3]);
    emit signalOut_4(mEntries[4]);
}

void ChannelHistory::calculateNewValue(const timespec& time, float value, Quality quality)
{
    if ((quality & (QualityFlags::ModuleReset | QualityFlags::ClockChanged)) != 0) {
        clear();
        // The value itself is dropped; calculateSource still publishes the five cleared entries.
        return;
    }
    VtqPointer record = Vtq::create(1u, time, quality);
    record->setValue(value, 0);
    // Runs from the oldest slot down so that no entry is overwritten before it has moved on: e, d,
    // c, b, a with a new f becomes f, e, d, c, b. Slot 0 is refilled after the loop.
    for (int i = kEntries - 1; i > 0; --i) {
        mEntries[static_cast<size_t>(i)] = std::move(mEntries[static_cast<size_t>(i - 1)]);
    }
    mEntries[0] = std::move(record);
}

void ChannelHistory::calculateSource(const XtqInput<float, Quality>& input, XtqContainer& out0, XtqContainer& out1,
                                     XtqContainer& out2, XtqContainer& out3, XtqContainer& out4)
{
    if (!input.mXtq) {
        return;
    }
    const float value = functions::selectedValue(input, "source", *this, mName, mIndexReport);
    calculateNewValue(input.mXtq->getTimestamp(), value, input.mXtq->getQuality());
    XtqContainer* outs[kEntries] = {&out0, &out1, &out2, &out3, &out4};
    for (int i = 0; i < kEntries; ++i) {
        outs[i]->setVtq(mEntries[static_cast<size_t>(i)]);
        outs[i]->mSend = true;
    }
}
