/*
 * Starts a program through QProcess, blocks until it ends or the limit passes, and turns the
 * outcome into a return value, an exit code and log entries. The shorter overloads all end in the
 * one that takes Options and supply what their caller leaves out. A caller that passes its own
 * process object can read the standard output from it afterwards; with a local one that output is
 * gone on return.
 */
#include "sysprog.h"

#include "TrackObject.h"

#include <QByteArray>
#include <QProcess>

namespace sysprog {

// The arguments are joined without quoting, so the text is for reading, not for running again.
QString commandText(const QString& program, const QStringList& arguments, bool hideArguments)
{
    if (hideArguments) {
        return program;
    }
    return program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
}

bool execute(const log4cxx::LoggerPtr& logger, int& exitCode, bool& normalEnd, QProcess& process,
             const QString& program, const QStringList& arguments, int timeLimitMs, const QByteArray& input)
{
    Options options;
    options.input = input;
    return execute(logger, exitCode, normalEnd, process, program, arguments, timeLimitMs, options);
}

bool execute(const log4cxx::LoggerPtr& logger, int& exitCode, bool& normalEnd, QProcess& process,
             const QString& program, const QStringList& arguments, int timeLimitMs, const Options& options)
{
    // Set to the failure values first, so that each early return leaves both defined.
    normalEnd = false;
    exitCode = -1;
    const QByteArray& input = options.input;
    const QString command = commandText(program, arguments, options.hideArguments);
    // Otherwise the process object is left as it is, including an environment set on it earlier.
    if (options.hasEnvironment) {
        process.setProcessEnvironment(options.environment);
    }

    if (!input.isEmpty()) {
        // A pipe, also on a process object that read /dev/null before.
        process.setStandardInputFile(QString());
    } else if (process.inputChannelMode() != QProcess::ForwardedInputChannel) {
        process.setStandardInputFile(QProcess::nullDevice());
    }
    process.start(program, arguments, QIODevice::ReadWrite);
    if (!input.isEmpty()) {
        // Written while the wait below runs.
        process.write(input);
    }
    // The end of input after what was handed over.
    process.closeWriteChannel();
    // False both when the start failed and when time ran out; the state below tells them apart, as
    // a program that never started is not running.
    if (!process.waitForFinished(timeLimitMs)) {
        // Read before the kill, which would replace the timeout message with that of a crash.
        const QString error = process.errorString();
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            // Waits without a limit until the killed program is gone, so the process object is no
            // longer in use on return.
            process.waitForFinished(-1);
        }
        TRACK_LOG_ERROR(logger, "Cannot start process '" << command << "': " << error);
        return false;
    }
    // The program's exit code is meaningful only after a normal exit, so a crash is sorted out
    // first.
    if (process.exitStatus() != QProcess::NormalExit) {
        exitCode = -2;
        showExecuteErrorOutput(logger, process);
        TRACK_LOG_ERROR(logger, "Process '" << command << "' terminated unexpectedly");
        return false;
    }
    // Stays true for a non-zero exit code, so a caller can tell a program that reported failure
    // from one that crashed or never ran.
    normalEnd = true;
    exitCode = process.exitCode();
    if (exitCode == 0) {
        return true;
    }
    showExecuteErrorOutput(logger, process);
    TRACK_LOG_ERROR(logger, "Process '" << command << "' failed with exit code " << exitCode);
    return false;
}

bool execute(const log4cxx::LoggerPtr& logger, QProcess& process, const QString& program,
             const QStringList& arguments, int timeLimitMs, const QByteArray& input)
{
    int exitCode = -1;
    bool normalEnd = false;
    return execute(logger, exitCode, normalEnd, process, program, arguments, timeLimitMs, input);
}

bool execute(const log4cxx::LoggerPtr& logger, const QString& program, const QStringList& arguments,
             int timeLimitMs, const QByteArray& input)
{
    QProcess process;
    return execute(logger, process, program, arguments, timeLimitMs, input);
}

bool execute(const log4cxx::LoggerPtr& logger, int& exitCode, bool& normalEnd, const QString& program,
             const QStringList& arguments, int timeLimitMs, const QByteArray& input)
{
    QProcess process;
    return execute(logger, exitCode, normalEnd, process, program, arguments, timeLimitMs, input);
}

void showExecuteErrorOutput(const log4cxx::LoggerPtr& logger, QProcess& process)
{
    // This empties the buffer: the caller finds no error output left after a logged failure.
    const QByteArray output = process.readAllStandardError();
    QList<QByteArray> lines = output.split('\n');
    // Text ending in a newline splits into one empty last entry, and so does empty output, which
    // then logs nothing. Blank lines in between are kept.
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    for (const QByteArray& line : lines) {
        TRACK_LOG_ERROR(logger, line);
    }
}

} // namespace sysprog
