/*
 * Gives tests a private file tree, a switchable time zone, a record of log lines and a way to
 * stall a thread. TestRoot and ZoneLink work through environment variables of the whole process,
 * saving the old values first and restoring them in their destructors. LogCapture hooks an
 * appender into the root logger and reads what it stored under a shared mutex. ThreadHold posts a
 * blocking call to another thread's event loop and meets it through a shared state.
 */
#include "OxTestSupport.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QUuid>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace oxtest {

TestRoot::TestRoot()
{
    QString base = QString::fromLocal8Bit(qgetenv("OX_TEST_ROOT_BASE"));
    if (base.isEmpty()) {
        base = QDir::tempPath() + QStringLiteral("/ox-test-roots");
    }
    // Gives names such as "4711-0-1a2b3c4d". The process id and the counter separate roots that
    // exist side by side; the random part separates them from kept directories of an earlier
    // process with the same id.
    static std::atomic<int> counter{0};
    mRoot = QStringLiteral("%1/%2-%3-%4")
                .arg(base)
                .arg(::getpid())
                .arg(counter++)
                .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    QDir().mkpath(mRoot);
    // Only an existing path has a canonical form (the result is empty otherwise), so the directory
    // is made first.
    mRoot = QFileInfo(mRoot).canonicalFilePath();
    QDir().mkpath(mRoot + "/home/.config");
    QDir().mkpath(mRoot + "/etc/xdg");
    setEnv("OX_ROOT", mRoot);
    setEnv("XDG_CONFIG_HOME", mRoot + "/home/.config");
    setEnv("XDG_CONFIG_DIRS", mRoot + "/etc/xdg");
    setEnv("OX_SECLOG_FILE", mRoot + "/seclog.jsonl");
}

TestRoot::~TestRoot()
{
    // Undone in reverse order, so that the oldest value would win if a variable had been saved
    // twice.
    for (auto it = mSaved.rbegin(); it != mSaved.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
    if (!qgetenv("OX_TEST_CLEAN").isEmpty()) {
        QDir(mRoot).removeRecursively();
    }
}

void TestRoot::setEnv(const char* name, const QString& value)
{
    const char* old = std::getenv(name);
    // A null pointer records that the variable was not set, which differs from set but empty. The
    // text is copied because setenv can invalidate what getenv returned.
    mSaved.emplace_back(name, old ? std::make_unique<std::string>(old) : nullptr);
    ::setenv(name, value.toLocal8Bit().constData(), 1);
}

ZoneLink::ZoneLink()
{
    QByteArray base = qgetenv("OX_TEST_ROOT_BASE");
    if (base.isEmpty()) {
        base = QFile::encodeName(QDir::tempPath());
    }
    QDir().mkpath(QFile::decodeName(base));
    QByteArray templ = base + "/zone-XXXXXX";
    // mkdtemp replaces the X characters in place. On failure mDir stays empty, which linkTo and
    // the destructor test for.
    if (::mkdtemp(templ.data()) != nullptr) {
        mDir = templ;
    }
    mLink = mDir + "/localtime";
    const char* old = std::getenv("TZ");
    mSaved = old != nullptr ? std::make_unique<std::string>(old) : nullptr;
    ::setenv("TZ", (":" + mLink).constData(), 1);
}

ZoneLink::~ZoneLink()
{
    if (mSaved) {
        ::setenv("TZ", mSaved->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    if (!mDir.isEmpty()) {
        QDir(QFile::decodeName(mDir)).removeRecursively();
    }
}

bool ZoneLink::linkTo(const char* zone)
{
    // The new link is made under a second name and renamed over the old one, so a reader never
    // finds the link missing. A leftover of that name is removed first, since symlink fails on an
    // existing one. The zone "Europe/Berlin" gives a link to /usr/share/zoneinfo/Europe/Berlin;
    // whether that target exists is not checked.
    const QByteArray fresh = mLink + ".new";
    ::unlink(fresh.constData());
    return !mDir.isEmpty() &&
           ::symlink((QByteArray("/usr/share/zoneinfo/") + zone).constData(), fresh.constData()) == 0 &&
           ::rename(fresh.constData(), mLink.constData()) == 0;
}

QString TestRoot::path(const QString& instrumentPath) const
{
    return mRoot + (instrumentPath.startsWith('/') ? instrumentPath : "/" + instrumentPath);
}

void TestRoot::makeDir(const QString& instrumentPath) const
{
    QDir().mkpath(path(instrumentPath));
}

void TestRoot::writeFile(const QString& instrumentPath, const QByteArray& content) const
{
    const QString full = path(instrumentPath);
    QDir().mkpath(QFileInfo(full).absolutePath());
    QFile file(full);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(content);
    }
}

QStringList TestRoot::seclogLines() const
{
    QFile file(mRoot + "/seclog.jsonl");
    // The file appears with the first entry, so its absence means no lines.
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Shared by the capture and its appender, so it lasts as long as either of them.
struct LogCapture::Impl
{
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
};

namespace {

class CaptureAppender : public log4cxx::AppenderSkeleton
{
public:
    explicit CaptureAppender(std::shared_ptr<LogCapture::Impl> impl) : mImpl(std::move(impl)) {}
    void close() override {}
    bool requiresLayout() const override { return false; }

protected:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        // The message is stored already rendered, which is why the appender needs no layout.
        mImpl->lines.push_back({event->getLoggerName(), event->getLevel(), event->getRenderedMessage()});
    }

private:
    std::shared_ptr<LogCapture::Impl> mImpl;
};

// One pair for the whole process, so only one LogCapture may live at a time.
std::shared_ptr<CaptureAppender> gAppender;
log4cxx::LevelPtr gSavedLevel;

} // namespace

LogCapture::LogCapture() : mImpl(std::make_shared<Impl>())
{
    auto root = log4cxx::Logger::getRootLogger();
    gSavedLevel = root->getLevel();
    // Reaches only loggers that inherit their level; one with a level of its own keeps it.
    root->setLevel(log4cxx::Level::getAll());
    gAppender = std::make_shared<CaptureAppender>(mImpl);
    gAppender->setName(LOG4CXX_STR("ox-test-capture"));
    root->addAppender(gAppender);
}

LogCapture::~LogCapture()
{
    auto root = log4cxx::Logger::getRootLogger();
    // Detached before the level is restored, so no line arrives after the capture has ended.
    root->removeAppender(gAppender);
    gAppender.reset();
    root->setLevel(gSavedLevel);
}

std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->lines;
}

int LogCapture::count(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    int n = 0;
    for (const auto& line : mImpl->lines) {
        // Counts lines, not occurrences: a message holding the text twice adds 1.
        n += line.message.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

int LogCapture::count(const std::string& text, const log4cxx::LevelPtr& level) const
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    int n = 0;
    for (const auto& line : mImpl->lines) {
        // The level must match exactly; an error is not counted when asking for warnings.
        n += (line.message.find(text) != std::string::npos && line.level->equals(level)) ? 1 : 0;
    }
    return n;
}

std::string LogCapture::dump() const
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    std::ostringstream out;
    for (const auto& line : mImpl->lines) {
        out << line.level->toString() << " " << line.logger << ": " << line.message << "\n";
    }
    return out.str();
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    mImpl->lines.clear();
}

struct ThreadHold::State
{
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool resume = false;
};

ThreadHold::ThreadHold(QObject* receiver) : mState(std::make_shared<State>())
{
    // The call keeps the state: it may still wake after the hold is gone.
    std::shared_ptr<State> state = mState;
    // Queued, so the receiver's thread must run an event loop, or the constructor waits for ever.
    // The same happens if the receiver lives in the calling thread.
    QMetaObject::invokeMethod(
        receiver,
        [state] {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->held = true;
            state->changed.notify_all();
            // Waiting gives up the mutex, which lets the constructor see the held flag. The
            // condition keeps a spurious wake-up from ending the hold.
            state->changed.wait(lock, [&] { return state->resume; });
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(mState->mutex);
    mState->changed.wait(lock, [this] { return mState->held; });
}

ThreadHold::~ThreadHold() { release(); }

// May be called more than once, as the destructor does after an explicit release: the flag simply
// stays set.
void ThreadHold::release()
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->resume = true;
    mState->changed.notify_all();
}

} // namespace oxtest
