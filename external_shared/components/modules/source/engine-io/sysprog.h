#pragma once
// Runs an external program with an argument list (never through a shell),
// waits for it with a time limit and logs its failure and its error output
// through the caller's logger. Every overload is true exactly when the
// program ran to a normal end with exit code 0.
//
// Exit code: the program's own after a normal end, -2 after a crash or kill,
// -1 when it could not be started or ran past the time limit (it is then
// killed, so that no program outlives its call).
//
// Standard input: the bytes handed as input, followed by the end of input;
// without input the program reads /dev/null (a process object whose input
// channel the caller forwards keeps it). So a program that reads its input
// never waits for input that nobody sends.

#include <log4cxx/logger.h>

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class QProcess;

namespace sysprog {

// What a run may add to the plain call: its standard input, an environment
// of its own (else the caller's), and whether the arguments stay out of the
// command text that failures are logged with (arguments that must never
// reach a log).
struct Options
{
    QByteArray input;
    bool hasEnvironment = false;
    QProcessEnvironment environment;
    bool hideArguments = false;
};

// The text a run is logged with: the program, then the arguments joined by
// blanks, or the program alone when the arguments are hidden.
QString commandText(const QString& program, const QStringList& arguments, bool hideArguments);

bool execute(const log4cxx::LoggerPtr& logger, int& exitCode, bool& normalEnd, QProcess& process,
             const QString& program, const QStringList& arguments, int timeLimitMs, const Options& options);

bool execute(const log4cxx::LoggerPtr& logger, int& exitCode, bool& normalEnd, QProcess& process,
             const QString& program, const QStringList& arguments, int timeLimitMs,
             const QByteArray& input = QByteArray());
bool execute(const log4cxx::LoggerPtr& logger, QProcess& process, const QString& program,
             const QStringList& arguments, int timeLimitMs, const QByteArray& input = QByteArray());
bool execute(const log4cxx::LoggerPtr& logger, const QString& program, const QStringList& arguments,
             int timeLimitMs, const QByteArray& input = QByteArray());
bool execute(const log4cxx::LoggerPtr& logger, int& exitCode, bool& normalEnd, const QString& program,
             const QStringList& arguments, int timeLimitMs, const QByteArray& input = QByteArray());

// Logs the process's standard error output at ERROR, one entry per line.
void showExecuteErrorOutput(const log4cxx::LoggerPtr& logger, QProcess& process);

} // namespace sysprog
