/*
 * Plays the netX side of the dual-port memory, one SPI frame at a time. Each transfer first lets
 * advance run whatever has come due, then reads or writes dpm. A write that touches a handshake
 * cell goes through onWrite to serviceChannel, which takes the host's packet; answer builds the
 * confirmation, and deliver and pump place it in the receive mailbox. For mailboxes and COS words,
 * a flag bit that differs between host and netX means something is handed over, and equal bits
 * mean it was taken. Deadlines are checked only when a frame arrives.
 */
#include "NetxChip.h"

#include "NetxDpmLayout.h"

#include <cstring>

namespace netxsim {

namespace {

// Index into mPending: the system channel (-1) queues in 0, communication channel 0 in 1.
int slot(int channel)
{
    return channel < 0 ? 0 : 1;
}

uint32_t sendMbx(int channel)
{
    return channel < 0 ? NETX_DPM_SYS_SEND_MBX : netx_channel_base(0) + NETX_DPM_CH_SEND_MBX;
}

uint32_t recvMbx(int channel)
{
    return channel < 0 ? NETX_DPM_SYS_RECV_MBX : netx_channel_base(0) + NETX_DPM_CH_RECV_MBX;
}

uint32_t mbxSize(int channel)
{
    return channel < 0 ? NETX_DPM_SYS_MBX_SIZE : NETX_DPM_CH_MBX_SIZE;
}

// Gives 0 for a field that does not lie wholly inside the packet, so a short packet is not read
// past its end.
uint32_t get32(const std::vector<uint8_t>& p, uint32_t at)
{
    uint32_t v = 0;
    if (p.size() >= at + 4)
        std::memcpy(&v, p.data() + at, 4);
    return v;
}

void put32(std::vector<uint8_t>& p, uint32_t at, uint32_t v)
{
    if (p.size() < at + 4)
        p.resize(at + 4);
    std::memcpy(p.data() + at, &v, 4);
}

} // namespace

uint32_t NetxChip::Packet::command() const
{
    return get32(bytes, NETX_PKT_CMD);
}

NetxChip::NetxChip(std::function<uint32_t()> tick) : mTick(std::move(tick))
{
}

// The copy allows unaligned offsets and uses the byte order of the machine running the model,
// which fits the DPM on a little-endian one. The offset is not checked: it must leave room for all
// 4 bytes, so 0xFFFC at most.
uint32_t NetxChip::u32(uint32_t offset) const
{
    uint32_t v;
    std::memcpy(&v, dpm + offset, 4);
    return v;
}

uint16_t NetxChip::u16(uint32_t offset) const
{
    uint16_t v;
    std::memcpy(&v, dpm + offset, 2);
    return v;
}

void NetxChip::setU32(uint32_t offset, uint32_t v)
{
    std::memcpy(dpm + offset, &v, 4);
}

void NetxChip::setU16(uint32_t offset, uint16_t v)
{
    std::memcpy(dpm + offset, &v, 2);
}

// The system channel keeps its flags in single bytes, channel 0 in 16-bit words with the host's
// word 2 bytes after the netX's.
uint16_t NetxChip::netxFlags(int channel) const
{
    return channel < 0 ? dpm[NETX_DPM_SYS_NETX_FLAGS] : u16(NETX_DPM_CHANNEL_HANDSHAKE);
}

uint16_t NetxChip::hostFlags(int channel) const
{
    return channel < 0 ? dpm[NETX_DPM_SYS_HOST_FLAGS] : u16(NETX_DPM_CHANNEL_HANDSHAKE + 2);
}

void NetxChip::setNetxFlags(int channel, uint16_t f)
{
    if (channel < 0)
        dpm[NETX_DPM_SYS_NETX_FLAGS] = static_cast<uint8_t>(f);
    else
        setU16(NETX_DPM_CHANNEL_HANDSHAKE, f);
}

// Only a rise after a low level schedules a boot, so a repeated high level leaves a running chip
// alone.
void NetxChip::gpio(int line, bool level)
{
    if (line != 0)
        return;
    if (!level) {
        mResetLow = true;
        mBooting = mRunning = false;
        if (thawWatchdogOnReset)
            watchdogFrozen = false;
        std::memset(dpm, 0, sizeof dpm);
    } else if (mResetLow) {
        mResetLow = false;
        mBooting = true;
        mBootAt = mTick() + bootDelayMs;
    }
}

void NetxChip::bootNow()
{
    mResetLow = false;
    boot();
}

// Whatever the host should find after a start has to be written after the memset, which wipes the
// state of the previous run.
void NetxChip::boot()
{
    mBooting = false;
    mRunning = true;
    std::memset(dpm, 0, sizeof dpm);
    if (!blankCookie)
        std::memcpy(dpm + NETX_DPM_SYSINFO, romLoader ? "BOOT" : "netX", 4);
    dpm[NETX_DPM_SYS_NETX_FLAGS] = NETX_HSF_READY;
    setU32(NETX_DPM_CONFIG_WINDOW + 16, 0x17);
    setU16(NETX_DPM_CHANNEL_INFO, 10);     // communication class: IO device
    setU16(NETX_DPM_CHANNEL_INFO + 2, 21); // protocol class: PROFINET IO device
    setU16(NETX_DPM_SYS_SEND_MBX, 1);
    setU16(sendMbx(0), 1);
    setU32(netx_channel_base(0) + NETX_DPM_CH_COMMON_STATUS, NETX_COS_READY | NETX_COS_RUN);
    // Queued answers, a pending initialization and a delayed COS word belong to the run before;
    // kept, they would show up in the new one.
    mPending[0].clear();
    mPending[1].clear();
    mInitPending = false;
    mHostCosWaiting = false;
    bootProcessData();
}

void NetxChip::advance()
{
    const uint32_t now = mTick();
    // The signed difference keeps deadlines right when the 32-bit tick wraps: started at
    // 0xFFFFFFDE with 50 ms, the boot is due at 0x10, and at 0xFFFFFFF0 the difference is -32, so
    // not yet.
    if (mBooting && static_cast<int32_t>(now - mBootAt) >= 0)
        boot();
    if (mHostCosWaiting && static_cast<int32_t>(now - mHostCosAt) >= 0) {
        mHostCosWaiting = false;
        takeHostCos();
    }
    if (mInitPending && static_cast<int32_t>(now - mInitEnd) >= 0) {
        mInitPending = false;
        setNetxCos(NETX_COS_READY | NETX_COS_RUN);
    }
    // The host does not signal a held packet again, so the mailbox has to be serviced from here
    // once the hold ends.
    if (mSendHeld && !holdSendMailbox) {
        mSendHeld = false;
        serviceChannel(0);
    }
}

void NetxChip::transfer(const uint8_t* tx, uint8_t* rx, uint32_t length)
{
    advance();
    frames.emplace_back(tx, tx + length);
    std::memset(rx, 0, length);
    if (length == 0)
        return;
    // A lone zero byte asks for the status. It is answered even in reset or during the boot, when
    // other frames read back as zeros.
    if (length == 1 && tx[0] == 0) {
        const bool ready = !mResetLow && mRunning;
        rx[0] = forcedStatus >= 0 ? static_cast<uint8_t>(forcedStatus) : (ready ? 0x11 : 0x13);
        return;
    }
    if (mResetLow || !mRunning)
        return; // nothing answers on the DPM
    // Address bits above 15 are dropped: 0x01 0x29 0x80 addresses 0x2980.
    const uint32_t offset = (uint32_t(tx[0] & 0x0F) << 16 | uint32_t(tx[1]) << 8 | tx[2]) & 0xFFFF;
    if (tx[0] & NETX_SPI_READ_FLAG) {
        if (length < NETX_SPI_READ_HEADER)
            return;
        const uint32_t n = length - NETX_SPI_READ_HEADER;
        for (uint32_t i = 0; i < n; ++i)
            rx[NETX_SPI_READ_HEADER + i] = dpm[(offset + i) & 0xFFFF];
    } else {
        if (length < NETX_SPI_WRITE_HEADER)
            return;
        const uint32_t n = length - NETX_SPI_WRITE_HEADER;
        // The whole payload is stored before onWrite looks at it, so a frame carrying both data
        // and its handshake flag works.
        for (uint32_t i = 0; i < n; ++i)
            dpm[(offset + i) & 0xFFFF] = tx[NETX_SPI_WRITE_HEADER + i];
        onWrite(offset, n);
    }
}

void NetxChip::onWrite(uint32_t offset, uint32_t length)
{
    // True when the written range overlaps the cell at all, so a one-byte write to the upper half
    // of a flag word counts too.
    const auto touches = [&](uint32_t at, uint32_t n) { return offset < at + n && at < offset + length; };
    // A restart needs the cookie already in memory when the flag byte is written; writing the
    // cookie afterwards triggers nothing.
    if (touches(NETX_DPM_SYS_HOST_FLAGS, 1) && (dpm[NETX_DPM_SYS_HOST_FLAGS] & NETX_HSF_SYS_RESET)
        && u32(NETX_DPM_SYS_CONTROL) == NETX_SYS_RESET_COOKIE) {
        ++systemRestarts;
        mRunning = false;
        mBooting = true;
        mBootAt = mTick() + bootDelayMs;
        std::memset(dpm, 0, sizeof dpm);
        return;
    }
    if (touches(NETX_DPM_SYS_HOST_FLAGS, 1))
        serviceChannel(-1);
    if (touches(NETX_DPM_CHANNEL_HANDSHAKE + 2, 2))
        serviceChannel(0);
    if (touches(netx_channel_base(0) + NETX_DPM_CH_CONTROL + 4, 4))
        onHostWatchdog();
}

// Compares one snapshot of the host's flags with the netX's, which are read again after steps that
// may have flipped them. Requests (command bit 0 clear) are answered, while the host's own answers
// only go to hostAnswer.
void NetxChip::serviceChannel(int channel)
{
    const uint16_t host = hostFlags(channel);
    uint16_t netx = netxFlags(channel);
    // Send mailbox: the host handed over a packet.
    const bool held = channel == 0 && holdSendMailbox;
    if ((host ^ netx) & NETX_HSF_SEND_MBX)
        mSendHeld = held;
    if (((host ^ netx) & NETX_HSF_SEND_MBX) && !held) {
        const uint32_t base = sendMbx(channel) + NETX_MBX_HEADER;
        std::vector<uint8_t> p(dpm + base, dpm + base + NETX_PACKET_HEADER);
        uint32_t len = get32(p, NETX_PKT_LEN);
        // The length field comes from the host and is cut to what the mailbox can hold.
        if (len > mbxSize(channel) - NETX_PACKET_HEADER)
            len = mbxSize(channel) - NETX_PACKET_HEADER;
        p.insert(p.end(), dpm + base + NETX_PACKET_HEADER, dpm + base + NETX_PACKET_HEADER + len);
        packets.push_back({channel, p});
        // The acknowledgement is stored before answering, because pump flips the receive bit in
        // the same flags; writing this copy back later would undo that.
        netx ^= NETX_HSF_SEND_MBX;
        setNetxFlags(channel, netx);
        if (!(get32(p, NETX_PKT_CMD) & 1))
            answer(channel, p);
        else if (hostAnswer)
            hostAnswer(channel, p);
    }
    // Receive mailbox: the host took the waiting packet.
    netx = netxFlags(channel);
    // Equal bits mean the receive mailbox is free, so the next queued packet can go in.
    if (!((host ^ netx) & NETX_HSF_RECV_MBX)) {
        setU16(recvMbx(channel), 0);
        pump(channel);
    }
    // Host COS word.
    if (channel >= 0 && ((host ^ netx) & NETX_HSF_COS_HOST) && !mHostCosWaiting) {
        // The deadline is set once per COS word; other handshake writes during the delay do not
        // push it back.
        if (hostCosAckDelayMs != 0) {
            mHostCosWaiting = true;
            mHostCosAt = mTick() + hostCosAckDelayMs;
        } else {
            takeHostCos();
        }
    }
    // The netX flags are read afresh since takeHostCos may have changed them, and
    // serviceProcessData writes the whole word back.
    if (channel >= 0)
        serviceProcessData(host, netxFlags(0));
}

// Reads the control word when it is taken, not when it was handed over. An initialization clears
// the common status, and advance reports ready and run after channelInitMs. The flags are read
// again for the acknowledgement because onHostCos may have flipped the netX COS bit.
void NetxChip::takeHostCos()
{
    const uint32_t cos = u32(netx_channel_base(0) + NETX_DPM_CH_CONTROL);
    hostCos.push_back(cos);
    onHostCos(cos);
    if (cos & NETX_APP_COS_INITIALIZATION) {
        setU32(netx_channel_base(0) + NETX_DPM_CH_COMMON_STATUS, 0);
        mInitPending = true;
        mInitEnd = mTick() + channelInitMs;
        setU32(netx_channel_base(0) + NETX_DPM_CH_CONTROL, cos & ~uint32_t(NETX_APP_COS_INITIALIZATION));
    }
    setNetxFlags(0, netxFlags(0) ^ NETX_HSF_COS_HOST);
}

// The confirmation starts as a copy of the request's header with command plus one, such as 0x1EB7
// for 0x1EB6, no data and a status. A status set in answerStatus bypasses the stack and the
// built-in services; a command nobody handles is confirmed with status 0 and no data.
void NetxChip::answer(int channel, const std::vector<uint8_t>& request)
{
    const uint32_t cmd = get32(request, NETX_PKT_CMD);
    if (withhold.count(cmd))
        return;
    std::vector<uint8_t> cnf(request.begin(), request.begin() + NETX_PACKET_HEADER);
    put32(cnf, NETX_PKT_CMD, cmd + 1);
    const auto st = answerStatus.find(cmd);
    put32(cnf, NETX_PKT_STATE, st == answerStatus.end() ? 0 : st->second);
    put32(cnf, NETX_PKT_LEN, 0);
    if (stack && st == answerStatus.end() && stack(channel, request, cnf)) {
        if (!cnf.empty())
            deliver(channel, cnf);
        return;
    }
    if (cmd == 0x1EB6 && st == answerStatus.end()) {
        std::vector<uint8_t> data(116 - NETX_PACKET_HEADER, 0);
        for (int i = 0; i < 4; ++i)
            std::memcpy(data.data() + 2 * i, &version[i], 2);
        cnf.insert(cnf.end(), data.begin(), data.end());
        put32(cnf, NETX_PKT_LEN, static_cast<uint32_t>(data.size()));
    }
    if (st == answerStatus.end())
        answerFileService(channel, request, cnf);
    deliver(channel, cnf);
}

void NetxChip::deliver(int channel, const std::vector<uint8_t>& packet)
{
    mPending[slot(channel)].push_back(packet);
    pump(channel);
}

// Moves at most one packet, and only into a free mailbox. The flipped bit makes it the host's; the
// rest of the queue waits until serviceChannel sees the bits equal again.
void NetxChip::pump(int channel)
{
    auto& q = mPending[slot(channel)];
    if (q.empty())
        return;
    const uint16_t host = hostFlags(channel);
    const uint16_t netx = netxFlags(channel);
    if ((host ^ netx) & NETX_HSF_RECV_MBX)
        return; // the previous packet still waits
    const std::vector<uint8_t> p = q.front();
    q.pop_front();
    const uint32_t base = recvMbx(channel);
    const uint32_t n = static_cast<uint32_t>(p.size()) < NETX_MBX_HEADER + mbxSize(channel)
                           ? static_cast<uint32_t>(p.size())
                           : mbxSize(channel);
    std::memcpy(dpm + base + NETX_MBX_HEADER, p.data(), n);
    setU16(base, 1);
    setNetxFlags(channel, netx ^ NETX_HSF_RECV_MBX);
}

} // namespace netxsim
