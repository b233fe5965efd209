#pragma once
// The UPS battery as a three-value record: the power manager's state, the
// control state derived from it and the battery voltage, and the voltage.
// The power manager ("ox.PowerManager1") is watched on the system bus: the
// channel starts without it, takes it up when it registers and drops it
// when it goes; while it is there the record goes out on every tick and on
// every battery-state signal. A power-manager state outside 0 to 7 gives
// the control state 0.

#include "ChannelBaseUPSControl.h"

#include <QObject>
#include <QString>

class PowerManagerInterfaceWrapper;
class QDBusServiceWatcher;

class ChannelUPSControl : public ChannelBaseUPSControl
{
    Q_OBJECT

public:
    static const char* const kService;

    struct ChannelOutputUPSControlState
    {
        quint32 pmState = 0;
        quint32 controlState = 0;
        quint32 voltage = 0;
    };

    explicit ChannelUPSControl(QObject* parent = nullptr);
    ~ChannelUPSControl() override;

    bool initialize() override;
    void applyNewConfiguration() override;
    void calculateTick(const XtqInput<EtqFake, Quality>& inputTick, XtqContainer& outstate) override;

    void getCurrentControlState(ChannelOutputUPSControlState& state);
    // The control state of a power-manager state and battery voltage under
    // the configured limits.
    static quint32 controlStateOf(qint32 pmState, qint32 voltage, float akkuMin, float akkuMax, float akkuLow,
                                  float akkuHigh);
    bool hasClient() const { return mClient != nullptr; }

public slots:
    void serviceRegistered(const QString& service);
    void serviceUnregistered(const QString& service);
    void onAkkuStateChanged(int state);

private:
    bool initializeWatcher();
    void releaseWatcher();
    bool initializeInterface();
    void releaseInterface();
    qint32 readProperty(const char* name) const;

    QDBusServiceWatcher* mWatcher = nullptr;
    PowerManagerInterfaceWrapper* mClient = nullptr;
};
