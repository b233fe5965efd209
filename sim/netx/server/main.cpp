// ox-netx-simulator: the netX communication chip with its PROFINET stack
// and a scripted PROFINET controller, served on a Unix socket to the
// USB-to-SPI bridge stand-ins (which find it through OX_NETX_SIMULATOR),
// until SIGTERM or SIGINT, which end it with 0 and remove the socket.

#include "ControllerScript.h"
#include "NetxSimServer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Written by the signal handler and polled by the server, so a signal becomes a readable
// descriptor in the poll loop. Index 0 is the read end given to run(), index 1 the end onSignal
// writes to.
int gStopPipe[2] = {-1, -1};

// Only write() is called here, as it is async-signal-safe; stdio and the server's own methods are
// not. The pipe is non-blocking, so a full one drops the byte without harm: those already in it
// wake the loop.
void onSignal(int)
{
    const int saved = errno;
    const char b = 1;
    (void)!::write(gStopPipe[1], &b, 1);
    // The handler may interrupt code that is about to read errno, so the value from before write()
    // is put back.
    errno = saved;
}

void usage(FILE* out)
{
    std::fputs("usage: ox-netx-simulator --socket PATH [--script FILE] [--images FILE] [--image-length N]\n"
               "                         [--packets FILE] [--rom-loader]\n"
               "  --socket PATH      where to serve the bridge stand-ins (their OX_NETX_SIMULATOR)\n"
               "  --script FILE      the PROFINET controller's script (JSON); without it no controller acts\n"
               "  --images FILE      write the latest output images the host hands over to this file\n"
               "  --image-length N   bytes of each output image kept (1 to 5760, default 1440)\n"
               "  --packets FILE     append a line for every mailbox packet the host sends\n"
               "  --rom-loader       a chip without firmware: only its ROM loader answers\n",
               out);
}

// Takes a whole decimal number and leaves value alone on failure. "1440x" fails because end stops
// at the x, "" because no digit was read, and "-5" because strtoul wraps it to a huge number above
// 5760.
bool parseLength(const char* text, uint32_t& value)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 5760)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

} // namespace

// Exit codes: 2 for bad arguments or a refused script, 1 when the pipe or socket cannot be set up,
// 0 after --help or a stop signal.
int main(int argc, char** argv)
{
    std::string socketPath;
    std::string scriptPath;
    netxsim::NetxSimServer::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that lacks its value fails the i + 1 < argc test and falls through to the last
        // branch, which reports it as incomplete.
        if (a == "--socket" && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (a == "--script" && i + 1 < argc) {
            scriptPath = argv[++i];
        } else if (a == "--images" && i + 1 < argc) {
            options.imagesPath = argv[++i];
        } else if (a == "--packets" && i + 1 < argc) {
            options.packetsPath = argv[++i];
        } else if (a == "--image-length" && i + 1 < argc) {
            if (!parseLength(argv[++i], options.imageLength)) {
                std::fprintf(stderr, "ox-netx-simulator: --image-length needs a number of 1 to 5760\n");
                return 2;
            }
        } else if (a == "--rom-loader") {
            options.romLoader = true;
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "ox-netx-simulator: unknown or incomplete option '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (socketPath.empty()) {
        std::fprintf(stderr, "ox-netx-simulator: no socket given\n");
        usage(stderr);
        return 2;
    }
    // Without --script this stays as constructed, with no steps and the default remanent data.
    netxsim::ControllerScript script;
    std::string error;
    if (!scriptPath.empty() && !netxsim::ControllerScript::load(scriptPath, script, error)) {
        std::fprintf(stderr, "ox-netx-simulator: controller script refused: %s\n", error.c_str());
        return 2;
    }

    // The pipe must exist before the handlers are installed, as they write to it. A signal that
    // comes before run() leaves its byte in the pipe, so the first poll there returns at once.
    if (::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "ox-netx-simulator: cannot create the signal pipe: %s\n", std::strerror(errno));
        return 1;
    }
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    netxsim::NetxSimServer server(script, options);
    if (!server.listen(socketPath, error)) {
        std::fprintf(stderr, "ox-netx-simulator: %s\n", error.c_str());
        return 1;
    }
    server.run(gStopPipe[0]);
    server.close();
    std::fprintf(stderr, "ox-netx-simulator: stopped\n");
    return 0;
}
