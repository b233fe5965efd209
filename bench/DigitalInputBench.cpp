// The digital input's loop on a FIFO standing in for its change device:
// changes per CPU second of the whole process (the loop and the writer)
// when the writer sends a burst, and the latency from the write of one
// change to the emitted level (median and 99th percentile), beside a bare
// read loop (poll and read of one byte) on the same kind of FIFO.

#include "ChannelDigitalInput.h"

#include <OxData.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A root with the input's driver files; set before anything reads OX_ROOT.
class BenchRoot
{
public:
    BenchRoot()
    {
        qputenv("OX_ROOT", mDir.path().toLocal8Bit());
        QDir().mkpath(mDir.path() + "/opt/ox/oxdev/base-d_in1");
        QDir().mkpath(mDir.path() + "/dev");
        QDir().mkpath(mDir.path() + "/etc/ox/config");
        writeFile("/opt/ox/oxdev/base-d_in1/debounce_ms", "");
        writeFile("/opt/ox/oxdev/base-d_in1/value", "0");
    }
    QString path(const char* p) const { return mDir.path() + p; }
    void writeFile(const char* p, const QByteArray& content) const
    {
        QFile f(path(p));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(content);
    }
    // A fresh FIFO, held open for writing (as the driver holds its device).
    int fifo(const char* p) const
    {
        ::unlink(path(p).toLocal8Bit().constData());
        ::mkfifo(path(p).toLocal8Bit().constData(), 0600);
        // Opening a FIFO read-write does not wait for a reader on Linux, and while this descriptor
        // is open a reader sees no end of file when the FIFO runs empty. It is a blocking
        // descriptor, so a writer that fills the pipe waits for the reader.
        return ::open(path(p).toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
    }

private:
    QTemporaryDir mDir;
};

BenchRoot& root()
{
    // Built on the first call, which main() makes before anything else, and destroyed after main()
    // returns, when the temporary directory goes too.
    static BenchRoot r;
    return r;
}

// The channel's loop in a thread of its own; counts the levels it emits
// and notes when the last one came.
class Loop
{
public:
    // The store entries and the FIFO come first because the channel is pointed at both by name.
    // The signal is connected before the thread starts, so the first level is counted as well.
    Loop()
    {
        oxdata::OxData* store = oxdata::OxData::getInstance(true);
        store->setValue("basedigitalin.digitalinput1.device", QStringLiteral("/opt/ox/oxdev/base-d_in1"));
        store->setValue("basedigitalin.digitalinput1.rbdevice", QStringLiteral("/dev/base-d_in1"));
        mWriter = root().fifo("/dev/base-d_in1");
        mChannel = std::make_unique<ChannelDigitalInput>();
        mChannel->setName("digitalinput1");
        mChannel->setFullName("basedigitalin.digitalinput1");
        mChannel->initInterface(nullptr);
        // The direct connection runs the lambda in the emitting thread, so the time noted is that
        // of the emission and not of a later queued delivery.
        QObject::connect(
            mChannel.get(), &ChannelDigitalInput::signalDigitalinputvalue, mChannel.get(),
            [this](BtqPointer) {
                // The time is stored before the count goes up. A waiter that has seen the new
                // count therefore reads the time of that change or a later one, not an older one.
                mSeenAt.store(Clock::now().time_since_epoch().count());
                mSeen.fetch_add(1);
            },
            Qt::DirectConnection);
        mChannel->moveToThread(&mThread);
        mOk = mChannel->initialize();
        mThread.start();
        waitFor(1); // the first level, from the value file
    }
    // The thread has to be finished before the channel is deleted, since its loop runs in the
    // channel's code. The writing end stays open until then.
    ~Loop()
    {
        mChannel->stop();
        mThread.quit();
        mThread.wait();
        mChannel.reset();
        ::close(mWriter);
    }
    bool ok() const { return mOk; }
    long long seen() const { return mSeen.load(); }
    // Spins until the count is reached and has no timeout. The spinning costs CPU time, which is
    // part of the figure where the process CPU time is measured.
    void waitFor(long long count) const
    {
        while (mSeen.load() < count) {
            std::this_thread::yield();
        }
    }
    long long seenAt() const { return mSeenAt.load(); }
    int writer() const { return mWriter; }

private:
    QThread mThread;
    std::unique_ptr<ChannelDigitalInput> mChannel;
    int mWriter = -1;
    bool mOk = false;
    std::atomic<long long> mSeen {0};
    std::atomic<long long> mSeenAt {0};
};

// Alternating levels, so that every byte is a change.
void writeChanges(int fd, long long count, long long first)
{
    char buffer[256];
    long long sent = 0;
    while (sent < count) {
        // A burst of 20000 goes out as 78 blocks of 256 bytes and one of 32.
        const int n = int(std::min<long long>(sizeof buffer, count - sent));
        for (int i = 0; i < n; ++i) {
            buffer[i] = char((first + sent + i) % 2 == 1 ? 1 : 0);
        }
        const ssize_t w = ::write(fd, buffer, size_t(n));
        if (w > 0) {
            // Advances by what was really written. The buffer is rebuilt from sent, so the levels
            // still alternate after a short write, and a failed write is tried again.
            sent += w;
        }
    }
}

// Sorts the caller's vector in place and picks by index: of 5000 values, number 2500 is the median
// and number 4950 the 99th percentile. Without values no counter is set.
void percentiles(benchmark::State& state, std::vector<double>& latencies)
{
    if (latencies.empty()) {
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["latency_median_us"] = latencies[latencies.size() / 2];
    state.counters["latency_p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
}

void BM_DigitalInputChanges(benchmark::State& state)
{
    Loop loop;
    if (!loop.ok()) {
        state.SkipWithError("the channel did not initialise");
        return;
    }
    const long long burst = 20000;
    long long total = 0;
    for (auto _ : state) {
        const long long before = loop.seen();
        writeChanges(loop.writer(), burst, before);
        loop.waitFor(before + burst);
        total += burst;
    }
    // A rate counter is divided by the measured time, which is the CPU time of the whole process
    // because of MeasureProcessCPUTime below.
    state.counters["changes"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DigitalInputChanges)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_DigitalInputLatency(benchmark::State& state)
{
    Loop loop;
    if (!loop.ok()) {
        state.SkipWithError("the channel did not initialise");
        return;
    }
    std::vector<double> latencies;
    for (auto _ : state) {
        const long long before = loop.seen();
        // Taken before the write, so the latency includes the write call itself.
        const auto written = Clock::now();
        writeChanges(loop.writer(), 1, before);
        loop.waitFor(before + 1);
        // Both times are steady clock ticks, nanoseconds here, so 12500 becomes 12.5 microseconds.
        latencies.push_back(double(loop.seenAt() - written.time_since_epoch().count()) / 1000.0);
    }
    percentiles(state, latencies);
}
// The fixed count gives the percentiles 5000 values to work on, so 49 lie above the 99th.
BENCHMARK(BM_DigitalInputLatency)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// The same FIFO read by a bare loop: poll, then one byte per change.
class BareLoop
{
public:
    // fifo() already holds a writing end, so the read-only open returns at once. The thread starts
    // last because it uses mReader.
    BareLoop()
    {
        mWriter = root().fifo("/dev/bare-d_in");
        mReader = ::open(root().path("/dev/bare-d_in").toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        mThread = std::thread([this] {
            char byte = 0;
            while (!mStop.load()) {
                pollfd fd {mReader, POLLIN, 0};
                // The 100 ms timeout lets the loop look at mStop when no bytes arrive, which
                // bounds the wait in the destructor.
                if (::poll(&fd, 1, 100) <= 0) {
                    continue;
                }
                // Reading one byte at a time makes each byte one counted change, even when a whole
                // burst is waiting in the FIFO.
                if (::read(mReader, &byte, 1) == 1) {
                    mSeenAt.store(Clock::now().time_since_epoch().count());
                    mSeen.fetch_add(1);
                }
            }
        });
    }
    // The thread is joined before the descriptors are closed, because it may still be polling
    // mReader.
    ~BareLoop()
    {
        mStop.store(true);
        mThread.join();
        ::close(mReader);
        ::close(mWriter);
    }
    long long seen() const { return mSeen.load(); }
    long long seenAt() const { return mSeenAt.load(); }
    void waitFor(long long count) const
    {
        while (mSeen.load() < count) {
            std::this_thread::yield();
        }
    }
    int writer() const { return mWriter; }

private:
    int mWriter = -1;
    int mReader = -1;
    std::atomic<bool> mStop {false};
    std::atomic<long long> mSeen {0};
    std::atomic<long long> mSeenAt {0};
    std::thread mThread;
};

void BM_BareReadChanges(benchmark::State& state)
{
    BareLoop loop;
    const long long burst = 20000;
    long long total = 0;
    for (auto _ : state) {
        const long long before = loop.seen();
        // The bare loop ignores the byte values; the count is passed just to write the same
        // alternating pattern as for the channel.
        writeChanges(loop.writer(), burst, before);
        loop.waitFor(before + burst);
        total += burst;
    }
    state.counters["changes"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareReadChanges)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_BareReadLatency(benchmark::State& state)
{
    BareLoop loop;
    std::vector<double> latencies;
    for (auto _ : state) {
        const long long before = loop.seen();
        const auto written = Clock::now();
        writeChanges(loop.writer(), 1, before);
        loop.waitFor(before + 1);
        latencies.push_back(double(loop.seenAt() - written.time_since_epoch().count()) / 1000.0);
    }
    percentiles(state, latencies);
}
BENCHMARK(BM_BareReadLatency)->Iterations(5000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Creates the root while OX_ROOT can still take effect for everything that follows.
    root();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
