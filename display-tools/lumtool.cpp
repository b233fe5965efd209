// lumtool: reads and writes the display service's dimmer settings.
//
//   lumtool [-s] [<key> [<value>]]
//
// Without a key every setting is listed, sorted by key; with a key its value
// is printed; with a value it is written. Messages go to standard error; the
// exit status is 0, or 255 (-1) on failure.

#include "NumberArguments.h"
#include "dbusDimmer1.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMap>
#include <QTextStream>

#include <functional>

namespace {

using Getter = std::function<int(DBusDimmer1Interface&)>;
using Setter = std::function<void(int, DBusDimmer1Interface&)>;

struct Key
{
    const char* name;
    Getter get;
    Setter set;
};

// The settings in their own order; the listing sorts them by name.
const QList<Key>& keys()
{
    static const QList<Key> table = {
        {"NormBrightness", [](DBusDimmer1Interface& p) { return p.normBrightness(); },
         [](int v, DBusDimmer1Interface& p) { p.setNormBrightness(v); }},
        {"DimBrightness", [](DBusDimmer1Interface& p) { return p.dimBrightness(); },
         [](int v, DBusDimmer1Interface& p) { p.setDimBrightness(v); }},
        {"USVBrightness", [](DBusDimmer1Interface& p) { return p.uSVBrightness(); },
         [](int v, DBusDimmer1Interface& p) { p.setUSVBrightness(v); }},
        {"Enabled", [](DBusDimmer1Interface& p) { return p.enabled() ? 1 : 0; },
         [](int v, DBusDimmer1Interface& p) { p.setEnabled(v != 0); }},
        {"Timeout", [](DBusDimmer1Interface& p) { return p.timeout(); },
         [](int v, DBusDimmer1Interface& p) { p.setTimeout(v); }},
        {"Activity", [](DBusDimmer1Interface& p) { return p.activity() ? 1 : 0; },
         [](int v, DBusDimmer1Interface& p) { p.setActivity(v != 0); }},
        {"ScreensaverActive", [](DBusDimmer1Interface& p) { return p.screensaverActive() ? 1 : 0; },
         [](int v, DBusDimmer1Interface& p) { p.setScreensaverActive(v != 0); }},
        {"EnablePowerSaveMode", [](DBusDimmer1Interface& p) { return p.enablePowerSaveMode() ? 1 : 0; },
         [](int v, DBusDimmer1Interface& p) { p.setEnablePowerSaveMode(v != 0); }},
    };
    return table;
}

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

    QMap<QString, Getter> getters;
    QMap<QString, Setter> setters;
    for (const Key& key : keys()) {
        getters.insert(QString::fromLatin1(key.name), key.get);
        setters.insert(QString::fromLatin1(key.name), key.set);
    }

    const QStringList args = parser.positionalArguments();
    switch (args.size()) {
    case 0: {
        // QMap keeps its keys in ascending, case-sensitive order.
        for (auto it = getters.cbegin(); it != getters.cend(); ++it)
            out << it.key() << ' ' << it.value()(proxy) << Qt::endl;
        return 0;
    }
    case 1: {
        const auto it = getters.constFind(args[0]);
        if (it != getters.cend())
            out << it.value()(proxy) << Qt::endl;
        return 0;
    }
    case 2: {
        bool ok = false;
        const int value = args[1].toInt(&ok, 10);
        if (!ok) {
            err << "could not parse value, expecting number" << Qt::endl;
            return -1;
        }
        const auto it = setters.constFind(args[0]);
        if (it == setters.cend()) {
            err << "key not found: " << args[0] << Qt::endl;
            return -1;
        }
        it.value()(value, proxy);
        return 0;
    }
    default:
        err << "expect at most 2 arguments: [<key> [<value>]]" << Qt::endl;
        return -1;
    }
}
