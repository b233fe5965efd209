#pragma once
// The simulator side of the seam: the sample stream and the requests over
// the simulator's Unix socket. Use it through AdcTransport; queryStatus()
// is the one extra, for tests and diagnostics.

#include "AdcTransport.h"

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
    int waitReadable(int timeoutMs) override;
    ssize_t readSome(void* buffer, std::size_t bytes) override;
    int request(std::uint32_t requestNumber, void* argument) override;

    // The simulator's device state as JSON text.
    bool queryStatus(std::string& json, int timeoutMs = 3000);

private:
    struct Item
    {
        std::vector<unsigned char> bytes;
        std::size_t offset = 0;
        int error = 0; // a read error marker instead of data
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
    bool mClosed = false;
    std::uint32_t mSequence = 0;
    std::vector<unsigned char> mInput;
    std::deque<Item> mStream;
    std::deque<Response> mResponses;
    std::string mStatus;
    bool mHaveStatus = false;
    std::size_t mBuffered = 0; // data bytes in mStream not yet read
    static constexpr std::size_t kMaxBufferedBytes = 256 * 1024;

    void subscribe();
    bool sendFrame(std::uint32_t type, const unsigned char* payload, std::size_t length);
    int pump(bool awaitingAnswer = false);
    void handleFrame(std::uint32_t type, const unsigned char* payload, std::size_t length);
};

} // namespace oxadc
