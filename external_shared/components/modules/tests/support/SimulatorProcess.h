#pragma once
// The sampling simulator as a child process in a test's private root: its
// scenario, its socket and its log.

#include "OxTestSupport.h"

#include <QJsonObject>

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

    // Starts with the scenario text; true once the socket serves.
    bool start(const std::string& scenarioText, const std::vector<std::string>& extra = {});
    // SIGTERM and the exit code.
    int stop();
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
