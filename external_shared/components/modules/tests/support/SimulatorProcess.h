#pragma once
// The sampling simulator as a child process in a test's private root: its
// scenario, its socket and its log.

#include "OxTestSupport.h"

#include <QJsonObject>

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

namespace oxtest {

class SimulatorProcess
{
public:
    explicit SimulatorProcess(TestRoot& root);
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    // Starts with the scenario text; true once the socket serves (a socket
    // a killed simulator left does not count).
    bool start(const std::string& scenarioText, const std::vector<std::string>& extra = {});
    // The signal (SIGTERM: a clean stop; SIGKILL leaves the socket) and the
    // exit code, 128 + the signal for a death by it.
    int stop(int signal = SIGTERM);
    std::string log() const;
    // The device state, asked over a connection of its own.
    QJsonObject status() const;

    std::string socketPath;

private:
    TestRoot& mRoot;
    std::string mLogPath;
    pid_t mPid = -1;
};

// A three-phase scenario: 230 V, 5 A, currents 30 degrees behind, fast
// pacing unless given; `extra` is spliced in as further keys.
std::string threePhaseScenario(const std::string& extra = {}, int frequency = 50,
                               const std::string& start = "2027-01-01T00:09:30Z",
                               const std::string& pacing = "fast");

} // namespace oxtest
