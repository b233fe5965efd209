// The gateway's per-update work: the 252 value writes into the parameter
// store (application source), one output image of 99 floats, and DPM reads
// of 2044 bytes through the serial frames from the in-process chip model.
// Reported as updates per CPU second (goal 10,000) and DPM bytes per second.
// Also one cyclic loop of the mailbox and process-data module with a full
// output image (99 mapped values): build, exchange and one mailbox poll
// against the chip model, as loops per CPU second (goal 1,000) with the SPI
// frames and bytes a loop costs on the bridge.
#include "BridgeFunctions.h"
#include "NetxApp.h"
#include "NetxChip.h"
#include "NetxDevice.h"
#include "NetxDpmLayout.h"
#include "NetxPlatform.h"
#include "NetxSystem.h"
#include "ParamStore.h"
#include "PnStack.h"
#include "ProcessDataMapping.h"
#include "SpiBus.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// 252 measured-value writes and one 99-float image build: one update.
void BM_ProfinetUpdate(benchmark::State& state)
{
    NETX_SYSTEM_Init();
    NETX_USER_PD_Init();
    netX_user_pd_btByteSwap = 1;
    std::vector<NETX_USER_PD_MAPPING_T> mapping;
    for (uint32_t i = 0; i < 99; ++i)
        mapping.push_back({param_user_aptParamList[41 + i], 32});
    mapping.push_back({nullptr, 0});
    NETX_USER_PD_RegisterMapping(1, mapping.data(), 1000);
    static uint8_t image[NETX_APP_PD_OUT_MAX];
    NETX_APP_T app = netX_app_tApp;
    app.pbOutputImage = image;
    app.ulOutputLength = 99 * 4;
    float f = 1.0f;
    double d = 1.0;
    for (auto _ : state) {
        for (uint32_t k = 0; k < 252; ++k) {
            const PARAM_DATA_T* p = param_user_aptParamList[41 + k];
            if (k < 220)
                PARAM_USER_Parameter(p, 0, PARAM_OP_WRITE, &f, 4, PARAM_SOURCE_APPLICATION);
            else
                PARAM_USER_Parameter(p, 0, PARAM_OP_WRITE, &d, 8, PARAM_SOURCE_APPLICATION);
        }
        benchmark::DoNotOptimize(NETX_USER_PD_BuildOutputImage(&app));
        f += 0.5f;
        d += 0.5;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel("updates");
}
BENCHMARK(BM_ProfinetUpdate);

void BM_ProfinetDpmRead(benchmark::State& state)
{
    NETX_SYSTEM_Init();
    netxsim::NetxChip chip(NETX_SYSTEM_GetMsTick);
    spibus::reset();
    spibus::setAttached(spibus::Chip::FT4222H, true);
    spibus::setPeer({[&](const uint8_t* tx, uint8_t* rx, uint32_t n) {
                         chip.transfer(tx, rx, n);
                         chip.frames.clear(); // the model keeps no history here
                     },
                     [&](int line, bool level) { chip.gpio(line, level); }});
    gIsInitialized = false;
    NETX_PLATFORM_Init();
    chip.bootNow();
    static uint8_t buf[2044];
    int dev = 0;
    for (auto _ : state)
        NETX_SERIAL_DPM_Read(&dev, 0x1000, buf, sizeof buf);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2044);
    brc_deinit();
    spibus::reset();
}
BENCHMARK(BM_ProfinetDpmRead);

void BM_ProfinetLoop(benchmark::State& state)
{
    NETX_SYSTEM_Init();
    NETX_USER_PD_Init();
    netxsim::NetxChip chip(NETX_SYSTEM_GetMsTick);
    netxsim::PnStack stack(chip); // answers the application's registration
    uint64_t frames = 0, bytes = 0;
    spibus::reset();
    spibus::setAttached(spibus::Chip::FT4222H, true);
    spibus::setPeer({[&](const uint8_t* tx, uint8_t* rx, uint32_t n) {
                         chip.transfer(tx, rx, n);
                         chip.frames.clear();
                         chip.outputImages.clear();
                         ++frames;
                         bytes += n;
                     },
                     [&](int line, bool level) { chip.gpio(line, level); }});
    gIsInitialized = false;
    NETX_PLATFORM_Init();
    chip.bootNow();
    DEVICEINSTANCE& dev = netX_config_tDevInstance;
    dev = DEVICEINSTANCE();
    dev.ulDPMSize = NETX_DPM_SIZE;
    dev.pfnHwIfRead = NETX_SERIAL_DPM_Read;
    dev.pfnHwIfWrite = NETX_SERIAL_DPM_Write;
    DEV_InterfaceUser_SetupDevice(&dev, 1);
    NETX_APP_Init();
    NETX_SYSTEM_SetIdentity(2);
    NETX_CONFIG_STARTUP_MODE_T mode = {};
    NETX_APP_RegisterChannel(&mode, &dev.tSystemDevice);
    NETX_APP_RegisterChannel(&mode, dev.pptCommChannels[0]);
    std::vector<NETX_USER_PD_MAPPING_T> mapping;
    for (uint32_t i = 0; i < 99; ++i)
        mapping.push_back({param_user_aptParamList[41 + i], 32});
    mapping.push_back({nullptr, 0});
    NETX_USER_PD_RegisterMapping(1, mapping.data(), 1000);
    uint32_t length = 99 * 4;
    NETX_APP_SetProcessDataLength(1, &length);
    NETX_APP_SetStatusDataHandling(5);
    frames = bytes = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NETX_APP_ProcessDataHandler(1));
        benchmark::DoNotOptimize(NETX_APP_PollMailboxes());
    }
    const double loops = static_cast<double>(state.iterations());
    state.counters["spi_frames_per_loop"] = static_cast<double>(frames) / loops;
    state.counters["spi_bytes_per_loop"] = static_cast<double>(bytes) / loops;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel("loops");
    brc_deinit();
    spibus::reset();
}
BENCHMARK(BM_ProfinetLoop);

} // namespace

BENCHMARK_MAIN();
