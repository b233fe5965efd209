/*
 * Takes the host's requests on channel 0 of the simulated chip and records what they carry.
 * Configuration fragments are joined across calls, so they have to arrive in order, while the
 * other requests stand alone. Requests it does not know, and other channels, return false with
 * nothing recorded.
 */
#include "PnStack.h"

#include "NetxDpmLayout.h"

#include <cstring>

namespace netxsim {

namespace {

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

PnStack::PnStack(NetxChip& chip) : mChip(chip)
{
    mChip.stack = [this](int channel, const std::vector<uint8_t>& request, std::vector<uint8_t>& cnf) {
        return onRequest(channel, request, cnf);
    };
}

PnStack::~PnStack()
{
    mChip.stack = nullptr;
}

bool PnStack::onRequest(int channel, const std::vector<uint8_t>& request, std::vector<uint8_t>& cnf)
{
    if (channel != 0)
        return false;
    const uint32_t cmd = get32(request, NETX_PKT_CMD);
    const std::vector<uint8_t> data(request.begin() + NETX_PACKET_HEADER, request.end());
    switch (cmd) {
    case 0x2F10:
        ++registrations;
        return true;
    case 0x1FE2: {
        const uint32_t ext = get32(request, NETX_PKT_EXT);
        configPackets.push_back(data);
        configExtensions.push_back(ext);
        bool fault = false;
        // Extension 0 is a whole configuration in one packet, 0x80 a first fragment, 0xC0 a middle
        // one and 0x40 the last. A whole or first packet drops whatever was half assembled.
        if (ext == 0 || ext == 0x80) {
            mAssembling = data;
            mInSequence = ext == 0x80;
        } else if ((ext == 0xC0 || ext == 0x40) && mInSequence) {
            mAssembling.insert(mAssembling.end(), data.begin(), data.end());
        } else {
            // A fragment without a first one before it ends the sequence: those after it are
            // refused as well until a new start.
            fault = true;
            mInSequence = false;
        }
        if (!fault && (ext == 0 || ext == 0x40)) {
            mInSequence = false;
            configuration = mAssembling;
            // The total in the first word includes the word itself, so a configuration of 100
            // bytes has to begin with 100.
            configurationComplete = get32(configuration, 0) == configuration.size();
            fault = !configurationComplete;
        }
        if (fault)
            put32(cnf, NETX_PKT_STATE, kConfigLengthError);
        return true;
    }
    case 0x1FE8:
        oemSettings.push_back(data);
        return true;
    case 0x1F06:
    case 0x1F08:
        pullPlug.push_back({cmd, data});
        // The confirmation carries the request's data back.
        cnf.insert(cnf.end(), data.begin(), data.end());
        put32(cnf, NETX_PKT_LEN, static_cast<uint32_t>(data.size()));
        return true;
    default:
        return false;
    }
}

} // namespace netxsim
