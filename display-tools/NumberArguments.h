#pragma once
// The tools' numbers may be negative ("flashtool -b 1000 -1" blinks without
// end, "lumtool Timeout -10"), which the command-line parser would take for
// options. The tools' options take no values, so every argument that is not
// an option (a negative number included) can go behind a "--" in its own
// order, and the options stay where the parser sees them, wherever they
// were given: "flashtool 1000 5000 -b" blinks, "flashtool -b 1000 5000 -s"
// uses the session bus, and an unknown option is still refused. What follows
// a "--" of the user's stays positional.

#include <QRegularExpression>
#include <QStringList>

inline QStringList numbersArePositional(const QStringList& arguments)
{
    static const QRegularExpression negative(QStringLiteral("^-[0-9]+$"));
    QStringList options;
    QStringList positional;
    bool rest = false;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (rest) {
            positional << a;
        } else if (a == QLatin1String("--")) {
            rest = true;
        } else if (a.startsWith(QLatin1Char('-')) && a.size() > 1 && !negative.match(a).hasMatch()) {
            options << a;
        } else {
            positional << a;
        }
    }
    QStringList result;
    if (!arguments.isEmpty())
        result << arguments.first();
    result << options << QStringLiteral("--") << positional;
    return result;
}
