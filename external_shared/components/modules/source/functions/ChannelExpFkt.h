#pragma once
// The exponential filter (module type ExpFkt): a first-order filter of one
// float input that takes one step on every tick event, y += (x - y) * k,
// with k chosen so that a step of the input reaches 99 % of its height
// after ".settlingTime" ticks (k = 1 for 0: the output follows the input).
// A value that is not finite is not taken over, so the output stays finite:
// x keeps the last finite value. Everything runs in the module's thread.

#include "ChannelBaseExpFkt.h"
#include "SelectedValue.h"

class ChannelExpFkt : public ChannelBaseExpFkt
{
    Q_OBJECT

public:
    // The float nearest 1 / (2 ln 10): with T x this ratio as time
    // constant, exp(-T / tau) is 1 %.
    static constexpr float kTimeConstantRatio = 0.21714724f;
    static constexpr float kTickLength = 1.0f;

    explicit ChannelExpFkt(QObject* parent = nullptr);
    ~ChannelExpFkt() override;

    void getNewConfiguration() override;
    void calculateSource(const XtqInput<float, Quality>& input) override;
    void calculateTick(const XtqInput<EtqFake, Quality>& input, XtqContainer& out) override;

    float factor() const { return mK; }
    float output() const { return mY; }

private:
    void configureChannel();

    float mK = 0.0f;
    float mX = 0.0f;
    float mY = 0.0f;
    functions::OutOfRangeReport mIndexReport;
};
