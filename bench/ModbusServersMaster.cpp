// The libmodbus master of the Modbus server benchmark: 125-register reads
// over loopback, one request in flight, against a running server and against
// a bare libmodbus server (modbus_mapping_new + modbus_reply) of the same
// register count that this program forks beside it. Both are timed in the
// same run, in alternating rounds, so that a busy machine slows both alike.
//
//   ox-bench-modbus-master SERVER_PORT FIRST_REGISTER REGISTERS ROUNDS READS
//
// Prints one JSON object: reads per second and p99 latency of each side.
//
//   ox-bench-modbus-master --concurrent CLIENTS WORDS SERVER_PORT FIRST_REGISTER REGISTERS ROUNDS SECONDS
//
// CLIENTS masters at once, each on a connection and a thread of its own,
// read WORDS registers at a time for SECONDS per round, against the server
// and then against the bare server, which then forks a process per
// connection (as the server does). Prints the reads per second of each
// side, summed over the clients.
#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kWords = 125;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "ox-bench-modbus-master: %s: %s\n", what.c_str(), modbus_strerror(errno));
    std::exit(1);
}

// The bare server: one connection at a time, answered by libmodbus itself,
// or with forkPerConnection each connection in a process of its own.
[[noreturn]] void bareServer(int listenSocket, modbus_t* ctx, int registers, bool forkPerConnection)
{
    modbus_mapping_t* map = modbus_mapping_new(0, 0, registers, 0);
    if (map == nullptr)
        _exit(1);
    for (int i = 0; i < registers; ++i)
        map->tab_registers[i] = static_cast<uint16_t>(0x1111 + i);
    std::vector<uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
    for (;;) {
        // The connection's socket is the one accept returns (and the
        // context's from now on); the listening socket stays open.
        int listening = listenSocket;
        const int s = modbus_tcp_accept(ctx, &listening);
        if (s < 0)
            _exit(1);
        if (forkPerConnection) {
            const pid_t served = fork();
            if (served < 0)
                _exit(1);
            if (served > 0) {
                close(s);
                continue;
            }
            close(listenSocket);
        }
        for (;;) {
            const int n = modbus_receive(ctx, query.data());
            if (n < 0)
                break;
            if (n > 0)
                modbus_reply(ctx, query.data(), n, map);
        }
        close(s);
        if (forkPerConnection)
            _exit(0);
    }
}

modbus_t* connectTo(int port)
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr)
        fail("modbus_new_tcp");
    modbus_set_response_timeout(ctx, 5, 0);
    modbus_set_slave(ctx, 1);
    // The bare server may still be on its way to listening.
    for (int i = 0; modbus_connect(ctx) < 0; ++i) {
        if (i == 500)
            fail("connect to port " + std::to_string(port));
        usleep(10000);
    }
    return ctx;
}

struct Side
{
    modbus_t* ctx = nullptr;
    double seconds = 0;
    long reads = 0;
    std::vector<double> latencies;  // microseconds
};

void round(Side& side, int first, int reads)
{
    uint16_t words[kWords];
    const auto began = std::chrono::steady_clock::now();
    auto last = began;
    for (int i = 0; i < reads; ++i) {
        if (modbus_read_registers(side.ctx, first, kWords, words) != kWords)
            fail("read of 125 registers at " + std::to_string(first));
        const auto now = std::chrono::steady_clock::now();
        side.latencies.push_back(std::chrono::duration<double, std::micro>(now - last).count());
        last = now;
    }
    side.seconds += std::chrono::duration<double>(last - began).count();
    side.reads += reads;
}

// One round of the concurrent mode: every client reads until the round's
// end; the reads of all of them.
long concurrentRound(const char* side, const std::vector<modbus_t*>& clients, int first, int words, double seconds)
{
    std::atomic<bool> stop {false};
    std::atomic<bool> failed {false};
    std::atomic<int> failure {0};
    std::vector<long> counts(clients.size(), 0);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < clients.size(); ++k) {
        threads.emplace_back([&, k] {
            std::vector<uint16_t> buffer(words);
            while (!stop.load(std::memory_order_relaxed)) {
                if (modbus_read_registers(clients[k], first, words, buffer.data()) != words) {
                    failure = errno;
                    failed = true;
                    return;
                }
                ++counts[k];
            }
        });
    }
    usleep(static_cast<useconds_t>(seconds * 1e6));
    stop = true;
    for (auto& t : threads)
        t.join();
    if (failed) {
        errno = failure;
        fail(std::string(side) + ": a concurrent read of " + std::to_string(words) + " registers at " + std::to_string(first));
    }
    long total = 0;
    for (long c : counts)
        total += c;
    return total;
}

double p99(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

}  // namespace

int concurrentMain(int argc, char** argv);

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--concurrent") == 0)
        return concurrentMain(argc, argv);
    if (argc != 6) {
        std::fprintf(stderr, "usage: ox-bench-modbus-master SERVER_PORT FIRST_REGISTER REGISTERS ROUNDS READS\n");
        return 2;
    }
    const int serverPort = std::atoi(argv[1]);
    const int first = std::atoi(argv[2]);
    const int registers = std::atoi(argv[3]);
    const int rounds = std::atoi(argv[4]);
    const int reads = std::atoi(argv[5]);
    if (first < 0 || registers < first + kWords || registers > 65536 || rounds < 1 || reads < 1) {
        std::fprintf(stderr, "ox-bench-modbus-master: bad arguments\n");
        return 2;
    }

    // The bare server listens on a port the kernel picks; its number comes
    // back from the socket.
    modbus_t* bareCtx = modbus_new_tcp("127.0.0.1", 0);
    if (bareCtx == nullptr)
        fail("modbus_new_tcp");
    const int listenSocket = modbus_tcp_listen(bareCtx, 32);
    if (listenSocket < 0)
        fail("listen");
    sockaddr_in addr {};
    socklen_t len = sizeof addr;
    if (getsockname(listenSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        fail("getsockname");
    const int barePort = ntohs(addr.sin_port);
    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0)
        bareServer(listenSocket, bareCtx, registers, false);
    close(listenSocket);

    Side server, bare;
    server.ctx = connectTo(serverPort);
    bare.ctx = connectTo(barePort);
    // Warm-up: connections, client processes, caches.
    Side warm;
    warm.ctx = server.ctx;
    round(warm, first, std::max(1, reads / 10));
    warm.ctx = bare.ctx;
    round(warm, first, std::max(1, reads / 10));
    for (int r = 0; r < rounds; ++r) {
        round(server, first, reads);
        round(bare, first, reads);
    }
    modbus_close(server.ctx);
    modbus_free(server.ctx);
    modbus_close(bare.ctx);
    modbus_free(bare.ctx);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    modbus_free(bareCtx);

    std::printf("{\"server\": {\"reads\": %ld, \"seconds\": %.6f, \"p99_us\": %.2f}, "
                "\"bare\": {\"reads\": %ld, \"seconds\": %.6f, \"p99_us\": %.2f}}\n",
                server.reads, server.seconds, p99(server.latencies), bare.reads, bare.seconds,
                p99(bare.latencies));
    return 0;
}

int concurrentMain(int argc, char** argv)
{
    if (argc != 9) {
        std::fprintf(stderr, "usage: ox-bench-modbus-master --concurrent CLIENTS WORDS SERVER_PORT FIRST_REGISTER "
                             "REGISTERS ROUNDS SECONDS\n");
        return 2;
    }
    const int clients = std::atoi(argv[2]);
    const int words = std::atoi(argv[3]);
    const int serverPort = std::atoi(argv[4]);
    const int first = std::atoi(argv[5]);
    const int registers = std::atoi(argv[6]);
    const int rounds = std::atoi(argv[7]);
    const double seconds = std::atof(argv[8]);
    if (clients < 1 || clients > 256 || words < 1 || words > kWords || first < 0 || registers < first + words
        || registers > 65536 || rounds < 1 || !(seconds > 0)) {
        std::fprintf(stderr, "ox-bench-modbus-master: bad arguments\n");
        return 2;
    }
    // The bare server forks one process per connection; they end with it.
    modbus_t* bareCtx = modbus_new_tcp("127.0.0.1", 0);
    if (bareCtx == nullptr)
        fail("modbus_new_tcp");
    const int listenSocket = modbus_tcp_listen(bareCtx, clients + 8);
    if (listenSocket < 0)
        fail("listen");
    sockaddr_in addr {};
    socklen_t len = sizeof addr;
    if (getsockname(listenSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        fail("getsockname");
    const int barePort = ntohs(addr.sin_port);
    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        setpgid(0, 0);
        signal(SIGCHLD, SIG_IGN);
        bareServer(listenSocket, bareCtx, registers, true);
    }
    setpgid(child, child);
    close(listenSocket);

    std::vector<modbus_t*> server, bare;
    for (int k = 0; k < clients; ++k) {
        server.push_back(connectTo(serverPort));
        bare.push_back(connectTo(barePort));
    }
    // Warm-up: every connection's process, caches.
    concurrentRound("server", server, first, words, std::min(1.0, seconds));
    concurrentRound("bare server", bare, first, words, std::min(1.0, seconds));
    long serverReads = 0, bareReads = 0;
    std::string pairs;  // each round's reads of both sides: how much they move
    for (int r = 0; r < rounds; ++r) {
        const long s = concurrentRound("server", server, first, words, seconds);
        const long b = concurrentRound("bare server", bare, first, words, seconds);
        serverReads += s;
        bareReads += b;
        pairs += (r ? ", [" : "[") + std::to_string(s) + ", " + std::to_string(b) + "]";
    }
    for (auto* ctx : server) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    for (auto* ctx : bare) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    kill(-child, SIGTERM);
    waitpid(child, nullptr, 0);
    modbus_free(bareCtx);
    std::printf("{\"clients\": %d, \"words\": %d, \"server\": {\"reads\": %ld, \"seconds\": %.6f}, "
                "\"bare\": {\"reads\": %ld, \"seconds\": %.6f}, \"rounds\": [%s]}\n",
                clients, words, serverReads, rounds * seconds, bareReads, rounds * seconds, pairs.c_str());
    return 0;
}
