/*
 * Serves one generated sample stream to clients on a Unix socket and answers the device's requests
 * on the same connections. All work runs in the Qt event loop: socket notifiers lead to accept(),
 * readFrom() and flush(), the timer leads to tick(). produce() takes samples from the generator,
 * distribute() puts them into each reader's queue, and flush() sends the queues. queue() never
 * sends, so a client can vanish only where its frames are handled or flushed, and callers must
 * look it up again after that. The generator is shared: a configuration or a reset from one client
 * changes the stream for all.
 */
#include "SimulatorServer.h"

#include "UnixSocketAddress.h"

#include "AdcDeviceFormat.h"
#include "AdcSimProtocol.h"
#include "UnixSocketAddress.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace oxsim {

namespace {

void logLine(const std::string& text)
{
    std::fprintf(stderr, "ox-simulator: %s\n", text.c_str());
    std::fflush(stderr);
}

std::string hex(std::uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// Records per data frame and the fast pace's fill level per client: eight
// quarter-period blocks, the most the acquisition takes in one run (a
// smaller fill makes every thread behind it wake for each few blocks).
constexpr std::size_t kChunkRecords = 90;
// A mark rather than a limit: filling stops with the chunk that brings one reader's queue to 720
// records or more.
constexpr std::uint64_t kFastLowWater = 8 * kChunkRecords;
// Registers frames waiting for a connection that only watches them.
constexpr std::size_t kWatcherBacklogBytes = 4096;
// Send buffer of a connection: small, so that a reader that falls behind
// fills the simulated ring buffer instead of the kernel's.
constexpr int kSendBuffer = 32 * 1024;
// Beyond the ring's data, what one connection may leave unread.
constexpr std::size_t kMaxOutputBytes = 4 * 1024 * 1024 + 1000000 * oxadc::kRecordSize;

} // namespace

SimulatorServer::SimulatorServer(const Scenario& scenario, std::string socketPath)
    : mScenario(scenario)
    , mGenerator(scenario)
    , mPath(std::move(socketPath))
{
}

SimulatorServer::~SimulatorServer()
{
    close();
}

// Takes over the path and starts the pace. Until the rename succeeds, no failure leaves a
// descriptor open, so close() after a failed call does not remove a socket that belongs to another
// simulator.
bool SimulatorServer::listen(std::string& error)
{
    if (mPath.empty()) {
        error = "socket path is empty";
        return false;
    }
    struct stat st{};
    // lstat looks at the link itself, so a symbolic link at this path counts as not a socket and
    // is left alone.
    if (::lstat(mPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = mPath + " exists and is not a socket; not replaced";
            return false;
        }
        // A live simulator answers; a stale socket of an ended one is replaced.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Only a connection that is accepted proves a live server; the socket file alone stays
        // behind when a process ends without cleaning up.
        const bool live = probe >= 0 && oxunix::connectTo(probe, mPath) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (live) {
            error = mPath + " is already served by another simulator";
            return false;
        }
        ::unlink(mPath.c_str());
    }
    const QString dir = QFileInfo(QString::fromStdString(mPath)).absolutePath();
    if (!QDir().mkpath(dir)) {
        error = "cannot create the directory " + dir.toStdString();
        return false;
    }
    // Bound and listening under a temporary name, then renamed: once the
    // path exists it accepts connections. A path of any length is bound
    // (through its directory when it is longer than a socket address).
    const std::string temporary = mPath + ".new";
    ::unlink(temporary.c_str());
    // Non-blocking, because accept() takes connections until none is left and would otherwise hang
    // the event loop on the last call.
    mListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int bound = mListenFd < 0 ? errno : oxunix::bindTo(mListenFd, temporary);
    // The rename comes last: it replaces whatever has the name in a single step, when connections
    // can already queue up.
    if (mListenFd < 0 || bound != 0 || ::listen(mListenFd, 8) != 0 || ::rename(temporary.c_str(), mPath.c_str()) != 0) {
        error = "cannot listen at " + mPath + ": " + std::strerror(errno);
        if (mListenFd >= 0) {
            ::close(mListenFd);
            mListenFd = -1;
        }
        ::unlink(temporary.c_str());
        return false;
    }
    mAcceptNotifier = std::make_unique<QSocketNotifier>(mListenFd, QSocketNotifier::Read);
    QObject::connect(mAcceptNotifier.get(), &QSocketNotifier::activated, [this] { accept(); });
    // The zero of real time. tick() compares the generator's signal time with the time since this
    // moment, so the stream runs from here on even while nobody reads.
    mStarted = std::chrono::steady_clock::now();
    mTick.setTimerType(Qt::PreciseTimer);
    mTick.setInterval(mScenario.fast ? 1 : 2);
    // In real time each tick() sets the wait for the next one. At the fast pace the timer repeats
    // every millisecond, which also resumes a stream that stopped at its speed limit.
    mTick.setSingleShot(!mScenario.fast);
    QObject::connect(&mTick, &QTimer::timeout, [this] { tick(); });
    mTick.start();
    std::string pace = " in real time";
    if (mScenario.fast) {
        pace = " as fast as the readers take the samples";
        if (mScenario.speedLimit > 0.0) {
            pace += ", at most " + std::to_string(mScenario.speedLimit) + " seconds of signal a second";
        }
    }
    logLine("serving " + mPath + pace + "; " + mGenerator.config().describe());
    return true;
}

// Empties an existing file. It receives the bare records as distribute() encodes them, without
// frame headers, and it gets them whether or not a client reads.
bool SimulatorServer::record(const std::string& path, std::string& error)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot write the record file " + path + ": " + std::strerror(errno);
        return false;
    }
    mRecord = f;
    logLine("recording the stream to " + path);
    return true;
}

// May be called more than once, as the destructor calls it again: each part is left in a state
// that a second call passes over. The path is unlinked only when this object holds the listening
// socket.
void SimulatorServer::close()
{
    mClosing = true;
    mTick.stop();
    while (!mClients.empty()) {
        dropClient(mClients.begin()->first, std::string());
    }
    if (mRecord != nullptr) {
        if (std::fclose(mRecord) != 0) {
            logLine(std::string("the record file could not be completed: ") + std::strerror(errno));
        }
        mRecord = nullptr;
    }
    if (mListenFd >= 0) {
        mAcceptNotifier.reset();
        ::close(mListenFd);
        mListenFd = -1;
        ::unlink(mPath.c_str());
    }
}

// One activation can stand for several waiting connections, so all of them are taken before
// returning.
void SimulatorServer::accept()
{
    for (;;) {
        const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        const int buffer = kSendBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        auto c = std::make_unique<Client>();
        c->id = mNextId++;
        c->fd = fd;
        const int id = c->id;
        c->readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        // Captures the number and not the client, so that an activation arriving after the client
        // was dropped finds nothing instead of a dead object.
        QObject::connect(c->readNotifier.get(), &QSocketNotifier::activated, [this, id] {
            auto it = mClients.find(id);
            if (it != mClients.end()) {
                readFrom(*it->second);
            }
        });
        c->writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        // An idle socket is nearly always writable and would wake the loop without end. flush()
        // enables this notifier only while data is left over.
        c->writeNotifier->setEnabled(false);
        QObject::connect(c->writeNotifier.get(), &QSocketNotifier::activated, [this, id] {
            auto it = mClients.find(id);
            // A true result means this queue is empty, so the fast pace refills it at once instead
            // of waiting for the next tick.
            if (it != mClients.end() && flush(*it->second) && mScenario.fast) {
                produceFast();
            }
        });
        logLine("client " + std::to_string(id) + " connected");
        mClients.emplace(id, std::move(c));
    }
}

// Ends the connection and destroys the Client. A reference to it that a caller still holds is dead
// afterwards, so callers return at once or look the number up again. An unknown number is ignored.
void SimulatorServer::dropClient(int id, const std::string& why)
{
    auto it = mClients.find(id);
    if (it == mClients.end()) {
        return;
    }
    Client& c = *it->second;
    // Logged before the peer can see the end of the connection.
    if (!why.empty()) {
        logLine("client " + std::to_string(id) + " " + why);
    }
    // The notifiers may be the very senders being handled; they go once
    // control is back in the event loop (or right away when it has ended).
    for (std::unique_ptr<QSocketNotifier>* n : {&c.readNotifier, &c.writeNotifier}) {
        if (*n) {
            (*n)->setEnabled(false);
            if (mClosing) {
                n->reset();
            } else {
                n->release()->deleteLater();
            }
        }
    }
    ::close(c.fd);
    // Last use of the entry: c refers into it and must not be touched below.
    mClients.erase(it);
    // A reader halted by an overflow does not count, just as produceFast() leaves it out.
    if (std::none_of(mClients.begin(), mClients.end(),
                     [](const auto& entry) { return entry.second->subscribed && !entry.second->halted; })) {
        mFastPaceStarted = false; // the next reader starts the pace again
    }
}

// Reads what has arrived, handles each complete frame and sends the answers together at the end.
// The client may be gone on return.
void SimulatorServer::readFrom(Client& c)
{
    const int id = c.id;
    unsigned char chunk[8192];
    for (;;) {
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            c.input.insert(c.input.end(), chunk, chunk + n);
            // Room for four frames of the largest size, so at least one complete frame is at hand
            // when reading stops here. What is left in the socket raises the notifier again.
            if (c.input.size() > 4 * (oxadc::proto::kHeaderSize + 4096)) {
                break; // handle what arrived before reading on
            }
            continue;
        }
        if (n == 0) {
            dropClient(id, "disconnected");
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ECONNRESET) {
            dropClient(id, "disconnected");
            return;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            dropClient(id, std::string("failed: ") + std::strerror(errno));
            return;
        }
        break;
    }
    std::size_t pos = 0;
    // Works through the buffer by position and leaves an incomplete frame at its end for the next
    // call.
    while (c.input.size() - pos >= oxadc::proto::kHeaderSize) {
        const std::uint32_t type = oxadc::getWord(c.input.data() + pos, 0);
        const std::uint32_t length = oxadc::getWord(c.input.data() + pos, 1);
        // Client frames are small; anything else is not our protocol.
        if (length > 4096) {
            dropClient(id, "sent a frame of " + std::to_string(length) + " bytes; connection closed");
            return;
        }
        // The header is here but not all of its payload; pos stays on the header, so the frame is
        // parsed again when more has come.
        if (c.input.size() - pos - oxadc::proto::kHeaderSize < length) {
            break;
        }
        // A copy with exactly the frame's length, so the handlers do not depend on the input
        // buffer.
        const std::vector<unsigned char> payload(c.input.begin() + static_cast<long>(pos + oxadc::proto::kHeaderSize),
                                                 c.input.begin() + static_cast<long>(pos + oxadc::proto::kHeaderSize + length));
        pos += oxadc::proto::kHeaderSize + length;
        handleFrame(c, type, payload.data(), payload.size());
        // Handling a frame can drop this client, either for a bad frame or because sending to it
        // failed. The number is looked up, since c itself may no longer exist.
        if (mClients.find(id) == mClients.end()) {
            return;
        }
        // Data is bounded by the ring; answers are bounded here.
        if (c.outputBytes > kMaxOutputBytes) {
            dropClient(id, "does not read its answers; connection closed");
            return;
        }
    }
    // Removed once for all handled frames, as each erase moves the rest of the buffer.
    c.input.erase(c.input.begin(), c.input.begin() + static_cast<long>(pos));
    // Has to stay the last use of c, because a failed write drops the client.
    flush(c);
}

// Dispatches one frame by its type. It can drop c, also through produceFast(), which sends to
// every client; nothing here touches c after such a call, and the caller checks for it.
void SimulatorServer::handleFrame(Client& c, std::uint32_t type, const unsigned char* payload, std::size_t length)
{
    switch (type) {
    case oxadc::proto::kSubscribe:
        // A repeated subscription is ignored, so a client gets the pacing frame once and ahead of
        // its first data.
        if (!c.subscribed) {
            c.subscribed = true;
            logLine("client " + std::to_string(c.id) + " reads the sample stream");
            {
                // Before any data: whether the reader may hold the stream.
                unsigned char pacing[4] = {};
                const std::uint32_t flags = mScenario.fast ? oxadc::proto::kPacingFreeRunning : 0u;
                for (int b = 0; b < 4; ++b) {
                    pacing[b] = static_cast<unsigned char>(flags >> (8 * b));
                }
                queue(c, oxadc::proto::kPacing, pacing, sizeof pacing);
            }
            // The first chunks are made right away instead of at the next tick.
            if (mScenario.fast) {
                produceFast();
            }
        }
        return;
    case oxadc::proto::kWatchRegisters:
        if (!c.watchesRegisters) {
            c.watchesRegisters = true;
            logLine("client " + std::to_string(c.id) + " watches the registers");
        }
        return;
    case oxadc::proto::kRequest:
        // Request number and sequence number take four bytes each; what follows them is the
        // argument.
        if (length < 8) {
            dropClient(c.id, "sent a request without number; connection closed");
            return;
        }
        handleRequest(c, oxadc::getWord(payload, 0), oxadc::getWord(payload, 1), payload + 8, length - 8);
        return;
    case oxadc::proto::kStatus: {
        const std::string json = statusJson();
        queue(c, oxadc::proto::kStatusReply, reinterpret_cast<const unsigned char*>(json.data()), json.size());
        return;
    }
    default:
        dropClient(c.id, "sent unknown frame type " + hex(type) + "; connection closed");
        return;
    }
}

// Answers a request with exactly one response frame that repeats its request and sequence numbers,
// so the client can match them. A refusal is an answer too: it carries an error number and no
// data, and the connection stays open.
void SimulatorServer::handleRequest(Client& c, std::uint32_t request, std::uint32_t sequence, const unsigned char* arg,
                                    std::size_t length)
{
    using namespace oxadc;
    const std::string who = "client " + std::to_string(c.id) + ": ";
    int result = 0;
    std::vector<unsigned char> answer;
    // Only notes the refusal and logs it. The caller must still leave its case, and the response
    // is built at the end for both outcomes.
    auto refuse = [&](int error, const std::string& why) {
        result = error;
        ++mRefusals;
        logLine(who + "request " + hex(request) + " refused: " + why);
    };
    auto words = [&answer](std::initializer_list<std::uint32_t> w) {
        answer.resize(4 * w.size());
        int i = 0;
        for (std::uint32_t v : w) {
            putWord(answer.data(), i++, v);
        }
    };
    const std::size_t size = requestSize(request);
    // These checks have to come before the switch: its cases read the argument without looking at
    // the length, which is known to match once they are reached.
    if (!isKnownRequest(request)) {
        refuse(ENOTTY, "the device has no such request");
    } else if (requestDirection(request) == Direction::Write && length != size) {
        refuse(EINVAL, "argument of " + std::to_string(length) + " bytes, the request takes " + std::to_string(size));
    } else if (requestDirection(request) != Direction::Write && length != 0) {
        refuse(EINVAL, "the request takes no argument from the program");
    } else {
        switch (request) {
        case kReqReset:
            resetStream();
            logLine(who + "reset of the sample stream");
            break;
        case kReqRingStatus:
            // The last two words are the records queued so far and those of them whose frames were
            // sent in full. With 900 queued in total and 270 still waiting they are 900 and 630.
            // Both are cut to 32 bits and wrap.
            words({static_cast<std::uint32_t>(mScenario.ringRecords), mOverflows,
                   static_cast<std::uint32_t>(c.recordsTotal),
                   static_cast<std::uint32_t>(c.recordsTotal - c.queuedRecords)});
            break;
        case kReqEnableSerial:
            if (!mSerialEnabled) {
                logLine(who + "serial RS-485 communication of the second unit enabled");
            }
            mSerialEnabled = true;
            break;
        case kReqPruConfig: {
            SamplingConfig config;
            std::string why;
            // A block that does not decode changes nothing: the generator keeps its earlier
            // configuration, and the counts below stay as they are.
            if (!SamplingConfig::decode(arg, config, why)) {
                refuse(EINVAL, "configuration block: " + why);
                break;
            }
            // Zero stands for no sender yet. The warning appears once, with the first change of
            // sender, and the flag then stays set for the status report.
            if (mLastConfigClient != 0 && mLastConfigClient != c.id && !mMultipleSources) {
                mMultipleSources = true;
                logLine(who + "sends configurations too; client " + std::to_string(mLastConfigClient) +
                        " sent the earlier ones");
            }
            mLastConfigClient = c.id;
            ++c.configurations;
            ++mConfigurations;
            mConfigured = true;
            // Compares with the generator's present configuration, so it has to stand before
            // setConfig().
            if (config.effectiveSamplesPerPeriod() != mGenerator.config().effectiveSamplesPerPeriod() ||
                config.fixedRate != mGenerator.config().fixedRate) {
                logLine(who + "sampling changes to " + std::to_string(config.effectiveSamplesPerPeriod()) +
                        " samples per period");
            }
            const double nominal = mScenario.systemFrequency;
            // A mismatch of more than 1 Hz, such as 60 against 50, is only reported: the
            // configuration still takes effect and the signals keep the scenario's frequency.
            if (std::abs(config.nominalFrequency - nominal) > 1.0) {
                logLine(who + "warning: the configuration is for " + std::to_string(config.nominalFrequency) +
                        " Hz, the scenario's signals are " + std::to_string(mScenario.systemFrequency) + " Hz");
            }
            mGenerator.setConfig(config);
            logLine(who + config.describe());
            break;
        }
        case kReqPrusToHost: {
            bool overflowPending = false;
            // Any halted client raises the overflow bit, not only the one that asks.
            for (const auto& entry : mClients) {
                overflowPending = overflowPending || entry.second->halted;
            }
            const std::uint64_t n = mGenerator.samplesGenerated();
            const SamplingConfig& cfg = mGenerator.config();
            // In the fourth word bit 0 is always set, bit 1 means an overflow is pending and bit 2
            // that serial communication is enabled, so 5 is serial without overflow. The sample
            // count follows as low and high word.
            words({cfg.counter, cfg.flags, static_cast<std::uint32_t>(cfg.effectiveSamplesPerPeriod() + 0.5),
                   1u | (overflowPending ? 2u : 0u) | (mSerialEnabled ? 4u : 0u), static_cast<std::uint32_t>(n),
                   static_cast<std::uint32_t>(n >> 32), mDigitalOutput});
            break;
        }
        case kReqPeripheral: {
            std::uint32_t w[4];
            mGenerator.peripheralBlock(w);
            words({w[0], w[1], w[2], w[3]});
            break;
        }
        case kReqDigitalOut: {
            const std::uint32_t v = getWord(arg, 0);
            if (v > 1) {
                refuse(EINVAL, "digital output word " + std::to_string(v) + " (only 0 and 1)");
                break;
            }
            // The first write is logged even if it repeats the initial value; later ones only when
            // the output changes.
            if (!mDigitalOutputWritten || v != mDigitalOutput) {
                logLine(who + "digital output " + (v != 0 ? "on" : "off"));
            }
            mDigitalOutput = v;
            mDigitalOutputWritten = true;
            break;
        }
        case kReqDigitalIn: {
            std::uint32_t w[4];
            mGenerator.digitalInputBlock(w);
            words({w[0], w[1], w[2], w[3]});
            break;
        }
        case kReqQualityFlags:
            mQualityFlags = getWord(arg, 0);
            ++mQualityWrites;
            // Stores the sample count at the time of the write, so that the status shows from
            // which position in the stream the word held.
            mQualityHistory.push_back({mQualityFlags, mGenerator.samplesGenerated()});
            // One entry was added, so taking one away is enough to keep the length.
            if (mQualityHistory.size() > kQualityHistory) {
                mQualityHistory.pop_front();
            }
            break;
        case kReqSquareSums: {
            answer.resize(kRecordSize);
            encodeRecord(mGenerator.squareSums(), answer.data());
            break;
        }
        default:
            break;
        }
    }
    if (result != 0) {
        answer.clear();
    }
    // Three words come first: request, sequence and result, where 0 means success. The data of the
    // answer follows from byte 12.
    std::vector<unsigned char> payload(12);
    putWord(payload.data(), 0, request);
    putWord(payload.data(), 1, sequence);
    putWord(payload.data(), 2, static_cast<std::uint32_t>(result));
    payload.insert(payload.end(), answer.begin(), answer.end());
    queue(c, proto::kResponse, payload.data(), payload.size());
}

// Appends one frame to the client's queue without sending it, so it cannot drop the client and may
// be called while mClients is being walked. Each frame keeps its own copy of the payload.
void SimulatorServer::queue(Client& c, std::uint32_t type, const unsigned char* payload, std::size_t length,
                            std::uint32_t records)
{
    Frame f;
    f.type = type;
    f.records = records;
    f.bytes.resize(oxadc::proto::kHeaderSize + length);
    oxadc::putWord(f.bytes.data(), 0, type);
    oxadc::putWord(f.bytes.data(), 1, static_cast<std::uint32_t>(length));
    if (length > 0) {
        std::memcpy(f.bytes.data() + oxadc::proto::kHeaderSize, payload, length);
    }
    c.outputBytes += f.bytes.size();
    c.output.push_back(std::move(f));
    // Counts towards the ring limit and the fast pace until flush() has sent the whole frame.
    c.queuedRecords += records;
}

// Sends as much of the queue as the socket takes. True means that the queue is empty. False means
// either that the rest waits for the write notifier or that the client was dropped, so c must not
// be used after false without a new lookup.
bool SimulatorServer::flush(Client& c)
{
    const int id = c.id;
    // Every waiting frame, as far as the socket takes them, in one call.
    constexpr std::size_t kBatch = 64;
    iovec parts[kBatch];
    while (!c.output.empty()) {
        std::size_t count = 0;
        for (auto it = c.output.begin(); it != c.output.end() && count < kBatch; ++it, ++count) {
            // Only the first frame can be partly sent; the batch resumes where the last call
            // stopped.
            const std::size_t skip = count == 0 ? c.frontOffset : 0;
            parts[count].iov_base = it->bytes.data() + skip;
            parts[count].iov_len = it->bytes.size() - skip;
        }
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = count;
        ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The rest goes out when the socket has room again, which calls flush() through
                // the notifier.
                c.writeNotifier->setEnabled(true);
                return false;
            }
            // A reader that stops shuts its reading side first (that wakes
            // its blocked receive): it has gone, as one that closed.
            dropClient(id, errno == EPIPE ? std::string("disconnected")
                                          : std::string("write failed: ") + std::strerror(errno));
            return false;
        }
        // Shares the accepted bytes out over the frames. With frames of 100 and 300 bytes and 150
        // accepted, the first is removed and the second becomes the front with an offset of 50.
        while (n > 0 && !c.output.empty()) {
            Frame& f = c.output.front();
            const std::size_t left = f.bytes.size() - c.frontOffset;
            if (static_cast<std::size_t>(n) < left) {
                c.frontOffset += static_cast<std::size_t>(n);
                break;
            }
            n -= static_cast<ssize_t>(left);
            // The whole size goes at once when a frame is complete, so a partly sent frame still
            // counts in full until then.
            c.outputBytes -= f.bytes.size();
            c.queuedRecords -= f.records;
            c.output.pop_front();
            c.frontOffset = 0;
        }
    }
    c.writeNotifier->setEnabled(false);
    return true;
}

// Collects the numbers first, because flush() can erase an entry and would break a walk over the
// map itself.
void SimulatorServer::flushAll()
{
    std::vector<int> ids;
    for (const auto& entry : mClients) {
        ids.push_back(entry.first);
    }
    for (int id : ids) {
        auto it = mClients.find(id);
        if (it != mClients.end()) {
            flush(*it->second);
        }
    }
}

// In real time, makes the chunks that are due by the wall clock, sends them and sets the timer for
// the next one. At the fast pace the readers' queues decide instead.
void SimulatorServer::tick()
{
    if (mScenario.fast) {
        produceFast();
        return;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - mStarted).count();
    // Everything due by now; a stalled loop catches up (a driver keeps sampling).
    while (mGenerator.nextTime() <= elapsed) {
        produce(kChunkRecords);
    }
    // Once after all due chunks, so that several of them leave in one call. Until then they count
    // against each reader's ring.
    flushAll();
    // Wake when the next chunk is due, not on every millisecond tick.
    const double wait = mGenerator.nextTime() - elapsed;
    // Rounded up so as not to wake before the chunk is due: 4.2 ms becomes 5. The wait stays
    // between 1 and 50 ms.
    mTick.start(std::max(1, std::min(50, static_cast<int>(std::ceil(wait * 1000.0)))));
}

// Fills the queues, sends them and repeats until a reader is full, the speed limit is reached or
// 40 chunks are made. That last bound, 3600 records without faults, gives control back to the
// event loop, so requests are answered in between.
void SimulatorServer::produceFast()
{
    // As fast as the readers take them: only while every reading client's
    // queue is short, and only when somebody reads. A queue is filled to
    // the mark before it is sent, so that a reader gets several blocks in
    // one call (and takes them in one wake-up) rather than one at a time.
    for (int rounds = 0; rounds < 40;) {
        bool anyReader = false;
        bool filled = false;
        for (const auto& entry : mClients) {
            const Client& c = *entry.second;
            // Clients that only watch registers, and readers halted by an overflow, neither drive
            // the pace nor hold it back.
            if (!c.subscribed || c.halted) {
                continue;
            }
            anyReader = true;
            // One full queue is enough to stop: the slowest reader sets the pace for all, so none
            // overflows because another is faster.
            filled = filled || c.queuedRecords >= kFastLowWater;
        }
        if (!anyReader) {
            // The pace starts again with the next reader: a reader that
            // comes back (the program restarted) must not get the time
            // nobody read as a burst above the speed limit.
            mFastPaceStarted = false;
            break; // what is queued (a read error, say) still goes out
        }
        if (filled) {
            flushAll();
            // What the sockets did not take waits for the write notifier.
            for (const auto& entry : mClients) {
                const Client& c = *entry.second;
                // Flushing may have dropped clients, hence the new walk. If no reader is left
                // above the mark, the loop goes on at once without counting a round.
                if (c.subscribed && !c.halted && c.queuedRecords >= kFastLowWater) {
                    return;
                }
            }
            continue;
        }
        if (!withinSpeedLimit()) {
            break; // the next tick goes on
        }
        produce(kChunkRecords);
        ++rounds;
    }
    flushAll();
}

// Compares the signal time made since the pace began with the time allowed for it. With a limit of
// 10, half a second on the clock allows 5 seconds of signal. A limit of zero or less means none.
bool SimulatorServer::withinSpeedLimit()
{
    if (mScenario.speedLimit <= 0.0) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!mFastPaceStarted) {
        // From the first samples on: a stream that waited for its reader
        // does not catch up on the wait.
        mFastPaceStarted = true;
        mFastStarted = now;
        mFastFirstTime = mGenerator.nextTime();
        return true;
    }
    const double elapsed = std::chrono::duration<double>(now - mFastStarted).count();
    return mGenerator.nextTime() - mFastFirstTime < elapsed * mScenario.speedLimit;
}

// Makes one chunk and hands it to the readers, without sending. A fault splits it: if one is due
// after 40 samples, those 40 go out first and maxRecords more follow it.
void SimulatorServer::produce(std::size_t maxRecords)
{
    std::vector<oxadc::SampleRecord> records;
    records.reserve(maxRecords);
    oxadc::SampleRecord r;
    while (records.size() < maxRecords) {
        // A fault due at this sample ends the chunk before it.
        if (mNextFault < mScenario.faults.size() && mScenario.faults[mNextFault].at <= mGenerator.nextTime()) {
            distribute(records);
            records.clear();
            // The index moves on before the loop repeats, so several faults due at the same sample
            // are applied one after the other.
            applyFault(mScenario.faults[mNextFault++]);
            continue;
        }
        // One sample at a time, because each may be the one before which the next fault is due.
        mGenerator.generate(&r, 1);
        // Of the word a program has written, only the voltage event bits reach the samples.
        r.quality |= mQualityFlags & oxadc::kQualityVoltageEvent;
        records.push_back(r);
    }
    distribute(records);
}

// Encodes the records once, writes them to the record file and queues them for every reader that
// is not halted. An empty list, as when a fault is due before the first sample, does nothing.
void SimulatorServer::distribute(const std::vector<oxadc::SampleRecord>& records)
{
    if (records.empty()) {
        return;
    }
    std::vector<unsigned char> payload(records.size() * oxadc::kRecordSize);
    for (std::size_t i = 0; i < records.size(); ++i) {
        oxadc::encodeRecord(records[i], payload.data() + i * oxadc::kRecordSize);
    }
    // Flushed with every chunk: a reader of the file sees each record as
    // soon as the readers of the stream can.
    if (mRecord != nullptr && (std::fwrite(payload.data(), 1, payload.size(), mRecord) != payload.size() ||
                               std::fflush(mRecord) != 0)) {
        // A failed write ends only the recording; the stream to the readers goes on.
        logLine(std::string("recording stopped: ") + std::strerror(errno));
        std::fclose(mRecord);
        mRecord = nullptr;
    }
    for (auto& entry : mClients) {
        Client& c = *entry.second;
        if (!c.subscribed || c.halted) {
            continue;
        }
        // The chunk fits as a whole or not at all: with 950 records waiting in a ring of 1000, a
        // chunk of 90 halts the reader, and none of the 90 is queued.
        if (c.queuedRecords + records.size() > mScenario.ringRecords) {
            overflow(c);
            continue;
        }
        queue(c, oxadc::proto::kData, payload.data(), payload.size(), static_cast<std::uint32_t>(records.size()));
        c.recordsTotal += records.size();
    }
    // After the data, so a reader sees new register values only behind the samples that led to
    // them.
    announceRegisters();
}

// Queues the peripheral words and the square sums for each client whose last copy differs. Called
// with every chunk, it stays quiet while the values do not change.
void SimulatorServer::announceRegisters()
{
    unsigned char registers[oxadc::proto::kRegistersSize];
    std::uint32_t peripheral[4];
    mGenerator.peripheralBlock(peripheral);
    for (int i = 0; i < 4; ++i) {
        oxadc::putWord(registers, i, peripheral[i]);
    }
    oxadc::encodeRecord(mGenerator.squareSums(), registers + oxadc::proto::kRegistersPeripheralSize);
    for (auto& entry : mClients) {
        Client& c = *entry.second;
        // The first frame is sent whatever it holds, since there is no earlier copy to compare
        // with.
        if (!(c.subscribed || c.watchesRegisters) ||
            (c.registersSent && std::memcmp(c.registers, registers, sizeof registers) == 0)) {
            continue;
        }
        // A watcher that does not read for a while gets the present values
        // once it reads again, not every frame it missed.
        if (!c.subscribed && c.outputBytes >= kWatcherBacklogBytes) {
            continue;
        }
        std::memcpy(c.registers, registers, sizeof registers);
        c.registersSent = true;
        queue(c, oxadc::proto::kRegisters, registers, sizeof registers);
    }
}

// Applies a scenario fault to each active reader. Its frames are queued behind the samples made
// before it, so a reader meets the fault at the right place in the stream.
void SimulatorServer::applyFault(const Fault& f)
{
    for (auto& entry : mClients) {
        Client& c = *entry.second;
        if (!c.subscribed || c.halted) {
            continue;
        }
        if (f.kind == FaultKind::Overflow) {
            overflow(c);
        } else {
            unsigned char e[4];
            oxadc::putWord(e, 0, static_cast<std::uint32_t>(EIO));
            // Read errors do not halt the reader; samples follow directly after them.
            for (int i = 0; i < f.count; ++i) {
                queue(c, oxadc::proto::kReadError, e, sizeof e);
            }
            logLine("client " + std::to_string(c.id) + ": " + std::to_string(f.count) + " read error(s) injected");
        }
    }
}

// The error is queued behind the unread samples, so the reader still gets those first. After that
// the client is left out of distribution until resetStream() clears the flag.
void SimulatorServer::overflow(Client& c)
{
    unsigned char e[4];
    oxadc::putWord(e, 0, static_cast<std::uint32_t>(EFBIG));
    queue(c, oxadc::proto::kReadError, e, sizeof e);
    c.halted = true;
    // Counted per client: one overflow fault with three active readers adds three.
    ++mOverflows;
    logLine("client " + std::to_string(c.id) + ": ring buffer overflow; no samples until a reset");
}

// Restarts the stream for all readers, whichever client asked. Waiting answers and register frames
// are kept in their order, and only samples and read errors are thrown away.
void SimulatorServer::resetStream()
{
    ++mResets;
    for (auto& entry : mClients) {
        Client& c = *entry.second;
        if (!c.subscribed) {
            continue;
        }
        // Unsent data and read errors belong to the old stream; a frame
        // already partly sent must still be completed.
        std::deque<Frame> kept;
        for (std::size_t i = 0; i < c.output.size(); ++i) {
            Frame& f = c.output[i];
            const bool started = i == 0 && c.frontOffset > 0;
            if (!started && (f.type == oxadc::proto::kData || f.type == oxadc::proto::kReadError)) {
                // The thrown records leave both counts, so their difference, the records sent,
                // stays as it was: 900 in total with 270 waiting becomes 630 with none waiting.
                c.outputBytes -= f.bytes.size();
                c.queuedRecords -= f.records;
                c.recordsTotal -= f.records;
                continue;
            }
            kept.push_back(std::move(f));
        }
        c.output = std::move(kept);
        c.halted = false;
        // Stands behind everything kept and ahead of new samples, so a reader can tell the old
        // stream from the new. The client that asked finds it before the response to its request.
        queue(c, oxadc::proto::kStreamReset, nullptr, 0);
    }
    mGenerator.markReset(mScenario.resetFlaggedSamples);
}

// Takes a snapshot of the configuration, the clients and the counters as one compact JSON object,
// without changing any state.
std::string SimulatorServer::statusJson() const
{
    const SamplingConfig& cfg = mGenerator.config();
    QJsonObject config;
    config["received"] = mConfigured;
    // Counts and words are stored as JSON numbers through double, which holds integers exactly up
    // to 2 to the power of 53, far beyond any 32-bit word.
    config["counter"] = static_cast<double>(cfg.counter);
    config["flags"] = static_cast<double>(cfg.flags);
    config["samplesPerPeriod"] = static_cast<double>(cfg.samplesPerPeriod);
    config["effectiveSamplesPerPeriod"] = cfg.effectiveSamplesPerPeriod();
    config["oscillatorFactor"] = static_cast<double>(cfg.oscillatorFactor);
    config["decimation"] = static_cast<double>(cfg.decimation);
    config["sixtyHz"] = cfg.sixtyHzFlag;
    config["fixedRate"] = cfg.fixedRate;
    config["frequencyFreeze"] = cfg.frequencyFreeze;
    config["adcType"] = static_cast<double>(cfg.adcType);
    config["nominalFrequency"] = cfg.nominalFrequency;
    config["oorLevel"] = static_cast<double>(cfg.oorLevel);
    config["frequencyFilter"] = static_cast<double>(cfg.frequencyFilter);
    QJsonArray words;
    for (std::uint32_t w : cfg.words) {
        words.append(static_cast<double>(w));
    }
    config["words"] = words;

    QJsonArray clients;
    for (const auto& entry : mClients) {
        const Client& c = *entry.second;
        QJsonObject o;
        o["id"] = c.id;
        o["reads"] = c.subscribed;
        o["overflowed"] = c.halted;
        o["configurations"] = static_cast<double>(c.configurations);
        o["queuedRecords"] = static_cast<double>(c.queuedRecords);
        clients.append(o);
    }
    QJsonObject s;
    s["scenario"] = QString::fromStdString(mScenario.name);
    s["configuration"] = config;
    s["configurations"] = static_cast<double>(mConfigurations);
    s["multipleConfigurationSources"] = mMultipleSources;
    s["qualityFlags"] = static_cast<double>(mQualityFlags);
    s["qualityFlagWrites"] = static_cast<double>(mQualityWrites);
    QJsonArray history;
    for (const QualityWrite& w : mQualityHistory) {
        QJsonObject o;
        o["word"] = static_cast<double>(w.word);
        o["position"] = static_cast<double>(w.position);
        history.append(o);
    }
    s["qualityFlagHistory"] = history;
    s["digitalOutput"] = static_cast<double>(mDigitalOutput);
    s["serialEnabled"] = mSerialEnabled;
    s["resets"] = static_cast<double>(mResets);
    s["overflows"] = static_cast<double>(mOverflows);
    s["refusedRequests"] = static_cast<double>(mRefusals);
    s["samplesGenerated"] = static_cast<double>(mGenerator.samplesGenerated());
    s["sampleRate"] = mGenerator.sampleRate();
    s["clients"] = clients;
    return QJsonDocument(s).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace oxsim
