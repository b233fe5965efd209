#pragma once
// One input port of a channel: the index its last reconnection gave and the
// last record received on it. Written and read only in the channel's thread.

#include "Xtq.h"

#include <memory>

template <typename XtqValueType, typename StatusType>
class XtqInput
{
public:
    XtqInput() = default;
    virtual ~XtqInput() = default;

    // 0 until a reconnection returns an index of 0 or more; a failed
    // reconnection leaves it as it is.
    int mValueIndex = 0;
    // The most recent record, none before the first.
    std::shared_ptr<Xtq<XtqValueType, StatusType>> mXtq;
};

typedef XtqInput<float, Quality> VtqInput;
typedef XtqInput<bool, Quality> BtqInput;
typedef XtqInput<unsigned int, Quality> ItqInput;
typedef XtqInput<double, Quality> DtqInput;
typedef XtqInput<EtqFake, Quality> EtqInput;
typedef XtqInput<float, ExtendedQuality> VtqExtInput;
typedef XtqInput<std::complex<float>, ExtendedQuality> CtqInput;
