/*
 * Plays the device side of an input connection for a test. A background thread reads framed
 * messages from one end of the pair, stores writes and requests, and answers the well-formed
 * requests, while the test thread injects records with push() and inspects copies of what was
 * stored. One mutex guards the stored lists; another keeps outgoing frames from mixing. The client
 * end is handed over once, and destruction ends the connection before it joins the thread.
 */
#pragma once
// The far end of a socketpair that speaks the input simulator's protocol:
// answers requests (by default with 0 and a zeroed argument), records what
// is written, and hands records to the reader.

#include "InputFile.h"
#include "InputSimProtocol.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class FakeInputPeer
{
public:
    struct Request
    {
        std::uint32_t number;
        std::uint32_t mode;
        std::int32_t value;
    };
    // Result and read-direction bytes of a request.
    using Answer = std::function<std::int32_t(const Request&, std::vector<unsigned char>& data)>;

    explicit FakeInputPeer(Answer answer = nullptr) : mAnswer(std::move(answer))
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        mClient = fds[0];
        mPeer = fds[1];
        // Started in the body, not the initialiser list, because serve() uses the mutexes and
        // lists declared after mThread, which must be constructed first.
        mThread = std::thread([this] { serve(); });
    }
    ~FakeInputPeer()
    {
        // The shutdown makes the thread's blocking recv return, so the join can finish. mPeer is
        // closed only after the join, when the thread can no longer use the descriptor.
        closePeer();
        mThread.join();
        ::close(mPeer);
        if (mClient >= 0)
            ::close(mClient);
    }

    // The client end as a file (once).
    std::unique_ptr<oxinput::InputFile> take()
    {
        const int fd = mClient;
        // Ownership of the descriptor leaves this object: the destructor then skips it, and a
        // second call gives null.
        mClient = -1;
        return fd < 0 ? nullptr : oxinput::InputFile::fromSocket(fd);
    }

    void push(std::uint16_t type, std::uint16_t code, std::int32_t value, long sec = 0, long usec = 0)
    {
        input_event e{};
        e.time.tv_sec = sec;
        e.time.tv_usec = usec;
        e.type = type;
        e.code = code;
        e.value = value;
        std::vector<unsigned char> frame(oxinput::proto::kHeaderSize + sizeof e);
        // Two 32-bit words in host byte order: the frame type and the payload length, which leaves
        // out the header itself.
        const std::uint32_t header[2] = {oxinput::proto::kData, sizeof e};
        std::memcpy(frame.data(), header, sizeof header);
        std::memcpy(frame.data() + sizeof header, &e, sizeof e);
        // Responses are sent by the serving thread, so push() must not send at the same moment.
        std::lock_guard<std::mutex> lock(mSendMutex);
        (void)!::send(mPeer, frame.data(), frame.size(), MSG_NOSIGNAL);
    }

    // Ends the connection as an unplugged device would.
    void closePeer()
    {
        std::lock_guard<std::mutex> lock(mSendMutex);
        ::shutdown(mPeer, SHUT_RDWR);
    }

    std::vector<std::vector<unsigned char>> writes() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWrites;
    }
    std::vector<Request> requests() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }
    // The records written after the device description.
    std::vector<input_event> events() const
    {
        std::vector<input_event> out;
        for (const auto& w : writes()) {
            // Entries are told apart by size alone; whatever is not exactly one record long is
            // skipped.
            if (w.size() != sizeof(input_event))
                continue;
            input_event e;
            std::memcpy(&e, w.data(), sizeof e);
            out.push_back(e);
        }
        return out;
    }
    // The count is the total since construction, not the number of new writes: with two stored,
    // waiting for 3 returns after one more. False means the time ran out first.
    bool waitForWrites(std::size_t count, int ms = 10000) const
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return mWrites.size() >= count; });
    }

private:
    // A stream may deliver a message in pieces: if 3 of 8 bytes arrive, the next recv asks for 5
    // at offset 3. False on end of connection or error, which ends serve().
    bool readAll(unsigned char* out, std::size_t n)
    {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t r = ::recv(mPeer, out + done, n - done, 0);
            if (r <= 0)
                return false;
            done += static_cast<std::size_t>(r);
        }
        return true;
    }

    void serve()
    {
        for (;;) {
            std::uint32_t header[2];
            if (!readAll(reinterpret_cast<unsigned char*>(header), sizeof header))
                break;
            std::vector<unsigned char> payload(header[1]);
            if (header[1] > 0 && !readAll(payload.data(), payload.size()))
                break;
            if (header[0] == oxinput::proto::kWrite) {
                std::lock_guard<std::mutex> lock(mMutex);
                mWrites.push_back(payload);
                mChanged.notify_all();
                continue;
            }
            // The payload has already been consumed here, so skipping a frame leaves the stream at
            // the next header.
            if (header[0] != oxinput::proto::kRequest || payload.size() < oxinput::proto::kRequestHeaderSize)
                continue;
            std::uint32_t words[4];
            std::memcpy(words, payload.data(), sizeof words);
            const Request request{words[0], words[2], static_cast<std::int32_t>(words[3])};
            {
                // Recorded before the reply is sent, so a client that has its reply finds the
                // request in requests(). The lock ends with this block, which lets an Answer call
                // push() or writes() without a deadlock.
                std::lock_guard<std::mutex> lock(mMutex);
                mRequests.push_back(request);
            }
            std::vector<unsigned char> data;
            const std::int32_t result = mAnswer ? mAnswer(request, data) : 0;
            std::vector<unsigned char> frame(oxinput::proto::kHeaderSize + oxinput::proto::kResponseHeaderSize);
            // words[0] and words[1] go back unchanged; the second is not part of Request, so an
            // Answer never sees it.
            const std::uint32_t out[5] = {oxinput::proto::kResponse,
                                          static_cast<std::uint32_t>(oxinput::proto::kResponseHeaderSize + data.size()),
                                          words[0], words[1], static_cast<std::uint32_t>(result)};
            std::memcpy(frame.data(), out, sizeof out);
            frame.insert(frame.end(), data.begin(), data.end());
            std::lock_guard<std::mutex> lock(mSendMutex);
            (void)!::send(mPeer, frame.data(), frame.size(), MSG_NOSIGNAL);
        }
    }

    Answer mAnswer;
    int mClient = -1;
    int mPeer = -1;
    std::thread mThread;
    // Guards mWrites and mRequests; mutable because the const readers lock it too.
    mutable std::mutex mMutex;
    std::mutex mSendMutex;
    mutable std::condition_variable mChanged;
    std::vector<std::vector<unsigned char>> mWrites;
    std::vector<Request> mRequests;
};
