#pragma once
// Model of the PROFINET device stack on the simulated netX, as far as the
// host's configuration reaches it: the application registration, the stack
// configuration in fragments (reassembled, total length checked), the
// further identity settings, and pull and plug requests. Everything it took
// is recorded for the tests; any answer can still be withheld or given a
// status through the chip's own settings.

#include "NetxChip.h"

#include <cstdint>
#include <vector>

namespace netxsim {

class PnStack
{
public:
    explicit PnStack(NetxChip& chip);
    ~PnStack();

    // Status of a configuration whose fragments do not add up to the total
    // length its first word gives (or that arrives out of sequence).
    static constexpr uint32_t kConfigLengthError = 0xC0000007u;

    uint32_t registrations = 0;
    // Data of each configuration packet (headers stripped), and extensions.
    std::vector<std::vector<uint8_t>> configPackets;
    std::vector<uint32_t> configExtensions;
    // The last configuration put together and whether its length matched.
    std::vector<uint8_t> configuration;
    bool configurationComplete = false;
    // Each identity setting's data, in order.
    std::vector<std::vector<uint8_t>> oemSettings;
    struct Request
    {
        uint32_t command;
        std::vector<uint8_t> data;
    };
    // Pull and plug requests in order.
    std::vector<Request> pullPlug;

private:
    bool onRequest(int channel, const std::vector<uint8_t>& request, std::vector<uint8_t>& cnf);

    NetxChip& mChip;
    std::vector<uint8_t> mAssembling;
    bool mInSequence = false;
};

} // namespace netxsim
