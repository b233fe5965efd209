// flashtool: starts the display service's blinking (device identification).
//
//   flashtool [-s] -b <frequency mHz> <duration ms>
//
// The tool waits for the service's reply: 0 only when the blinking was
// started; a call that the service or the bus refuses (the bus policy lets
// only root and the group ox-core call it) is reported on standard error
// with its cause, with the status 255 (-1), as are the other failures.

#include "NumberArguments.h"
#include "dbusBlink1.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingReply>
#include <QTextStream>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption session(QStringList{QStringLiteral("s"), QStringLiteral("session")},
                                     QCoreApplication::translate("main", "use session D-Bus instead of system D-Bus"));
    const QCommandLineOption blink(QStringList{QStringLiteral("b"), QStringLiteral("blink")},
                                   QCoreApplication::translate("main", "set blinking on "));
    parser.addOption(session);
    parser.addOption(blink);
    parser.process(numbersArePositional(QCoreApplication::arguments()));

    QTextStream err(stderr);
    QDBusConnection bus = parser.isSet(session) ? QDBusConnection::sessionBus() : QDBusConnection::systemBus();
    DBusBlink1Interface proxy(QStringLiteral("ox.Screen1"), QStringLiteral("/ox/blink"), bus);
    if (!proxy.isValid()) {
        err << "could not connect to blink" << Qt::endl;
        // The proxy has queued a match rule for the service's owner on the
        // bus thread; a round trip on the same connection lets it finish
        // before the program ends, or its message is still held at exit.
        if (bus.interface())
            bus.interface()->isServiceRegistered(QStringLiteral("ox.Screen1"));
        return -1;
    }
    if (!parser.isSet(blink))
        return 0;

    const QStringList args = parser.positionalArguments();
    if (args.size() < 2) {
        err << "Too few arguments" << Qt::endl;
        err << "  -b, --blink frequency[mHz] duration[ms])" << Qt::endl;
        return -1;
    }
    // Text that is no number gives 0, which the service takes as its default.
    const ushort frequency = static_cast<ushort>(args[0].toInt(nullptr, 10) & 0xFFFF);
    const int duration = args[1].toInt(nullptr, 10);
    QDBusPendingReply<> reply = proxy.BlinkingOn(frequency, duration);
    reply.waitForFinished();
    if (reply.isError()) {
        err << "could not start blinking: " << reply.error().name() << ": " << reply.error().message() << Qt::endl;
        return -1;
    }
    return 0;
}
