#pragma once
// The CSV progress relay (module type CsvGenerator): publishes 4294967295
// (no generation running) at every initialisation, then every received
// progress value with the received time and quality Ok.

#include "ChannelBaseCsvGenerator.h"
#include "SelectedValue.h"

class ChannelCsvGenerator : public ChannelBaseCsvGenerator
{
    Q_OBJECT

public:
    static constexpr quint32 kStartValue = 0xFFFFFFFFu;

    explicit ChannelCsvGenerator(QObject* parent = nullptr);
    ~ChannelCsvGenerator() override;

    bool initialize() override;
    void configChanged() override;
    void calculateProgress(const XtqInput<unsigned int, Quality>& input) override;

private:
    functions::OutOfRangeReport mIndexReport;
};
