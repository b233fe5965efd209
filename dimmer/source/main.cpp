// ox-dimmer: the display service. Serves "ox.Screen1" on the system bus
// (the dimmer at "/ox/dimmer", blinking at "/ox/blink") and drives the
// backlight, the status LEDs and the virtual keyboards of the front keys.

#include "ConfigFiles.h"
#include "Dimmer.h"
#include "OxData.h"
#include "FileCreationMask.h"
#include "SignalHandler.h"
#include "TrackObject.h"
#include "TrackSystem.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFileInfo>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <exception>

int main(int argc, char* argv[])
{
    // Nothing made here is writable by others, whatever the starter's mask.
    restrictFileCreationMask();
    const QByteArray baseName = QFileInfo(QString::fromLocal8Bit(argc > 0 ? argv[0] : "ox-dimmer")).fileName().toLocal8Bit();
    if (installSignalHandler(baseName.constData()) == -1) {
        std::fputs("Abort. Cannot install signal handler, see systemlog for details.\n", stderr);
        return 1;
    }

    QCoreApplication application(argc, argv);
    VersionInfo version;
    version.version = QVersionNumber(1, 2, 432);
    version.builder = QStringLiteral("yocto");
    QCoreApplication::setApplicationVersion(versionString(version));

    // The service takes no options; --help and --version answer before
    // anything is set up (no track file, no bus), everything else is ignored
    // as before.
    QCommandLineParser parser;
    parser.setApplicationDescription(QCoreApplication::translate("main", "The display service."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    parser.parse(QCoreApplication::arguments());
    if (parser.isSet(help))
        parser.showHelp(0);
    if (parser.isSet(versionOption))
        parser.showVersion();

    QTextStream errors(stderr);
    const QString trackConfig = findConfigFile(QStringLiteral("ox-dimmer.trackconfig.xml"), errors);
    errors.flush();
    if (trackConfig.isEmpty())
        return 1;
    // The state objects' debug traces go to Qt's own debug output, not into
    // the track log: no message handler is installed here.
    const log4cxx::LoggerPtr logger = initializeTrackSystem(trackConfig.toStdString());

    int exitCode = 1;
    try {
        TRACK_LOG_INFO(logger, "Starting (Version " << QCoreApplication::applicationVersion() << ", Build " << __DATE__
                                                    << " " << __TIME__ << ")");
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) {
            // The connection's name is "qt_default_session_bus" or "..._system_bus".
            const QString kind = bus.name().section(QLatin1Char('_'), 2, 2);
            TRACK_LOG_FATAL(logger, "Cannot connect to the D-Bus " << kind << " bus");
            TRACK_LOG_INFO(logger, "Terminating with exit code " << 1);
            return 1;
        }
        auto* dimmer = new Dimmer(&application, bus, &application);
        if (!dimmer->busReady()) {
            TRACK_LOG_ERROR(logger, "Cannot not start D-Bus service: " << bus.lastError().message());
            delete dimmer;
            TRACK_LOG_INFO(logger, "Terminating with exit code " << 1);
            return 1;
        }
        oxdata::OxData* store = oxdata::OxData::getInstance(true);
        const auto changed = QObject::connect(store, &oxdata::OxData::configChanged, dimmer, &Dimmer::readConfig);
        auto* first = new QTimer;
        first->setSingleShot(true);
        const auto firstRead = QObject::connect(first, &QTimer::timeout, dimmer, &Dimmer::readConfig);
        first->start(0);

        exitCode = QCoreApplication::exec();

        QObject::disconnect(changed);
        QObject::disconnect(firstRead);
        delete first;
        delete dimmer;
    } catch (const std::exception& e) {
        TRACK_LOG_FATAL(logger, "Unhandled Exception catched! (" << e.what() << ")");
        exitCode = 1;
    } catch (...) {
        TRACK_LOG_FATAL(logger, "Unhandled Exception catched!");
        exitCode = 1;
    }
    TRACK_LOG_INFO(logger, "Terminating with exit code " << exitCode);
    return exitCode;
}
