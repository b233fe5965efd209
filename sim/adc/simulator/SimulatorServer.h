#pragma once
// The sampling simulator's device: one shared device state (configuration,
// quality-flag word, digital output, stream position) served to any number
// of clients over a Unix stream socket. Clients that subscribe get the
// sample stream, each with its own simulated driver ring buffer; every
// client may make requests.

#include "AdcSimProtocol.h"
#include "Scenario.h"
#include "SignalGenerator.h"

#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace oxsim {

class SimulatorServer
{
public:
    SimulatorServer(const Scenario& scenario, std::string socketPath);
    ~SimulatorServer();
    SimulatorServer(const SimulatorServer&) = delete;
    SimulatorServer& operator=(const SimulatorServer&) = delete;

    // Creates the socket and starts the stream. False with a message when
    // the path cannot be served.
    bool listen(std::string& error);
    // Closes every connection and removes the socket.
    void close();
    // Appends every sample record the stream produces, in stream order and
    // in the device's 48-byte form, to the file (created or emptied here),
    // so that a test can compute its reference from the very samples the
    // readers got. False with a message when the file cannot be written.
    bool record(const std::string& path, std::string& error);

private:
    struct Frame
    {
        std::vector<unsigned char> bytes; // header and payload
        std::uint32_t type = 0;
        std::uint32_t records = 0;
    };
    struct Client
    {
        int id = 0;
        int fd = -1;
        std::unique_ptr<QSocketNotifier> readNotifier;
        std::unique_ptr<QSocketNotifier> writeNotifier;
        std::vector<unsigned char> input;
        std::deque<Frame> output;
        std::size_t frontOffset = 0;
        std::size_t outputBytes = 0;     // bytes waiting in output
        bool subscribed = false;
        bool watchesRegisters = false; // the registers frames only
        bool halted = false;           // overflowed; nothing until a reset
        std::uint64_t queuedRecords = 0; // records waiting in output
        std::uint64_t recordsTotal = 0;  // records ever put into its ring
        unsigned int configurations = 0;
        // The registers frame last queued for this connection.
        bool registersSent = false;
        unsigned char registers[oxadc::proto::kRegistersSize] = {};
    };

    Scenario mScenario;
    SignalGenerator mGenerator;
    std::FILE* mRecord = nullptr;
    std::string mPath;
    int mListenFd = -1;
    std::unique_ptr<QSocketNotifier> mAcceptNotifier;
    QTimer mTick;
    std::chrono::steady_clock::time_point mStarted;
    // Fast pace under a speed limit: when the first samples went out, and
    // the signal time they began with.
    bool mFastPaceStarted = false;
    std::chrono::steady_clock::time_point mFastStarted;
    double mFastFirstTime = 0.0;
    std::map<int, std::unique_ptr<Client>> mClients;
    int mNextId = 1;
    bool mClosing = false;
    std::size_t mNextFault = 0;
    std::vector<Frame> mPendingErrors; // read errors due before the next data

    // Device state.
    bool mConfigured = false;
    std::uint32_t mConfigurations = 0;
    int mLastConfigClient = 0;
    bool mMultipleSources = false;
    std::uint32_t mQualityFlags = 0;
    std::uint32_t mQualityWrites = 0;
    // Each quality-flag word with the number of samples generated when it
    // arrived, the latest kQualityHistory of them.
    struct QualityWrite
    {
        std::uint32_t word;
        std::uint64_t position;
    };
    static constexpr std::size_t kQualityHistory = 4096;
    std::deque<QualityWrite> mQualityHistory;
    std::uint32_t mDigitalOutput = 0;
    bool mDigitalOutputWritten = false;
    bool mSerialEnabled = false;
    std::uint32_t mResets = 0;
    std::uint32_t mOverflows = 0;
    std::uint32_t mRefusals = 0;

    void accept();
    void readFrom(Client& c);
    void dropClient(int id, const std::string& why);
    void handleFrame(Client& c, std::uint32_t type, const unsigned char* payload, std::size_t length);
    void handleRequest(Client& c, std::uint32_t request, std::uint32_t sequence, const unsigned char* arg,
                       std::size_t length);
    void queue(Client& c, std::uint32_t type, const unsigned char* payload, std::size_t length,
               std::uint32_t records = 0);
    bool flush(Client& c);
    bool withinSpeedLimit();
    void flushAll();

    void tick();
    void produce(std::size_t maxRecords);
    void produceFast();
    void distribute(const std::vector<oxadc::SampleRecord>& records);
    // Queues the present peripheral block and square sums to every reading
    // connection that has not seen them yet.
    void announceRegisters();
    void applyFault(const Fault& f);
    void overflow(Client& c);
    void resetStream();
    std::string statusJson() const;
};

} // namespace oxsim
