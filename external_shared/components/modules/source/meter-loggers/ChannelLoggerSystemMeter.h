#pragma once
// The system meter logger (module type LoggerSystemMeter): the four quadrant
// meter readings of one measuring system (values 0 to 3 of a double
// record) once per calendar interval, as DataSystemMeter records stamped
// with the interval boundary. Besides the reset input, a selective reset
// reaches every such logger (0xFFFFFFFF) or the one whose channel index it
// names.

#include "ChannelBaseLoggerSystemMeter.h"
#include "MeterLoggerChannel.h"

#include <LoggerRecords.h>

#include <array>

using LoggerSystemMeterChannel = MeterLoggerChannel<ChannelBaseLoggerSystemMeter, DataSystemMeter>;

class ChannelLoggerSystemMeter : public LoggerSystemMeterChannel
{
    Q_OBJECT

public:
    ChannelLoggerSystemMeter();
    ~ChannelLoggerSystemMeter() override;

    void calculateSys(const XtqInput<double, Quality>& input) override;
    void calculateInput(const XtqInput<double, Quality>& input, unsigned int index);
    void calculateSelective_reset(const XtqInput<unsigned int, Quality>& input) override;

    static std::array<double, 4> getQuadrantValues(const DtqPointer& record, unsigned int index);
    DataSystemMeter getMeterValues(const timespec& time, Quality quality) const;

    int channelIndex() const { return mChannelIndex; }
    std::array<double, 4> meterValues();

protected:
    QString itemKey(bool& changed) const override;
    DataSystemMeter rememberedRecord(const timespec& time, Quality quality) const override;
    void remember(const DataSystemMeter& record) override;
    void writeResetAudit(const XtqInput<EtqFake, Quality>& input) override;
    void initialized() override;

private:
    std::array<double, 4> mMeterValues {};
    int mChannelIndex = 0;
};
