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
    // A status byte to answer instead of the computed one (-1: computed).
    int forcedStatus = -1;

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
