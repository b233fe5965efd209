#pragma once
// The netX simulator program's server: one netX chip model with its
// PROFINET stack and a scripted controller, reached by the bridge
// stand-ins over a Unix stream socket (NetxSimProtocol.h). The socket is
// set up as the sampling simulator's: a stale socket of an ended simulator
// is replaced, a live one or another file is not; it is bound under a
// temporary name and renamed, so the path accepts connections once it
// exists. Clients are served one request at a time, in the order they
// come; all of them see the same chip.
//
// The output images the host hands over (the cyclic data) are kept, the
// latest kKeptImages of them, and written to the images file after each
// new one: one line per image, oldest first, "<number> <hex bytes>", the
// number counting from 1 since the start; the file is replaced whole.
// Every mailbox packet the host sends can be logged to a packets file, one
// line each, appended as it arrives: "<channel> 0x<command> <data length>"
// (channel -1 the system channel, 0 communication channel 0).

#include "ControllerScript.h"
#include "NetxChip.h"
#include "PnController.h"
#include "PnStack.h"

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace netxsim {

class NetxSimServer
{
public:
    struct Options
    {
        std::string imagesPath;      // empty: images are not written
        uint32_t imageLength = 1440; // bytes of each output image kept
        std::string packetsPath;     // empty: packets are not logged
        bool romLoader = false;      // only the ROM loader answers (no firmware)
    };
    static constexpr size_t kKeptImages = 8;

    NetxSimServer(const ControllerScript& script, Options options);
    ~NetxSimServer();
    NetxSimServer(const NetxSimServer&) = delete;
    NetxSimServer& operator=(const NetxSimServer&) = delete;

    bool listen(const std::string& path, std::string& error);
    // Serves until stopFd becomes readable.
    void run(int stopFd);
    // Closes every connection and removes the socket.
    void close();

private:
    struct Client
    {
        int fd = -1;
        std::vector<uint8_t> input;
    };

    uint32_t nowMs() const;
    void accept();
    // False when the client is to be dropped.
    bool readFrom(Client& c);
    bool handle(Client& c, uint32_t kind, const uint8_t* payload, uint32_t length);
    bool send(Client& c, uint32_t kind, const uint8_t* payload, uint32_t length);
    void afterRequest();
    void advanceScript();
    int pollTimeout() const;
    void writeImages();
    void log(const std::string& text) const;

    ControllerScript mScript;
    Options mOptions;
    std::chrono::steady_clock::time_point mStart;
    NetxChip mChip;
    PnStack mStack;
    PnController mController;

    std::string mPath;
    int mListenFd = -1;
    std::map<int, Client> mClients;

    size_t mStep = 0;
    bool mStepStarted = false;
    uint32_t mStepDeadline = 0;

    std::deque<std::pair<uint64_t, std::vector<uint8_t>>> mImages;
    uint64_t mImageCount = 0;
    uint64_t mImagesWritten = 0;
    size_t mPacketsLogged = 0;
    FILE* mPacketsFile = nullptr;
};

} // namespace netxsim
