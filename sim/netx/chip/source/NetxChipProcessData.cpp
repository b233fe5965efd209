// The chip model's process-data areas, watchdog and own COS changes on
// communication channel 0.

#include "NetxChip.h"

#include "NetxDpmLayout.h"

#include <algorithm>
#include <cstring>

namespace netxsim {

namespace {

const uint32_t kCh = netx_channel_base(0);
const uint32_t kCos = kCh + NETX_DPM_CH_COMMON_STATUS;
const uint32_t kInMode = kCos + 16;
const uint32_t kOutMode = kCos + 18;
const uint32_t kWatchdog = kCos + 20;
const uint32_t kHostWatchdog = kCh + NETX_DPM_CH_CONTROL + 4;
const uint32_t kPdIn = kCh + NETX_DPM_CH_PD_IN;
const uint32_t kPdOut = kCh + NETX_DPM_CH_PD_OUT;
const uint32_t kInputMax = 140;

} // namespace

void NetxChip::bootProcessData()
{
    dpm[kInMode] = 2;
    dpm[kOutMode] = 2;
    setU32(kWatchdog, 1);
    mCosPending = false;
    mHostSeen = 0;
    // Both areas start with the host: with handshake the host owns an area
    // while its bits differ.
    setNetxFlags(0, netxFlags(0) | NETX_HSF_PD_OUT | NETX_HSF_PD_IN);
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(inputImage.size()), kInputMax);
    if (n)
        std::memcpy(dpm + kPdIn, inputImage.data(), n);
}

void NetxChip::setHandshakeModes(uint8_t input, uint8_t output)
{
    dpm[kInMode] = input;
    dpm[kOutMode] = output;
}

void NetxChip::setInput(const std::vector<uint8_t>& bytes)
{
    inputImage.assign(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), kInputMax));
    // Without handshake, or while the area is the host's, the bytes are
    // there at once; else they follow with the next handover.
    if (!inputImage.empty() && (dpm[kInMode] != 2 || ((netxFlags(0) ^ hostFlags(0)) & NETX_HSF_PD_IN)))
        std::memcpy(dpm + kPdIn, inputImage.data(), inputImage.size());
}

void NetxChip::serviceProcessData(uint16_t host, uint16_t netx)
{
    const uint16_t toggled = static_cast<uint16_t>(host ^ mHostSeen);
    mHostSeen = host;
    // Output: the host handed the area over (bits equal again).
    if (dpm[kOutMode] == 2 && (toggled & NETX_HSF_PD_OUT) && !((host ^ netx) & NETX_HSF_PD_OUT)) {
        outputImages.emplace_back(dpm + kPdOut, dpm + kPdOut + outputCaptureLength);
        netx ^= NETX_HSF_PD_OUT;
    }
    // Input: the host gave the area back; the next input follows at once.
    if (dpm[kInMode] == 2 && (toggled & NETX_HSF_PD_IN) && !((host ^ netx) & NETX_HSF_PD_IN)) {
        if (!inputImage.empty())
            std::memcpy(dpm + kPdIn, inputImage.data(), inputImage.size());
        ++inputDeliveries;
        netx ^= NETX_HSF_PD_IN;
    }
    // The netX COS word was acknowledged: a waiting change follows.
    if ((toggled & NETX_HSF_COS_NETX) && !((host ^ netx) & NETX_HSF_COS_NETX)) {
        ++netxCosAcks;
        if (mCosPending) {
            mCosPending = false;
            netx ^= NETX_HSF_COS_NETX;
        }
    }
    setNetxFlags(0, netx);
}

void NetxChip::onHostCos(uint32_t cos)
{
    if (!(cos & NETX_APP_COS_BUS_ON_ENABLE))
        return;
    uint32_t mine = u32(kCos);
    mine = (cos & NETX_APP_COS_BUS_ON) ? (mine | NETX_COS_BUS_ON) : (mine & ~uint32_t(NETX_COS_BUS_ON));
    setNetxCos(mine);
}

void NetxChip::setNetxCos(uint32_t cos)
{
    setU32(kCos, cos);
    signalCos();
}

void NetxChip::signalCos()
{
    const uint16_t netx = netxFlags(0);
    if ((netx ^ hostFlags(0)) & NETX_HSF_COS_NETX) {
        mCosPending = true; // the previous change is not acknowledged yet
        return;
    }
    setNetxFlags(0, netx ^ NETX_HSF_COS_NETX);
}

void NetxChip::setWatchdog(uint32_t value)
{
    setU32(kWatchdog, value);
}

void NetxChip::onHostWatchdog()
{
    const uint32_t value = u32(kWatchdog);
    if (u32(kHostWatchdog) != value)
        return;
    ++watchdogCopies;
    if (watchdogFrozen || value == 0)
        return;
    const uint32_t next = value + 1;
    setU32(kWatchdog, next == 0 ? 1 : next);
}

} // namespace netxsim
