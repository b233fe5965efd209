/*
 * Plays a queue of indications into channel 0 of the simulated chip, paced by the host's answers.
 * Appending steps or receiving the awaited answer sends further packets until one has to wait
 * again. An answer is matched by its command, which is the indication's command plus one, and on
 * request also by its first data word. The builders at the end lay each indication's data out at
 * fixed offsets and share one function that puts the header in front.
 */
#include "PnController.h"

#include "NetxDpmLayout.h"

#include <cstring>

namespace netxsim {

namespace {

// A packet too short to hold the word reads as 0, so an answer without data counts as one whose
// first word is 0.
uint32_t get32(const std::vector<uint8_t>& p, uint32_t at)
{
    uint32_t v = 0;
    if (p.size() >= at + 4)
        std::memcpy(&v, p.data() + at, 4);
    return v;
}

// A field that reaches past the end grows the buffer with zeros first. Copying bytes also allows
// unaligned offsets such as 10 or 22.
void put(std::vector<uint8_t>& p, uint32_t at, const void* v, uint32_t n)
{
    if (p.size() < at + n)
        p.resize(at + n);
    std::memcpy(p.data() + at, v, n);
}

void put32(std::vector<uint8_t>& p, uint32_t at, uint32_t v)
{
    put(p, at, &v, 4);
}

void put16(std::vector<uint8_t>& p, uint32_t at, uint16_t v)
{
    put(p, at, &v, 2);
}

PnController::Step indication(uint32_t command, std::vector<uint8_t> data, bool await = true)
{
    std::vector<uint8_t> p(NETX_PACKET_HEADER, 0);
    put32(p, NETX_PKT_DEST, 0x20);
    put32(p, NETX_PKT_CMD, command);
    // The length field counts the data alone, without the header.
    put32(p, NETX_PKT_LEN, static_cast<uint32_t>(data.size()));
    p.insert(p.end(), data.begin(), data.end());
    return {p, await};
}

} // namespace

PnController::PnController(NetxChip& chip) : mChip(chip)
{
    mChip.hostAnswer = [this](int channel, const std::vector<uint8_t>& a) {
        if (channel == 0)
            onAnswer(a);
    };
}

PnController::~PnController()
{
    mChip.hostAnswer = nullptr;
}

void PnController::run(const std::vector<Step>& steps)
{
    mSteps.insert(mSteps.end(), steps.begin(), steps.end());
    if (!mWaiting)
        sendNext();
}

void PnController::sendNext()
{
    while (mNext < mSteps.size() && !mWaiting) {
        const Step& s = mSteps[mNext++];
        // The wait is set up before the packet is delivered, so that an answer given from within
        // deliver() already finds it. A step that awaits nothing lets the loop go straight on to
        // the next one.
        if (s.awaitAnswer) {
            mWaiting = true;
            mAwaited = get32(s.packet, NETX_PKT_CMD) + 1;
            mAwaitedSameHandle = s.sameHandle;
            mAwaitedHandle = get32(s.packet, NETX_PACKET_HEADER);
        }
        mChip.deliver(0, s.packet);
    }
}

void PnController::onAnswer(const std::vector<uint8_t>& a)
{
    answers.push_back(a);
    // Stored under the indication's command, not the answer's: 0x1F15 is kept as 0x1F14. This
    // covers answers nobody waits for, too.
    mAnswered.insert({get32(a, NETX_PKT_CMD) - 1, get32(a, NETX_PACKET_HEADER)});
    if (mWaiting && get32(a, NETX_PKT_CMD) == mAwaited
        && (!mAwaitedSameHandle || get32(a, NETX_PACKET_HEADER) == mAwaitedHandle)) {
        mWaiting = false;
        sendNext();
    }
}

std::vector<uint8_t> PnController::answerTo(uint32_t command) const
{
    // Searched from the back, so that a repeated command gives its latest answer.
    for (auto it = answers.rbegin(); it != answers.rend(); ++it)
        if (get32(*it, NETX_PKT_CMD) == command + 1)
            return *it;
    return {};
}

bool PnController::answered(uint32_t command, uint32_t firstWord) const
{
    return mAnswered.count({command, firstWord}) != 0;
}

PnController::Step PnController::arCheck(uint32_t handle, uint32_t ip, const std::string& station)
{
    std::vector<uint8_t> d(291, 0);
    put32(d, 0, handle);
    put32(d, 10, ip);
    // The full size is announced even where the copy is cut: a name of 300 characters announces
    // 300 and carries 275, which with the 16 bytes ahead of it makes 291.
    put16(d, 14, static_cast<uint16_t>(station.size()));
    put(d, 16, station.data(), static_cast<uint32_t>(station.size() < 275 ? station.size() : 275));
    d.resize(291);
    Step s = indication(0x1F14, d);
    s.sameHandle = true;
    return s;
}

PnController::Step PnController::check(uint32_t slot, uint32_t subslot, uint32_t module, uint32_t submodule,
                                       uint16_t moduleState, uint16_t submoduleState, bool awaitAnswer)
{
    std::vector<uint8_t> d(28, 0);
    put32(d, 8, slot);
    put32(d, 12, subslot);
    put32(d, 16, module);
    put16(d, 20, moduleState);
    put32(d, 22, submodule);
    put16(d, 26, submoduleState);
    return indication(0x1F16, d, awaitAnswer);
}

PnController::Step PnController::withHandle(uint32_t command, uint32_t handle, uint32_t word1, uint32_t length)
{
    // Built with room for both words and then cut or extended: a length of 4 keeps the handle
    // alone, 12 adds four zero bytes.
    std::vector<uint8_t> d(length < 8 ? 8 : length, 0);
    put32(d, 0, handle);
    put32(d, 4, word1);
    d.resize(length);
    return indication(command, d);
}

PnController::Step PnController::stationName(const std::string& name, uint16_t length)
{
    // The announced length is the caller's and may differ from the name's real size. Byte 2 stays
    // 0 and the name starts at byte 3.
    std::vector<uint8_t> d(3 + name.size(), 0);
    put16(d, 0, length);
    put(d, 3, name.data(), static_cast<uint32_t>(name.size()));
    return indication(0x1F1A, d);
}

PnController::Step PnController::ipSettings(uint32_t ip, uint32_t mask, uint32_t gateway)
{
    std::vector<uint8_t> d(12, 0);
    put32(d, 0, ip);
    put32(d, 4, mask);
    put32(d, 8, gateway);
    return indication(0x1FB8, d);
}

PnController::Step PnController::resetCode(uint16_t code)
{
    std::vector<uint8_t> d(4, 0);
    put16(d, 0, code);
    return indication(0x1F18, d);
}

PnController::Step PnController::readRecord(uint32_t handle, uint32_t slot, uint32_t subslot, uint32_t index,
                                            uint32_t length)
{
    std::vector<uint8_t> d(40, 0);
    // The handle is the second word here, so this indication's first word is 0.
    put32(d, 4, handle);
    put32(d, 16, slot);
    put32(d, 20, subslot);
    put32(d, 24, index);
    put32(d, 28, length);
    return indication(0x1F36, d);
}

PnController::Step PnController::raw(uint32_t command, const std::vector<uint8_t>& data)
{
    return indication(command, data);
}

} // namespace netxsim
