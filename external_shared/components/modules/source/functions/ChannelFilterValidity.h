#pragma once
// The validity filter (module type FilterValidity): passes the first three
// values of its float input on while the measured quantity of the source
// item exists in the configured measuring system, and nothing while it does
// not. The quantity is the one the configuration store's measured-value
// description of the source item names; whether it exists in the system
// type ".SystemType" is SystemTypeUtils's answer. The answer is taken anew
// with every configuration the channel takes up. Everything runs in the
// module's thread.

#include "ChannelBaseFilterValidity.h"
#include "DataMeasType.h"

#include <QString>

class ChannelFilterValidity : public ChannelBaseFilterValidity
{
    Q_OBJECT

public:
    static constexpr quint32 kOutValues = 3;

    explicit ChannelFilterValidity(QObject* parent = nullptr);
    ~ChannelFilterValidity() override;

    // Takes up the configuration; true when the channel has its core system.
    bool initialize() override;
    void getNewConfiguration() override;
    void calculateSource(const XtqInput<float, Quality>& input) override;

    bool isValid() const { return mValid; }
    DataMeasType getDataMeasType() const { return mMeasType; }

    // The name of the whole array of an item name with an array index
    // ("a.b.out_3" -> "a.b.out"); other names unchanged.
    static QString getArrayId(const QString& id);

private:
    DataMeasType mMeasType;
    // Values pass until the first configuration has been taken up.
    bool mValid = true;
};
