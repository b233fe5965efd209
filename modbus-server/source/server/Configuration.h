/*
 * Declares the object that keeps the stack's transport settings in step with the store and
 * remembers those last applied. The build fixes whether it handles a TCP port or a serial line,
 * while the mode given to initialize() tells the TCP processes apart.
 */
#pragma once
// The transport settings of one server process: read from the store, the
// stack initialised with them, and again on every change of their group.
#include <TrackObject.h>

#include <QObject>

#include <climits>

namespace oxdata {
class OxData;
}

struct ModbusRtuSettings
{
    int baudRate = 9600;
    int parity = 0;
    int stopBits = 1;
    unsigned int mbAddress = 1;
    bool operator==(const ModbusRtuSettings& o) const
    {
        // Must cover each setting passed to the stack: a field left out here would change in the
        // store without causing a restart.
        return baudRate == o.baudRate && parity == o.parity && stopBits == o.stopBits && mbAddress == o.mbAddress;
    }
};

class Configuration : public QObject, public TrackObject
{
    Q_OBJECT

public:
    enum InitMode { Rtu = 0, TcpStandard = 1, TcpAdditional = 2 };
    Q_ENUM(InitMode)

    static const char* const kDeviceDriver;

    Configuration();
    ~Configuration() override;

    bool initialize(InitMode mode);
    bool initializeStack(bool restart);

private slots:
    void configChanged();

private:
#ifdef OX_MB_TCP
    bool initTcp(unsigned int port, bool log);
#else
    bool readMbRtuSettings(ModbusRtuSettings& settings);
    bool initRtu(const ModbusRtuSettings& settings);
#endif
    bool enableAfterRestart();
    void restoreApplied();

    InitMode mMode = Rtu;
    oxdata::OxData* mStore = nullptr;
#ifdef OX_MB_TCP
    // INT_MAX until a port from the store has been applied.
    unsigned int mAppliedPort = INT_MAX;
#else
    ModbusRtuSettings mApplied;
#endif
    int mChangeStamp = 0;
};
