#pragma once
// The value an input's connection selects: the value at the input's value
// index in its last record. A negative index or an input without a record
// selects nothing and reads as zero (false). An index at or beyond the
// record's number of values must not be read (the record's accessor would
// stop the program): it reads as zero as well, and the channel reports it
// once per applied configuration.

#include "TrackObject.h"
#include "XtqInput.h"

#include <QByteArray>
#include <QtGlobal>

#include <atomic>

namespace functions {

// One report per configuration: the first out-of-range read after each
// applied configuration is reported, later ones are not. The configuring
// thread may rearm it while the module's thread reads.
class OutOfRangeReport
{
public:
    // True the first time after construction or rearm().
    bool take() { return !mReported.exchange(true, std::memory_order_relaxed); }
    void rearm() { mReported.store(false, std::memory_order_relaxed); }

private:
    std::atomic<bool> mReported {false};
};

void reportOutOfRange(const TrackObject& owner, const QByteArray& channelName, const char* port, int index,
                      quint32 count);

// The selected value of input (zero without a record, for a negative index
// and for one beyond the record, the last reported through report).
template <typename T, typename Q>
T selectedValue(const XtqInput<T, Q>& input, const char* port, const TrackObject& owner,
                const QByteArray& channelName, OutOfRangeReport& report)
{
    if (!input.mXtq || input.mValueIndex < 0) {
        return T();
    }
    const quint32 index = static_cast<quint32>(input.mValueIndex);
    const quint32 count = input.mXtq->getNumberOfValues();
    if (index >= count) {
        if (report.take()) {
            reportOutOfRange(owner, channelName, port, input.mValueIndex, count);
        }
        return T();
    }
    return input.mXtq->getValue(index);
}

} // namespace functions
