// The D-Bus arguments of every method and writable property of the bus
// services: "ox.CommandServices" (the measurement program's command
// services server) and "ox.Dimmer1"/"ox.Blink1" (the display service's
// adaptors). The first byte picks the member, the rest decodes into its
// arguments (a string: one length byte and that many bytes of UTF-8 as the
// bus delivers them; numbers: their bytes, little-endian); the call goes to
// the object the bus would call, through its meta-object as QtDBus does.
//
// Properties: no crash, UB or leak; every command-services method answers
// with its result code (0 for a mapped id, 100 for an unknown id, 101 for
// a logger command out of range, 102 for the kinds that cannot be set and
// for a value that is not finite in the input's kind); a
// value set on a mapped id reaches its remote channel's output unchanged
// (as the channel's value kind holds it), marked ValueManipulated; the
// display settings stay within their ranges.
#include "CommandServicesServer.h"
#include "DbusBlinkData.h"
#include "DbusDimmerData.h"
#include "FuzzSupport.h"
#include "QualityFlags.h"
#include "RemoteChannels.h"
#include "SignalInfo.h"
#include "blink1adaptor.h"
#include "dimmer1adaptor.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

namespace {

// The key goes into initialize() and is what Core hands back, so one constant serves both ends of
// the getSharedMemoryKey check. It lies below 0x80000000 and so stays positive in the int that
// call() returns.
constexpr key_t kKey = 0x4f580001;

// The core system as far as the server asks it: the remote inputs named by
// the input value definitions, the condition names and the file name.
class Core : public CoreSystemInterface
{
public:
    // Which remote channel answers for which input id. The channels are members of Bus, so the
    // pointers here are borrowed and Core does not delete them.
    std::map<QByteArray, Channel*> senders;
    // Copied out by getMetaTypes(). An input needs its entry here and in senders under the same
    // id.
    std::vector<MetaTypeData> definitions;
    // One descriptor serves all five channels whatever their kind. getSender() hands out its
    // address, so it has to live as long as Core.
    SignalInfo signal {QByteArray("signalRemote(VtqPointer)"), QByteArray("VtqPointer")};
    QStringList missing;

    bool connect(const MeasurementType&, QObject*, const QString&, bool, bool) override { return false; }
    bool connect(QObject*, const QString&, QObject*, const QString&, bool) override { return false; }
    bool connectApplyConfiguration(QObject*, const QString&) override { return true; }
    bool connectAdjustmentApplied(QObject*, const QString&) override { return true; }
    bool connectConfigurationApplied(QObject*, const QString&) override { return true; }
    bool disconnect(const MeasurementType&, QObject*, const QString&) override { return false; }
    Channel* getChannelByName(const QString&) override { return nullptr; }
    Channel* getChannelByName(const QString&, const QString&) override { return nullptr; }
    // Both out parameters are written on either path: a known id gives its channel, the shared
    // descriptor and 3; any other id gives two null pointers and 0.
    int getSender(const MeasurementType& id, Channel** channel, SignalInfo** info) override
    {
        const auto it = senders.find(id);
        *channel = it == senders.end() ? nullptr : it->second;
        *info = it == senders.end() ? nullptr : &signal;
        return it == senders.end() ? 0 : 3;
    }
    int getIndex(const MeasurementType&) override { return -1; }
    bool setDeliveryState(const DBUSUserInfo&) override { return true; }
    // There is no process image here, so this read and the ones below for the other kinds give a
    // null pointer.
    BtqPointer readBtqFromProcessImage(const MeasurementType&) override { return nullptr; }
    DtqPointer readDtqFromProcessImage(const MeasurementType&) override { return nullptr; }
    EtqPointer readEtqFromProcessImage(const MeasurementType&) override { return nullptr; }
    ItqPointer readItqFromProcessImage(const MeasurementType&) override { return nullptr; }
    StqPointer readStqFromProcessImage(const MeasurementType&) override { return nullptr; }
    CtqPointer readCtqFromProcessImage(const MeasurementType&) override { return nullptr; }
    VtqPointer readVtqFromProcessImage(const MeasurementType&) override { return nullptr; }
    VtqExtPointer readVtqExtFromProcessImage(const MeasurementType&) override { return nullptr; }
    QString getMetaDatFilename() override { return QStringLiteral("/opt/ox/etc/meta.dat"); }
    QString getMetaXmlFilename() override { return QStringLiteral("/opt/ox/etc/meta.xml"); }
    int getConnectionCounter() override { return 0; }
    int getIgnoredSignalsCounter() override { return 0; }
    void releaseMetaDoc() override {}
    bool getMetaChannel(const QByteArray&, MetaChannelData&) override { return false; }
    void getMetaTypes(std::vector<MetaTypeData>& types) override { types = definitions; }
    // The default case of commandServices() expects exactly this one name back, so the two places
    // change together.
    QStringList getPiConditionNames() override { return {QStringLiteral("synRmsRmsOut")}; }
    void initTrackSystem() override {}
    bool start() override { return false; }
    void stop() override {}
    bool feedWatchdog() override { return true; }
    bool setWatchdogTimeout(int) override { return true; }
    bool getBootStatus(int& status) override
    {
        status = 0;
        return true;
    }
    int getSharedMemoryKey() override { return kKey; }
    bool isPiInitialized() override { return false; }
    bool initializeModules() override { return false; }
    void setDatabaseWriterMode() override {}
    bool initializeDatabase() override { return false; }
    void setLoggerInitializedCompleted() override {}
    void userConfigurationApplied(int) override {}
    bool setFileNames(const QString&, const QString&, const QString&, const QString&) override { return true; }
    bool isSenderAvailable(const MeasurementType&) override { return true; }
    QStringList& getMissingSenders() override { return missing; }
};

// Everything the fuzz targets call, built once and kept for the whole run. State in the server,
// the dimmer and the blink data therefore carries over from one input to the next, and a check may
// not assume a fresh object.
struct Bus
{
    Core core;
    ChannelRemoteBTQ btq;
    ChannelRemoteDTQ dtq;
    ChannelRemoteETQ etq;
    ChannelRemoteITQ itq;
    ChannelRemoteVTQ vtq;
    // Declared after core and the channels because it holds a pointer to core; members are
    // destroyed in reverse order, so the server would go first.
    std::unique_ptr<CommandServicesServer> server;
    DbusDimmerData dimmer;
    DbusBlinkData blink;
    DBusDimmer1Adaptor* dimmerAdaptor = nullptr;
    DBusBlink1Adaptor* blinkAdaptor = nullptr;
    // The last record each remote channel sent.
    BtqPointer lastBtq;
    DtqPointer lastDtq;
    EtqPointer lastEtq;
    ItqPointer lastItq;
    VtqPointer lastVtq;
};

// Set in LLVMFuzzerInitialize and not deleted. The signal handlers and call() reach the objects
// through it, so nothing here may run before it is set.
Bus* gBus = nullptr;

// Reads arguments off the front of the input. Running out of bytes is no error: strings come out
// empty, numbers 0 and flags false, so even a one-byte input makes a complete call.
class Args
{
public:
    Args(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}
    QString text()
    {
        if (mAt >= mSize)
            return QString();
        std::size_t n = mData[mAt++];
        // The length byte is only a wish: 200 with five bytes left takes those five, so mAt cannot
        // pass mSize.
        n = std::min(n, mSize - mAt);
        // Bytes that are not valid UTF-8 become replacement characters, so the result is a
        // well-formed QString for any input.
        const QString s = QString::fromUtf8(reinterpret_cast<const char*>(mData + mAt), static_cast<int>(n));
        mAt += n;
        return s;
    }
    template <typename T>
    T number()
    {
        // Starts as zeros so that a number cut off by the end of the input is still defined: the
        // last three bytes 01 02 03 read as a 32-bit number give 0x00030201.
        unsigned char b[sizeof(T)] = {};
        const std::size_t n = std::min(sizeof(T), mSize - std::min(mAt, mSize));
        if (n > 0)
            std::memcpy(b, mData + mAt, n);
        mAt += n;
        T v;
        // Copied rather than cast, since the input bytes have no alignment for T. Every bit
        // pattern gets through, so a double can be NaN or infinite.
        std::memcpy(&v, b, sizeof(T));
        return v;
    }
    // Uses up a whole byte but looks only at its lowest bit: 0x02 is false, 0x03 is true.
    bool flag() { return number<std::uint8_t>() & 1; }

private:
    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mAt = 0;
};

// An id the server maps, or the text of the input: the fuzzer finds the
// mapped ids from the first bit of a byte, other ids from the bytes.
QString id(Args& a, const char* mapped)
{
    // The flag byte is spent either way, so the text starts at the byte after it. That text may
    // also happen to spell the mapped id, which is why callers compare the id itself and not the
    // flag.
    if (a.flag())
        return QString::fromLatin1(mapped);
    return a.text();
}

// Calls a server method that returns int, by name. Unused arguments stay as empty
// QGenericArguments, which end the argument list.
int call(const char* method, QGenericArgument a0 = QGenericArgument(), QGenericArgument a1 = QGenericArgument(),
         QGenericArgument a2 = QGenericArgument())
{
    int result = -1;
    // Qt finds the method by its name and the spelled argument types, so each Q_ARG must name the
    // type as the method declares it, or invokeMethod returns false. The direct connection runs
    // the method before this returns, so its result and any record sent are there at once.
    OX_FUZZ_CHECK(QMetaObject::invokeMethod(gBus->server.get(), method, Qt::DirectConnection, Q_RETURN_ARG(int, result),
                                            a0, a1, a2));
    return result;
}

// Stricter than ==, which takes 0.0 and -0.0 as equal: a lost sign of zero counts as a changed
// value.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// For use after an answer of 0 only. The null check has to come before the flags are read through
// the pointer.
template <typename P>
void checkRecord(const P& record)
{
    OX_FUZZ_CHECK(record != nullptr);
    OX_FUZZ_CHECK(record->getQualityFlags() & QualityFlags::ValueManipulated);
}

void commandServices(std::uint8_t member, Args& a)
{
    Bus& b = *gBus;
    // Clears what an earlier input left behind; otherwise an old record could stand in for one
    // that this call failed to send.
    b.lastBtq.reset();
    b.lastDtq.reset();
    b.lastEtq.reset();
    b.lastItq.reset();
    b.lastVtq.reset();
    const QString mappedIds[] = {"remote.btq", "remote.dtq", "remote.etq", "remote.itq", "remote.vtq"};
    // An unknown id answers 100; a mapped id answers 0, or 102 for a value
    // the input's kind cannot hold as a finite number (nothing sent then).
    auto expect = [&](int result, const QString& which, const QString& given, bool storable = true) {
        // The id is judged before the value: NaN for an unknown id must give 100, NaN for the
        // mapped id 102. An id mapped to another kind counts as unknown too, such as "remote.dtq"
        // given to setBTQ.
        OX_FUZZ_CHECK(result == (given != which ? 100 : storable ? 0 : CommandServicesResultApplyFailed));
        // True only if a record must have been sent, so callers look at the last record just in
        // that case.
        return result == 0;
    };
    switch (member % 14) {
    case 0: {
        const QString i = id(a, "remote.btq");
        const bool state = a.flag();
        if (expect(call("setBTQ", Q_ARG(QString, i), Q_ARG(bool, state)), mappedIds[0], i)) {
            checkRecord(b.lastBtq);
            OX_FUZZ_CHECK(b.lastBtq->getValue(0) == state);
        }
        break;
    }
    case 1: {
        const QString i = id(a, "remote.dtq");
        const double v = a.number<double>();
        if (expect(call("setDTQ", Q_ARG(QString, i), Q_ARG(double, v)), mappedIds[1], i, std::isfinite(v))) {
            checkRecord(b.lastDtq);
            OX_FUZZ_CHECK(sameBits(b.lastDtq->getValue(0), v));
        } else {
            // Holds for an unknown id as well as for a refused value: neither may send a record.
            OX_FUZZ_CHECK(b.lastDtq == nullptr);
        }
        break;
    }
    case 2: {
        const QString i = id(a, "remote.etq");
        if (expect(call("setETQ", Q_ARG(QString, i)), mappedIds[2], i))
            checkRecord(b.lastEtq);
        break;
    }
    case 3: {
        const QString i = id(a, "remote.itq");
        // Every 32-bit pattern is a valid value here, so no storable condition is passed to
        // expect().
        const uint v = a.number<std::uint32_t>();
        if (expect(call("setITQ", Q_ARG(QString, i), Q_ARG(uint, v)), mappedIds[3], i)) {
            checkRecord(b.lastItq);
            OX_FUZZ_CHECK(b.lastItq->getValue(0) == v);
        }
        break;
    }
    case 4: {
        // Plain text instead of id(): this kind and the complex one below are refused whatever the
        // id says.
        const QString i = a.text();
        OX_FUZZ_CHECK(call("setSTQ", Q_ARG(QString, i), Q_ARG(ushort, a.number<std::uint16_t>())) ==
                      CommandServicesResultApplyFailed);
        break;
    }
    case 5: {
        const QString i = a.text();
        // Read into locals first, because the order in which function arguments are evaluated is
        // not fixed and the same input must always give the same call.
        const double re = a.number<double>();
        const double im = a.number<double>();
        OX_FUZZ_CHECK(call("setCTQ", Q_ARG(QString, i), Q_ARG(double, re), Q_ARG(double, im)) ==
                      CommandServicesResultApplyFailed);
        break;
    }
    case 6: {
        const QString i = id(a, "remote.vtq");
        const double v = a.number<double>();
        // A finite double beyond the float's range is refused as well.
        const bool storable = std::isfinite(v) && std::isfinite(static_cast<float>(v));
        if (expect(call("setVTQ", Q_ARG(QString, i), Q_ARG(double, v)), mappedIds[4], i, storable)) {
            checkRecord(b.lastVtq);
            // The channel holds a float, so the expected value is v narrowed the same way: 0.1
            // must arrive as the float nearest to it, not as the double.
            OX_FUZZ_CHECK(sameBits(b.lastVtq->getValue(0), static_cast<float>(v)));
        } else {
            OX_FUZZ_CHECK(b.lastVtq == nullptr);
        }
        break;
    }
    case 7:
        OX_FUZZ_CHECK(call("applyAdjustment") == CommandServicesResultOk);
        break;
    case 8:
        OX_FUZZ_CHECK(call("applyConfiguration") == CommandServicesResultOk);
        break;
    case 9: {
        const QString kinds[] = {"minmax", "meter", "mean"};
        const std::uint8_t pick = a.number<std::uint8_t>();
        // Pick values 0 to 2 name a logger directly; from 3 on the name is read as text, which can
        // still spell one of the three. So known is worked out from the name, not from pick.
        const QString i = pick < 3 ? kinds[pick] : a.text();
        const qint32 command = a.number<qint32>();
        const int result = call("loggerOperation", Q_ARG(QString, i), Q_ARG(LoggerCommand, LoggerCommand(command)));
        const bool known = i == kinds[0] || i == kinds[1] || i == kinds[2];
        // An unknown name wins over a bad command: "x" with command -1 expects 100, "mean" with -1
        // expects 101 if that lies below LoggerCommandStart.
        OX_FUZZ_CHECK(result == (!known ? 100 : (command < LoggerCommandStart || command > LoggerCommandReset) ? 101 : 0));
        break;
    }
    case 10:
        OX_FUZZ_CHECK(call("getSharedMemoryKey") == kKey);
        break;
    case 11: {
        bool ok = false;
        OX_FUZZ_CHECK(QMetaObject::invokeMethod(b.server.get(), "setDeliveryState", Qt::DirectConnection,
                                                Q_RETURN_ARG(bool, ok)));
        OX_FUZZ_CHECK(ok);
        break;
    }
    case 12: {
        // Starts as the opposite of the expected answer, so the check passes only if the method
        // wrote its result.
        bool ready = true;
        OX_FUZZ_CHECK(QMetaObject::invokeMethod(b.server.get(), "isDatabaseInitialized", Qt::DirectConnection,
                                                Q_RETURN_ARG(bool, ready)));
        OX_FUZZ_CHECK(!ready);
        break;
    }
    // Reached by member 13 alone. It also reads two properties of the server through the
    // meta-object, the way a bus client would get them.
    default: {
        QStringList names;
        OX_FUZZ_CHECK(QMetaObject::invokeMethod(b.server.get(), "getPiConditionNames", Qt::DirectConnection,
                                                Q_RETURN_ARG(QStringList, names)));
        OX_FUZZ_CHECK(names == QStringList {QStringLiteral("synRmsRmsOut")});
        OX_FUZZ_CHECK(b.server->property("mMetaFilename").toString() == QLatin1String("/opt/ox/etc/meta.dat"));
        OX_FUZZ_CHECK(b.server->property("mCommandServicesAPIVersion").toUInt() == CommandServicesServer::ApiVersion);
        break;
    }
    }
}

bool percent(int v) { return v >= 0 && v <= 100; }

// The dimmer keeps its settings between inputs, so steps and changes start from whatever earlier
// inputs left, and the ranges have to hold from any such state.
void display(std::uint8_t member, Args& a)
{
    Bus& b = *gBus;
    const char* intProperties[] = {"NormBrightness", "USVBrightness", "DimBrightness", "Timeout"};
    const char* boolProperties[] = {"Enabled", "Activity", "ScreensaverActive", "EnablePowerSaveMode"};
    switch (member % 6) {
    case 0: {
        const char* name = intProperties[a.number<std::uint8_t>() % 4];
        const int v = a.number<qint32>();
        // setProperty returns true only for a property the class declares, so a wrong name in the
        // tables above fails here instead of quietly making a dynamic property.
        OX_FUZZ_CHECK(b.dimmerAdaptor->setProperty(name, v));
        // Compares the adaptor with the object behind it and not with v: v can be any 32-bit
        // number, and a brightness of 250 could not be kept without failing the percent check at
        // the end.
        OX_FUZZ_CHECK(b.dimmerAdaptor->property(name).toInt() == b.dimmer.property(name).toInt());
        break;
    }
    case 1: {
        const char* name = boolProperties[a.number<std::uint8_t>() % 4];
        OX_FUZZ_CHECK(b.dimmerAdaptor->setProperty(name, a.flag()));
        break;
    }
    case 2:
    case 3: {
        // -1 is outside 0 to 100, so a result that was never written fails the percent check.
        int v = -1;
        OX_FUZZ_CHECK(QMetaObject::invokeMethod(b.dimmerAdaptor, member % 6 == 2 ? "StepUp" : "StepDown",
                                                Qt::DirectConnection, Q_RETURN_ARG(int, v)));
        OX_FUZZ_CHECK(percent(v) && v == b.dimmer.normBrightness());
        break;
    }
    case 4: {
        const ushort frequency = a.number<std::uint16_t>();
        const int duration = a.number<qint32>();
        OX_FUZZ_CHECK(QMetaObject::invokeMethod(b.blinkAdaptor, "BlinkingOn", Qt::DirectConnection,
                                                Q_ARG(ushort, frequency), Q_ARG(int, duration)));
        break;
    }
    default:
        OX_FUZZ_CHECK(QMetaObject::invokeMethod(b.blinkAdaptor, "BlinkingOff", Qt::DirectConnection));
        OX_FUZZ_CHECK(b.blinkAdaptor->property("ApiVersion").toUInt() == 1);
        break;
    }
    // Runs after every display member, the blinking ones included, so a change to the brightness
    // by any route is seen.
    OX_FUZZ_CHECK(percent(b.dimmer.normBrightness()) && percent(b.dimmer.dimBrightness()) &&
                  percent(b.dimmer.usvBrightness()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    oxfuzz::quietLogs();
    // No bus: the server maps its inputs and then finds no system bus.
    const QString root = oxfuzz::workDir();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", QFile::encodeName("unix:path=" + root + "/no-bus").constData(), 1);
    ::setenv("OX_ROOT", QFile::encodeName(root).constData(), 1);
    // Static, so it outlives this function and is there for every input. The environment is set
    // before it and before the server, because a bus address is looked up when the connection is
    // opened.
    static QCoreApplication app(*argc, *argv);
    gBus = new Bus;
    Bus& b = *gBus;
    // Both tables have to be filled before initialize(), when the server maps its inputs from
    // them.
    b.core.senders = {{"remote.btq", &b.btq}, {"remote.dtq", &b.dtq}, {"remote.etq", &b.etq},
                      {"remote.itq", &b.itq}, {"remote.vtq", &b.vtq}};
    b.core.definitions = {{"remote.btq", MetaTypeBtq}, {"remote.dtq", MetaTypeDtq}, {"remote.etq", MetaTypeEtq},
                          {"remote.itq", MetaTypeItq}, {"remote.vtq", MetaTypeVtq}};
    // With no receiver object the lambda runs directly inside the emit, so the record is stored
    // before the set call returns. The lambdas go through gBus, which was assigned above.
    QObject::connect(&b.btq, &ChannelRemoteBTQ::signalRemoteBTQ, [](BtqPointer r) { gBus->lastBtq = r; });
    QObject::connect(&b.dtq, &ChannelRemoteDTQ::signalRemoteDTQ, [](DtqPointer r) { gBus->lastDtq = r; });
    QObject::connect(&b.etq, &ChannelRemoteETQ::signalRemoteETQ, [](EtqPointer r) { gBus->lastEtq = r; });
    QObject::connect(&b.itq, &ChannelRemoteITQ::signalRemoteITQ, [](ItqPointer r) { gBus->lastItq = r; });
    QObject::connect(&b.vtq, &ChannelRemoteVTQ::signalRemoteVTQ, [](VtqPointer r) { gBus->lastVtq = r; });
    b.server = std::make_unique<CommandServicesServer>(&b.core);
    // False is the expected result, as there is no bus to join. The set calls later rely on the
    // input mapping made before that point.
    OX_FUZZ_CHECK(!b.server->initialize(kKey));
    b.dimmerAdaptor = new DBusDimmer1Adaptor(&b.dimmer);
    b.blinkAdaptor = new DBusBlink1Adaptor(&b.blink);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte is the selector, so the arguments start at the second; for a one-byte input
    // the reader is empty.
    Args a(data + 1, size - 1);
    // 14 command-services members, 6 display members.
    const std::uint8_t member = data[0] % 20;
    // A first byte of 37 gives 37 % 20 = 17, which is display member 3, StepDown. A new member has
    // to change the 20 and the 14 here as well as the modulus in its own switch.
    if (member < 14)
        commandServices(member, a);
    else
        display(static_cast<std::uint8_t>(member - 14), a);
    return 0;
}
