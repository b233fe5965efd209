/*
 * Provides the links with interface addresses, a CPU load text, the time, the thread id, and
 * counters that say when a statistics line is due. State between calls lives with the caller:
 * cpuLoad updates the two sums passed to it, transmit and receive the fields of LinkStatistics.
 */
#include "LinkStatistics.h"

#include "OxRoot.h"

#include <QDateTime>
#include <QNetworkInterface>

#include <cstdio>

#include <sys/syscall.h>
#include <unistd.h>

namespace commlinks {

void getAddresses(const char* interfaceName, int& index, QHostAddress& local, QHostAddress& peer)
{
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        if (interface.name() != QLatin1String(interfaceName)) {
            continue;
        }
        index = interface.index();
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) {
                local = entry.ip();
                // Flipping both low bits pairs the two hosts of the subnet: an address ending in
                // binary 01 yields 10, and 10 yields 01.
                peer = QHostAddress(entry.ip().toIPv4Address() ^ 3u);
                return;
            }
        }
        return;
    }
}

QString cpuLoad(std::uint64_t& previousIdle, std::uint64_t& previousTotal)
{
    const std::string path = oxPath("/proc/stat");
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return QString();
    }
    char name[32];
    unsigned user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    // The width 31 leaves room for the terminator in name; a full line gives 9 conversions.
    const int n =
        std::fscanf(f, "%31s %u %u %u %u %u %u %u %u", name, &user, &nice, &system, &idle, &iowait, &irq, &softirq, &steal);
    std::fclose(f);
    if (n < 9) {
        return QString();
    }
    const std::uint32_t idleSum = idle + iowait;
    const std::uint32_t busy = user + nice + system + irq + softirq + steal;
    const std::uint64_t total = std::uint64_t(idleSum) + busy;
    // With previous sums of zero the first reading covers all ticks counted so far. Later, 200 new
    // ticks of which 175 are idle give 12.5%.
    const std::uint64_t dTotal = total - previousTotal;
    const std::uint64_t dIdle = idleSum - previousIdle;
    previousIdle = idleSum;
    previousTotal = total;
    // No tick in between is no load (rather than 0 / 0).
    const float load = dTotal == 0 ? 0.0f : float(dTotal - dIdle) * 100.0f / float(dTotal);
    return QString::asprintf("%.1f%%", static_cast<double>(load));
}

std::int64_t nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

long kernelThreadId()
{
    return static_cast<long>(syscall(SYS_gettid));
}

bool LinkStatistics::transmit(std::int64_t now, std::int32_t& count)
{
    count = mTxCount;
    bool due = false;
    // With epoch milliseconds and a start of 0, the first call is already due.
    if (now - mTxWindowStart >= WindowMs) {
        due = true;
        mTxWindowStart = now;
    }
    ++mTxCount;
    return due;
}

bool LinkStatistics::receive(std::int64_t now, std::int64_t bytes, float& rate, std::int32_t& count)
{
    count = mRxCount;
    bool due = false;
    const std::int64_t window = now - mRxWindowStart;
    if (window >= WindowMs) {
        // 32000000 bytes in 16000 ms give 2000000 B/s, then 2000 kB/s. The current block is added
        // afterwards and counts in the new window.
        rate = static_cast<float>((mRxBytes * 1000) / window) * 0.001f;
        due = true;
        mRxWindowStart = now;
        mRxBytes = 0;
    }
    mRxBytes += bytes;
    ++mRxCount;
    return due;
}

} // namespace commlinks
