#pragma once
// What a channel named "interruptPersistance" may offer the event recorder
// and the RMS trigger module: keeping a running event (its time, a number
// and three values) across a restart. The owners look the channel up at
// their initialisation; each operation has an empty default body.

#include <ctime>

class EventPersistanceInterface
{
public:
    virtual ~EventPersistanceInterface() = default;
    virtual void reservedHook() {}
    virtual void write(timespec /*time*/, int /*number*/, float /*v1*/, float /*v2*/, float /*v3*/) {}
    // The callee may change the three values.
    virtual void update(timespec /*time*/, int /*number*/, float& /*v1*/, float& /*v2*/, float& /*v3*/) {}
    virtual void reset() {}
};
