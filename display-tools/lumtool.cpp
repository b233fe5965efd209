// lumtool: reads and writes the display service's dimmer settings.
//
//   lumtool [-s] [<key> [<value>]]
//
// Without a key every setting is listed, sorted by key; with a key its value
// is printed; with a value it is written. Messages go to standard error; the
// exit status is 0, or 255 (-1) on failure: a read or write that the service
// or the bus refuses (the bus policy lets only root and the group ox-core
// call it), a reply of the wrong type, a key that is not a setting.

#include "NumberArguments.h"
#include "dbusDimmer1.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMap>
#include <QTextStream>

namespace {

// The settings in their own order; the listing sorts them by name. Four
// are numbers, four are switches (written true for any number but 0, read
// as 1 or 0).
struct Key
{
    const char* name;
    bool boolean;
};

const QList<Key>& keys()
{
    static const QList<Key> table = {
        {"NormBrightness", false}, {"DimBrightness", false}, {"USVBrightness", false},
        {"Enabled", true},         {"Timeout", false},       {"Activity", true},
        {"ScreensaverActive", true}, {"EnablePowerSaveMode", true},
    };
    return table;
}

// One property of the dimmer through the bus's property interface, so that
// every reply is seen: a refused or failed call, or a value of another type
// than the setting's, is an error with its cause, never a 0.
class Dimmer
{
public:
    explicit Dimmer(const DBusDimmer1Interface& proxy) : mProxy(proxy) {}

    bool read(const Key& key, int& value, QString& error) const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(mProxy.service(), mProxy.path(),
                                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("Get"));
        call << mProxy.interface() << QString::fromLatin1(key.name);
        const QDBusMessage reply = mProxy.connection().call(call);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            error = QStringLiteral("could not read %1: %2").arg(QLatin1String(key.name), cause(reply));
            return false;
        }
        const QVariant v = reply.arguments().value(0).value<QDBusVariant>().variant();
        const int type = key.boolean ? QMetaType::Bool : QMetaType::Int;
        if (reply.arguments().size() != 1 || v.userType() != type) {
            error = QStringLiteral("could not read %1: the service answered a value of type '%2'")
                        .arg(QLatin1String(key.name), QLatin1String(v.isValid() ? v.typeName() : "none"));
            return false;
        }
        value = key.boolean ? (v.toBool() ? 1 : 0) : v.toInt();
        return true;
    }

    bool write(const Key& key, int value, QString& error) const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(mProxy.service(), mProxy.path(),
                                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("Set"));
        call << mProxy.interface() << QString::fromLatin1(key.name)
             << QVariant::fromValue(QDBusVariant(key.boolean ? QVariant(value != 0) : QVariant(value)));
        const QDBusMessage reply = mProxy.connection().call(call);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            error = QStringLiteral("could not write %1: %2").arg(QLatin1String(key.name), cause(reply));
            return false;
        }
        return true;
    }

private:
    static QString cause(const QDBusMessage& reply)
    {
        if (reply.type() != QDBusMessage::ErrorMessage)
            return QStringLiteral("no reply from the service");
        return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
    }

    const DBusDimmer1Interface& mProxy;
};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption session(QStringList{QStringLiteral("s"), QStringLiteral("session")},
                                     QCoreApplication::translate("main", "use session D-Bus instead of system D-Bus"));
    parser.addOption(session);
    parser.addPositionalArgument(QStringLiteral("key"), QCoreApplication::translate("main", "property to read/write"));
    parser.addPositionalArgument(QStringLiteral("value"), QCoreApplication::translate("main", "value for property"));
    parser.process(numbersArePositional(QCoreApplication::arguments()));

    QTextStream out(stdout);
    QTextStream err(stderr);

    QDBusConnection bus = parser.isSet(session) ? QDBusConnection::sessionBus() : QDBusConnection::systemBus();
    DBusDimmer1Interface proxy(QStringLiteral("ox.Screen1"), QStringLiteral("/ox/dimmer"), bus);
    if (!proxy.isValid()) {
        err << "could not connect to dimmer" << Qt::endl;
        // The proxy has queued a match rule for the service's owner on the
        // bus thread; a round trip on the same connection lets it finish
        // before the program ends, or its message is still held at exit.
        if (bus.interface())
            bus.interface()->isServiceRegistered(QStringLiteral("ox.Screen1"));
        return -1;
    }

    // Ascending, case-sensitive order of the keys.
    QMap<QString, Key> table;
    for (const Key& key : keys())
        table.insert(QString::fromLatin1(key.name), key);
    const Dimmer dimmer(proxy);
    QString error;

    const QStringList args = parser.positionalArguments();
    switch (args.size()) {
    case 0: {
        for (const Key& key : table) {
            int value = 0;
            if (!dimmer.read(key, value, error)) {
                err << error << Qt::endl;
                return -1;
            }
            out << key.name << ' ' << value << Qt::endl;
        }
        return 0;
    }
    case 1: {
        const auto it = table.constFind(args[0]);
        if (it == table.cend()) {
            err << "key not found: " << args[0] << Qt::endl;
            return -1;
        }
        int value = 0;
        if (!dimmer.read(*it, value, error)) {
            err << error << Qt::endl;
            return -1;
        }
        out << value << Qt::endl;
        return 0;
    }
    case 2: {
        bool ok = false;
        const int value = args[1].toInt(&ok, 10);
        if (!ok) {
            err << "could not parse value, expecting number" << Qt::endl;
            return -1;
        }
        const auto it = table.constFind(args[0]);
        if (it == table.cend()) {
            err << "key not found: " << args[0] << Qt::endl;
            return -1;
        }
        if (!dimmer.write(*it, value, error)) {
            err << error << Qt::endl;
            return -1;
        }
        return 0;
    }
    default:
        err << "expect at most 2 arguments: [<key> [<value>]]" << Qt::endl;
        return -1;
    }
}
