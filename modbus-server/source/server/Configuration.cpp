/*
 * Takes the Modbus transport settings from the store, initialises the protocol stack with them and
 * restarts it when they change. OX_MB_TCP chooses at compile time between a TCP listener and the
 * RS485 line, and both variants supply their own initializeStack() and restoreApplied().
 * initialize() sets the stack up without enabling it; a later change reaches configChanged(),
 * which has the stack disabled, initialised again and enabled. The settings last applied are kept,
 * so that an unchanged value causes no restart and a failed restart can go back to them.
 */
#include "Configuration.h"

#include "PollingThread.h"
#include "ServerGlobals.h"

#include <OxData.h>
#include <OxRoot.h>

#include "mb.h"

#include <QFileInfo>

namespace {
#ifndef OX_MB_TCP
bool gFirstInitialization = true;
#endif

// The main thread's stack calls, marked for the fork gate.
template <class F>
eMBErrorCode stackCall(F f)
{
    // From here a fork in the polling thread may go ahead, and leaveStackCall() blocks until that
    // fork is done. So f should hold nothing but the stack call itself: logging belongs after the
    // return, outside the marked span.
    enterStackCall();
    const eMBErrorCode rc = f();
    leaveStackCall();
    return rc;
}
}  // namespace

const char* const Configuration::kDeviceDriver = "/dev/ttyO1";

Configuration::Configuration() : TrackObject("Configuration") {}

Configuration::~Configuration()
{
    delete mStore;
}

bool Configuration::initialize(InitMode mode)
{
    if (mode != TcpStandard) {
        oxdata::OxData* store = oxdata::OxData::getInstance(true);
        // The store is owned here. Getting the same pointer back must not delete the object still
        // in use.
        if (store != mStore) {
            delete mStore;
            mStore = store;
        }
    }
    mMode = mode;
    // The change signal is connected only after the first set-up succeeded; on failure this call
    // adds no connection.
    if (!initializeStack(false))
        return false;
    if (mStore != nullptr)
        connect(mStore, &oxdata::OxData::configChanged, this, &Configuration::configChanged);
    return true;
}

bool Configuration::enableAfterRestart()
{
    if (stackCall([] { return eMBEnable(); }) != MB_ENOERR) {
        TRACK_ERROR("Cannot enable the Modbus protocol stack");
        return false;
    }
    return true;
}

#ifdef OX_MB_TCP

bool Configuration::initTcp(unsigned int port, bool log)
{
    unsigned int listener = port;
    QString logSuffix = QStringLiteral(" (port %1)").arg(port);
    QString nameSuffix = QString::number(port);
    if (mMode == TcpStandard) {
        listener = 502;
        logSuffix = QStringLiteral(" (port %1)").arg(502);
        nameSuffix = QStringLiteral("502");
    } else if (port == 502 || port == 0) {
        // This process never listens on 502 (the standard process does), and
        // 0 would let the kernel pick a port nobody knows: no listener.
        listener = 502;
        logSuffix = QStringLiteral(" (no listener port)");
        nameSuffix = QStringLiteral("off");
    }
    bool ok = false;
    // Checked before the cast to USHORT, which would silently cut the number down: 70000 would
    // become port 4464.
    if (listener > 65535) {
        TRACK_ERROR("Cannot initialize the Modbus protocol stack" << logSuffix << ": not a port number");
    } else if (stackCall([listener] { return eMBTCPInit(static_cast<USHORT>(listener)); }) != MB_ENOERR) {
        TRACK_ERROR("Cannot initialize the Modbus protocol stack" << logSuffix);
    } else {
        if (log)
            TRACK_INFO("Modbus protocol stack initialized successfully" << logSuffix);
        ok = true;
        // Gives thread names such as "PollThrd 502" or "PollThrd off", and only once the stack has
        // accepted the port.
        gPollingThread.extendThreadName(nameSuffix);
    }
    return ok;
}

bool Configuration::initializeStack(bool restart)
{
    // INT_MAX means that no port was read. TcpStandard keeps it, since initTcp() uses 502 in that
    // mode whatever is passed.
    unsigned int port = INT_MAX;
    if (mMode != TcpStandard) {
        if (mStore == nullptr || !mStore->getValue(QByteArrayLiteral("networking.lan.MbTcpPort"), &port, true))
            return false;
        if (port == mAppliedPort) {
            TRACK_INFO("initializeStack(): The settings are unchanged");
            return true;
        }
    }
    if (restart) {
        // The order matters: the stack refuses eMBClose() unless it has been disabled first. A
        // failed disable ends the restart with the old settings untouched, while a failed close is
        // only logged.
        if (stackCall([] { return eMBDisable(); }) != MB_ENOERR) {
            TRACK_ERROR("Cannot disable the Modbus protocol stack");
            return false;
        }
        if (stackCall([] { return eMBClose(); }) != MB_ENOERR)
            TRACK_ERROR("Cannot close the Modbus protocol stack sockets");
    }
    if (!initTcp(port, true)) {
        if (restart)
            restoreApplied();
        return false;
    }
    // Recorded only after initTcp() succeeded; until then restoreApplied() needs the earlier port.
    mAppliedPort = port;
    if (restart)
        return enableAfterRestart();
    return true;
}

void Configuration::restoreApplied()
{
    // Keep serving what was served before the change.
    if (mAppliedPort == INT_MAX && mMode != TcpStandard)
        return;
    // Without the success message of initTcp(), as the warning below reports the outcome; errors
    // are still logged.
    if (initTcp(mAppliedPort, false) && enableAfterRestart())
        TRACK_WARN("initializeStack(): The previous settings (port " << mAppliedPort << ") are served again");
}

#else

bool Configuration::readMbRtuSettings(ModbusRtuSettings& s)
{
    // Reading stops at the first value that fails, so s may then be partly filled and must not be
    // used.
    const bool ok = mStore != nullptr &&
                    mStore->getValue(QByteArrayLiteral("rs485.communication1.Baudrate"), &s.baudRate, true) &&
                    mStore->getValue(QByteArrayLiteral("rs485.communication1.Parity"), &s.parity, true) &&
                    mStore->getValue(QByteArrayLiteral("rs485.communication1.StopBits"), &s.stopBits, true) &&
                    mStore->getValue(QByteArrayLiteral("rs485.communication1.MbAddress"), &s.mbAddress, true);
    if (!ok)
        TRACK_ERROR("Cannot read all Modbus RTU settings");
    return ok;
}

bool Configuration::initRtu(const ModbusRtuSettings& s)
{
    const QString device = oxPath(QString::fromLatin1(kDeviceDriver));
    if (!QFileInfo::exists(device)) {
        TRACK_ERROR("Cannot find the device driver '" << kDeviceDriver << "'");
        return false;
    }
    // A rate outside the list falls back to 9600: 19200 is taken as it is, 4800 becomes 9600.
    ULONG baud = 9600;
    switch (s.baudRate) {
    case 19200:
    case 38400:
    case 57600:
    case 115200:
        baud = static_cast<ULONG>(s.baudRate);
        break;
    default:
        break;
    }
    // Values other than 1 and 2 mean no parity, and all but 2 mean one stop bit.
    const eMBParity parity = s.parity == 1 ? MB_PAR_ODD : s.parity == 2 ? MB_PAR_EVEN : MB_PAR_NONE;
    const eMBStopBits stop = s.stopBits == 2 ? MB_STOPBITS_2 : MB_STOPBITS_1;
    // Held in a local so that the pointer from constData() stays valid throughout the stack call.
    const QByteArray path = device.toLocal8Bit();
    if (stackCall([&] {
            return eMBInit(MB_RTU, static_cast<UCHAR>(s.mbAddress & 0xFF), path.constData(), baud, parity, stop);
        }) != MB_ENOERR) {
        TRACK_ERROR("Cannot initialize the Modbus protocol stack");
        return false;
    }
    TRACK_INFO("Modbus protocol stack initialized successfully");
    gPollingThread.extendThreadName(QFileInfo(QString::fromLatin1(kDeviceDriver)).fileName());
    return true;
}

bool Configuration::initializeStack(bool restart)
{
    struct ClearFirst {
        ~ClearFirst() { gFirstInitialization = false; }
    } clearFirst;
    ModbusRtuSettings settings;
    if (!readMbRtuSettings(settings))
        return false;
    // Before the first initialisation mApplied holds only its defaults. Stored settings of 9600
    // baud, no parity, one stop bit and address 1 would equal them, and without the flag the stack
    // would never be initialised.
    if (!gFirstInitialization && settings == mApplied) {
        TRACK_INFO("initializeStack(): The settings are unchanged");
        return true;
    }
    if (restart && stackCall([] { return eMBDisable(); }) != MB_ENOERR) {
        TRACK_ERROR("Cannot disable the Modbus protocol stack");
        return false;
    }
    if (!initRtu(settings)) {
        if (restart)
            restoreApplied();
        return false;
    }
    mApplied = settings;
    if (restart)
        return enableAfterRestart();
    return true;
}

void Configuration::restoreApplied()
{
    if (initRtu(mApplied) && enableAfterRestart())
        TRACK_WARN("initializeStack(): The previous settings are served again");
}

#endif

void Configuration::configChanged()
{
#ifdef OX_MB_TCP
    const QByteArray group = QByteArrayLiteral("networking.lan");
#else
    const QByteArray group = QByteArrayLiteral("rs485.communication1");
#endif
    // The store's signal names no group, so a change elsewhere is filtered out here before it can
    // interrupt service.
    if (mStore != nullptr && mStore->hasNewConfiguration(group, &mChangeStamp))
        initializeStack(true);
}
