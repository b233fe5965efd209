#pragma once
// The value concatenator (module type VtqConcatenator): joins the float
// values of up to 32 inputs that carry the same timestamp into one float
// array record, input by input in ascending order, each input contributing
// at most its ".limitK" leading values. The enable input switches it on and
// off; every change of the enabled state empties what was collected.
//
// The inputs in use, their number and the limits are fixed by initialize();
// later configuration changes re-wire the inputs but change none of them
// until the channel is initialised again. Everything runs in the module's
// thread.

#include "ChannelBaseVtqConcatenator.h"
#include "SelectedValue.h"
#include "XtqSync.h"

#include <memory>

class ChannelVtqConcatenator : public ChannelBaseVtqConcatenator
{
    Q_OBJECT

public:
    static constexpr unsigned int kInputs = kInputCount;

    explicit ChannelVtqConcatenator(QObject* parent = nullptr);
    ~ChannelVtqConcatenator() override;

    bool initialize() override;
    void applyNewConfiguration() override;
    void getNewConfiguration() override;
    void calculateEnable(const XtqInput<bool, Quality>& input) override;
    // Input index + 1 (the generated base calls it for every input port).
    void calculateInput(unsigned int index, const XtqInput<float, Quality>& holder) override;

    // The common input path, index zero-based.
    void input(unsigned int index, std::shared_ptr<XtqBase const> record, Quality quality, quint32 limit);
    // Warns of every input below the input count whose bit is set in
    // expected and clear in received.
    void checkFailureMask(unsigned long long expected, unsigned long long received) const;

    unsigned int inputCount() const { return mInputCount; }
    bool isEnabled() const { return mEnabled; }
    const XtqSync& synchroniser() const { return mSync; }

private:
    const QString& source(unsigned int index) const;

    unsigned int mInputCount = 0;
    bool mEnabled = false;
    quint32 mLimits[kInputs] {};
    XtqSync mSync;
    functions::OutOfRangeReport mIndexReport;
};
