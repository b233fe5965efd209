/*
 * Turns two power manager properties into a record of state, control state and voltage. mClient
 * decides whether anything is sent: initializeInterface() sets it and releaseInterface() clears
 * it, driven by initialize() and by the watcher's two slots. Both calculateTick() and
 * onAkkuStateChanged() stop when it is null, and otherwise go through getCurrentControlState(),
 * which gathers properties and limits and leaves the decision to controlStateOf(). The tick fills
 * the record its caller provides, while the signal path makes and emits its own.
 */
#include "ChannelUPSControl.h"

#include "MoCaFactory.h"
#include "PowerManagerInterfaceWrapper.h"
#include "QualityFlags.h"
#include "ServiceClients.h"
#include "TimeUtils.h"
#include "dbusPowerManager1.h"

#include <QDBusServiceWatcher>
#include <QMutexLocker>
#include <QThread>
#include <QVariant>

const char* const ChannelUPSControl::kService = "ox.PowerManager1";

ChannelUPSControl::ChannelUPSControl(QObject* parent) : ChannelBaseUPSControl(parent) {}

ChannelUPSControl::~ChannelUPSControl()
{
    releaseInterface();
    releaseWatcher();
}

bool ChannelUPSControl::initialize()
{
    const bool base = ChannelBaseUPSControl::initialize();
    applyNewConfiguration();
    // The watcher is set up before asking whether the service is registered, so a registration
    // between the two steps still reaches serviceRegistered(). If both paths make a client,
    // initializeInterface() replaces the first.
    if (!base || !initializeWatcher()) {
        releaseInterface();
        releaseWatcher();
        return false;
    }
    if (sysservices::isRegistered(QString::fromLatin1(kService))) {
        if (!initializeInterface()) {
            releaseInterface();
            releaseWatcher();
            return false;
        }
        onAkkuStateChanged(0);
        return true;
    }
    TRACK_INFO("Waiting for service '" << kService << "' registration.");
    return true;
}

void ChannelUPSControl::applyNewConfiguration()
{
    mReceivingConfig.configure();
}

bool ChannelUPSControl::initializeWatcher()
{
    return sysservices::renewWatcher(mWatcher, QString::fromLatin1(kService), this, "ChannelUPSControl");
}

void ChannelUPSControl::releaseWatcher()
{
    sysservices::releaseWatcher(mWatcher, this);
}

bool ChannelUPSControl::initializeInterface()
{
    PowerManagerInterfaceWrapper* client = nullptr;
    try {
        // The new client is made before the old one is released, so a throwing constructor leaves
        // mClient as it was.
        client = new PowerManagerInterfaceWrapper(nullptr);
    } catch (...) {
        sysservices::reportClientException(*this, std::current_exception());
        return false;
    }
    releaseInterface();
    mClient = client;
    if (thread() != QThread::currentThread()) {
        mClient->moveToThread(thread());
    }
    connect(mClient, &PowerManagerInterfaceWrapper::stateChanged, this, &ChannelUPSControl::onAkkuStateChanged);
    return true;
}

void ChannelUPSControl::releaseInterface()
{
    if (mClient != nullptr) {
        disconnect(mClient, &PowerManagerInterfaceWrapper::stateChanged, this, &ChannelUPSControl::onAkkuStateChanged);
        delete mClient;
        mClient = nullptr;
    }
}

void ChannelUPSControl::serviceRegistered(const QString& service)
{
    Q_UNUSED(service);
    if (initializeInterface()) {
        onAkkuStateChanged(0);
    }
}

void ChannelUPSControl::serviceUnregistered(const QString& service)
{
    Q_UNUSED(service);
    releaseInterface();
}

// Needs a non-null mClient. A missing or non-integer property reads as 0, which for the voltage
// differs from the -1 that controlStateOf() singles out.
qint32 ChannelUPSControl::readProperty(const char* name) const
{
    const QVariant value = mClient->getInterface()->property(name);
    bool ok = false;
    const int v = value.toInt(&ok);
    return ok ? qint32(v) : 0;
}

// With limits 20 and 30 and marks 0.2 and 0.8, a voltage of 25 gives x = 0.5 and so 2, or 6 when
// pmState is 6; 29 gives 0.9 and so 3 or 5; 21 gives 0.1 and so 1 or 7. States 3 to 5 return 4
// before the voltage is looked at, and -1 is treated like a voltage above the high mark.
quint32 ChannelUPSControl::controlStateOf(qint32 pmState, qint32 voltage, float akkuMin, float akkuMax, float akkuLow,
                                          float akkuHigh)
{
    if (pmState < 0 || pmState > 7) {
        return 0;
    }
    if (pmState >= 3 && pmState <= 5) {
        return 4;
    }
    const bool charging = pmState == 6;
    if (voltage == -1) {
        return charging ? 5 : 3;
    }
    const float x = (float(quint32(voltage)) - akkuMin) / (akkuMax - akkuMin);
    if (x > akkuHigh) {
        return charging ? 5 : 3;
    }
    // Not above the low mark, and a quotient that is not a number: low.
    if (!(x > akkuLow)) {
        return charging ? 7 : 1;
    }
    return charging ? 6 : 2;
}

void ChannelUPSControl::getCurrentControlState(ChannelOutputUPSControlState& state)
{
    const qint32 voltage = readProperty("pm_vakk");
    const qint32 pmState = readProperty("pm_state");
    float akkuMin = 0;
    float akkuMax = 0;
    float akkuLow = 0;
    float akkuHigh = 0;
    {
        // The limits are copied as one set under the mutex; the property reads and the calculation
        // run without holding it.
        QMutexLocker lock(&mReceivingConfig.mMutex);
        akkuMin = mReceivingConfig.mParams.AkkuMin;
        akkuMax = mReceivingConfig.mParams.AkkuMax;
        akkuLow = mReceivingConfig.mParams.AkkuLow;
        akkuHigh = mReceivingConfig.mParams.AkkuHigh;
    }
    state.voltage = quint32(voltage);
    state.pmState = quint32(pmState);
    state.controlState = controlStateOf(pmState, voltage, akkuMin, akkuMax, akkuLow, akkuHigh);
}

void ChannelUPSControl::calculateTick(const XtqInput<EtqFake, Quality>& inputTick, XtqContainer& outstate)
{
    if (mClient == nullptr) {
        return;
    }
    if (mReceivingConfig.newConfigurationAvailable()) {
        mReceivingConfig.configure();
    }
    ChannelOutputUPSControlState state;
    getCurrentControlState(state);
    ItqPointer record = outstate.getItq();
    if (!record) {
        return;
    }
    record->setQuality(QualityFlags::Ok);
    // Without an input record the time is zero, not the current time.
    record->setTimestamp(inputTick.mXtq ? inputTick.mXtq->getTimestamp() : timespec {0, 0});
    record->setValue(state.pmState, 0);
    record->setValue(state.controlState, 1);
    record->setValue(state.voltage, 2);
    outstate.mSend = true;
}

void ChannelUPSControl::onAkkuStateChanged(int state)
{
    Q_UNUSED(state);
    if (mClient == nullptr) {
        return;
    }
    ChannelOutputUPSControlState values;
    getCurrentControlState(values);
    // This path has no caller's container, so it emits a new record stamped with the current time.
    ItqPointer record = std::make_shared<Itq>(3, TimeUtils::getTime(), QualityFlags::Ok);
    record->setValue(values.pmState, 0);
    record->setValue(values.controlState, 1);
    record->setValue(values.voltage, 2);
    emit signalState(record);
}

OX_REGISTER_MOCA_CLASS(ChannelUPSControl);
