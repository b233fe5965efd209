// A client of the process image for the end-to-end tests: commands on
// standard input, one answer line each on standard output.
//   connected?                 -> "connected" once the object reports it
//   lock                       -> "lock <rc>"
//   unlock                     -> "unlock <rc>"
//   bytes <offset> <n>         -> "bytes <lock rc> <hex>" (read under the lock)
//   cycles <n>                 -> "cycles <failed>": n locks and unlocks in a row
//   setf|setd|setu <key> <v>   -> "set <rc>"
//   setstate <key> 0|1         -> "set <rc>"
//   setevent <key>             -> "set <rc>"
//   follow <name> <timeout ms> -> "following <rc>"; then "change 0" per change,
//                                 "change 1" per time-out
//   walltime                   -> "walltime <seconds>": the wall clock as this process reads it
#include "CoreIO.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include <unistd.h>

namespace {

void say(const std::string& s)
{
    std::cout << s << std::endl;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    oxcoreio::CoreIO io;
    bool connected = false;
    bool waiting = false;
    QObject::connect(&io, &oxcoreio::CoreIO::connected, [&] {
        connected = true;
        if (waiting) {
            waiting = false;
            say("connected");
        }
    });
    if (!io.initialize()) {
        say("no bus");
        return 1;
    }
    QSocketNotifier in(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&in, &QSocketNotifier::activated, [&] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const QString line = QString::fromStdString(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            const QStringList w = line.split(' ', Qt::SkipEmptyParts);
            if (w.isEmpty())
                continue;
            const QString c = w[0];
            if (c == "connected?") {
                if (connected && io.isConnected())
                    say("connected");
                else
                    waiting = true;
            } else if (c == "lock") {
                say("lock " + std::to_string(io.piLock()));
            } else if (c == "unlock") {
                say("unlock " + std::to_string(io.piUnlock()));
            } else if (c == "cycles" && w.size() == 2) {
                unsigned failed = 0;
                for (unsigned i = 0; i < w[1].toUInt(); ++i) {
                    if (io.piLock() != 0) {
                        ++failed;
                        continue;
                    }
                    if (io.piUnlock() != 0)
                        ++failed;
                }
                say("cycles " + std::to_string(failed));
            } else if (c == "bytes" && w.size() == 3) {
                const int rc = io.piLock();
                std::string hex;
                if (rc == 0) {
                    const unsigned char* p = io.piData() + w[1].toUInt();
                    char two[3];
                    for (unsigned i = 0; i < w[2].toUInt(); ++i) {
                        std::snprintf(two, sizeof two, "%02x", p[i]);
                        hex += two;
                    }
                    io.piUnlock();
                }
                say("bytes " + std::to_string(rc) + " " + hex);
            } else if (c == "setf" && w.size() == 3) {
                say("set " + std::to_string(io.setValue(w[1], w[2].toFloat())));
            } else if (c == "setd" && w.size() == 3) {
                say("set " + std::to_string(io.setValue(w[1], w[2].toDouble())));
            } else if (c == "setu" && w.size() == 3) {
                say("set " + std::to_string(io.setValue(w[1], w[2].toUInt())));
            } else if (c == "setstate" && w.size() == 3) {
                say("set " + std::to_string(io.setState(w[1], w[2] == "1")));
            } else if (c == "setevent" && w.size() == 2) {
                say("set " + std::to_string(io.setEvent(w[1])));
            } else if (c == "follow" && w.size() == 3) {
                int rc = io.piSetChangeNotificationTimeout(w[1], w[2].toInt());
                if (rc == 0)
                    rc = io.piAddChangeNotification(w[1], &app, [](bool timedOut) {
                        say(timedOut ? "change 1" : "change 0");
                    });
                say("following " + std::to_string(rc));
            } else if (c == "walltime") {
                timespec now {};
                clock_gettime(CLOCK_REALTIME, &now);
                say("walltime " + std::to_string(now.tv_sec));
            } else {
                say("unknown " + line.toStdString());
            }
        }
    });
    return app.exec();
}
