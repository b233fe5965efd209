// The command-services server against a fake core system and real remote
// channels, on the private system bus that scripts/with-private-bus starts
// for this program. busctl, dbus-send, dbus-monitor and python3-dbus are the
// peers; setpriv runs them as a caller the bus policy refuses.

#include "CommandServicesServer.h"
#include "ErrorManagement.h"
#include "MockCoreSystem.h"
#include "OxData.h"
#include "OxTestSupport.h"
#include "QualityFlags.h"
#include "RemoteChannels.h"
#include "SignalInfo.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <vector>

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

namespace {

// Drives CommandServicesServer in two ways: by direct calls inside this process, and by child
// processes that reach it over the system bus. The fixture's mock core system answers the server's
// lookups from two containers, so a test lists its inputs there before initialize() scans them. An
// accepted value then runs from the setter through the mapped channel to a Qt signal, where a
// lambda collects it for the checks. The server runs in the test's own thread, so a child gets its
// answer only while runPeer() processes events. The tests share one process and one system bus
// connection, which is why TearDown gives the service name back.
constexpr key_t kKey = 0x4f580001;
// The first word is the program itself; runPeer() drops it from the argument list and starts it by
// name. Clearing the supplementary groups matters as much as the uid, since a group inherited from
// the test's user could otherwise let the call through.
const char* const kNobody[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// Both texts are stored trimmed, so a test can compare a whole answer without the final line
// break.
struct PeerResult
{
    // -1 also stands for a peer that did not exit normally, such as one killed at the time limit.
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs a peer while this thread keeps serving the bus (the server lives
// here). Bounded: a peer that hangs is killed after 20 s.
PeerResult runPeer(const QString& program, const QStringList& args, bool asNobody = false)
{
    QProcess process;
    QStringList all = args;
    QString exe = program;
    if (asNobody) {
        all.clear();
        for (const char* word : kNobody) {
            all << QString::fromLatin1(word);
        }
        // With asNobody the command is wrapped: busctl with its arguments becomes setpriv with the
        // three options, then busctl, then those arguments. The word removed here is passed to
        // start() as the program instead.
        all.removeFirst();
        all << program << args;
        exe = QStringLiteral("setpriv");
    }
    process.start(exe, all);
    QElapsedTimer timer;
    timer.start();
    // Each wait lasts at most 10 ms, then pending bus calls are handled. One long wait would block
    // the server that the peer is waiting for, and both would stand still until the time ran out.
    while (!process.waitForFinished(10)) {
        QCoreApplication::processEvents();
        // waitForFinished() also returns false when no process is running any more, so the state
        // is asked as well; otherwise the loop would go on until the 20 s are over.
        if (process.state() == QProcess::NotRunning || timer.elapsed() > 20000) {
            break;
        }
    }
    // The wait after kill() lets QProcess take note of the end. Only then does exitStatus() report
    // a crash, which the next step turns into -1.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(2000);
    }
    PeerResult r;
    r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    r.out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    r.err = QString::fromUtf8(process.readAllStandardError()).trimmed();
    return r;
}

// Expects the words as busctl takes them after the interface: the method, then its signature, then
// one word per value, as in setVTQ, sd, the identifier, 2.5. A method without arguments is given
// by its name alone.
PeerResult busctlCall(const QStringList& methodAndArgs, bool asNobody = false)
{
    // "--": negative numbers are arguments, not options.
    QStringList args = {QStringLiteral("--system"), QStringLiteral("--"), QStringLiteral("call"), QStringLiteral("ox.CommandServices"),
                        QStringLiteral("/"), QStringLiteral("ox.CommandServices")};
    args << methodAndArgs;
    return runPeer(QStringLiteral("busctl"), args, asNobody);
}

// Holds the data behind the mock. The lambdas set in SetUp read definitions and senders at the
// time of the call, so a test may fill both afterwards, as long as it does so before initialize().
class CommandServicesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Drops an OxData instance left from before, so that no test sees another's state.
        // Deleting a null pointer does nothing, so no check is needed.
        delete oxdata::OxData::getInstance(false);
        ON_CALL(core, getMetaChannel(_, _)).WillByDefault(Return(false));
        // Copies the list when the server asks for it, not when the mock is set up; inputs added
        // by the test body are therefore included.
        ON_CALL(core, getMetaTypes(_)).WillByDefault(Invoke([this](std::vector<MetaTypeData>& out) {
            out = definitions;
        }));
        // Serves the server's search for an input's channel. An identifier that is missing from
        // senders yields 0 and two null pointers, which is how a test produces a definition
        // without a channel.
        ON_CALL(core, getSender(_, _, _))
            .WillByDefault(Invoke([this](const MeasurementType& id, Channel** channel, SignalInfo** signal) {
                const auto it = senders.find(id);
                if (it == senders.end()) {
                    *channel = nullptr;
                    *signal = nullptr;
                    return 0;
                }
                *channel = it->second;
                *signal = &signalInfo;
                return 3;
            }));
        // This name and the file name below come back word for word in the bus test, as the answer
        // of getPiConditionNames and as the property mMetaFilename.
        ON_CALL(core, getPiConditionNames()).WillByDefault(Return(QStringList {QStringLiteral("synRmsRmsOut")}));
        ON_CALL(core, getMetaDatFilename()).WillByDefault(Return(QStringLiteral("/opt/ox/etc/meta.dat")));
    }

    void TearDown() override
    {
        // The server goes first, while the channels whose raw pointers it was handed still exist.
        server.reset();
        // The system bus connection outlives the test, and so would the name it owns. A later test
        // that expects the name to be free depends on this step; if the name was not owned, the
        // call only returns false.
        QDBusConnection::systemBus().unregisterService(QStringLiteral("ox.CommandServices"));
        channels.clear();
        delete oxdata::OxData::getInstance(false);
    }

    // The channel class T and the defined kind are chosen separately, so a test can pair a float
    // definition with a double channel. The returned pointer stays valid while the vector grows,
    // because the vector holds unique_ptrs and moving these does not move the channel.
    template <typename T>
    T* addRemote(const char* id, int32_t kind, bool define = true)
    {
        auto channel = std::make_unique<T>();
        T* raw = channel.get();
        channels.push_back(std::move(channel));
        senders[QByteArray(id)] = raw;
        if (define) {
            definitions.push_back(MetaTypeData {QByteArray(id), kind});
        }
        return raw;
    }

    // Lists a definition without a sender, so that getSender() finds no channel for it.
    void define(const char* id, int32_t kind) { definitions.push_back(MetaTypeData {QByteArray(id), kind}); }

    // With onBus the server is also initialized, so the inputs must have been added by then.
    // Without it the test calls initialize() itself or leaves it out on purpose. The check is an
    // EXPECT because gtest's ASSERT macros need a function that returns void.
    CommandServicesServer& makeServer(bool onBus)
    {
        server = std::make_unique<CommandServicesServer>(&core);
        if (onBus) {
            EXPECT_TRUE(server->initialize(kKey)) << ErrorManagement::lastError().text.toStdString();
        }
        return *server;
    }

    // Declared first, so it is constructed before the mock, the channels and the server, and
    // destroyed after them.
    oxtest::TestRoot root;
    NiceMock<MockCoreSystem> core;
    // One object serves every known sender, whatever its kind. The mock hands out its address, so
    // it has to live as long as the server may use it.
    SignalInfo signalInfo {QByteArray("signalRemote(VtqPointer)"), QByteArray("VtqPointer")};
    std::vector<MetaTypeData> definitions;
    // Raw pointers into channels, which owns the objects.
    std::map<QByteArray, Channel*> senders;
    std::vector<std::unique_ptr<Channel>> channels;
    std::unique_ptr<CommandServicesServer> server;
};

// ---- the value setters, called in-process ----

TEST_F(CommandServicesTest, SettersReachOnlyTheInputOfTheirKind)
{
    // One input of each kind, so that every setter below has a target that fits and the others can
    // serve as wrong ones.
    auto* vtq = addRemote<ChannelRemoteVTQ>("remote.analogout_opt1_1.remotevtq", MetaTypeVtq);
    auto* dtq = addRemote<ChannelRemoteDTQ>("remote.meterset_user_meter_ht_1.remotedtq", MetaTypeDtq);
    auto* btq = addRemote<ChannelRemoteBTQ>("remote.digout_base_1.remotebtq", MetaTypeBtq);
    auto* etq = addRemote<ChannelRemoteETQ>("remote.minmaxreset_uif.remoteetq", MetaTypeEtq);
    auto* itq = addRemote<ChannelRemoteITQ>("remote.csv_progress.remoteitq", MetaTypeItq);
    CommandServicesServer& s = makeServer(false);
    ASSERT_TRUE(s.initialize(kKey));

    std::vector<VtqPointer> vtqs;
    std::vector<DtqPointer> dtqs;
    std::vector<BtqPointer> btqs;
    std::vector<EtqPointer> etqs;
    std::vector<ItqPointer> itqs;
    // A connection to a lambda without a receiver object runs directly inside the emit. The
    // vectors are thus filled by the time a setter returns, with no event loop needed.
    QObject::connect(vtq, &ChannelRemoteVTQ::signalRemoteVTQ, [&](VtqPointer p) { vtqs.push_back(p); });
    QObject::connect(dtq, &ChannelRemoteDTQ::signalRemoteDTQ, [&](DtqPointer p) { dtqs.push_back(p); });
    QObject::connect(btq, &ChannelRemoteBTQ::signalRemoteBTQ, [&](BtqPointer p) { btqs.push_back(p); });
    QObject::connect(etq, &ChannelRemoteETQ::signalRemoteETQ, [&](EtqPointer p) { etqs.push_back(p); });
    QObject::connect(itq, &ChannelRemoteITQ::signalRemoteITQ, [&](ItqPointer p) { itqs.push_back(p); });

    const QString v = QStringLiteral("remote.analogout_opt1_1.remotevtq");
    const QString d = QStringLiteral("remote.meterset_user_meter_ht_1.remotedtq");
    const QString b = QStringLiteral("remote.digout_base_1.remotebtq");
    const QString e = QStringLiteral("remote.minmaxreset_uif.remoteetq");
    const QString i = QStringLiteral("remote.csv_progress.remoteitq");

    EXPECT_EQ(s.setVTQ(v, 0.1), 0);
    EXPECT_EQ(s.setDTQ(d, 0.1), 0);
    EXPECT_EQ(s.setBTQ(b, true), 0);
    EXPECT_EQ(s.setETQ(e), 0);
    // 4000000000 is above 2147483647, so it would not survive a signed 32-bit step on the way.
    EXPECT_EQ(s.setITQ(i, 4000000000u), 0);

    // Every identifier with the setter of another kind, and one that names
    // nothing at all.
    const int before = ErrorManagement::count();
    // 100 is the result for an identifier the setter does not know. An identifier that exists
    // under another kind gets the same answer as one that does not exist at all.
    EXPECT_EQ(s.setDTQ(v, 1.0), 100);
    EXPECT_EQ(s.setVTQ(d, 1.0), 100);
    EXPECT_EQ(s.setITQ(b, 1), 100);
    EXPECT_EQ(s.setBTQ(e, true), 100);
    EXPECT_EQ(s.setETQ(i), 100);
    EXPECT_EQ(s.setVTQ(QStringLiteral("remote.nothing.remotevtq"), 1.0), 100);
    // Six refused calls, six reports: each refusal is reported once.
    EXPECT_EQ(ErrorManagement::count(), before + 6);
    EXPECT_EQ(ErrorManagement::lastError().text,
              QStringLiteral("setVTQ id='remote.nothing.remotevtq' failed with CommandServicesResult::InvalidId"));
    // The code in the report is a number of its own and differs from the 100 returned to the
    // caller.
    EXPECT_EQ(ErrorManagement::lastError().code, 6);

    // Exactly one entry each shows that the refused calls published nothing. These are ASSERTs
    // because the checks below read element 0.
    ASSERT_EQ(vtqs.size(), 1u);
    ASSERT_EQ(dtqs.size(), 1u);
    ASSERT_EQ(btqs.size(), 1u);
    ASSERT_EQ(etqs.size(), 1u);
    ASSERT_EQ(itqs.size(), 1u);
    // The double arrives in single precision.
    EXPECT_EQ(vtqs[0]->getValue(0), 0.1f);
    // The comparison value is the double 0.1. Had the number passed through a float, it would
    // arrive as about 0.10000000149 and the check would fail.
    EXPECT_EQ(dtqs[0]->getValue(0), 0.1);
    EXPECT_TRUE(btqs[0]->getValue(0));
    // An etq carries no value, so its quality is what remains to be checked below.
    EXPECT_EQ(etqs[0]->getNumberOfValues(), 0u);
    EXPECT_EQ(itqs[0]->getValue(0), 4000000000u);
    EXPECT_EQ(vtqs[0]->getQuality(), QualityFlags::ValueManipulated);
    EXPECT_EQ(etqs[0]->getQuality(), QualityFlags::ValueManipulated);
}

// NaN and infinity (and for the float input a double beyond its range) are
// refused with a report; the input publishes nothing.
TEST_F(CommandServicesTest, NonFiniteValuesAreRefused)
{
    auto* vtq = addRemote<ChannelRemoteVTQ>("remote.analogout_opt1_1.remotevtq", MetaTypeVtq);
    auto* dtq = addRemote<ChannelRemoteDTQ>("remote.meterset_user_meter_ht_1.remotedtq", MetaTypeDtq);
    CommandServicesServer& s = makeServer(false);
    ASSERT_TRUE(s.initialize(kKey));
    // One counter for both inputs is enough, since nothing may be published until the limits are
    // tried at the end.
    int published = 0;
    QObject::connect(vtq, &ChannelRemoteVTQ::signalRemoteVTQ, [&](VtqPointer) { ++published; });
    QObject::connect(dtq, &ChannelRemoteDTQ::signalRemoteDTQ, [&](DtqPointer) { ++published; });
    const QString v = QStringLiteral("remote.analogout_opt1_1.remotevtq");
    const QString d = QStringLiteral("remote.meterset_user_meter_ht_1.remotedtq");
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The last member is the value as the report spells it, so 1e300 has to appear as 1e+300.
    struct Case
    {
        const char* method;
        double value;
        const char* shown;
    };
    // 1e300 and -4e38 are finite doubles but lie beyond the float range of about 3.4e38, so they
    // are tried with setVTQ alone. The double setter is refused only real infinities and NaN.
    for (const Case& c : {Case {"setVTQ", nan, "nan"}, Case {"setVTQ", inf, "inf"}, Case {"setVTQ", -inf, "-inf"},
                          Case {"setVTQ", 1e300, "1e+300"}, Case {"setVTQ", -4e38, "-4e+38"},
                          Case {"setDTQ", nan, "nan"}, Case {"setDTQ", inf, "inf"}, Case {"setDTQ", -inf, "-inf"}}) {
        const bool isVtq = std::strcmp(c.method, "setVTQ") == 0;
        const QString& id = isVtq ? v : d;
        const int before = ErrorManagement::count();
        // 102 says that the identifier was found but the value was not applied, in contrast to 100
        // for an unknown identifier.
        EXPECT_EQ(isVtq ? s.setVTQ(id, c.value) : s.setDTQ(id, c.value), 102) << c.method << " " << c.shown;
        EXPECT_EQ(ErrorManagement::count(), before + 1);
        EXPECT_EQ(ErrorManagement::lastError().code, 8);
        EXPECT_EQ(ErrorManagement::lastError().text,
                  QString::fromLatin1(c.method) + " id='" + id +
                      "' failed with CommandServicesResult::ApplyFailed: " + c.shown +
                      " is not a finite value of the input's kind");
    }
    // Checked before the limits are tried, because those two calls raise the counter to 2.
    EXPECT_EQ(published, 0);
    // The largest values of each kind still pass.
    EXPECT_EQ(s.setVTQ(v, double(std::numeric_limits<float>::max())), 0);
    // The limits themselves count as inside the range. The float maximum converts to double
    // exactly, so it comes back as the same float.
    EXPECT_EQ(s.setDTQ(d, std::numeric_limits<double>::max()), 0);
    EXPECT_EQ(published, 2);
}

TEST_F(CommandServicesTest, SmallIntegerAndComplexKindsAreNeverApplied)
{
    // The input exists so that the refusal cannot be put down to an unknown identifier. The loop
    // also tries x, which names nothing, and expects the same 102 instead of 100: for these two
    // setters the identifier makes no difference.
    addRemote<ChannelRemoteVTQ>("remote.analogout_opt1_1.remotevtq", MetaTypeVtq);
    CommandServicesServer& s = makeServer(false);
    ASSERT_TRUE(s.initialize(kKey));
    for (const QString& id : {QStringLiteral("remote.analogout_opt1_1.remotevtq"), QStringLiteral("x")}) {
        EXPECT_EQ(s.setSTQ(id, 7), 102);
        // The same result 102 is reported under code 15 here and under code 8 for a value that is
        // not finite, so the report tells the two causes apart.
        EXPECT_EQ(ErrorManagement::lastError().code, 15);
        EXPECT_EQ(ErrorManagement::lastError().text,
                  "setSTQ id='" + id + "' failed with CommandServicesResult::ApplyFailed");
        EXPECT_EQ(s.setCTQ(id, 1.0, 2.0), 102);
        EXPECT_EQ(ErrorManagement::lastError().text,
                  "setCTQ id='" + id + "' failed with CommandServicesResult::ApplyFailed");
    }
}

TEST_F(CommandServicesTest, LoggerOperationChecksKindAndCommand)
{
    // Not initialized, and not needed: the kind and the command are checked without the bus or the
    // scanned inputs.
    CommandServicesServer& s = makeServer(false);
    struct Case
    {
        const char* id;
        int command;
        int result;
        int code;
    };
    // Kinds are matched with regard to case, so Mean is as unknown as the empty text. For a known
    // kind the commands 0, 1 and 2 appear among the accepted rows; 3, -1 and 1 << 30 are refused
    // with 101.
    const Case cases[] = {
        {"mean", 2, 0, 0},   {"minmax", 0, 0, 0},  {"meter", 1, 0, 0},     {"Mean", 2, 100, 6},
        {"", 0, 100, 6},     {"meter", 3, 101, 8}, {"minmax", -1, 101, 8}, {"mean", 1 << 30, 101, 8},
    };
    for (const Case& c : cases) {
        const int before = ErrorManagement::count();
        // The cast builds the command from a plain number, so values outside the accepted ones
        // reach the check just as they can over the bus.
        EXPECT_EQ(s.loggerOperation(QString::fromLatin1(c.id), LoggerCommand(c.command)), c.result)
            << c.id << " " << c.command;
        if (c.result == 0) {
            EXPECT_EQ(ErrorManagement::count(), before) << c.id;
        } else {
            EXPECT_EQ(ErrorManagement::lastError().code, c.code) << c.id;
        }
    }
}

// ---- the scan of the input value definitions ----

TEST_F(CommandServicesTest, MissingChannelStopsTheScanWrongClassIsSkipped)
{
    // The order of these lines is part of the test, since the scan follows the order of the
    // definitions. What stands before the missing channel can be mapped, what stands after it
    // cannot.
    addRemote<ChannelRemoteVTQ>("a.a.remotevtq", MetaTypeVtq);
    // These three have no sender. If the scan looked for their channels, the first would already
    // stop it as a missing one, and d.d.remotedtq further down would not be mapped.
    define("s.s.stq", MetaTypeStq);
    define("c.c.ctq", MetaTypeCtq);
    define("sb.sb.scope", MetaTypeScopeBuffer);
    // Defined as a float input, but the channel is a double one.
    addRemote<ChannelRemoteDTQ>("w.w.remotevtq", MetaTypeVtq);
    addRemote<ChannelRemoteDTQ>("d.d.remotedtq", MetaTypeDtq);
    define("b.missing.remotedtq", MetaTypeDtq);
    addRemote<ChannelRemoteITQ>("c.c.remoteitq", MetaTypeItq);

    oxtest::LogCapture log;
    CommandServicesServer& s = makeServer(false);
    const int before = ErrorManagement::count();
    // A scan that ends early does not make initialize() fail; the server runs with the inputs
    // mapped so far.
    ASSERT_TRUE(s.initialize(kKey));
    // Two reports: the wrong class and the missing channel; the skipped kinds
    // report nothing.
    EXPECT_EQ(ErrorManagement::count(), before + 2) << log.dump();
    EXPECT_TRUE(log.contains("Channel for w.w.remotevtq ist not of expected type ChannelRemoteVTQ.")) << log.dump();
    EXPECT_TRUE(log.contains("Cannot find channel for b.missing.remotedtq")) << log.dump();
    EXPECT_EQ(ErrorManagement::lastError().text, QStringLiteral("Cannot find channel for b.missing.remotedtq"));

    EXPECT_EQ(s.setVTQ(QStringLiteral("a.a.remotevtq"), 1.0), 0);
    // The input of the wrong class is left out, so its identifier is unknown to the setter. The
    // next check shows that the scan went on behind it.
    EXPECT_EQ(s.setVTQ(QStringLiteral("w.w.remotevtq"), 1.0), 100);
    EXPECT_EQ(s.setDTQ(QStringLiteral("d.d.remotedtq"), 1.0), 0);
    // After the missing channel nothing more was mapped.
    EXPECT_EQ(s.setITQ(QStringLiteral("c.c.remoteitq"), 1), 100);
}

TEST_F(CommandServicesTest, RegistersTheCoreSystemConnectionsInOrder)
{
    struct Case
    {
        // Gives the position of the connect call that returns false.
        int failing; // 0: none
        const char* text;
    };
    const Case cases[] = {
        {0, nullptr},
        {1, " : Signal-Slot Verbindung kann nicht aufgebaut werden (CommandServicesServer::signalApplyUserConfiguration "
            "--> mCoreSystem::slotApplyConfiguration)."},
        {2, " : Signal-Slot Verbindung kann nicht aufgebaut werden (mCoreSystem::signalAdjustmentApplied --> "
            "CommandServicesServer::adjustmentApplied)."},
        {3, " : Signal-Slot Verbindung kann nicht aufgebaut werden (mCoreSystem::signalConfigurationApplied --> "
            "CommandServicesServer::configurationApplied)."},
    };
    // Each case has a mock and a server of its own, so expectations do not carry over; gmock
    // checks them when the mock is destroyed at the end of the round. Expectations are set up to
    // and including the failing step: with failing = 2 the first two calls are expected, the first
    // returns true and the second false.
    for (const Case& c : cases) {
        NiceMock<MockCoreSystem> fake;
        CommandServicesServer s(&fake);
        ::testing::InSequence order;
        // The source of the connection must be the OxData singleton itself, so the expectation
        // compares with the very pointer that getInstance() returns.
        EXPECT_CALL(fake, connectApplyConfiguration(oxdata::OxData::getInstance(true), QString("configChanged()")))
            .WillOnce(Return(c.failing != 1));
        if (c.failing == 0 || c.failing > 1) {
            EXPECT_CALL(fake, connectAdjustmentApplied(&s, QString("signalAdjustmentApplied(int)")))
                .WillOnce(Return(c.failing != 2));
        }
        if (c.failing == 0 || c.failing > 2) {
            EXPECT_CALL(fake, connectConfigurationApplied(&s, QString("signalConfigurationApplied(int)")))
                .WillOnce(Return(c.failing != 3));
        }
        EXPECT_EQ(s.registerConfigurationSlots(), c.failing == 0);
        // The whole text is compared, including the leading space and colon and the German
        // wording, so a change to the message has to be made here too.
        if (c.text != nullptr) {
            EXPECT_EQ(ErrorManagement::lastError().text, QString::fromLatin1(c.text));
        }
    }
}

// ---- on the bus ----

TEST_F(CommandServicesTest, BusCallsAnswerCodesAndSetValues)
{
    auto* vtq = addRemote<ChannelRemoteVTQ>("remote.analogout_opt1_1.remotevtq", MetaTypeVtq);
    auto* itq = addRemote<ChannelRemoteITQ>("remote.csv_progress.remoteitq", MetaTypeItq);
    // Set before makeServer(), because the call is expected during a successful initialize(). When
    // the name cannot be registered the call must not come, as a later test checks.
    EXPECT_CALL(core, releaseMetaDoc()).Times(1);
    makeServer(true);

    std::vector<VtqPointer> vtqs;
    std::vector<ItqPointer> itqs;
    QObject::connect(vtq, &ChannelRemoteVTQ::signalRemoteVTQ, [&](VtqPointer p) { vtqs.push_back(p); });
    QObject::connect(itq, &ChannelRemoteITQ::signalRemoteITQ, [&](ItqPointer p) { itqs.push_back(p); });

    struct Case
    {
        QStringList call;
        QString answer;
    };
    // Each row holds the words for busctl and the answer it prints, type letter first. The
    // signature s(i) means that the logger command travels as a structure with one integer. The
    // shared memory key is printed in decimal, so 0x4f580001 is expected as 1331167233.
    const std::vector<Case> cases = {
        {{"setVTQ", "sd", "remote.analogout_opt1_1.remotevtq", "2.5"}, "i 0"},
        {{"setITQ", "su", "remote.csv_progress.remoteitq", "77"}, "i 0"},
        {{"setVTQ", "sd", "remote.analogout_opt1_1.remotevtq", "nan"}, "i 102"},
        {{"setVTQ", "sd", "remote.analogout_opt1_1.remotevtq", "-inf"}, "i 102"},
        {{"setDTQ", "sd", "remote.analogout_opt1_1.remotevtq", "2.5"}, "i 100"},
        {{"setBTQ", "sb", "nothing", "true"}, "i 100"},
        {{"setETQ", "s", "nothing"}, "i 100"},
        {{"setSTQ", "sq", "remote.csv_progress.remoteitq", "3"}, "i 102"},
        {{"setCTQ", "sdd", "x", "1", "2"}, "i 102"},
        {{"loggerOperation", "s(i)", "mean", "2"}, "i 0"},
        {{"loggerOperation", "s(i)", "minmax", "-1"}, "i 101"},
        {{"loggerOperation", "s(i)", "Mean", "0"}, "i 100"},
        {{"applyConfiguration"}, "i 0"},
        {{"applyAdjustment"}, "i 0"},
        {{"getSharedMemoryKey"}, QString("i %1").arg(kKey)},
        {{"isDatabaseInitialized"}, "b false"},
        {{"getPiConditionNames"}, "as 1 \"synRmsRmsOut\""},
    };
    // Every row starts a busctl of its own. An answer such as i 102 is still a successful call, so
    // the exit code has to be 0 even where the server refuses the value.
    for (const Case& c : cases) {
        const PeerResult r = busctlCall(c.call);
        EXPECT_EQ(r.exitCode, 0) << c.call.join(' ').toStdString() << ": " << r.err.toStdString();
        EXPECT_EQ(r.out, c.answer) << c.call.join(' ').toStdString();
    }
    // Three calls named this input with setVTQ, but nan and -inf were refused, so 2.5 is the only
    // value published. It is exact in binary, so single precision does not change it.
    ASSERT_EQ(vtqs.size(), 1u);
    EXPECT_EQ(vtqs[0]->getValue(0), 2.5f);
    EXPECT_EQ(vtqs[0]->getQuality(), QualityFlags::ValueManipulated);
    ASSERT_EQ(itqs.size(), 1u);
    EXPECT_EQ(itqs[0]->getValue(0), 77u);

    // The properties, read with the other peer.
    const PeerResult version = runPeer(
        "dbus-send", {"--system", "--print-reply=literal", "--dest=ox.CommandServices", "/",
                      "org.freedesktop.DBus.Properties.Get", "string:ox.CommandServices",
                      "string:mCommandServicesAPIVersion"});
    // The literal form of dbus-send indents its answer and puts several spaces after variant.
    // Trimming removes only the outer ones, so the inner ones belong to the expected text.
    EXPECT_EQ(version.out, "variant       uint32 3") << version.err.toStdString();
    const PeerResult meta = runPeer("busctl", {"--system", "get-property", "ox.CommandServices", "/",
                                               "ox.CommandServices", "mMetaFilename"});
    EXPECT_EQ(meta.out, "s \"/opt/ox/etc/meta.dat\"") << meta.err.toStdString();
}

TEST_F(CommandServicesTest, ExportsOnlyTheScriptableMembers)
{
    makeServer(true);
    const PeerResult r = runPeer("busctl", {"--system", "introspect", "--no-pager", "ox.CommandServices", "/",
                                            "ox.CommandServices"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // busctl puts a dot before member names. The space added behind each name makes sure that the
    // whole name is matched and not the beginning of a longer one.
    for (const char* member : {".setBTQ", ".setDTQ", ".setETQ", ".setITQ", ".setSTQ", ".setCTQ", ".setVTQ",
                               ".applyAdjustment", ".applyConfiguration", ".loggerOperation", ".getSharedMemoryKey",
                               ".setDeliveryState", ".isDatabaseInitialized", ".getPiConditionNames",
                               ".adjustmentApplied", ".configurationApplied", ".databaseInitialized",
                               ".databaseClosed", ".mMetaFilename", ".mCommandServicesAPIVersion"}) {
        EXPECT_TRUE(r.out.contains(QString::fromLatin1(member) + " ")) << member;
    }
    // These are searched without dot or space, so they may not occur anywhere in the listing, not
    // even inside another name.
    for (const char* member : {"signalApplyAdjustment", "signalApplyUserConfiguration", "slotAdjustmentApplied",
                               "slotConfigurationApplied", "getMetaFilename", "getConnectionCounter"}) {
        EXPECT_FALSE(r.out.contains(QString::fromLatin1(member))) << member;
    }
    EXPECT_TRUE(r.out.contains(QRegularExpression(QStringLiteral("\\.loggerOperation +method +s\\(i\\) +i"))))
        << r.out.toStdString();
}

TEST_F(CommandServicesTest, AppliedSignalsReachTheBus)
{
    makeServer(true);
    QProcess monitor;
    monitor.start("dbus-monitor", {"--system", "type='signal',interface='ox.CommandServices'"});
    ASSERT_TRUE(monitor.waitForStarted(5000));
    // dbus-monitor announces itself with its NameAcquired/NameLost signals.
    QByteArray seen;
    QElapsedTimer t;
    t.start();
    // Signals are not kept for listeners that come later. Reading until the monitor has announced
    // itself makes sure it is connected before the server emits anything; without this the signals
    // could be missed.
    while (!seen.contains("NameLost") && !seen.contains("NameAcquired") && t.elapsed() < 10000) {
        monitor.waitForReadyRead(20);
        seen += monitor.readAllStandardOutput();
    }
    // The slots are called directly, in the place of the core system. The different codes 0 and
    // 102 let the output show which argument belongs to which signal.
    server->slotConfigurationApplied(0);
    server->slotAdjustmentApplied(102);
    t.restart();
    // dbus-monitor prints the argument on a line after the header, and the output can arrive in
    // pieces. Waiting for the second header and two int32 entries avoids judging a text that is
    // cut off between them.
    while (!(seen.contains("member=adjustmentApplied") && seen.count("int32") >= 2) && t.elapsed() < 10000) {
        QCoreApplication::processEvents();
        monitor.waitForReadyRead(20);
        seen += monitor.readAllStandardOutput();
    }
    monitor.kill();
    monitor.waitForFinished(2000);
    const int configuration = seen.indexOf("member=configurationApplied");
    const int adjustment = seen.indexOf("member=adjustmentApplied");
    ASSERT_GE(configuration, 0) << seen.toStdString();
    ASSERT_GT(adjustment, configuration) << seen.toStdString();
    // The slice ends where the second header begins, so the 0 found in it must belong to
    // configurationApplied.
    EXPECT_TRUE(seen.mid(configuration, adjustment - configuration).contains("int32 0")) << seen.toStdString();
    EXPECT_TRUE(seen.mid(adjustment).contains("int32 102")) << seen.toStdString();
}

TEST_F(CommandServicesTest, WithoutInitializeTheServerStaysOffTheBus)
{
    CommandServicesServer& s = makeServer(false);
    // The Qt signal is still emitted inside the process; only its way to the bus depends on
    // initialize().
    QSignalSpy applied(&s, &CommandServicesServer::configurationApplied);
    s.slotConfigurationApplied(0);
    EXPECT_EQ(applied.count(), 1);
    // Asks the bus itself. This holds only because TearDown of earlier tests has released the
    // name.
    EXPECT_FALSE(QDBusConnection::systemBus().interface()->isServiceRegistered("ox.CommandServices").value());
}

TEST_F(CommandServicesTest, CallerIdentityComesFromTheBus)
{
    makeServer(true);
    DBUSUserInfo seen;
    // Two calls are expected to arrive, one over the bus and one made directly, and each
    // overwrites seen.
    EXPECT_CALL(core, setDeliveryState(_)).WillRepeatedly(Invoke([&](const DBUSUserInfo& info) {
        seen = info;
        return true;
    }));
    const PeerResult r = busctlCall({"setDeliveryState"});
    EXPECT_EQ(r.out, "b true") << r.err.toStdString();
    // busctl runs as the user of this test program, so the name must be the one that belongs to
    // getuid(). The call passes no name along.
    EXPECT_EQ(seen.userName, unixUserName(getuid()));
    EXPECT_EQ(seen.address, QString::fromLatin1(CommandServicesServer::DeviceAddress));
    EXPECT_EQ(seen.number, 0);

    // In-process (not over the bus) the device itself is the caller.
    EXPECT_TRUE(server->setDeliveryState());
    EXPECT_EQ(seen.userName, QStringLiteral("device"));
}

TEST_F(CommandServicesTest, OxCoreMembersMayCall)
{
    // A machine without the group cannot show that its members are admitted, so the test is
    // skipped there and does not fail.
    const group* oxCore = getgrnam("ox-core");
    if (oxCore == nullptr) {
        GTEST_SKIP() << "no group ox-core on this machine";
    }
    makeServer(true);
    DBUSUserInfo seen;
    EXPECT_CALL(core, setDeliveryState(_)).WillOnce(Invoke([&](const DBUSUserInfo& info) {
        seen = info;
        return true;
    }));
    // Written out in place of asNobody because the group differs: the user is still 65534, but the
    // primary group is ox-core. The group opens the way, while the name reported below remains
    // that of the user.
    const PeerResult r = runPeer("setpriv", {"--reuid=65534", QString("--regid=%1").arg(oxCore->gr_gid),
                                             "--clear-groups", "busctl", "--system", "call", "ox.CommandServices", "/",
                                             "ox.CommandServices", "setDeliveryState"});
    EXPECT_EQ(r.out, "b true") << r.err.toStdString();
    EXPECT_EQ(seen.userName, unixUserName(65534));
}

TEST_F(CommandServicesTest, OtherCallersAreRefusedByTheBus)
{
    auto* vtq = addRemote<ChannelRemoteVTQ>("remote.analogout_opt1_1.remotevtq", MetaTypeVtq);
    makeServer(true);
    int emitted = 0;
    QObject::connect(vtq, &ChannelRemoteVTQ::signalRemoteVTQ, [&](VtqPointer) { ++emitted; });
    // A refused call must be stopped before it gets to the server, so the mock may not be reached
    // at all.
    EXPECT_CALL(core, setDeliveryState(_)).Times(0);

    for (const QStringList& call : {QStringList {"setVTQ", "sd", "remote.analogout_opt1_1.remotevtq", "1"},
                                    QStringList {"setDeliveryState"}, QStringList {"getSharedMemoryKey"}}) {
        const PeerResult r = busctlCall(call, true);
        EXPECT_NE(r.exitCode, 0) << call.join(' ').toStdString() << ": " << r.out.toStdString();
        // Either wording is accepted, so the test does not depend on how busctl phrases the
        // refusal.
        EXPECT_TRUE(r.err.contains("denied") || r.err.contains("Access")) << r.err.toStdString();
    }
    EXPECT_EQ(emitted, 0);

    // Nor may such a caller take the name.
    const PeerResult own =
        runPeer("/usr/bin/python3",
                {"-c", "import dbus, sys\n"
                       "try:\n"
                       "    dbus.SystemBus().request_name('ox.CommandServices')\n"
                       "except dbus.exceptions.DBusException as e:\n"
                       "    print(e.get_dbus_name()); sys.exit(3)\n"},
                true);
    // Exit code 3 is set only in the handler for D-Bus errors. Getting the name would end with 0
    // and a Python error such as a failed import with 1, so neither can pass as a refusal.
    EXPECT_EQ(own.exitCode, 3) << own.out.toStdString() << own.err.toStdString();
    EXPECT_EQ(own.out, "org.freedesktop.DBus.Error.AccessDenied");
}

TEST_F(CommandServicesTest, NameOwnedElsewhereFailsInitialize)
{
    // A separate connection is needed because the server uses the shared one. The bus sees two
    // owners competing only if the name is held by another connection.
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("other-owner"));
    ASSERT_TRUE(other.registerService(QStringLiteral("ox.CommandServices")));
    server = std::make_unique<CommandServicesServer>(&core);
    EXPECT_CALL(core, releaseMetaDoc()).Times(0);
    EXPECT_FALSE(server->initialize(kKey));
    // Only the beginning is compared, since the text behind the colon gives the cause.
    EXPECT_TRUE(ErrorManagement::lastError().text.startsWith("Cannot register service on the D-Bus server: "))
        << ErrorManagement::lastError().text.toStdString();
    // The object stays registered at "/".
    EXPECT_EQ(QDBusConnection::systemBus().objectRegisteredAt(QStringLiteral("/")), server.get());
    // TearDown works on the shared connection and cannot release a name held by this one, so the
    // name is given back here before the connection is closed.
    other.unregisterService(QStringLiteral("ox.CommandServices"));
    QDBusConnection::disconnectFromBus(QStringLiteral("other-owner"));
}

} // namespace

int main(int argc, char** argv)
{
    // The application object has to exist before the tests use QtDBus and process events.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
