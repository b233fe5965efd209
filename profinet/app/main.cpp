// ox-profinet-lb6100lb8100hx7400: the PROFINET IO device of the instrument.
// Starts the netX stack behind the USB-to-SPI bridge and, paced by the
// process image's change condition, hands the measured values and the system
// state to the controller; keeps "/run/ox-profinet" current.

#include "ConfigFiles.h"
#include "CyclicData.h"
#include "NetxConfig.h"
#include "NetxTrack.h"
#include "NetxUser.h"
#include "FileCreationMask.h"
#include "SignalHandler.h"
#include "StaticParams.h"
#include "TrackObject.h"
#include "TrackSystem.h"
#include "UserlandRuntimeInfo.h"
#include "dbusBlink1.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>
#include <exception>
#include <memory>

namespace {

const char* const kDeviceType = "LB6100 - LB8100 - HX7400";
const char* const kOptionCommunication = "library for usb-device (CP2130 or FT4222H)";

// Start-up of the stack and what its result's severity means; false ends
// the program.
bool startStack(const log4cxx::LoggerPtr& logger)
{
    const NETX_RESULT result = NETX_USER_StartStack(0, 1, 1, 1, 0, 0);
    switch (result & 0xC0000000u) {
    case 0xC0000000u:
        // The cause the supervisor's log must name beside the code: a netX
        // without firmware looks like a started chip otherwise.
        TRACK_LOG_ERROR(logger, "PROFINET stack initialization failed (0x"
                                    << std::hex << result << std::dec << ")"
                                    << (result == NETX_E_CONFIG_NO_FIRMWARE
                                            ? ": only the netX's ROM loader answers, no PROFINET firmware runs"
                                            : ""));
        return false;
    case 0x80000000u:
        TRACK_LOG_WARN(logger, "PROFINET stack initialization (0x" << std::hex << result << std::dec << ")");
        return true;
    case 0x40000000u:
        TRACK_LOG_INFO(logger, "PROFINET stack initialization (0x" << std::hex << result << std::dec << ")");
        return true;
    default:
        return true;
    }
}

} // namespace

int main(int argc, char* argv[])
{
    // Nothing made here is writable by others, whatever the starter's mask.
    restrictFileCreationMask();
    const QByteArray baseName =
        QFileInfo(QString::fromLocal8Bit(argc > 0 ? argv[0] : "ox-profinet-lb6100lb8100hx7400")).fileName().toLocal8Bit();
    if (installSignalHandler(baseName.constData()) == -1) {
        std::fputs("Abort. Cannot install signal handler, see systemlog for details.\n", stderr);
        return 1;
    }

    QCoreApplication application(argc, argv);
    VersionInfo version;
    version.version = QVersionNumber(1, 0, 1809);
    version.builder = QStringLiteral("yocto");
    QCoreApplication::setApplicationVersion(versionString(version));

    QCommandLineParser parser;
    parser.setApplicationDescription(QCoreApplication::translate("main", "The PROFINET daemon."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption track(QStringLiteral("track"), QCoreApplication::translate("main", "track configuration file"),
                                   QStringLiteral("filename"));
    parser.addOption(track);
    parser.process(application);

    QTextStream errors(stderr);
    const QString trackConfig = getConfigFileName(QStringLiteral("ox-profinet.trackconfig.xml"), parser, track, errors);
    errors.flush();
    if (trackConfig.isEmpty())
        return 1;
    const log4cxx::LoggerPtr logger = initializeTrackSystem(trackConfig.toStdString());

    int exitCode = 1;
    try {
        TRACK_LOG_INFO(logger, "Starting (Version " << QCoreApplication::applicationVersion() << ", Build " << __DATE__
                                                    << " " << __TIME__ << ")");
        TRACK_LOG_INFO(logger, "Device type: " << kDeviceType);
        TRACK_LOG_INFO(logger, "Option communication: Via " << kOptionCommunication);

        UserlandRuntimeInfo::getInstance();
        std::unique_ptr<CyclicData> cyclicData(new CyclicData);
        // Each step logs its own reasons; the stack's result is logged here.
        if (StaticParams::set() && cyclicData->initialize() && startStack(logger)) {
            if (!blinkInterface()->isValid())
                TRACK_LOG_WARN(logger, "Cannot instantiate D-Bus interface '" << "ox.Blink1" << "'");
            UserlandRuntimeInfo::getInstance().UpdateFromNetXRemanentData();
            cyclicData->start();
            exitCode = QCoreApplication::exec();
            // A failed stack restart ends the loop through the termination
            // signal, whose quit says 0; the supervisor must see a failure.
            if (NETX_USER_RestartFailed() && exitCode == 0)
                exitCode = 1;
        }
        cyclicData.reset();
    } catch (...) {
        TRACK_LOG_FATAL(logger, "Unhandled Exception catched!");
        exitCode = 1;
    }
    callBlinkingOff();
    TRACK_LOG_INFO(logger, "Terminating with exit code " << exitCode);
    return exitCode;
}
