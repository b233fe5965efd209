/*
 * Walks a buffer of routing netlink messages and hands the interface name and flags of each link
 * message to a callback; flags2State reduces such flags to one of three states. An outer loop
 * steps from message to message, an inner one from attribute to attribute, both in multiples of
 * four bytes. Every length is compared with what remains before it is used, so the subtractions of
 * unsigned sizes cannot wrap. Nothing is kept between calls.
 */
#include "NetlinkLinks.h"

#include <cstring>

namespace netlinklinks {

namespace {

constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kInfoSize = 16;
constexpr std::uint16_t kTypeError = 2;
constexpr std::uint16_t kTypeDone = 3;
constexpr std::uint16_t kTypeNewLink = 16;
constexpr std::uint16_t kTypeDelLink = 17;
constexpr std::uint16_t kAttributeName = 3;

// Copies the bytes out because p may be misaligned for T; the caller must have checked that
// sizeof(T) bytes are there.
template <typename T>
T readAt(const unsigned char* p)
{
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

constexpr std::size_t align4(std::size_t n) { return (n + 3u) & ~std::size_t(3u); }

} // namespace

std::uint32_t flags2State(std::uint32_t flags)
{
    if ((flags & kFlagUp) && (flags & kFlagRunning)) {
        return StateRunning;
    }
    return (flags & kFlagUp) ? StateUp : StateDown;
}

WalkEnd walkMessages(const unsigned char* data, std::size_t size,
                     const std::function<void(const QByteArray& name, std::uint32_t flags)>& link)
{
    std::size_t offset = 0;
    while (size - offset >= kHeaderSize) {
        const unsigned char* message = data + offset;
        const std::size_t remaining = size - offset;
        const std::uint32_t length = readAt<std::uint32_t>(message);
        const std::uint16_t type = readAt<std::uint16_t>(message + 4);
        // A length below the header's, such as 0, would let the walk stand still or land inside a
        // header.
        if (length < kHeaderSize || length > remaining || type == kTypeDone) {
            break;
        }
        if (type == kTypeError) {
            return WalkEnd::ErrorMessage;
        }
        if ((type == kTypeNewLink || type == kTypeDelLink) && length >= kHeaderSize + kInfoSize) {
            // Byte 24 is the 16 bytes of netlink header plus 8 into ifinfomsg, where its flags
            // stand.
            const std::uint32_t flags = readAt<std::uint32_t>(message + 24);
            std::size_t at = kHeaderSize + kInfoSize;
            QByteArray name;
            bool hasName = false;
            while (length - at >= 4) {
                const std::uint16_t attributeLength = readAt<std::uint16_t>(message + at);
                const std::uint16_t attributeType = readAt<std::uint16_t>(message + at + 2);
                if (attributeLength < 4 || attributeLength > length - at) {
                    break;
                }
                // The first name that ends within its attribute wins; one without a zero byte is
                // passed over and the search goes on.
                if (attributeType == kAttributeName && !hasName) {
                    const char* text = reinterpret_cast<const char*>(message + at + 4);
                    const std::size_t textSize = attributeLength - 4u;
                    const void* end = std::memchr(text, 0, textSize);
                    if (end != nullptr) {
                        name = QByteArray(text, int(static_cast<const char*>(end) - text));
                        hasName = true;
                    }
                }
                // An attribute holding "eth0" and its zero is 4 + 5 = 9 bytes long and takes up
                // 12. The last one may lack its padding, so a step that reaches the end stops the
                // loop.
                const std::size_t step = align4(attributeLength);
                if (step >= length - at) {
                    break;
                }
                at += step;
            }
            if (hasName) {
                link(name, flags);
            }
        }
        const std::size_t step = align4(length);
        if (step >= remaining) {
            break;
        }
        offset += step;
    }
    return WalkEnd::Done;
}

} // namespace netlinklinks
