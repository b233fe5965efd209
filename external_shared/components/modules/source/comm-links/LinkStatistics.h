#pragma once
// What the TCP and UDP links over the USB network interface share: the
// address rule of the interface's four-address subnet, the throughput
// statistics lines and the CPU-load text.

#include <QHostAddress>
#include <QString>

#include <cstdint>

namespace commlinks {

// The first interface named exactly interfaceName: its index, and from its
// first IPv4 entry the own address and the peer's (the two lowest bits
// inverted). Writes only what it finds.
void getAddresses(const char* interfaceName, int& index, QHostAddress& local, QHostAddress& peer);

// The busy share of the CPU ticks since the previous reading of
// oxPath("/proc/stat"), as "12.5%"; "" when the file is unreadable or short
// (the previous sums stay). With no tick in between: "0.0%".
QString cpuLoad(std::uint64_t& previousIdle, std::uint64_t& previousTotal);

std::int64_t nowMs();
long kernelThreadId();

struct LinkStatistics
{
    static constexpr std::int64_t WindowMs = 16000;
    std::int64_t mTxWindowStart = 0;
    std::int32_t mTxCount = 0;
    std::int64_t mRxWindowStart = 0;
    std::int64_t mRxBytes = 0;
    std::int32_t mRxCount = 0;
    std::uint64_t mCpuIdle = 0;
    std::uint64_t mCpuTotal = 0;

    // The transmit step: true when a line is due (its counter is mTxCount
    // before the increment, handed out in count).
    bool transmit(std::int64_t now, std::int32_t& count);
    // The receive step: true when a line is due, with the closed window's
    // rate in kB/s and the counter before this block.
    bool receive(std::int64_t now, std::int64_t bytes, float& rate, std::int32_t& count);
};

} // namespace commlinks
