// The record kinds that the event engine passes between its channels:
// excerpts of the RMS, sample and digital-input ring buffers.
#include "XtqTypes.h"

void registerEventRecordMetaTypes()
{
    qRegisterMetaType<RmsXtqPointer>("RmsXtqPointer");
    qRegisterMetaType<SampleXtqPointer>("SampleXtqPointer");
    qRegisterMetaType<DigitalXtqPointer>("DigitalXtqPointer");
}

namespace {
const bool gEventRecordMetaTypesRegistered = (registerEventRecordMetaTypes(), true);
} // namespace
