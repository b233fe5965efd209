#pragma once
// The operation counter (module type OperationCounter): a one-second timer
// adds the whole seconds of the monotonic clock since its last tick to a
// 32-bit counter kept in FRAM and emits it. An always-running counter
// (".conditional" false) counts from start to stop; a conditional one only
// while its enable input is true. A reset sets the counter to 0 (audit
// entry).
//
// Only a change to enabled starts the timer, so a source that repeats true
// does not keep restarting its second; a disable forgets the last tick, so
// the disabled time is not counted.

#include "ChannelBaseOperationCounter.h"

#include <QTimer>

class ChannelOperationCounter : public ChannelBaseOperationCounter
{
    Q_OBJECT

public:
    ChannelOperationCounter();
    ~ChannelOperationCounter() override;

    bool initialize() override;
    void getNewConfiguration() override;
    void applyNewConfiguration() override;

    void calculateEnable_counter(const XtqInput<bool, Quality>& input) override;
    void calculateReset_counter(const XtqInput<EtqFake, Quality>& input) override;

    quint32 getDeltaSeconds();
    void sendCounterValue();
    void logReset(const QByteArray& fullName);

    quint32 counter() const { return mNonVolatile.mCounter; }
    bool isConditional() const { return mConditional; }
    bool isCounting() const { return mTimer != nullptr && mTimer->isActive(); }
    QTimer* timer() const { return mTimer; }

signals:
    void enable();
    void disable();

public slots:
    void update();

private:
    QTimer* mTimer = nullptr;
    bool mConditional = false;
    bool mEnabled = false;
    bool mHaveLastSecond = false;
    quint32 mLastSecond = 0;
};
