// One cyclic update of the PROFINET gateway against the in-process netX chip
// model: the netX cyclic step 0 (watchdog, process-data input, mailbox
// polling, file services, pull/plug), the system-state word, the 252 node
// writes out of an image buffer laid out as the process image, and step 1,
// which builds the 99-parameter output image and hands it to the chip.
// Reported as updates per CPU second (goal 500: a hundred times the 5 per
// second the image delivers) with the SPI frames and bytes an update costs.
#include "BridgeFunctions.h"
#include "CyclicData.h"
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

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

void BM_ProfinetCyclicUpdate(benchmark::State& state)
{
    static int argc = 1;
    static char name[] = "ox_bench_profinet_cyclic";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    NETX_SYSTEM_Init();
    NETX_USER_PD_Init();
    netxsim::NetxChip chip(NETX_SYSTEM_GetMsTick);
    netxsim::PnStack stack(chip);
    uint64_t frames = 0, bytes = 0, images = 0;
    spibus::reset();
    spibus::setAttached(spibus::Chip::FT4222H, true);
    spibus::setPeer({[&](const uint8_t* tx, uint8_t* rx, uint32_t n) {
                         chip.transfer(tx, rx, n);
                         chip.frames.clear();
                         images += chip.outputImages.size();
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
    // The system state and 98 measured values plugged as input data.
    std::vector<NETX_USER_PD_MAPPING_T> mapping;
    mapping.push_back({&PARAM_USER_tSYSTEM_STATE, 32});
    for (uint32_t i = 0; i < 98; ++i)
        mapping.push_back({param_user_aptParamList[41 + i], 32});
    mapping.push_back({nullptr, 0});
    NETX_USER_PD_RegisterMapping(1, mapping.data(), 1000);
    uint32_t length = 99 * 4;
    NETX_APP_SetProcessDataLength(1, &length);
    NETX_APP_SetStatusDataHandling(5);

    // The image as the main program lays it out, with values in range.
    std::vector<unsigned char> image(504844);
    for (std::size_t off = 0; off + 8 <= image.size(); off += 8) {
        const double d = 1.0 + static_cast<double>(off % 1000);
        std::memcpy(&image[off], &d, sizeof d);
    }
    for (std::size_t off = 0; off < 60000; off += 4) {
        const float f = 1.0f + static_cast<float>(off % 997);
        std::memcpy(&image[off], &f, sizeof f);
    }
    CyclicData cyclic;
    if (!cyclic.deviceNodes().initialize(image.data()) || cyclic.deviceNodes().nodes().size() != 252) {
        state.SkipWithError("the device nodes cannot be built");
        return;
    }
    frames = bytes = images = 0;
    for (auto _ : state) {
        // The cycle as the change notification runs it; the image client
        // is not connected here, so the copy out of the buffer is made
        // directly, as under the lock.
        cyclic.copyValues();
        QMetaObject::invokeMethod(&cyclic, "updateData", Qt::DirectConnection, Q_ARG(bool, false));
    }
    const double updates = static_cast<double>(state.iterations());
    state.counters["spi_frames_per_update"] = static_cast<double>(frames) / updates;
    state.counters["spi_bytes_per_update"] = static_cast<double>(bytes) / updates;
    state.counters["images_per_update"] = static_cast<double>(images) / updates;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel("updates");
    brc_deinit();
    spibus::reset();
}
BENCHMARK(BM_ProfinetCyclicUpdate);

} // namespace

BENCHMARK_MAIN();
