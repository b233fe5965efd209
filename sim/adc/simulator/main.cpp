// ox-simulator: the instrument's sampling simulator service. Serves the
// sampling driver's sample stream and requests at a Unix socket (by default
// the simulator device path) from a scenario file.

#include "OxRoot.h"
#include "Scenario.h"
#include "SignalHandler.h"
#include "SimulatorServer.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The caller picks the stream: stdout when help was asked for (exit code 0), stderr after a bad
// command line (exit code 2).
void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: ox-simulator --scenario FILE [--socket PATH] [--fast] [--record FILE]\n"
                 "       ox-simulator --check --scenario FILE\n"
                 "  --scenario FILE  the scenario (JSON) that the simulated inputs carry\n"
                 "  --check          only check the scenario: exit code 0 when it would be served, else 2\n"
                 "  --socket PATH    where to serve (default %s)\n"
                 "  --fast           deliver samples as fast as the readers take them\n"
                 "  --record FILE    write every sample record produced to FILE (48 bytes each)\n",
                 oxPath(std::string("/dev/adc-sim")).c_str());
}

} // namespace

int main(int argc, char* argv[])
{
    std::string scenarioPath;
    std::string socketPath = oxPath(std::string("/dev/adc-sim"));
    bool fast = false;
    bool checkOnly = false;
    std::string recordPath;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value matches only when another argument follows. With
        // "--scenario" last and argc 2, i + 1 is 2, the test fails and the final branch reports it
        // as incomplete. The next argument is taken as it stands, so "--scenario --fast" names a
        // file "--fast". A repeated option keeps its last value.
        if (a == "--scenario" && i + 1 < argc) {
            scenarioPath = argv[++i];
        } else if (a == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (a == "--record" && i + 1 < argc) {
            recordPath = argv[++i];
        } else if (a == "--fast") {
            fast = true;
        } else if (a == "--check") {
            checkOnly = true;
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "ox-simulator: unknown or incomplete option '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // Catches an empty argument as well as a missing option.
    if (scenarioPath.empty()) {
        std::fprintf(stderr, "ox-simulator: no scenario given\n");
        usage(stderr);
        return 2;
    }

    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    oxsim::Scenario scenario;
    std::string error;
    // Loading comes before any socket or record file is opened, so a refused scenario leaves
    // neither behind. Exit code 2 means a bad command line or scenario, 1 a failure in setting up
    // the service.
    if (!oxsim::Scenario::load(scenarioPath, now, scenario, error)) {
        std::fprintf(stderr, "ox-simulator: scenario refused: %s\n", error.c_str());
        return 2;
    }
    if (checkOnly) {
        std::printf("ox-simulator: scenario %s: good\n", scenarioPath.c_str());
        return 0;
    }
    // The option can only turn fast pace on; without it the scenario's own setting stands.
    if (fast) {
        scenario.fast = true;
    }

    if (installSignalHandler("ox-simulator") != 0) {
        std::fprintf(stderr, "ox-simulator: cannot install the signal handler\n");
        return 1;
    }
    // Must exist before the server, whose timer and socket notifiers depend on Qt's event loop.
    // Being declared first, it is also destroyed after the server.
    QCoreApplication app(argc, argv);
    oxsim::SimulatorServer server(scenario, socketPath);
    // Recording is set up before listen() starts the stream, so that the file holds the samples
    // from the very first one.
    if (!recordPath.empty() && !server.record(recordPath, error)) {
        std::fprintf(stderr, "ox-simulator: %s\n", error.c_str());
        return 1;
    }
    if (!server.listen(error)) {
        std::fprintf(stderr, "ox-simulator: %s\n", error.c_str());
        return 1;
    }
    const int rc = app.exec();
    server.close();
    std::fprintf(stderr, "ox-simulator: stopped\n");
    return rc;
}
