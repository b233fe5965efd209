/*
 * Runs the simulator as a child process below the test root and talks to it over a Unix socket.
 * The constructor prepares the paths, start() writes the scenario, spawns the program and polls
 * until the socket accepts, and status() opens a connection of its own for its query. A positive
 * mPid means a child that still has to be reaped; stop(), the destructor and the early-exit path
 * in start() do that.
 */
#include "SimulatorProcess.h"

#include "AdcTransport.h"
#include "SimulatorSocketTransport.h"
#include "UnixSocketAddress.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program; start() hands the test's environment to the child.
extern char** environ;

namespace oxtest {

namespace {

// Whether the path accepts a connection: a socket that a killed simulator
// left does not.
bool serves(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool served = fd >= 0 && oxunix::connectTo(fd, path) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return served;
}

} // namespace

SimulatorProcess::SimulatorProcess(TestRoot& root)
    : mRoot(root)
{
    // Below the root however deep it lies: the simulator and the transport
    // reach socket paths of any length.
    root.makeDir("/dev");
    socketPath = root.path("/dev/adc-sim").toStdString();
    root.makeDir("/var/log");
    mLogPath = root.path("/var/log/ox-simulator.log").toStdString();
}

SimulatorProcess::~SimulatorProcess()
{
    // The check matters: kill() with -1 would signal every process the test may signal. SIGKILL
    // cannot be ignored, so the wait ends.
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        int status = 0;
        ::waitpid(mPid, &status, 0);
    }
}

// Overwrites mPid, so a running child must be stopped first. After the 30 s time-out the child
// keeps running and mPid stays set, which leaves it to stop() or the destructor.
bool SimulatorProcess::start(const std::string& scenarioText, const std::vector<std::string>& extra)
{
    mRoot.writeFile("/etc/ox/scenario.json", QByteArray::fromStdString(scenarioText));
    const std::string file = mRoot.path("/etc/ox/scenario.json").toStdString();
    std::vector<std::string> args = {OX_SIMULATOR_PATH, "--scenario", file, "--socket", socketPath};
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers refer to the strings in args, so args must be complete before this loop and
    // outlive the spawn.
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 is the child's standard error. Appending keeps the output of earlier starts in
    // the same test.
    posix_spawn_file_actions_addopen(&actions, 2, mLogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int rc = ::posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        mPid = -1;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (serves(socketPath)) {
            return true;
        }
        int status = 0;
        // With WNOHANG the result is 0 while the child runs. A child that ended early fails the
        // start at once, and as it is now reaped, its pid must not be signalled again.
        if (::waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits without a time limit, so the signal must be one that ends the child. Returns the exit
// code, or 128 plus the signal number: 137 after SIGKILL (9). Without a child the result is -1.
int SimulatorProcess::stop(int signal)
{
    if (mPid <= 0) {
        return -1;
    }
    ::kill(mPid, signal);
    int status = 0;
    ::waitpid(mPid, &status, 0);
    mPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string SimulatorProcess::log() const
{
    QFile f(QString::fromStdString(mLogPath));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

QJsonObject SimulatorProcess::status() const
{
    auto t = oxadc::AdcTransport::open(socketPath);
    std::string json;
    // The kind is checked before the cast, which is valid only for the socket transport.
    if (!t || t->kind() != oxadc::AdcTransport::Kind::SimulatorSocket ||
        !static_cast<oxadc::SimulatorSocketTransport&>(*t).queryStatus(json)) {
        return QJsonObject();
    }
    return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
}

// extra holds further JSON members without a leading comma, and nothing is escaped. Each current
// lags its voltage by 30 degrees, as with U3 at 120 and I3 at 90.
std::string threePhaseScenario(const std::string& extra, int frequency, const std::string& start,
                               const std::string& pacing)
{
    return "{\"name\": \"test\", \"frequency\": " + std::to_string(frequency) + ", \"start\": \"" + start +
           "\", \"pacing\": \"" + pacing +
           "\", \"channels\": {"
           "\"U1\": {\"rms\": 230, \"angle\": 0}, \"U2\": {\"rms\": 230, \"angle\": -120}, "
           "\"U3\": {\"rms\": 230, \"angle\": 120}, \"I1\": {\"rms\": 5, \"angle\": -30}, "
           "\"I2\": {\"rms\": 5, \"angle\": -150}, \"I3\": {\"rms\": 5, \"angle\": 90}}" +
           (extra.empty() ? std::string() : ", " + extra) + "}";
}

} // namespace oxtest
