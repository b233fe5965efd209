// configure() of 1,000 channels of a test module type against the
// configuration store: every channel reads its four keys. items_per_second
// is channels configured per second.
#include "Channel.h"
#include "MoCaList.h"
#include "TestChannels.h"

#include <OxData.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr int kChannels = 1000;

// A root of its own with a store that knows every channel's keys.
struct BenchRoot
{
    BenchRoot()
    {
        // Set before any channel is created, so that the store looks under this temporary root
        // when it is first used.
        qputenv("OX_ROOT", dir.path().toUtf8());
        QDir().mkpath(dir.path() + "/etc/ox/config");
        QByteArray values;
        for (int i = 1; i <= kChannels; ++i) {
            const QByteArray channel = "TestSource.source" + QByteArray::number(i);
            // The separator goes in front of each channel but the first, since JSON allows no
            // trailing comma.
            if (!values.isEmpty()) {
                values += ",\n";
            }
            // Values differ by channel: number 1 gets gain 1.001 and limit 1, number 1000 gets
            // gain 2 and limit 1000.
            values += "\"" + channel + ".gain\": " + QByteArray::number(1.0 + i / 1000.0) + ",\n";
            values += "\"" + channel + ".limit\": " + QByteArray::number(i) + ",\n";
            values += "\"" + channel + ".enabled\": true,\n";
            values += "\"" + channel + ".reset.config\": \"none\"";
        }
        // Closed, and so flushed, when the constructor returns, before any channel reads it.
        QFile file(dir.path() + "/etc/ox/config/user.json");
        if (file.open(QIODevice::WriteOnly)) {
            file.write("{\"format\": 1, \"values\": {" + values + "}}");
        }
    }
    QTemporaryDir dir;
};

void BM_ConfigureChannels(benchmark::State& state)
{
    BenchRoot root;
    registerTestChannelTypes();
    {
        // The inner scope ends the list's life before the store is deleted below.
        MoCaList channels;
        for (int i = 1; i <= kChannels; ++i) {
            Channel* channel = Channel::CreateInstance("ChannelTestSource", "CaConfigTestSource", "TestSource",
                                                       "source" + QByteArray::number(i), nullptr, nullptr, nullptr);
            if (channel == nullptr) {
                state.SkipWithError("channel not created");
                return;
            }
            channel->initInterface(nullptr);
            channels.AddItem(channel);
        }
        // One pass ahead of the loop shows that configure() succeeds and keeps first-time work out
        // of the measurement; the timed passes configure the same channels again.
        if (!channels.configure()) {
            state.SkipWithError("configure failed");
            return;
        }
        for (auto _ : state) {
            benchmark::DoNotOptimize(channels.configure());
        }
        // Each pass counts as 1,000 items, so 10 iterations report 10,000 channels.
        state.SetItemsProcessed(state.iterations() * kChannels);
    }
    // Done while root still exists, so the store is gone before its temporary directory is
    // removed.
    delete oxdata::OxData::getInstance(false);
}
BENCHMARK(BM_ConfigureChannels)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The store's watcher wants a Qt application.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
