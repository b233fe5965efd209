// Link states: the kernel's routing netlink link notifications (only the
// kernel's: a message from any other sender is dropped), the flags of an
// interface at start-up, and the WLAN status LED.

#include "ChannelEthernet.h"

#include "NetlinkLinks.h"
#include "StatusLeds.h"
#include "TimeUtils.h"
#include "TrackObject.h"

#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

ItqPointer stateRecord(quint32 state)
{
    const timespec now = TimeUtils::getTime();
    ItqPointer record = std::make_shared<Itq>(1, now.tv_sec, now.tv_nsec);
    record->setQuality(0);
    record->setValue(state, 0);
    return record;
}

} // namespace

bool ChannelEthernet::setupInterfaceListener()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        TRACK_ERROR("Can't create netlink socket (" << std::strerror(errno) << ")");
        return false;
    }
    sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    // The kernel picks the port: a fixed one (the process id) would collide
    // with any other netlink socket of the process.
    address.nl_pid = 0;
    address.nl_groups = RTMGRP_LINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        TRACK_ERROR("Can't bind netlink socket (" << std::strerror(errno) << ")");
        ::close(fd);
        return false;
    }
    mNetlinkDescriptor = fd;
    mLinkNotifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    if (thread() != QThread::currentThread()) {
        mLinkNotifier->moveToThread(thread());
        // Switched off in its own thread as that thread ends, so that the
        // channel's destruction elsewhere later has nothing to switch off.
        QSocketNotifier* notifier = mLinkNotifier;
        QObject::connect(thread(), &QThread::finished, notifier, [notifier] { notifier->setEnabled(false); },
                         Qt::DirectConnection);
    }
    QObject::connect(mLinkNotifier, &QSocketNotifier::activated, this, &ChannelEthernet::netlinkDataAvailable);
    return true;
}

quint32 ChannelEthernet::netlinkPort() const
{
    sockaddr_nl address {};
    socklen_t length = sizeof address;
    if (mNetlinkDescriptor < 0 ||
        ::getsockname(mNetlinkDescriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return address.nl_pid;
}

void ChannelEthernet::netlinkDataAvailable()
{
    if (mNetlinkDescriptor < 0) {
        return;
    }
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        sockaddr_nl sender {};
        socklen_t senderLength = sizeof sender;
        const ssize_t n = ::recvfrom(mNetlinkDescriptor, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // EAGAIN: everything buffered has been read. ENOBUFS: the kernel
            // dropped notifications; the next ones come all the same.
            return;
        }
        // Only the kernel (port 0) reports link changes; the header's own
        // port field is the sender's word and proves nothing.
        if (senderLength < sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0) {
            continue;
        }
        handleNetlinkBuffer(buffer.data(), std::size_t(n));
    }
}

void ChannelEthernet::handleNetlinkBuffer(const unsigned char* data, std::size_t size)
{
    const netlinklinks::WalkEnd end =
        netlinklinks::walkMessages(data, size, [this](const QByteArray& name, std::uint32_t flags) {
            if (name == "eth0") {
                signalEthStatus(netlinklinks::flags2State(flags));
            } else if (name == "usb0") {
                signalUsbStatus(netlinklinks::flags2State(flags));
            } else if (name == "wlan0") {
                signalWlanStatus(netlinklinks::flags2State(flags | netlinklinks::kFlagUp));
            }
        });
    if (end == netlinklinks::WalkEnd::ErrorMessage) {
        TRACK_ERROR("Read_netlink: Message is an error - decode TBD");
    }
}

bool ChannelEthernet::getInterfaceFlags(const QByteArray& name, quint32& flags)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TRACK_ERROR("Failed to create socket (" << std::strerror(errno) << ")");
        return false;
    }
    ifreq request {};
    std::memcpy(request.ifr_name, name.constData(), std::min<std::size_t>(std::size_t(name.size()), IFNAMSIZ - 1));
    const int result = ::ioctl(fd, SIOCGIFFLAGS, &request);
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        if (error != ENODEV) {
            TRACK_ERROR("Failed to get flags via ioctl (" << std::strerror(error) << ")");
        }
        return false;
    }
    flags = static_cast<quint16>(request.ifr_flags);
    return true;
}

bool ChannelEthernet::notifyInterfaceStatus()
{
    quint32 flags = 0;
    if (!getInterfaceFlags("eth0", flags)) {
        flags = 0;
    }
    signalEthStatus(netlinklinks::flags2State(flags));
    if (mReceivingConfig.mParams.modulExistenceWLAN == 1) {
        flags = 0;
        if (!getInterfaceFlags("wlan0", flags)) {
            flags = 0;
        }
        signalWlanStatus(netlinklinks::flags2State(flags | netlinklinks::kFlagUp));
    }
    return true;
}

void ChannelEthernet::signalEthStatus(quint32 state) { emit signalStatus(stateRecord(state)); }

void ChannelEthernet::signalUsbStatus(quint32 state) { emit signalUsbstatus(stateRecord(state)); }

void ChannelEthernet::signalWlanStatus(quint32 state)
{
    // The LED first: whoever sees the new state finds the LED set already.
    statusleds::setWLanStatusLed(state == netlinklinks::StateRunning);
    emit signalWlanstatus(stateRecord(state));
}
