#pragma once
// The history (module type History): the last five values of one float
// input on five outputs, the newest on Out_0. A value whose quality marks a
// module reset or a clock change clears the history instead of entering
// it. Every received value publishes all five entries.
//
// The entries are records that never change once made: a new value moves
// the pointers on, a clear makes five new records, so an entry can be
// published again and again without a copy. Everything runs in the
// module's thread.

#include "ChannelBaseHistory.h"
#include "SelectedValue.h"

#include <array>
#include <ctime>

class ChannelHistory : public ChannelBaseHistory
{
    Q_OBJECT

public:
    static constexpr int kEntries = 5;

    explicit ChannelHistory(QObject* parent = nullptr);
    ~ChannelHistory() override;

    // Publishes a cleared history; false (and an error report) when the
    // meta data does not give the channel its five outputs.
    bool initialize() override;
    void configChanged() override;
    void calculateSource(const XtqInput<float, Quality>& input, XtqContainer& out0, XtqContainer& out1,
                         XtqContainer& out2, XtqContainer& out3, XtqContainer& out4) override;

    // Clears the history and publishes it.
    void resetHistory();
    // Records one value (or clears the history on ModuleReset or ClockChanged).
    void calculateNewValue(const timespec& time, float value, Quality quality);

    VtqPointer entry(int index) const { return mEntries[static_cast<size_t>(index)]; }

private:
    void clear();

    std::array<VtqPointer, kEntries> mEntries;
    functions::OutOfRangeReport mIndexReport;
};
