/*
 * Serves a simulated chip to clients on a Unix socket and plays the controller's script against
 * it, all from one poll loop. listen() must succeed before run(); run() then reads each client's
 * bytes, cuts them into requests, passes these to the chip and sends the answers back. After each
 * request afterRequest() logs and trims what the chip recorded, writes new output images and lets
 * the script move on. Clients share one chip, stack and controller, so a request from one can
 * complete a step that another began.
 */
#include "NetxSimServer.h"

#include "NetxSimProtocol.h"
#include "UnixSocketAddress.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace netxsim {

namespace {

// What the chip model records for tests, trimmed in a long run.
constexpr size_t kKeptPackets = 256;

// Creates each directory that a slash follows: for "/run/a/b.sock" these are "/run" and "/run/a".
// The last component is left out, and the search starts at 1 to skip the root slash. Existing
// directories are fine.
bool makeParents(const std::string& path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string dir = path.substr(0, at);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

// The chip's clock callback reads mStart, so mStart has to be set before the chip asks for the
// time. Stack and controller both work on this same mChip. The options and the remanent file are
// put in place before bootNow(), so the chip starts with them.
NetxSimServer::NetxSimServer(const ControllerScript& script, Options options)
    : mScript(script)
    , mOptions(std::move(options))
    , mStart(std::chrono::steady_clock::now())
    , mChip([this] { return nowMs(); })
    , mStack(mChip)
    , mController(mChip)
{
    mChip.outputCaptureLength = mOptions.imageLength;
    mChip.thawWatchdogOnReset = true;
    mChip.files[{0, "PNSREM.DAT"}] = mScript.remanent;
    mChip.romLoader = mOptions.romLoader;
    // A powered chip runs its firmware (or its ROM loader alone); the host
    // may reset it.
    mChip.bootNow();
}

NetxSimServer::~NetxSimServer()
{
    close();
}

// Milliseconds since construction from a steady clock, so changes to the system time do not
// disturb waits. The 32-bit value wraps after about 49.7 days; compare times by signed difference.
uint32_t NetxSimServer::nowMs() const
{
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mStart).count());
}

void NetxSimServer::log(const std::string& text) const
{
    std::fprintf(stderr, "ox-netx-simulator: %s\n", text.c_str());
    std::fflush(stderr);
}

// Returns false with a reason in error. Up to the point where mListenFd is set, a failure leaves
// it at -1, so a later close() does not remove a socket that belongs to another simulator.
bool NetxSimServer::listen(const std::string& path, std::string& error)
{
    mPath = path;
    if (mPath.empty()) {
        error = "socket path is empty";
        return false;
    }
    // lstat looks at the path itself, so a symbolic link counts as no socket and is not replaced.
    struct stat st{};
    if (::lstat(mPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = mPath + " exists and is not a socket; not replaced";
            return false;
        }
        // A live simulator answers; a stale socket of an ended one is replaced.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A connection that succeeds proves someone is listening; a socket file left by an ended
        // process refuses it.
        const bool live = probe >= 0 && oxunix::connectTo(probe, mPath) == 0;
        if (probe >= 0)
            ::close(probe);
        if (live) {
            error = mPath + " is already served by another simulator";
            return false;
        }
        ::unlink(mPath.c_str());
    }
    if (!makeParents(mPath)) {
        error = "cannot create the directory of " + mPath + ": " + std::strerror(errno);
        return false;
    }
    // The socket is bound and listening under a temporary name before rename() puts it at the real
    // path. A client that finds the path can therefore connect at once.
    const std::string temporary = mPath + ".new";
    ::unlink(temporary.c_str());
    mListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int bound = mListenFd < 0 ? errno : oxunix::bindTo(mListenFd, temporary);
    if (mListenFd < 0 || bound != 0 || ::listen(mListenFd, 8) != 0
        || ::rename(temporary.c_str(), mPath.c_str()) != 0) {
        error = "cannot listen at " + mPath + ": " + std::strerror(errno);
        if (mListenFd >= 0) {
            ::close(mListenFd);
            mListenFd = -1;
        }
        ::unlink(temporary.c_str());
        return false;
    }
    if (!mOptions.packetsPath.empty()) {
        mPacketsFile = std::fopen(mOptions.packetsPath.c_str(), "a");
        if (!mPacketsFile) {
            error = "cannot open " + mOptions.packetsPath + ": " + std::strerror(errno);
            // The socket is already in place by now, so close() has to take it away again.
            close();
            return false;
        }
    }
    log("serving " + mPath + "; controller script of " + std::to_string(mScript.steps.size()) + " steps"
        + (mOptions.imagesPath.empty() ? std::string() : "; output images to " + mOptions.imagesPath));
    return true;
}

// May be called repeatedly, as main() and the destructor both do: each resource is reset once
// released. The socket file is removed only while this server holds the listening descriptor.
void NetxSimServer::close()
{
    if (mPacketsFile) {
        std::fclose(mPacketsFile);
        mPacketsFile = nullptr;
    }
    for (auto& entry : mClients)
        ::close(entry.second.fd);
    mClients.clear();
    if (mListenFd >= 0) {
        ::close(mListenFd);
        mListenFd = -1;
        ::unlink(mPath.c_str());
    }
}

// Returns when stopFd becomes readable or poll fails; the caller then closes. The first
// advanceScript() starts the opening step, without which pollTimeout() would not know of a wait.
void NetxSimServer::run(int stopFd)
{
    advanceScript();
    for (;;) {
        // Rebuilt each round because clients come and go. Indexes 0 and 1 are fixed, clients
        // follow from 2.
        std::vector<pollfd> fds;
        fds.push_back({stopFd, POLLIN, 0});
        fds.push_back({mListenFd, POLLIN, 0});
        for (const auto& entry : mClients)
            fds.push_back({entry.first, POLLIN, 0});
        const int n = ::poll(fds.data(), fds.size(), pollTimeout());
        // After EINTR the revents are not looked at. A stop signal has left its byte in the pipe,
        // so the next poll reports it.
        if (n < 0 && errno != EINTR) {
            log(std::string("poll failed: ") + std::strerror(errno));
            return;
        }
        if (n > 0) {
            if (fds[0].revents)
                return;
            // New clients are not in fds yet and get polled in the next round. Accepting before
            // the loop below closes anything also means that a new descriptor cannot take the
            // number of one still listed there.
            if (fds[1].revents & POLLIN)
                accept();
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                const auto it = mClients.find(fds[i].fd);
                if (it != mClients.end() && !readFrom(it->second)) {
                    ::close(it->first);
                    mClients.erase(it);
                }
            }
        }
        // Also reached when poll times out, which is how a "wait" step ends without any traffic.
        advanceScript();
    }
}

void NetxSimServer::accept()
{
    // Takes all pending connections until accept4 fails; the listening socket is non-blocking, so
    // an empty queue ends the loop instead of stalling it.
    for (;;) {
        const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        mClients[fd].fd = fd;
    }
}

// Returns false when the connection is to be closed: at end of stream, on an error, or after a
// request that was refused. Requests may arrive split or several at once, so bytes gather in
// c.input and only whole ones are handled.
bool NetxSimServer::readFrom(Client& c)
{
    uint8_t buffer[16384];
    const ssize_t r = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (r <= 0)
        return false;
    c.input.insert(c.input.end(), buffer, buffer + r);
    size_t at = 0;
    bool keep = true;
    while (keep && c.input.size() - at >= netxsimproto::kHeaderSize) {
        const uint32_t kind = netxsimproto::getU32(c.input.data() + at);
        // The header holds the kind and then the payload length, 4 bytes each. The length is
        // checked against the maximum before waiting for it, so a bad one cannot make the buffer
        // grow without end.
        const uint32_t length = netxsimproto::getU32(c.input.data() + at + 4);
        if (length > netxsimproto::kMaxPayload) {
            log("a request of " + std::to_string(length) + " bytes; connection closed");
            return false;
        }
        // The payload is not complete yet; the header stays in the buffer and is read again with
        // the next bytes.
        if (c.input.size() - at - netxsimproto::kHeaderSize < length)
            break;
        keep = handle(c, kind, c.input.data() + at + netxsimproto::kHeaderSize, length);
        at += netxsimproto::kHeaderSize + length;
        afterRequest();
    }
    // Handled requests are dropped in one go, as at has moved past each of them; a partial one
    // moves to the front.
    c.input.erase(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(at));
    return keep;
}

bool NetxSimServer::handle(Client& c, uint32_t kind, const uint8_t* payload, uint32_t length)
{
    if (kind == netxsimproto::kTransfer) {
        // Bytes go both ways at once, as on SPI, so the answer is as long as the request.
        std::vector<uint8_t> rx(length);
        mChip.transfer(payload, rx.data(), length);
        return send(c, kind, rx.data(), length);
    }
    if (kind == netxsimproto::kGpio && length == 2) {
        mChip.gpio(payload[0], payload[1] != 0);
        return send(c, kind, nullptr, 0);
    }
    log("unknown request " + std::to_string(kind) + " of " + std::to_string(length) + " bytes; connection closed");
    return false;
}

// A reply repeats the request's kind. The loop goes on after a partial write, and false makes the
// caller drop the connection.
bool NetxSimServer::send(Client& c, uint32_t kind, const uint8_t* payload, uint32_t length)
{
    std::vector<uint8_t> message(netxsimproto::kHeaderSize + length);
    netxsimproto::putHeader(message.data(), kind, length);
    if (length)
        std::memcpy(message.data() + netxsimproto::kHeaderSize, payload, length);
    size_t at = 0;
    while (at < message.size()) {
        const ssize_t w = ::send(c.fd, message.data() + at, message.size() - at, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        at += static_cast<size_t>(w);
    }
    return true;
}

// Runs after every request, before the next one in the buffer, so the log and the script follow
// the order in which the host acted.
void NetxSimServer::afterRequest()
{
    mChip.frames.clear();
    if (mPacketsFile && mPacketsLogged < mChip.packets.size()) {
        for (size_t i = mPacketsLogged; i < mChip.packets.size(); ++i) {
            const NetxChip::Packet& p = mChip.packets[i];
            // Leaves out the first 40 bytes of the packet, so a packet of 52 bytes is logged with
            // 12; a shorter one than 40 gives 0 instead of wrapping.
            const uint32_t length = p.bytes.size() >= 40 ? static_cast<uint32_t>(p.bytes.size() - 40) : 0;
            std::fprintf(mPacketsFile, "%d 0x%04X %u\n", p.channel, p.command(), length);
        }
        std::fflush(mPacketsFile);
    }
    mPacketsLogged = mChip.packets.size();
    // Trims only at twice the limit, so the costly erase at the front is rare: the 513th packet
    // cuts the list to the last 256. The log position is then reset, as the indexes have moved.
    if (mChip.packets.size() > 2 * kKeptPackets) {
        mChip.packets.erase(mChip.packets.begin(), mChip.packets.end() - kKeptPackets);
        mPacketsLogged = mChip.packets.size();
    }
    if (mChip.hostCos.size() > 2 * kKeptPackets)
        mChip.hostCos.erase(mChip.hostCos.begin(), mChip.hostCos.end() - kKeptPackets);
    if (mController.answers.size() > 2 * kKeptPackets)
        mController.answers.erase(mController.answers.begin(), mController.answers.end() - kKeptPackets);
    if (!mChip.outputImages.empty()) {
        for (auto& image : mChip.outputImages) {
            // Numbers go on counting when old images are dropped, so a reader of the file can tell
            // that some were missed.
            mImages.emplace_back(++mImageCount, std::move(image));
            if (mImages.size() > kKeptImages)
                mImages.pop_front();
        }
        mChip.outputImages.clear();
        writeImages();
    }
    advanceScript();
}

// Rewrites the whole file with the images still kept, one per line: number, space, hex bytes, as
// in "7 00ff". Nothing happens without a path or without a new image.
void NetxSimServer::writeImages()
{
    if (mOptions.imagesPath.empty() || mImagesWritten == mImageCount)
        return;
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto& image : mImages) {
        text += std::to_string(image.first);
        text += ' ';
        for (uint8_t b : image.second) {
            text += digits[b >> 4];
            text += digits[b & 0xF];
        }
        text += '\n';
    }
    // Written beside the target and renamed over it, so a reader sees either the old file or the
    // complete new one.
    const std::string temporary = mOptions.imagesPath + ".new";
    FILE* f = std::fopen(temporary.c_str(), "w");
    if (!f) {
        log("cannot write " + temporary + ": " + std::strerror(errno));
        return;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written || std::rename(temporary.c_str(), mOptions.imagesPath.c_str()) != 0) {
        log("cannot write " + mOptions.imagesPath + ": " + std::strerror(errno));
        return;
    }
    // Set only after success, so a failed write leaves the images marked as unwritten.
    mImagesWritten = mImageCount;
}

// Starts the current step once, checks whether it is done and goes on to the next, through as many
// as are complete; it returns at the first that must wait. Called again after each request and
// poll, it resumes there.
void NetxSimServer::advanceScript()
{
    while (mStep < mScript.steps.size()) {
        const ScriptStep& s = mScript.steps[mStep];
        if (!mStepStarted) {
            mStepStarted = true;
            if (s.kind == ScriptStep::Kind::Wait)
                mStepDeadline = nowMs() + s.ms;
            else if (s.kind == ScriptStep::Kind::Controller)
                mController.run({s.indication});
            else if (s.kind == ScriptStep::Kind::FreezeWatchdog)
                mChip.watchdogFrozen = true;
        }
        bool done = false;
        switch (s.kind) {
        case ScriptStep::Kind::Wait:
            // The signed difference holds across the clock's wrap: with a deadline of 0x10 and a
            // time of 0xFFFFFFF0 it is -32, so the wait goes on.
            done = static_cast<int32_t>(nowMs() - mStepDeadline) >= 0;
            break;
        case ScriptStep::Kind::WaitRegistered:
            // Compared with the stack's own count, not with one taken when the step began, so
            // earlier registrations count too.
            done = mStack.registrations >= s.count;
            break;
        case ScriptStep::Kind::WaitConfigured:
            done = mStack.registrations >= s.count && mStack.configurationComplete;
            break;
        case ScriptStep::Kind::Controller:
            done = mController.done();
            break;
        case ScriptStep::Kind::FreezeWatchdog:
            done = true;
            break;
        case ScriptStep::Kind::Answered:
            done = mController.answered(s.command, s.handle);
            break;
        }
        if (!done)
            return;
        log("step " + std::to_string(mStep + 1) + " (" + s.name + ") done");
        ++mStep;
        mStepStarted = false;
        if (mStep == mScript.steps.size())
            log("controller script done");
    }
}

// Only a started "wait" step needs a wake-up by time, and 0 is returned once it is due. For other
// steps -1 makes poll sleep until a client or the stop pipe has something.
int NetxSimServer::pollTimeout() const
{
    if (mStep < mScript.steps.size() && mStepStarted && mScript.steps[mStep].kind == ScriptStep::Kind::Wait) {
        const int32_t left = static_cast<int32_t>(mStepDeadline - nowMs());
        return left > 0 ? left : 0;
    }
    return -1;
}

} // namespace netxsim
