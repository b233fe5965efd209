/*
 * Turns text commands from socket clients into calls on the simulated chip. start() has the
 * listener run run() in its thread, which polls the clients, collects their bytes into lines,
 * passes each complete line to execute() and sends the answer back. execute() keeps no state of
 * its own and relies on the chip's mutex, so it can also be called directly. The table of clients
 * is local to run() and needs no lock.
 */
#include "Ade7953Control.h"

#include "UnixSocketAddress.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace oxsim {

namespace {

// A command line longer than this is refused and its client dropped.
constexpr std::size_t kMaxLine = 256;

const std::map<std::string, std::uint16_t>& registerNames()
{
    // Built once, on first use; C++ makes that initialisation thread-safe.
    static const std::map<std::string, std::uint16_t> names = {
        {"PGA_V", Ade7953Chip::PGA_V},
        {"PGA_IA", Ade7953Chip::PGA_IA},
        {"PGA_IB", Ade7953Chip::PGA_IB},
        {"LAST_OP", Ade7953Chip::LAST_OP},
        {"UNLOCK", Ade7953Chip::UNLOCK},
        {"LAST_RWDATA_8", Ade7953Chip::LAST_RWDATA_8},
        {"CONFIG", Ade7953Chip::CONFIG},
        {"SETTING_120", Ade7953Chip::SETTING_120},
        {"LAST_ADD", Ade7953Chip::LAST_ADD},
        {"LAST_RWDATA_16", Ade7953Chip::LAST_RWDATA_16},
        {"IRMSA", Ade7953Chip::IRMSA},
        {"IRMSB", Ade7953Chip::IRMSB},
        {"VRMS", Ade7953Chip::VRMS},
        {"AIRMSOS", Ade7953Chip::AIRMSOS},
        {"VRMSOS", Ade7953Chip::VRMSOS},
        {"BIRMSOS", Ade7953Chip::BIRMSOS},
        {"LAST_RWDATA_24", Ade7953Chip::LAST_RWDATA_24},
        {"CRC", Ade7953Chip::CRC},
        {"LAST_RWDATA_32", Ade7953Chip::LAST_RWDATA_32},
    };
    return names;
}

bool parseNumber(const std::string& text, long long low, long long high, long long& value)
{
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtoll reports overflow only through errno, which it does not clear on success, so an old
    // error would otherwise reject a good number.
    errno = 0;
    // Base 0 picks the base from the prefix, so 0x21A gives 538. The value is stored even when the
    // result is false, so callers must check the result first.
    value = std::strtoll(text.c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == '\0' && value >= low && value <= high;
}

bool parseRegister(const std::string& text, std::uint16_t& address)
{
    const auto it = registerNames().find(text);
    if (it != registerNames().end()) {
        address = it->second;
        return true;
    }
    // Names are tried first, then numbers. An address without a register width is refused: 0x400
    // has the digit 4, for which widthOf() gives 0.
    long long v = 0;
    if (!parseNumber(text, 0, 0xFFFF, v) || Ade7953Chip::widthOf(static_cast<std::uint16_t>(v)) == 0) {
        return false;
    }
    address = static_cast<std::uint16_t>(v);
    return true;
}

bool sendAll(int fd, const std::string& text)
{
    const char* p = text.data();
    std::size_t n = text.size();
    while (n > 0) {
        // MSG_NOSIGNAL makes a client that has gone away show up as an error here; otherwise
        // SIGPIPE could end the whole process. send() may take only part of the text, hence the
        // loop.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

Ade7953Control::Ade7953Control(Ade7953Chip& chip)
    : mChip(chip)
{
}

Ade7953Control::~Ade7953Control()
{
    // The serving thread uses this object and the chip, so it has to end before the members are
    // destroyed. The chip is held by reference and must outlive this object.
    stop();
}

std::string Ade7953Control::execute(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    if (words.empty()) {
        return "error: empty command";
    }
    const std::string& command = words[0];
    std::uint16_t address = 0;
    long long a = 0;
    long long b = 0;
    // The word count is part of each match, so a known command with too few or too many words
    // falls through to the unknown command answer at the end.
    if (command == "set" && words.size() == 3) {
        if (!parseRegister(words[1], address)) {
            return "error: unknown register " + words[1];
        }
        if (!parseNumber(words[2], 0, 0xFFFFFFFFLL, a)) {
            return "error: bad value " + words[2];
        }
        mChip.setRegister(address, static_cast<std::uint32_t>(a));
        return "ok";
    }
    if ((command == "get" || command == "reads" || command == "writes") && words.size() == 2) {
        if (!parseRegister(words[1], address)) {
            return "error: unknown register " + words[1];
        }
        if (command == "get") {
            return std::to_string(mChip.registerValue(address));
        }
        return std::to_string(command == "reads" ? mChip.readsOf(address) : mChip.writesTo(address));
    }
    if (command == "fail-reads" && (words.size() == 3 || words.size() == 4)) {
        if (!parseRegister(words[1], address)) {
            return "error: unknown register " + words[1];
        }
        // The fourth word is parsed only when present; b is used below under the same condition.
        // -1 passes here because the chip takes a negative count as lasting.
        if (!parseNumber(words[2], -1, 1000000, a) || (words.size() == 4 && !parseNumber(words[3], 1, 4095, b))) {
            return "error: bad count or error number";
        }
        mChip.injectReadFailures(address, static_cast<int>(a), words.size() == 4 ? static_cast<int>(b) : EIO);
        return "ok";
    }
    if (command == "fail-transfers" && (words.size() == 2 || words.size() == 3)) {
        // No -1 here: each failure is an entry of its own in the chip's queue, so the count must
        // be finite, and the limit bounds the memory.
        if (!parseNumber(words[1], 0, 100000, a) || (words.size() == 3 && !parseNumber(words[2], 1, 4095, b))) {
            return "error: bad count or error number";
        }
        // Builds a copies of one error number: "fail-transfers 3 16" queues 16, 16, 16.
        mChip.injectTransferErrors(std::vector<int>(static_cast<std::size_t>(a),
                                                    words.size() == 3 ? static_cast<int>(b) : EIO));
        return "ok";
    }
    if (command == "reset-before" && (words.size() == 3 || words.size() == 4)) {
        if (words[1] != "read" && words[1] != "write") {
            return "error: reset-before read or write";
        }
        if (!parseRegister(words[2], address)) {
            return "error: unknown register " + words[2];
        }
        if (words.size() == 4 && !parseNumber(words[3], 1, 1000000, a)) {
            return "error: bad occurrence " + words[3];
        }
        // Without a fourth word a is still 0, which the chip would take as cancelling the plan, so
        // 1 is passed instead.
        mChip.injectResetBefore(words[1] == "read" ? Ade7953Chip::Access::Read : Ade7953Chip::Access::Write, address,
                                words.size() == 4 ? static_cast<int>(a) : 1);
        return "ok";
    }
    if (command == "reset" && words.size() == 1) {
        mChip.powerOnReset();
        return "ok";
    }
    if (command == "clear" && words.size() == 1) {
        mChip.clearInjections();
        return "ok";
    }
    return "error: unknown command " + line;
}

bool Ade7953Control::start(const std::string& path)
{
    return mListener.start(path, [this] { run(); });
}

void Ade7953Control::stop()
{
    mListener.stop();
}

void Ade7953Control::run()
{
    std::map<int, std::string> clients; // descriptor -> unfinished line
    for (;;) {
        // Rebuilt each round because clients come and go. Entry 0 is the wake pipe, entry 1 the
        // listening socket, and clients start at 2.
        std::vector<pollfd> fds;
        fds.push_back({mListener.wakeFd(), POLLIN, 0});
        fds.push_back({mListener.listenFd(), POLLIN, 0});
        for (const auto& c : clients) {
            fds.push_back({c.first, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Checked before any client is served, so a stop is not held up by waiting commands.
        if (fds[0].revents != 0) {
            break;
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            // Any event counts, not just POLLIN: after a hang-up or an error, recv() reports it
            // and the client is dropped below.
            if (fds[i].revents == 0) {
                continue;
            }
            const int fd = fds[i].fd;
            char buffer[512];
            const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
            // A result of 0 means the client closed; an unfinished line is then discarded without
            // being run.
            bool keep = r > 0 || (r < 0 && errno == EINTR);
            std::string& pending = clients[fd];
            if (r > 0) {
                pending.append(buffer, static_cast<std::size_t>(r));
            }
            // One recv() may bring several commands or part of one. From "get VRMS\nget IR" the
            // first is answered and "get IR" waits for the rest. A failed send ends the loop.
            for (std::size_t end; keep && (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                keep = sendAll(fd, execute(line) + "\n");
            }
            // Measured after the complete lines are taken out, so it bounds what an endless line
            // without a line end can pile up.
            if (keep && pending.size() > kMaxLine) {
                sendAll(fd, "error: line too long\n");
                keep = false;
            }
            if (!keep) {
                ::close(fd);
                clients.erase(fd);
            }
        }
        // Accepting comes after the client loop because the new socket may reuse a descriptor
        // number just closed there, which must not be mistaken for the old client's entry in fds.
        if ((fds[1].revents & POLLIN) != 0) {
            const int c = ::accept4(mListener.listenFd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                // Indexing creates the empty pending line, and that entry is what gets the client
                // polled from the next round on.
                clients[c];
            }
        }
    }
    // Reached on a stop or a failed poll; the descriptors belong to this loop, so they are closed
    // here.
    for (const auto& c : clients) {
        ::close(c.first);
    }
}

} // namespace oxsim
