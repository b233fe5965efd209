#pragma once
// Small helpers shared by the fuzz harnesses: a broken property stops the
// run with a message (libFuzzer keeps the input), logging is switched off
// (a parser that warns about every bad input would spend most of the run
// formatting lines; Qt's debug and info lines too), and a private folder holds the files a harness needs.
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace oxfuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: broken property: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

#define OX_FUZZ_CHECK(cond)                                                                                            \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            ::oxfuzz::fail(#cond, __FILE__, __LINE__);                                                                 \
    } while (0)

inline QtMessageHandler& qtHandler()
{
    static QtMessageHandler previous = nullptr;
    return previous;
}

inline void quietLogs()
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    // Warnings and worse still reach Qt's own handler.
    qtHandler() = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type != QtDebugMsg && type != QtInfoMsg && qtHandler())
            qtHandler()(type, context, text);
    });
}

// A fresh folder of this process for the files a harness writes, made once
// and removed at exit: in /dev/shm where there is one (a harness writes its
// files for every input, and a disk's file system would set the pace),
// else below $OX_TEST_ROOT_BASE or the system's temporary folder.
inline const QString& workDir()
{
    static const QString dir = [] {
        const char* root = std::getenv("OX_TEST_ROOT_BASE");
        std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (root && *root ? root : "/tmp");
        QDir().mkpath(QFile::decodeName(base.c_str()));
        std::string pattern = base + "/oxfuzz-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        static const QString made = QFile::decodeName(pattern.c_str());
        std::atexit([] { QDir(made).removeRecursively(); });
        return made;
    }();
    return dir;
}

inline void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::abort();
    }
}

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

} // namespace oxfuzz
