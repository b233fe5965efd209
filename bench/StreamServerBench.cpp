// The value stream server: bytes of interval-value records (116 floats, 480
// bytes with the version word) delivered to 1, 4 and 16 loopback clients per
// CPU second of the whole process (server, event loop and the reading
// clients), against plain blocking socket writes of the same bytes to the
// same kind of clients (goal: at least 50 % of the plain rate).
//
// The time of each iteration is the process's CPU time (manual time), so
// the rate reads as bytes per CPU second.

#include "TcpServerThr.h"
#include "Xtq.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kValues = 116;
constexpr int kRecordBytes = 16 + 4 * kValues;
constexpr int kRecordsPerIteration = 512;

std::map<int, double> gPlainRate;

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "ox_bench_stream_server";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return new QCoreApplication(argc, argv);
    }();
    return *app;
}

double processCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// Client threads that read and count everything their sockets receive.
class Readers
{
public:
    void add(int fd)
    {
        mFds.push_back(fd);
        mThreads.emplace_back([this, fd] {
            std::vector<char> buffer(1 << 16);
            for (;;) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    return;
                }
                const long long total = mTotal.fetch_add(n) + n;
                if (total >= mTarget.load()) {
                    std::lock_guard<std::mutex> lock(mMutex);
                    mDone.notify_all();
                }
            }
        });
    }
    // Blocks until the clients together received target bytes in all.
    void waitFor(long long target)
    {
        mTarget.store(target);
        std::unique_lock<std::mutex> lock(mMutex);
        mDone.wait(lock, [&] { return mTotal.load() >= target; });
    }
    long long total() const { return mTotal.load(); }
    ~Readers()
    {
        for (int fd : mFds) {
            ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : mThreads) {
            t.join();
        }
        for (int fd : mFds) {
            ::close(fd);
        }
    }

private:
    std::vector<int> mFds;
    std::vector<std::thread> mThreads;
    std::atomic<long long> mTotal {0};
    std::atomic<long long> mTarget {0};
    std::mutex mMutex;
    std::condition_variable mDone;
};

VtqConstPointer record(long n)
{
    auto r = Vtq::create(kValues, 1700000000 + n / 5, (n % 5) * 200000000);
    float values[kValues];
    for (int i = 0; i < kValues; ++i) {
        values[i] = 230.0f + static_cast<float>(i) + 0.001f * static_cast<float>(n);
    }
    r->setValues(values, 0, kValues);
    return r;
}

// The same bytes, written by blocking send() to every client in turn.
void PlainSocketWrites(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 32) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("no listening socket");
        return;
    }
    std::vector<int> writers;
    auto readers = std::make_unique<Readers>();
    for (int i = 0; i < clients; ++i) {
        readers->add(connectTo(ntohs(address.sin_port)));
        writers.push_back(::accept(listener, nullptr, nullptr));
    }
    long n = 0;
    long long sent = 0;
    double cpu = 0.0;
    unsigned char message[kRecordBytes];
    for (auto _ : state) {
        const double start = processCpuSeconds();
        for (int i = 0; i < kRecordsPerIteration; ++i, ++n) {
            // Serialised once, as the server does: version, time, quality, values.
            const VtqConstPointer r = record(n);
            const qint32 head[4] = {1, static_cast<qint32>(r->getTimestamp().tv_sec),
                                    static_cast<qint32>(r->getTimestamp().tv_nsec), 0};
            std::memcpy(message, head, sizeof head);
            std::memcpy(message + sizeof head, r->data(), 4 * kValues);
            for (int fd : writers) {
                ssize_t done = 0;
                while (done < kRecordBytes) {
                    const ssize_t w = ::send(fd, message + done, kRecordBytes - done, 0);
                    if (w <= 0) {
                        state.SkipWithError("a plain write failed");
                        return;
                    }
                    done += w;
                }
                sent += kRecordBytes;
            }
        }
        readers->waitFor(sent);
        const double spent = processCpuSeconds() - start;
        cpu += spent;
        state.SetIterationTime(spent);
    }
    readers.reset();
    for (int fd : writers) {
        ::close(fd);
    }
    ::close(listener);
    state.SetItemsProcessed(sent);
    state.SetLabel("bytes");
    // Kept for the server's goal: bytes per CPU second.
    gPlainRate[clients] = cpu > 0.0 ? static_cast<double>(sent) / cpu : 0.0;
}

void StreamServerToClients(benchmark::State& state)
{
    application();
    const int clients = static_cast<int>(state.range(0));
    TcpServerThr server("bench", nullptr, "TcpServerThr");
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        state.SkipWithError("the server did not listen");
        return;
    }
    auto readers = std::make_unique<Readers>();
    for (int i = 0; i < clients; ++i) {
        readers->add(connectTo(server.serverPort()));
    }
    while (server.findChildren<QTcpSocket*>().size() < clients) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    const QList<QTcpSocket*> sockets = server.findChildren<QTcpSocket*>();
    long n = 0;
    long long sent = 0;
    double cpu = 0.0;
    for (auto _ : state) {
        const double start = processCpuSeconds();
        for (int i = 0; i < kRecordsPerIteration; ++i, ++n) {
            server.slotWriteDataVtq(1, record(n));
            sent += static_cast<long long>(kRecordBytes) * clients;
            QCoreApplication::processEvents();
        }
        // Flush what the sockets still hold, then wait for the readers.
        for (QTcpSocket* socket : sockets) {
            while (socket->bytesToWrite() > 0) {
                socket->waitForBytesWritten(1000);
            }
        }
        readers->waitFor(sent);
        const double spent = processCpuSeconds() - start;
        cpu += spent;
        state.SetIterationTime(spent);
    }
    if (server.findChildren<QTcpSocket*>().size() != clients || readers->total() != sent) {
        state.SkipWithError("a client was dropped or missed bytes");
    }
    server.close();
    readers.reset();
    state.SetItemsProcessed(sent);
    const auto plain = gPlainRate.find(clients);
    if (plain != gPlainRate.end() && plain->second > 0.0 && cpu > 0.0) {
        const double share = 100.0 * static_cast<double>(sent) / cpu / plain->second;
        state.SetLabel("bytes [" + std::to_string(static_cast<int>(share + 0.5)) + " % of plain writes]");
        state.counters["goal"] = 0.5 * plain->second;
    } else {
        state.SetLabel("bytes");
    }
}

} // namespace

// The plain writes run first for each client count; the server's line
// names half of their rate as its goal (see the report).
BENCHMARK(PlainSocketWrites)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StreamServerToClients)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
