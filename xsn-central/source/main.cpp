// ox-xsn-central: the hub between the radio central of the external current
// sensors and the instrument. Reads the central's frames, publishes them and
// the cycle message (ZeroMQ 5555), relays downlinks from port 5554, keeps
// the central's firmware current and updates the sensors' firmware.

#include "ConfigFiles.h"
#include "DeviceInterface.h"
#include "OxRoot.h"
#include "Publisher.h"
#include "SensorDFU.h"
#include "FileCreationMask.h"
#include "SignalHandler.h"
#include "Subscriber.h"
#include "TrackObject.h"
#include "TrackSystem.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTextStream>

#include <zmq.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Write end first, read end second; only the SIGTERM handler writes.
int gSignalPipe[2] = {-1, -1};

// Runs in signal context, where logging or Qt calls are not allowed. It therefore only passes the
// signal number on as one byte with write(), which is async-signal-safe; the shutdown itself
// happens in the notifier's lambda in the event loop.
void onTerm(int signal, siginfo_t*, void*)
{
    if (gSignalPipe[0] != -1) {
        const char b = static_cast<char>(signal);
        [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[0], &b, 1);
    }
}
} // namespace

int main(int argc, char* argv[])
{
    // Nothing made here is writable by others, whatever the starter's mask.
    restrictFileCreationMask();
    const QByteArray baseName = QFileInfo(QString::fromLocal8Bit(argc > 0 ? argv[0] : "ox-xsn-central")).fileName().toLocal8Bit();
    // Logging is set up further down, so this failure goes to stderr.
    if (installSignalHandler(baseName.constData()) == -1) {
        std::fputs("Abort. Cannot install signal handler, see systemlog for details.\n", stderr);
        return 1;
    }

    QCoreApplication application(argc, argv);
    VersionInfo version;
    version.version = QVersionNumber(1, 0, 419);
    version.builder = QStringLiteral("yocto");
    QCoreApplication::setApplicationVersion(versionString(version));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Daemon for XSN Central."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption keep({QStringLiteral("k"), QStringLiteral("keep")},
                                  QStringLiteral("Keeps temporary files until application terminates."));
    const QCommandLineOption track(QStringLiteral("track"), QStringLiteral("track configuration file"),
                                   QStringLiteral("filename"));
    parser.addOption(keep);
    parser.addOption(track);
    // Ends the program itself for --help, --version and unknown options; nothing that needs
    // cleaning up may be created before it.
    parser.process(application);

    QTextStream errors(stderr);
    const QString trackConfig =
        getConfigFileName(QStringLiteral("ox-xsn-central.trackconfig.xml"), parser, track, errors);
    errors.flush();
    if (trackConfig.isEmpty())
        return 1;
    const log4cxx::LoggerPtr logger = initializeTrackSystem(trackConfig.toStdString());

    int exitCode = 1;
    try {
        TRACK_LOG_INFO(logger, "Starting (Version " << QCoreApplication::applicationVersion() << ", Build " << __DATE__
                                                    << " " << __TIME__ << ")");
        int pair[2];
        // Close-on-exec keeps both ends out of the child processes that SensorDFU starts.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            // Without the pipe SIGTERM could no longer end the hub.
            TRACK_LOG_ERROR(logger, "Cannot create the signal socket pair");
            TRACK_LOG_INFO(logger, "Terminating with exit code " << 1);
            return 1;
        }
        // Filled before sigaction() below, so the handler never runs with a half-set pair.
        gSignalPipe[0] = pair[0];
        gSignalPipe[1] = pair[1];

        DeviceInterface* device =
            new DeviceInterface(oxPath(QStringLiteral("/dev/ttyXSN")), oxPath(QStringLiteral("/dev/ttyXSN_DFU")));
        SensorDFU* dfu = new SensorDFU;
        zmq::context_t context(1, 1023);
        // Null until created, so that cleanup can run at any point; deleting a null pointer does
        // nothing.
        Publisher* publisher = nullptr;
        Subscriber* subscriber = nullptr;
        QSocketNotifier* notifier = nullptr;
        // The order matters. Shutting the context down first makes blocked socket calls fail with
        // ETERM, which lets the subscriber's loop end before its destructor waits for it. The
        // notifier goes before the objects its lambda uses. close() comes last because it blocks
        // until every socket of the context is closed.
        auto cleanup = [&]() {
            context.shutdown();
            delete notifier;
            delete subscriber;
            delete publisher;
            delete dfu;
            delete device;
            context.close();
        };
        // Binding throws, for instance when the port is already in use. What exists by then is
        // released here, and the outer handlers log the error and set exit code 1.
        try {
            publisher = new Publisher(context);
            subscriber = new Subscriber(context);
        } catch (...) {
            cleanup();
            throw;
        }
        notifier = new QSocketNotifier(gSignalPipe[1], QSocketNotifier::Read, &application);
        QObject::connect(
            notifier, &QSocketNotifier::activated, &application,
            [&]() {
                char b = 0;
                if (::read(gSignalPipe[1], &b, 1) != 1 || b != SIGTERM)
                    return;
                TRACK_LOG_INFO(logger, "Signal TERM received");
                // These four slots run a second time on SIGTERM, since quit() leads to
                // aboutToQuit, which is connected to them below. They have to bear repeated calls.
                device->stopThread();
                subscriber->stopThread();
                publisher->shutdown();
                dfu->shutdown();
                QCoreApplication::quit();
            },
            Qt::QueuedConnection);

        struct sigaction sa {};
        sa.sa_sigaction = onTerm;
        sigemptyset(&sa.sa_mask);
        // SA_SIGINFO selects the three-argument handler. SA_RESTART does not cover poll, so a wait
        // can still end with EINTR, which Subscriber::receiveOnce treats as an idle pass.
        sa.sa_flags = SA_RESTART | SA_SIGINFO;
        // Installed once the socket pair and the notifier exist. A SIGTERM that comes before
        // exec() stays in the socket as a byte and is handled as soon as the event loop runs.
        sigaction(SIGTERM, &sa, nullptr);

        // Each uplink frame goes to both the publisher and the sensor updates.
        QObject::connect(device, &DeviceInterface::dataReceived, publisher, &Publisher::publishData);
        QObject::connect(device, &DeviceInterface::device_connected, publisher, &Publisher::initConfig);
        QObject::connect(device, &DeviceInterface::dataReceived, dfu, &SensorDFU::uplinkData);
        QObject::connect(&application, &QCoreApplication::aboutToQuit, device, &DeviceInterface::stopThread);
        // Emitted on the subscriber's thread, so Qt's automatic connection queues the call for the
        // thread the device object lives in. Downlinks of the publisher and of the sensor updates
        // end in the same slot.
        QObject::connect(subscriber, &Subscriber::dataReceived, device, &DeviceInterface::writeData);
        QObject::connect(&application, &QCoreApplication::aboutToQuit, subscriber, &Subscriber::stopThread);
        QObject::connect(publisher, &Publisher::downlinkData, device, &DeviceInterface::writeData);
        QObject::connect(&application, &QCoreApplication::aboutToQuit, publisher, &Publisher::shutdown);
        QObject::connect(dfu, &SensorDFU::downlinkData, device, &DeviceInterface::writeData);
        // Direct, because the signal passes the package by non-const reference: the slot has to
        // fill it before emit returns, which a queued call could not do.
        QObject::connect(dfu, &SensorDFU::getDFUPackageSensor, device, &DeviceInterface::getDFUPackageSensor,
                         Qt::DirectConnection);
        QObject::connect(&application, &QCoreApplication::aboutToQuit, dfu, &SensorDFU::shutdown);

        // Threads start only after all connections are made; a frame emitted earlier would reach
        // no receiver.
        device->start(QThread::InheritPriority);
        subscriber->start(QThread::InheritPriority);
        try {
            exitCode = QCoreApplication::exec();
        } catch (...) {
            cleanup();
            throw;
        }
        // Still inside the outer try, so an exception from here is logged as well and turns the
        // exit code into 1.
        cleanup();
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
