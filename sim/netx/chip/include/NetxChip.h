#pragma once
// Model of the netX communication chip as the host reaches it over the
// serial DPM: a 64 KiB little-endian dual-port memory behind the SPI frames,
// the power-on-reset line, the boot, the handshake cells and mailboxes of the
// system channel and communication channel 0, and the rcX answers the host
// layer relies on. Time comes from the tick function (the host layer's
// millisecond tick in tests); the chip advances whenever a frame arrives.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace netxsim {

class NetxChip
{
public:
    explicit NetxChip(std::function<uint32_t()> tick);

    // The SPI peer: one full-duplex frame.
    void transfer(const uint8_t* tx, uint8_t* rx, uint32_t length);
    // GPIO line 0 is the power-on reset (low holds the chip).
    void gpio(int line, bool level);

    // Starts the chip at once, as after a completed boot.
    void bootNow();

    // Settings.
    uint32_t bootDelayMs = 50;
    uint32_t channelInitMs = 200;
    bool romLoader = false; // cookie "BOOT" instead of "netX"
    bool blankCookie = false; // boots without any cookie
    // A status byte to answer instead of the computed one (-1: computed).
    int forcedStatus = -1;
    // Restarts the host asked for through the system channel (reset cookie
    // and reset flag): the chip boots again after bootDelayMs.
    uint32_t systemRestarts = 0;
    // The chip takes and acknowledges a host COS word of channel 0 only this
    // long after the host handed it over (0: at once).
    uint32_t hostCosAckDelayMs = 0;

    // The DPM.
    uint8_t dpm[0x10000] = {};
    uint32_t u32(uint32_t offset) const;
    uint16_t u16(uint32_t offset) const;
    void setU32(uint32_t offset, uint32_t v);
    void setU16(uint32_t offset, uint16_t v);

    // What the host sent.
    std::vector<std::vector<uint8_t>> frames;
    struct Packet
    {
        int channel; // -1 the system channel, 0 communication channel 0
        std::vector<uint8_t> bytes;
        uint32_t command() const;
    };
    std::vector<Packet> packets;
    std::vector<uint32_t> hostCos; // every host COS word the chip took
    // Answers withheld: requests with these commands get no confirmation.
    std::set<uint32_t> withhold;
    // A busy firmware: the host's packet stays in the send mailbox of
    // channel 0 while set, and is taken with the first frame after.
    bool holdSendMailbox = false;
    // Answers with a non-zero status, by request command.
    std::map<uint32_t, uint32_t> answerStatus;
    // The four version words of the firmware identification.
    uint16_t version[4] = {3, 4, 5, 6};
    // A model of the firmware's protocol stack sees every request first
    // (after withhold): true when it answered, with cnf (prepared as the
    // data-less confirmation) to deliver, or cnf emptied to withhold it.
    std::function<bool(int channel, const std::vector<uint8_t>& request, std::vector<uint8_t>& cnf)> stack;
    // Sees every answer (command bit 0 set) the host sends, after recording.
    std::function<void(int channel, const std::vector<uint8_t>& answer)> hostAnswer;
    // Puts a packet into a receive mailbox (queued while one waits).
    void deliver(int channel, const std::vector<uint8_t>& packet);
    bool resetHeld() const { return mResetLow; }
    bool running() const { return mRunning; }

    // Process data of communication channel 0 (NetxChipProcessData.cpp).
    // Handshake modes at 0x320 (input) and 0x322 (output): 2 handshake,
    // 3 none. The output area starts granted to the host.
    void setHandshakeModes(uint8_t input, uint8_t output);
    // The controller's input bytes (at most 140): handed over at 0x2980 with
    // the next handshake, written at once without handshake.
    void setInput(const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> inputImage;
    uint32_t inputDeliveries = 0;
    // Every output image the host handed over (outputCaptureLength bytes at
    // 0x1300).
    std::vector<std::vector<uint8_t>> outputImages;
    uint32_t outputCaptureLength = 64;
    // Watchdog: after the host copies 0x324 into 0x30C the value counts on
    // (skipping 0); 0 means the netX runs none.
    bool watchdogFrozen = false;
    // A reset ends the freeze (a hung firmware starts afresh).
    bool thawWatchdogOnReset = false;
    uint32_t watchdogCopies = 0;
    void setWatchdog(uint32_t value);
    // The netX's own COS word (bit 2 bus on): signalled with netX bit 3, a
    // change while the previous one is unacknowledged waits for it.
    void setNetxCos(uint32_t cos);
    uint32_t netxCosAcks = 0;

    // File services on channel 0 (NetxChipFiles.cpp): files by channel
    // number and name; the block size granted (0: the one requested); a
    // wrong CRC; extra bytes in every data part beyond the block size.
    // Downloads store their file when the last block arrived; the directory
    // list names the files (type 2) and directories (type 1) of a channel
    // number, in name order.
    std::map<std::pair<uint32_t, std::string>, std::vector<uint8_t>> files;
    std::set<std::pair<uint32_t, std::string>> directories;
    uint32_t grantBlockSize = 0;
    bool corruptCrc = false;
    uint32_t oversizeData = 0;

private:
    void advance();
    void boot();
    void onWrite(uint32_t offset, uint32_t length);
    void serviceChannel(int channel);
    void answer(int channel, const std::vector<uint8_t>& request);
    void pump(int channel);
    uint16_t netxFlags(int channel) const;
    uint16_t hostFlags(int channel) const;
    void setNetxFlags(int channel, uint16_t f);
    void bootProcessData();
    void serviceProcessData(uint16_t host, uint16_t netx);
    void onHostCos(uint32_t cos);
    void takeHostCos();
    bool mHostCosWaiting = false;
    uint32_t mHostCosAt = 0;
    void onHostWatchdog();
    void signalCos();
    bool answerFileService(int channel, const std::vector<uint8_t>& request, std::vector<uint8_t>& cnf);
    bool mCosPending = false;
    bool mSendHeld = false; // a packet waits in the held send mailbox
    uint16_t mHostSeen = 0;
    struct Upload
    {
        std::vector<uint8_t> data;
        uint32_t blockSize = 0;
        uint32_t next = 0;
        uint32_t crc = 0;
        bool active = false;
    } mUpload;
    struct Download
    {
        uint32_t channelNumber = 0;
        std::string name;
        std::vector<uint8_t> data;
        bool active = false;
    } mDownload;

    std::function<uint32_t()> mTick;
    bool mResetLow = false;
    bool mBooting = false;
    bool mRunning = false;
    uint32_t mBootAt = 0;
    bool mInitPending = false;
    uint32_t mInitEnd = 0;
    std::deque<std::vector<uint8_t>> mPending[2];
};

} // namespace netxsim
