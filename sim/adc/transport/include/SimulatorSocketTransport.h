#pragma once
// The simulator side of the seam: the sample stream and the requests over
// the simulator's Unix socket. Use it through AdcTransport; queryStatus()
// is the one extra, for tests and diagnostics.

#include "AdcSimProtocol.h"
#include "AdcTransport.h"

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace oxadc {

class SimulatorSocketTransport final : public AdcTransport
{
public:
    // A request unanswered for this long fails with ETIMEDOUT.
    static constexpr int kRequestTimeoutMs = 3000;

    SimulatorSocketTransport(const std::string& path, int fd);
    ~SimulatorSocketTransport() override;

    Kind kind() const override { return Kind::SimulatorSocket; }
    // The first wait or read subscribes this connection to the sample
    // stream; a connection that only makes requests never receives samples.
    // A subscribed connection receives the peripheral block and the square
    // sums with the stream whenever they change, and reads them without an
    // exchange with the simulator.
    int waitReadable(int timeoutMs) override;
    ssize_t readSome(void* buffer, std::size_t bytes) override;
    int request(std::uint32_t requestNumber, void* argument) override;
    std::size_t readyBytes() const override;
    // Asks the simulator for its registers frames without the sample
    // stream; the register reads are then answered from the last one
    // received (taken from the socket without waiting).
    void watchRegisters() override;
    // Said by the simulator when the stream starts (kPacing).
    bool freeRunning() const override { return mFreeRunning.load(); }

    // The simulator's device state as JSON text.
    bool queryStatus(std::string& json, int timeoutMs = 3000);

    // Tests and diagnostics: a shorter time-out for requests, and the
    // answers held for a request (none outside a request: an answer that
    // comes after its request timed out is dropped).
    void setRequestTimeout(int milliseconds) { mRequestTimeoutMs = milliseconds; }
    std::size_t heldResponses() const { return mResponses.size(); }

private:
    // A read error due once the data before it has been read.
    struct ErrorMark
    {
        std::uint64_t at = 0; // stream byte position
        int error = 0;
    };
    struct Response
    {
        std::uint32_t request = 0;
        std::uint32_t sequence = 0;
        int result = 0;
        std::vector<unsigned char> argument;
    };

    int mFd;
    bool mSubscribed = false;
    std::atomic<bool> mFreeRunning {false};
    bool mWatchingRegisters = false;
    bool mClosed = false;
    // What a read gives once the data before the close is read: ENODEV for
    // a peer that closed the connection, EIO for one that broke the framing.
    int mClosedError = ENODEV;
    std::uint32_t mSequence = 0;
    // A request waits for the answer with sequence number mSequence.
    bool mAwaiting = false;
    int mRequestTimeoutMs = kRequestTimeoutMs;
    // Received bytes not yet taken apart into frames: [mInputHead,
    // mInputTail) of mInput. The buffers keep their size, so the steady
    // stream allocates nothing.
    std::vector<unsigned char> mInput;
    std::size_t mInputHead = 0;
    std::size_t mInputTail = 0;
    // Sample data not yet read: [mDataHead, size); mDataRead counts the
    // bytes handed out so far, mDataAppended those received.
    std::vector<unsigned char> mData;
    std::size_t mDataHead = 0;
    std::uint64_t mDataRead = 0;
    std::uint64_t mDataAppended = 0;
    std::deque<ErrorMark> mErrors;
    std::deque<Response> mResponses;
    std::string mStatus;
    bool mHaveStatus = false;
    // The last registers frame: the peripheral block and the square sums as
    // the simulator last announced them.
    bool mHaveRegisters = false;
    unsigned char mRegisters[proto::kRegistersSize] = {};
    static constexpr std::size_t kMaxBufferedBytes = 256 * 1024;
    static constexpr std::size_t kReceiveChunk = 64 * 1024;

    std::size_t buffered() const { return mData.size() - mDataHead; }
    bool streamEmpty() const { return buffered() == 0 && mErrors.empty(); }
    void subscribe();
    bool sendFrame(std::uint32_t type, const unsigned char* payload, std::size_t length);
    // Receives what has come and takes it apart into frames. With waitMs
    // not 0 the first receive waits that long for something (-1: without
    // limit): then ETIMEDOUT when nothing came, EINTR when a signal ended
    // the wait. EPROTO for a peer that broke the framing, otherwise 0.
    int pump(bool awaitingAnswer = false, int waitMs = 0);
    // The socket's receive time-out for a waiting receive, set only when it
    // changes (one system call less per block).
    bool setReceiveTimeout(int timeoutMs);
    int mReceiveTimeoutMs = -1;
    void terminating() override;
    void handleFrame(std::uint32_t type, const unsigned char* payload, std::size_t length);
    void dropStream();
    // Waits for the answer to the request with this sequence number; its
    // result (0 or an errno value), ETIMEDOUT or ENODEV. A read request's
    // block goes to readArgument.
    int awaitResponse(std::uint32_t sequence, void* readArgument, std::size_t size);
    // Answers a register read from the last registers frame; false when
    // the request is not one of them or no frame has come yet.
    bool answerFromRegisters(std::uint32_t requestNumber, void* argument);
};

} // namespace oxadc
