#pragma once
// Routing netlink link notifications as the kernel sends them: the walk
// over one received buffer, bounded by the buffer and by each message's
// own length, and the link state of interface flags.

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace netlinklinks {

// Link states: down, up without a running link, up and running.
enum InterfaceState : std::uint32_t { StateDown = 0, StateUp = 1, StateRunning = 2 };

constexpr std::uint32_t kFlagUp = 0x1;
constexpr std::uint32_t kFlagRunning = 0x40;

std::uint32_t flags2State(std::uint32_t flags);

enum class WalkEnd { Done, ErrorMessage };

// Calls link(name, flags) for every new-link or deleted-link message that
// carries an interface name ending within its attribute. Stops at a
// truncated message, at the end of a multi-part answer, or (ErrorMessage)
// at an error message.
WalkEnd walkMessages(const unsigned char* data, std::size_t size,
                     const std::function<void(const QByteArray& name, std::uint32_t flags)>& link);

} // namespace netlinklinks
