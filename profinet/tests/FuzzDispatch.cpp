// Arbitrary packets from the netX into the mailbox dispatch: each input is
// put into the receive mailbox of the system channel or communication
// channel 0 of a DPM in memory and received by the mailbox step, as the
// chip would hand it over, and also given to the dispatch directly in a
// receive buffer of exactly 1596 bytes (the header's length may claim
// anything). An upload may be running into a buffer of exactly its block
// size. Byte 0 picks the channel and the way in, byte 1 the upload's state,
// byte 2 the protocol class; the rest is the packet. Reads or writes outside
// the buffers fault under the address sanitizer.
//
// Built as a libFuzzer target when clang is there, and always as a replay
// program (OX_FUZZ_REPLAY) that runs seed packets and a fixed-seed stream of
// mutations of them.
#include "NetxApp.h"
#include "NetxDevice.h"
#include "NetxDpmLayout.h"
#include "NetxFile.h"
#include "NetxRcx.h"
#include "NetxSystem.h"
#include "PnsApp.h"
#include "NetxUser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

uint8_t gDpm[NETX_DPM_SIZE];
uint32_t gTick;
DEVICEINSTANCE gDevice;
const uint32_t kBlock = 266;

uint32_t tick()
{
    return ++gTick;
}

void* dpmRead(void*, uint32_t off, void* data, uint32_t n)
{
    if (off >= NETX_DPM_SIZE || n > NETX_DPM_SIZE - off)
        std::abort(); // the layer never reaches past the DPM
    std::memcpy(data, gDpm + off, n);
    return nullptr;
}

void* dpmWrite(void*, uint32_t off, const void* data, uint32_t n)
{
    if (off >= NETX_DPM_SIZE || n > NETX_DPM_SIZE - off)
        std::abort();
    std::memcpy(gDpm + off, data, n);
    return nullptr;
}

NETX_RESULT onData(uint32_t, uint32_t, uint32_t, uint32_t length, uint8_t* buffer)
{
    if (length > kBlock)
        std::abort(); // more than the buffer holds was handed over
    volatile uint8_t sink = length ? buffer[length - 1] : 0;
    (void)sink;
    return 0;
}

int gCompletions;
void onDone(NETX_RESULT*, uint32_t*)
{
    ++gCompletions;
}

void put16(uint32_t at, uint16_t v)
{
    gDpm[at] = uint8_t(v);
    gDpm[at + 1] = uint8_t(v >> 8);
}

void put32(uint32_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        gDpm[at + i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> packet(uint32_t cmd, std::vector<uint8_t> data, uint32_t state = 0)
{
    std::vector<uint8_t> p(NETX_PACKET_HEADER, 0);
    netx_put_u32(p.data() + NETX_PKT_CMD, cmd);
    netx_put_u32(p.data() + NETX_PKT_LEN, static_cast<uint32_t>(data.size()));
    netx_put_u32(p.data() + NETX_PKT_STATE, state);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> w, size_t extra = 0)
{
    std::vector<uint8_t> d;
    for (uint32_t v : w)
        for (int i = 0; i < 4; ++i)
            d.push_back(uint8_t(v >> (8 * i)));
    d.resize(d.size() + extra, 0x33);
    return d;
}

} // namespace

#ifdef OX_FUZZ_NO_TRACK
// The standalone fuzzer has no log, no display service and no bridge; the
// dispatch reaches none of them but the log lines.
extern "C" void trackNetXLogEntry(const NETX_SYSTEM_EVENT_LOG_ENTRY_T*) {}
extern "C" void trackNetXInfo(const char*) {}
extern "C" void initNetXTrack(void) {}
extern "C" void callBlinkingOn(void) {}
extern "C" void callBlinkingOff(void) {}
extern "C" bool NETX_PLATFORM_Init(void) { return false; }
extern "C" void NETX_PLATFORM_ResetNetX(uint32_t) {}
extern "C" NETX_RESULT NETX_SERIAL_DPM_WaitReady(uint32_t) { return 0xE0120000u; }
extern "C" void* NETX_SERIAL_DPM_Read(void*, uint32_t, void*, uint32_t) { std::abort(); }
extern "C" void* NETX_SERIAL_DPM_Write(void*, uint32_t, const void*, uint32_t) { std::abort(); }
#endif

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, unsigned long size)
{
    if (size < 3)
        return 0;
    const uint8_t way = data[0], uploadState = data[1], cls = data[2];
    data += 3;
    size -= 3;

    NETX_SYSTEM_SetTickSource(tick);
    NETX_SYSTEM_Init();
    std::memset(gDpm, 0, sizeof gDpm);
    gDpm[NETX_DPM_SYS_NETX_FLAGS] = NETX_HSF_READY;
    put16(NETX_DPM_CHANNEL_INFO, 10);
    static const uint16_t classes[] = {21, 21, 8, 99};
    put16(NETX_DPM_CHANNEL_INFO + 2, classes[cls % 4]);
    put16(NETX_DPM_SYS_SEND_MBX, 1);
    put16(netx_channel_base(0) + NETX_DPM_CH_SEND_MBX, 1);
    put32(netx_channel_base(0) + NETX_DPM_CH_COMMON_STATUS, NETX_COS_READY | NETX_COS_RUN);
    gDpm[netx_channel_base(0) + NETX_DPM_CH_COMMON_STATUS + 16] = 2;
    gDpm[netx_channel_base(0) + NETX_DPM_CH_COMMON_STATUS + 18] = 2;
    std::memset(&gDevice, 0, sizeof gDevice);
    gDevice.ulDPMSize = NETX_DPM_SIZE;
    gDevice.pfnHwIfRead = dpmRead;
    gDevice.pfnHwIfWrite = dpmWrite;
    DEV_InterfaceUser_SetupDevice(&gDevice, 1);
    CHANNELINSTANCE* sys = &gDevice.tSystemDevice;
    CHANNELINSTANCE* comm = gDevice.pptCommChannels[0];
    netX_config_tStartupModeData = NETX_CONFIG_STARTUP_MODE_T{};
    PNS_APP_Reset();
    RCXV2_APP_Init();
    NETX_APP_Init();
    FILE_APP_Init();
    NETX_SYSTEM_SetIdentity(2);
    NETX_CONFIG_STARTUP_MODE_T mode = {};
    NETX_APP_RegisterChannel(&mode, sys);
    NETX_APP_RegisterChannel(&mode, comm);

    // An upload into a buffer of exactly its block size, in one of its
    // states: none, requested, waiting for a data block, or for its abort.
    std::unique_ptr<uint8_t[]> block(new uint8_t[kBlock]);
    gCompletions = 0;
    if (uploadState % 4 != 0) {
        FILE_APP_Upload(FILE_SELECT_COMM, 0, kBlock, block.get(), 100, 100, "PNSREM.DAT", onData, onDone);
        if (uploadState % 4 >= 2) {
            const auto cnf = packet(FILE_UPLOAD_CNF, words({kBlock, 3 * kBlock}));
            FILE_APP_HandleConfirmation(&netX_app_tApp, cnf.data());
            FILE_APP_Poll(nullptr);
        }
        if (uploadState % 4 == 3)
            FILE_APP_UploadAbort();
        FILE_APP_Poll(nullptr);
    }

    // A download and a directory list may run too.
    static uint8_t source[700];
    static char names[2][FILE_DIR_NAME];
    if (uploadState & 4)
        FILE_APP_Download(FILE_SELECT_COMM, 0, 1, 256, sizeof source, source, 100, 100, "NEW.DAT", nullptr,
                          [](NETX_RESULT*, uint32_t*, void*) { ++gCompletions; });
    if (uploadState & 8)
        FILE_APP_DirectoryList(FILE_SELECT_SYSTEM, 0, 100, names, 2, [](FILE_APP_DIRLIST_DATA_T*, uint32_t n) {
            if (n > 2)
                std::abort();
        });

    CHANNELINSTANCE* ch = (way & 1) ? sys : comm;
    if (way & 2) {
        // Straight into the dispatch, in a receive buffer of its real size.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[NETX_PACKET_MAX]);
        std::memset(buf.get(), 0, NETX_PACKET_MAX);
        std::memcpy(buf.get(), data, size < NETX_PACKET_MAX ? size : NETX_PACKET_MAX);
        NETX_APP_HandlePacket(ch, buf.get());
    } else {
        // Through the receive mailbox, as the chip hands a packet over.
        const uint32_t mbx = ch->tRecvMbx.ulOffset;
        const uint32_t room = ch->tRecvMbx.ulSize;
        std::memcpy(gDpm + mbx + NETX_MBX_HEADER, data, size < room ? size : room);
        put16(mbx, 1);
        if (ch == sys)
            gDpm[NETX_DPM_SYS_NETX_FLAGS] ^= NETX_HSF_RECV_MBX;
        else
            gDpm[NETX_DPM_CHANNEL_HANDSHAKE] ^= NETX_HSF_RECV_MBX;
        NETX_APP_PollMailboxes();
    }
    // The machines and the ring run on: answers leave, timeouts end the
    // upload, which completes at most once.
    for (int i = 0; i < 4; ++i) {
        gTick += 60;
        NETX_APP_PollMailboxes();
        FILE_APP_Poll(nullptr);
    }
    if (gCompletions > 2) // one upload and one download at most
        std::abort();
    return 0;
}

#ifdef OX_FUZZ_REPLAY
int main(int argc, char** argv)
{
    // "--seeds <dir>" writes the seed inputs for the coverage-guided run.
    const bool writeSeeds = argc > 2 && std::strcmp(argv[1], "--seeds") == 0;
    const long rounds = writeSeeds ? 0 : argc > 1 ? std::atol(argv[1]) : 20000;
    std::mt19937 rng(20261216);
    std::vector<std::vector<uint8_t>> seeds;
    const std::vector<std::vector<uint8_t>> packets = {
        packet(FILE_UPLOAD_CNF, words({kBlock, kBlock})),
        packet(FILE_UPLOAD_DATA_CNF, words({0, 0}, kBlock)),
        packet(FILE_UPLOAD_DATA_CNF, words({0, 0}, kBlock + 1)),
        packet(FILE_UPLOAD_DATA_CNF, words({1, 0x12345678}, 7)),
        packet(FILE_UPLOAD_ABORT_CNF, {}),
        packet(FILE_DOWNLOAD_CNF, words({256})),
        packet(FILE_DOWNLOAD_DATA_CNF, words({0x12345678})),
        packet(FILE_DIR_LIST_CNF, words({0x41414141, 0x41414141, 0x41414141, 0x41414141, 99}, 1)),
        packet(FILE_MD5_REQ + 1, words({1, 2, 3, 4})),
        packet(0x2F87, {}, 0xC0000001),
        packet(0x2F8A, words({0, 1, 1, 100, 1, 0, 0, 0})),
        packet(0x1F14, std::vector<uint8_t>(291, 0x41)),
        packet(0x1234, {}),
        packet(0x1235, {}),
    };
    for (const auto& p : packets)
        for (uint8_t way = 0; way < 4; ++way) {
            std::vector<uint8_t> in = {way, static_cast<uint8_t>(way * 7 + 1), static_cast<uint8_t>(way)};
            in.insert(in.end(), p.begin(), p.end());
            seeds.push_back(in);
        }
    for (size_t i = 0; i < seeds.size(); ++i) {
        if (writeSeeds) {
            const std::string name = std::string(argv[2]) + "/seed-" + std::to_string(i);
            FILE* f = std::fopen(name.c_str(), "wb");
            if (!f || std::fwrite(seeds[i].data(), 1, seeds[i].size(), f) != seeds[i].size())
                return 1;
            std::fclose(f);
        }
        LLVMFuzzerTestOneInput(seeds[i].data(), seeds[i].size());
    }
    std::vector<uint8_t> in;
    for (long r = 0; r < rounds; ++r) {
        in = seeds[rng() % seeds.size()];
        switch (rng() % 4) {
        case 0: // random bytes of a random length
            in.resize(3 + rng() % 1700);
            for (auto& b : in)
                b = static_cast<uint8_t>(rng());
            break;
        case 1: // a made-up data length
            if (in.size() >= 3 + NETX_PACKET_HEADER)
                netx_put_u32(in.data() + 3 + NETX_PKT_LEN, static_cast<uint32_t>(rng()) % 4000);
            break;
        default: // a few flipped bytes
            for (int k = 0, n = 1 + rng() % 6; k < n; ++k)
                in[rng() % in.size()] = static_cast<uint8_t>(rng());
            break;
        }
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    std::printf("%ld inputs replayed\n", rounds + static_cast<long>(seeds.size()));
    return 0;
}
#endif
