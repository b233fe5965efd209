/*
 * Counts operating seconds by adding clock differences on each timer tick, then stores the sum and
 * emits it. The enable and disable signals are the link between the counting state and the timer:
 * initialize connects them, and calculateEnable_counter emits them for a conditional counter.
 * getDeltaSeconds keeps the last second seen, which a disable invalidates.
 */
#include "ChannelOperationCounter.h"

#include "ModuleClock.h"

#include <MinMaxBase.h>
#include <TrackObject.h>

#include <QMutexLocker>

ChannelOperationCounter::ChannelOperationCounter() : ChannelBaseOperationCounter(), mTimer(new QTimer())
{
    mTimer->setInterval(1000);
}

ChannelOperationCounter::~ChannelOperationCounter()
{
    // The timer is created without a parent, so no QObject tree deletes it.
    delete mTimer;
}

void ChannelOperationCounter::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

void ChannelOperationCounter::getNewConfiguration()
{
    if (!mReceivingConfig.newConfigurationAvailable()) {
        return;
    }
    mReceivingConfig.configure();
}

bool ChannelOperationCounter::initialize()
{
    if (!ChannelBaseOperationCounter::initialize()) {
        return false;
    }
    getNewConfiguration();
    {
        QMutexLocker lock(&mReceivingConfig.mMutex);
        // The mode is read once at start; a configuration taken in later does not change it.
        mConditional = mReceivingConfig.mParams.conditional;
    }
    mNonVolatile.readParameters();
    sendCounterValue();
    connect(this, &ChannelOperationCounter::enable, mTimer, QOverload<>::of(&QTimer::start));
    connect(this, &ChannelOperationCounter::disable, mTimer, &QTimer::stop);
    connect(mTimer, &QTimer::timeout, this, &ChannelOperationCounter::update);
    mTimer->setInterval(1000);
    // The connections above must exist by now, otherwise this signal would not start the timer.
    if (!mConditional) {
        mEnabled = true;
        emit enable();
    }
    return true;
}

// The first call after a start or a disable returns 0, as there is no earlier second to compare
// with. The unsigned subtraction stays right when the 32-bit second wraps: from 4294967295 to 1
// gives 2.
quint32 ChannelOperationCounter::getDeltaSeconds()
{
    const auto s = static_cast<quint32>(ModuleClock::monotonic().tv_sec);
    const quint32 delta = mHaveLastSecond ? s - mLastSecond : 0u;
    mLastSecond = s;
    mHaveLastSecond = true;
    return delta;
}

void ChannelOperationCounter::update()
{
    // A late tick loses nothing: with ticks at seconds 10 and 13 the second one adds 3.
    mNonVolatile.mCounter += getDeltaSeconds();
    mNonVolatile.writeParameters();
    sendCounterValue();
}

void ChannelOperationCounter::sendCounterValue()
{
    ItqPointer out = Itq::create(1, ModuleClock::realtime(), QualityFlags::Ok);
    out->setValue(mNonVolatile.mCounter, 0);
    emit signalValue_counter(out);
}

void ChannelOperationCounter::calculateEnable_counter(const XtqInput<bool, Quality>& input)
{
    if (!mConditional) {
        TRACK_ERROR("Try to change enable state of always running Operation Counter");
        return;
    }
    // An input without a usable value counts as false and therefore stops the counter.
    bool value = false;
    if (input.mXtq && input.mValueIndex >= 0 &&
        static_cast<quint32>(input.mValueIndex) < input.mXtq->getNumberOfValues()) {
        value = input.mXtq->getValue(static_cast<quint32>(input.mValueIndex));
    }
    if (value) {
        if (!mEnabled) {
            mEnabled = true;
            emit enable();
        }
        return;
    }
    mEnabled = false;
    // The next tick after an enable adds nothing: disabled time is not counted.
    mHaveLastSecond = false;
    emit disable();
}

void ChannelOperationCounter::calculateReset_counter(const XtqInput<EtqFake, Quality>& input)
{
    Q_UNUSED(input);
    // The timer and the last second stay untouched, so counting goes on from 0 with the next tick.
    mNonVolatile.mCounter = 0;
    mNonVolatile.confirmNewState();
    mNonVolatile.writeParameters();
    sendCounterValue();
    logReset(getFullName());
}

void ChannelOperationCounter::logReset(const QByteArray& fullName)
{
    writeAuditEntry("Reset value of " + fullName);
}
