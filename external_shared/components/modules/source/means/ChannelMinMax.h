#pragma once
// The minimum and maximum modules (module types Min, Max, MinMax): the
// extreme by magnitude of one float input since the last reset, kept in the
// FRAM record of the channel base so that it survives a restart. The sign
// of the value is kept; equal magnitudes keep the held value. Values whose
// quality carries a MeasurementError bit are ignored. The first value taken
// after nothing was held goes out with the received quality.
//
// A reset takes the last measured value (with its time, and its old quality
// plus ValueManipulated) as the new extreme, sends it, writes the record and
// the audit entry "Reset value of <full name>".
//
// Records without a value at the source's index are dropped (reported once
// per configuration); a NaN value is never taken, neither by a value nor by
// a reset (a reset then holds nothing, so the next value is taken).

#include "ChannelBaseMax.h"
#include "ChannelBaseMin.h"
#include "ChannelBaseMinMax.h"
#include "MinMaxBase.h"

#include <QByteArray>

namespace minmaxmodule {

// What the modules share: the selection of the input's value with its
// checks, the reset of one held record and the emission of a copy.
class MinMaxSupport : public MinMaxBase
{
protected:
    // False when the record is to be dropped: no value at the index (reported
    // once per configuration, counted) or a NaN value.
    bool acceptable(const XtqInput<float, Quality>& input, const QByteArray& name, const log4cxx::LoggerPtr& logger);
    // The reset of a held record to the last measured value.
    static void resetHeld(const XtqInput<float, Quality>& input, const VtqPointer& held);
    // A replaced held record takes the received time and quality; a copy
    // goes into the container.
    static void publishTaken(const XtqInput<float, Quality>& input, const VtqPointer& held, XtqContainer& out);
    static void publish(const VtqPointer& held, XtqContainer& out);
    static void freshHeld(VtqPointer& held);

    bool mIndexReported = false;
};

} // namespace minmaxmodule

class ChannelMin : public ChannelBaseMin, public minmaxmodule::MinMaxSupport
{
    Q_OBJECT

public:
    ChannelMin();
    ~ChannelMin() override;
    void calculateMeasuredvalue(const XtqInput<float, Quality>& input, XtqContainer& outMin) override;
    void calculateReset(const XtqInput<EtqFake, Quality>& input, XtqContainer& outMin) override;
    void applyNewConfiguration() override;
};

class ChannelMax : public ChannelBaseMax, public minmaxmodule::MinMaxSupport
{
    Q_OBJECT

public:
    ChannelMax();
    ~ChannelMax() override;
    void calculateMeasuredvalue(const XtqInput<float, Quality>& input, XtqContainer& outMax) override;
    void calculateReset(const XtqInput<EtqFake, Quality>& input, XtqContainer& outMax) override;
    void applyNewConfiguration() override;
};

class ChannelMinMax : public ChannelBaseMinMax, public minmaxmodule::MinMaxSupport
{
    Q_OBJECT

public:
    ChannelMinMax();
    ~ChannelMinMax() override;
    void calculateMeasuredvalue(const XtqInput<float, Quality>& input, XtqContainer& outMin,
                                XtqContainer& outMax) override;
    void calculateReset(const XtqInput<EtqFake, Quality>& input, XtqContainer& outMin, XtqContainer& outMax) override;
    void applyNewConfiguration() override;
};
