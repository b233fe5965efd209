#pragma once
// Helpers shared by the tests of every component.

#include <log4cxx/level.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

class QObject;

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace oxtest {

// A private instrument root for one test: creates a fresh directory below
// $OX_TEST_ROOT_BASE (or the system temp directory) and points OX_ROOT,
// XDG_CONFIG_HOME, XDG_CONFIG_DIRS and OX_SECLOG_FILE into it. The previous
// environment is restored on destruction; the directory is kept for
// inspection unless OX_TEST_CLEAN is set.
class TestRoot
{
public:
    TestRoot();
    ~TestRoot();
    TestRoot(const TestRoot&) = delete;
    TestRoot& operator=(const TestRoot&) = delete;

    // The root directory.
    const QString& root() const { return mRoot; }
    // An instrument path below the root ("/etc/ox" -> "<root>/etc/ox").
    QString path(const QString& instrumentPath) const;
    // Writes a file at an instrument path, creating its directories.
    void writeFile(const QString& instrumentPath, const QByteArray& content) const;
    void makeDir(const QString& instrumentPath) const;
    // Lines of the audit log written by seclog during the test.
    QStringList seclogLines() const;

private:
    QString mRoot;
    std::vector<std::pair<std::string, std::unique_ptr<std::string>>> mSaved;
    void setEnv(const char* name, const QString& value);
};

// A time-zone link of the test's own, as a root's "/etc/localtime": TZ names
// it (":/path"), so that the C library's local time follows it; linkTo
// replaces it by a link to a zone of the system's database, renamed into
// place as the clock channel does (whoever reads the zone then asks the C
// library to read it again). TZ is restored on destruction.
class ZoneLink
{
public:
    ZoneLink();
    ~ZoneLink();
    ZoneLink(const ZoneLink&) = delete;
    ZoneLink& operator=(const ZoneLink&) = delete;

    // False when the link could not be replaced.
    bool linkTo(const char* zone);
    const QByteArray& path() const { return mLink; }

private:
    QByteArray mDir;
    QByteArray mLink;
    std::unique_ptr<std::string> mSaved;
};

struct LogLine
{
    std::string logger;
    log4cxx::LevelPtr level;
    std::string message;
};

// Collects every line logged while it lives (attached to the root logger,
// whose level it lowers to ALL for the duration).
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Number of lines whose message contains the text (optionally at a level).
    int count(const std::string& text) const;
    int count(const std::string& text, const log4cxx::LevelPtr& level) const;
    bool contains(const std::string& text) const { return count(text) > 0; }
    std::string dump() const;
    void clear();

    struct Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

// Holds the thread of `receiver` (not the caller's) inside a call, as a
// module thread busy in a long delivery is: what is sent to the thread meanwhile waits. The
// constructor returns once the thread is held; release() (or the
// destruction) lets it go on.
class ThreadHold
{
public:
    explicit ThreadHold(QObject* receiver);
    ~ThreadHold();
    ThreadHold(const ThreadHold&) = delete;
    ThreadHold& operator=(const ThreadHold&) = delete;

    void release();

    struct State;

private:
    std::shared_ptr<State> mState;
};

} // namespace oxtest
