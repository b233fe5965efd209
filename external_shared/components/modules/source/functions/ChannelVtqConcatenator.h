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
    static constexpr unsigned int kInputs = 32;

    explicit ChannelVtqConcatenator(QObject* parent = nullptr);
    ~ChannelVtqConcatenator() override;

    bool initialize() override;
    void applyNewConfiguration() override;
    void getNewConfiguration() override;
    void calculateEnable(const XtqInput<bool, Quality>& input) override;
    void calculateInput1(const XtqInput<float, Quality>& holder) override;
    void calculateInput2(const XtqInput<float, Quality>& holder) override;
    void calculateInput3(const XtqInput<float, Quality>& holder) override;
    void calculateInput4(const XtqInput<float, Quality>& holder) override;
    void calculateInput5(const XtqInput<float, Quality>& holder) override;
    void calculateInput6(const XtqInput<float, Quality>& holder) override;
    void calculateInput7(const XtqInput<float, Quality>& holder) override;
    void calculateInput8(const XtqInput<float, Quality>& holder) override;
    void calculateInput9(const XtqInput<float, Quality>& holder) override;
    void calculateInput10(const XtqInput<float, Quality>& holder) override;
    void calculateInput11(const XtqInput<float, Quality>& holder) override;
    void calculateInput12(const XtqInput<float, Quality>& holder) override;
    void calculateInput13(const XtqInput<float, Quality>& holder) override;
    void calculateInput14(const XtqInput<float, Quality>& holder) override;
    void calculateInput15(const XtqInput<float, Quality>& holder) override;
    void calculateInput16(const XtqInput<float, Quality>& holder) override;
    void calculateInput17(const XtqInput<float, Quality>& holder) override;
    void calculateInput18(const XtqInput<float, Quality>& holder) override;
    void calculateInput19(const XtqInput<float, Quality>& holder) override;
    void calculateInput20(const XtqInput<float, Quality>& holder) override;
    void calculateInput21(const XtqInput<float, Quality>& holder) override;
    void calculateInput22(const XtqInput<float, Quality>& holder) override;
    void calculateInput23(const XtqInput<float, Quality>& holder) override;
    void calculateInput24(const XtqInput<float, Quality>& holder) override;
    void calculateInput25(const XtqInput<float, Quality>& holder) override;
    void calculateInput26(const XtqInput<float, Quality>& holder) override;
    void calculateInput27(const XtqInput<float, Quality>& holder) override;
    void calculateInput28(const XtqInput<float, Quality>& holder) override;
    void calculateInput29(const XtqInput<float, Quality>& holder) override;
    void calculateInput30(const XtqInput<float, Quality>& holder) override;
    void calculateInput31(const XtqInput<float, Quality>& holder) override;
    void calculateInput32(const XtqInput<float, Quality>& holder) override;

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
    quint32 limitKey(unsigned int index) const;

    unsigned int mInputCount = 0;
    bool mEnabled = false;
    quint32 mLimits[kInputs] {};
    XtqSync mSync;
    functions::OutOfRangeReport mIndexReport;
};
