// The per-second work of the system records: one tick through the start-up
// history (the logger-state poll and the last running time written to the
// FRAM) and one through the system information (uptime, operating counter
// written to the FRAM). Goal: at least 10,000 tick pairs per CPU second;
// the instrument needs one a second.

#include <ChannelStartup.h>
#include <ChannelSystemInfo.h>
#include <NonVolatileBase.h>
#include <OxData.h>
#include <QualityFlags.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

struct BenchRoot
{
    BenchRoot()
    {
        qputenv("OX_ROOT", dir.path().toUtf8());
        QDir().mkpath(dir.path() + "/proc");
        QDir().mkpath(dir.path() + "/etc/ox/config");
        QFile fram(dir.path() + "/proc/spi-fram");
        if (fram.open(QIODevice::WriteOnly)) {
            fram.write(QByteArray(32768, '\0'));
        }
        NonVolatileBase::openFile();
    }
    QTemporaryDir dir;
};

void BM_SystemRecordTicks(benchmark::State& state)
{
    static BenchRoot root;
    NonVolatileStartup::mChannelOffset = 13668;
    NonVolatileSystemInfo::mChannelOffset = 13676;
    ChannelStartup startup;
    startup.setName("startup");
    startup.setFullName("sys.startup");
    ChannelSystemInfo info;
    info.setName("sysinfo");
    info.setFullName("sys.sysinfo");
    long seconds = 1765000000;
    for (auto _ : state) {
        // A new time every tick: both records change and are written.
        EtqPointer tick = std::make_shared<Etq>(1, ++seconds, 0L, QualityFlags::Ok);
        startup.slotSecond(tick);
        info.slotTick(tick);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("tick pairs (goal >= 10000/s)");
}
BENCHMARK(BM_SystemRecordTicks)->MeasureProcessCPUTime();

} // namespace

BENCHMARK_MAIN();
