#pragma once
// The tools' numbers may be negative ("flashtool -b 1000 -1" blinks without
// end, "lumtool Timeout -10"), which the command-line parser would take for
// options: from the first argument that is a whole number on, everything is
// positional.

#include <QRegularExpression>
#include <QStringList>

inline QStringList numbersArePositional(QStringList arguments)
{
    static const QRegularExpression number(QStringLiteral("^-?[0-9]+$"));
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--"))
            break;
        if (number.match(arguments[i]).hasMatch()) {
            arguments.insert(i, QStringLiteral("--"));
            break;
        }
    }
    return arguments;
}
