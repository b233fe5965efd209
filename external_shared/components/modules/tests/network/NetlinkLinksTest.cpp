// The walk over received netlink buffers: crafted messages, each buffer in
// a heap block of exactly its size, so that the sanitizers catch any read
// outside it.

#include "NetlinkLinks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The values go in by memcpy in host byte order, which is the order netlink headers use, and at
// any offset without an alignment demand. The caller must have sized the buffer first; nothing
// here grows it.
void put16(Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

struct Attribute
{
    // The length is kept apart from data, so that a case can claim 200 bytes where five are
    // present, or 0 for an attribute whose header is there.
    std::uint16_t length; // as written in the header
    std::uint16_t type;
    std::string data;     // bytes present
};

// One message: header, interface header, attributes; lengthField 0 means
// the true length.
Bytes message(std::uint16_t type, std::uint32_t flags, const std::vector<Attribute>& attributes,
              std::uint32_t lengthField = 0)
{
    // 32 bytes are the 16 of the message header and the 16 of the interface header: type at 4,
    // port id at 12, interface index at 20, flags at 24.
    Bytes b(32, 0);
    put16(b, 4, type);
    put32(b, 12, 0);
    put32(b, 20, 7);
    put32(b, 24, flags);
    for (const Attribute& a : attributes) {
        const std::size_t at = b.size();
        b.resize(at + 4 + a.data.size());
        put16(b, at, a.length);
        put16(b, at + 2, a.type);
        std::memcpy(b.data() + at + 4, a.data.data(), a.data.size());
        // Attributes start on 4-byte borders, and the padding is not counted in the attribute's
        // own length: "eth0" with its NUL has length 9 and takes 12 bytes.
        while (b.size() % 4) {
            b.push_back(0);
        }
    }
    put32(b, 0, lengthField ? lengthField : std::uint32_t(b.size()));
    return b;
}

// Type 3 is the interface name. The length counts the 4-byte header and the closing NUL, so "eth0"
// gives 4 + 4 + 1 = 9.
Attribute name(const std::string& n) { return {std::uint16_t(4 + n.size() + 1), 3, n + std::string(1, '\0')}; }

struct Seen
{
    std::string name;
    std::uint32_t flags;
    bool operator==(const Seen& o) const { return name == o.name && flags == o.flags; }
};

std::vector<Seen> walk(const Bytes& buffer, netlinklinks::WalkEnd* end = nullptr)
{
    // Exactly the buffer's bytes on the heap.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[buffer.size() ? buffer.size() : 1]);
    if (!buffer.empty()) {
        std::memcpy(exact.get(), buffer.data(), buffer.size());
    }
    std::vector<Seen> seen;
    // toStdString() copies the name, so the results outlive the block that is freed on return.
    const auto result = netlinklinks::walkMessages(exact.get(), buffer.size(), [&](const QByteArray& n, std::uint32_t f) {
        seen.push_back({n.toStdString(), f});
    });
    if (end) {
        *end = result;
    }
    return seen;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(NetlinkLinks, LinkStateOfFlags)
{
    // Up and running gives 2 and up alone 1; the multicast bit 0x1000 changes nothing. Running
    // without up counts as 0.
    EXPECT_EQ(netlinklinks::flags2State(0x1 | 0x40), 2u);
    EXPECT_EQ(netlinklinks::flags2State(0x1 | 0x1000), 1u);
    EXPECT_EQ(netlinklinks::flags2State(0x40), 0u);
    EXPECT_EQ(netlinklinks::flags2State(0), 0u);
}

TEST(NetlinkLinks, CraftedBuffersAreWalkedWithinTheirBounds)
{
    // The name stands behind another attribute in eth0 and before one in wlan0, so its position
    // must not matter.
    const Bytes eth0 = message(16, 0x41, {{8, 1, "abcd"}, name("eth0")});
    const Bytes usb0 = message(17, 0x1, {name("usb0")});
    const Bytes wlan0 = message(16, 0, {name("wlan0"), {8, 4, "\x05\x00\x00\x00"}});
    struct Case
    {
        const char* what;
        Bytes buffer;
        std::vector<Seen> expected;
    };
    Bytes truncated = message(16, 0x41, {name("wlan0")});
    // The header still says 44 bytes but 41 are left: the two padding bytes and the name's NUL are
    // gone.
    truncated.resize(truncated.size() - 3);
    Bytes unterminated = message(16, 0x41, {{8, 3, "eth0"}});
    Bytes overlong = message(16, 0x41, {{200, 3, std::string("eth0\0", 5)}});
    // A broken message length ends the walk, since the start of the next message depends on it:
    // eth0 behind the length 8 is not reported. An attribute length below 4 cannot cover its own
    // header, and stepping by 0 would stay in place, so the valid name after it is not reached.
    const std::vector<Case> cases = {
        {"three messages", join({eth0, usb0, wlan0}), {{"eth0", 0x41}, {"usb0", 0x1}, {"wlan0", 0}}},
        {"a truncated last message", join({eth0, truncated}), {{"eth0", 0x41}}},
        {"a length field past the end", join({eth0, message(16, 0x41, {name("usb0")}, 4096)}), {{"eth0", 0x41}}},
        {"a length field below the header", join({message(16, 1, {name("eth0")}, 8), eth0}), {}},
        {"attribute length 0", message(16, 0x41, {{0, 1, ""}, name("eth0")}), {}},
        {"attribute length 3", message(16, 0x41, {{3, 1, ""}, name("eth0")}), {}},
        {"attribute length past the message", overlong, {}},
        {"an unterminated name", unterminated, {}},
        {"a name attribute of 4 bytes", message(16, 0x41, {{4, 3, ""}}), {}},
        {"other message types are skipped", join({message(20, 0x41, {name("eth0")}), usb0}), {{"usb0", 0x1}}},
        {"the end of a multi-part answer stops", join({message(3, 0, {}), eth0}), {}},
        {"fewer than 16 bytes", Bytes(15, 0), {}},
        {"an empty buffer", Bytes(), {}},
        {"a message of header size only", join({message(16, 0, {}, 16)}), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(walk(c.buffer), c.expected) << c.what;
    }
}

TEST(NetlinkLinks, AnErrorMessageEndsTheBuffer)
{
    netlinklinks::WalkEnd end = netlinklinks::WalkEnd::Done;
    Bytes error(36, 0);
    // Type 2 is a netlink error: 16 bytes of header, 4 of error code and 16 for the header of the
    // request, 36 in all. eth0 before it is still reported, usb0 after it is not.
    put32(error, 0, 36);
    put16(error, 4, 2);
    const auto seen = walk(join({message(16, 0x41, {name("eth0")}), error, message(16, 0x41, {name("usb0")})}), &end);
    EXPECT_EQ(end, netlinklinks::WalkEnd::ErrorMessage);
    EXPECT_EQ(seen, (std::vector<Seen> {{"eth0", 0x41}}));
}

} // namespace
