// ox-ade7953-simulator: serves one simulated ADE7953 option chip on a Unix socket
// at the given path (for example $OX_ROOT/opt/ox/oxdev/option-1-rcm1) until
// SIGINT or SIGTERM. Optional RMS register values: --irmsa N, --irmsb N,
// --vrms N. With --control PATH it also serves the chip's control channel
// on a second socket (Ade7953Control.h: set and read registers, fail reads,
// reset the chip while a program uses it).

#include "Ade7953Chip.h"
#include "Ade7953Control.h"
#include "Ade7953SimServer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t gStop = 0;

void onSignal(int)
{
    gStop = 1;
}

bool parseValue(const char* text, unsigned long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 0);
    return errno == 0 && end != text && *end == '\0' && value <= 0xFFFFFFul;
}

} // namespace

int main(int argc, char** argv)
{
    std::string path;
    std::string controlPath;
    oxsim::Ade7953Chip chip;
    const char* const usage =
        "usage: ox-ade7953-simulator <socket path> [--irmsa N] [--irmsb N] [--vrms N] [--control PATH]\n";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--irmsa" || arg == "--irmsb" || arg == "--vrms") && i + 1 < argc) {
            unsigned long v = 0;
            if (!parseValue(argv[++i], v)) {
                std::fprintf(stderr, "ox-ade7953-simulator: %s needs a 24-bit value\n", arg.c_str());
                return 2;
            }
            const std::uint16_t reg = arg == "--irmsa" ? oxsim::Ade7953Chip::IRMSA
                                      : arg == "--irmsb" ? oxsim::Ade7953Chip::IRMSB
                                                         : oxsim::Ade7953Chip::VRMS;
            chip.setRegister(reg, static_cast<std::uint32_t>(v));
        } else if (arg == "--control" && i + 1 < argc && controlPath.empty()) {
            controlPath = argv[++i];
        } else if (path.empty() && arg.rfind("--", 0) != 0) {
            path = arg;
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (path.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    oxsim::Ade7953SimServer server(chip);
    if (!server.start(path)) {
        std::fprintf(stderr, "ox-ade7953-simulator: cannot serve on %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    oxsim::Ade7953Control control(chip);
    if (!controlPath.empty() && !control.start(controlPath)) {
        std::fprintf(stderr, "ox-ade7953-simulator: cannot serve the control channel on %s: %s\n",
                     controlPath.c_str(), std::strerror(errno));
        server.stop();
        return 1;
    }
    while (gStop == 0) {
        ::pause();
    }
    control.stop();
    server.stop();
    return 0;
}
