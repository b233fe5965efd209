#pragma once
// The distortion power module (module type DeformedPower): it averages the
// reactive power arriving on In_q and, whenever the reactive power of the
// fundamental arrives on In_q_h1, emits D = sqrt(m^2 - h^2) on Out (m the
// mean of the In_q values since the last output, h the In_q_h1 value; 0
// when h^2 exceeds m^2), then starts a new mean. Both inputs are handled in
// the module's thread in the order they arrive.

#include "ChannelBaseDeformedPower.h"
#include "QualityFlags.h"

#include <cstdint>

class ChannelDeformedPower : public ChannelBaseDeformedPower
{
    Q_OBJECT

public:
    explicit ChannelDeformedPower(QObject* parent = nullptr);
    ~ChannelDeformedPower() override;

    void calculateIn_q(const XtqInput<float, Quality>& input) override;
    void calculateIn_q_h1(const XtqInput<float, Quality>& input, XtqContainer& outOut) override;

private:
    // The value the input's index selects; false for none (no record, a
    // negative index, or an index beyond the record, which is reported
    // once until a usable one arrives).
    bool selectedValue(const XtqInput<float, Quality>& input, bool& reported, float& value);

    float mSum = 0.0f;
    std::int32_t mCount = 0;
    Quality mQuality = QualityFlags::Ok;
    bool mInQReported = false;
    bool mInQH1Reported = false;
};
