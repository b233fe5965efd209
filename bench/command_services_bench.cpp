// Round trips of the D-Bus setter setVTQ through the private system bus: a
// client connection calls the command-services server (in a thread of its
// own, as the main thread of the program) and waits for each answer.
// items_per_second is answered calls per second. Re-runs itself under
// scripts/with-private-bus when no private bus is there.
#include "CommandServicesServer.h"
#include "MockCoreSystem.h"
#include "RemoteChannels.h"
#include "SignalInfo.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QThread>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;

namespace {

// Announced by the mock and sent as the first argument of every call, so both sides name the same
// signal.
const char* const kId = "remote.analogout_opt1_1.remotevtq";

struct ServerSide
{
    ServerSide()
    {
        ON_CALL(core, getMetaTypes(_)).WillByDefault(Invoke([](std::vector<MetaTypeData>& out) {
            out = {MetaTypeData {QByteArray(kId), MetaTypeVtq}};
        }));
        // Hands out raw pointers to this object's members, so the struct must outlive the server's
        // use of them.
        ON_CALL(core, getSender(_, _, _)).WillByDefault(Invoke([this](const MeasurementType&, Channel** c, SignalInfo** s) {
            *c = channel.get();
            *s = &signal;
            return 3;
        }));
        server = std::make_unique<CommandServicesServer>(&core);
        ok = server->initialize(0x4f580001);
        // An object can only be pushed to another thread from the one it lives in, so both moves
        // happen here, after initialize() and before the thread's event loop starts.
        channel->moveToThread(&thread);
        server->moveToThread(&thread);
        thread.start();
    }
    ~ServerSide()
    {
        // The thread has to be finished before the members go: destroying a running QThread
        // aborts, and the server and channel must not be deleted while their events are still
        // being handled.
        thread.quit();
        thread.wait();
    }

    // Members are destroyed in reverse order, so the server goes before the channel, signal and
    // core it reaches through pointers.
    NiceMock<MockCoreSystem> core;
    SignalInfo signal {QByteArray("signalRemoteVTQ(VtqPointer)"), QByteArray("VtqPointer")};
    std::unique_ptr<ChannelRemoteVTQ> channel = std::make_unique<ChannelRemoteVTQ>();
    std::unique_ptr<CommandServicesServer> server;
    QThread thread;
    bool ok = false;
};

void BM_SetVtqRoundTrip(benchmark::State& state)
{
    ServerSide side;
    if (!side.ok) {
        state.SkipWithError("the server is not on the bus");
        return;
    }
    QDBusConnection client = QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("bench-client"));
    double value = 0.0;
    for (auto _ : state) {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("ox.CommandServices"), QStringLiteral("/"),
                                                           QStringLiteral("ox.CommandServices"), QStringLiteral("setVTQ"));
        call << QString::fromLatin1(kId) << value;
        value += 0.5;
        const QDBusMessage reply = client.call(call);
        // An error reply carries text, which toInt() also turns into 0, so the message type is
        // tested before the value.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().value(0).toInt() != 0) {
            state.SkipWithError("setVTQ was not answered with 0");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("setVTQ calls");
    QDBusConnection::disconnectFromBus(QStringLiteral("bench-client"));
}
// Wall time, since the work is done in the server's thread and the bus daemon while this thread
// mostly waits.
BENCHMARK(BM_SetVtqRoundTrip)->UseRealTime()->MinTime(1.0);

} // namespace

int main(int argc, char** argv)
{
    if (std::getenv("OX_PRIVATE_BUS_PID") == nullptr) {
        std::vector<char*> args;
        args.push_back(const_cast<char*>(OX_WITH_PRIVATE_BUS));
        args.push_back(const_cast<char*>("/proc/self/exe"));
        for (int i = 1; i < argc; ++i) {
            args.push_back(argv[i]);
        }
        args.push_back(nullptr);
        // On success execv() does not return; the 2 below is reached only when the script could
        // not be started.
        execv(OX_WITH_PRIVATE_BUS, args.data());
        return 2;
    }
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
