/*
 * Turns a JSON script into the list of steps the server plays and the remanent data its chip
 * starts with. load() reads the file and hands the text to parse(), which sends each entry of
 * "steps" through parseStep() and an optional "remanent" through parseRemanent(). Both read their
 * object through Members, which checks types and ranges and refuses unknown keys. Any error is
 * thrown as a Failure that names its place, such as "steps[2].ms", and parse() turns it into false
 * and a text. The result is built in a local script, so a refused one leaves the caller's
 * unchanged.
 */
#include "ControllerScript.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace netxsim {

namespace {

// Command codes for the indications built below. The AR check and connect done codes also tell an
// "answered" step whose answer to wait for.
constexpr uint32_t kIndArCheck = 0x1F14;
constexpr uint32_t kIndConnectDone = 0x1FD4;
constexpr uint32_t kIndParamEnd = 0x1F0E;
constexpr uint32_t kIndInData = 0x1F28;
constexpr uint32_t kIndAbort = 0x1F2A;
constexpr uint32_t kIndApduStatus = 0x1F2E;
constexpr uint32_t kIndStartBlinking = 0x1F1E;
constexpr uint32_t kIndStopBlinking = 0x1F20;
// 14 leading bytes, 240 for the station name and three addresses of 4 bytes: 14 + 240 + 12 = 266.
// remanentData() writes at offsets that rely on this sum.
constexpr uint32_t kRemanentSize = 266;
constexpr uint32_t kStationSize = 240;
constexpr uint32_t kMasterNameMax = 275;
// One hour. The server compares deadlines as signed 32-bit differences, so a wait has to stay well
// below 2^31 ms.
constexpr uint32_t kMaxWaitMs = 3600 * 1000;

// "a.b.c.d", four decimal parts of 0 to 255.
bool dotted(const std::string& text, uint32_t& value)
{
    value = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        size_t digits = 0;
        uint32_t n = 0;
        // Stopping at four digits keeps n at 9999 or less, so it cannot overflow, while a fourth
        // digit is still seen and refused below. Leading zeros are read as decimal: "010" is 10.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            n = n * 10 + static_cast<uint32_t>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || n > 255)
            return false;
        value = value << 8 | n;
        if (part < 3) {
            if (at >= text.size() || text[at] != '.')
                return false;
            ++at;
        }
    }
    return at == text.size();
}

// Thrown by the parsing helpers and caught in parse(), so it does not leave this file.
struct Failure
{
    std::string text;
};

// One object's members, each taken once; what is left over is unknown.
class Members
{
public:
    // Keeps a reference to the object, not a copy, so the object must outlive this reader. That is
    // why callers hold value.toObject() in a named local first.
    Members(const QJsonObject& object, std::string place)
        : mObject(object)
        , mPlace(std::move(place))
    {
    }
    bool has(const char* key) const { return mObject.contains(key); }
    // A null fallback makes the key required; with one, a missing key yields the fallback, which
    // is not checked against max. The callers' max stays within 32 bits, so the final cast loses
    // nothing.
    uint32_t unsignedValue(const char* key, uint64_t max, const uint32_t* fallback = nullptr)
    {
        const QJsonValue v = take(key, fallback != nullptr);
        if (v.isUndefined())
            return *fallback;
        // JSON numbers are doubles, which hold every 32-bit integer exactly. 3.0 passes, 1.5 fails
        // the floor test, and a value that is no number becomes -1 and fails too.
        const double d = v.toDouble(-1.0);
        if (!v.isDouble() || d < 0 || d > static_cast<double>(max) || std::floor(d) != d)
            fail(key, "an unsigned integer up to " + std::to_string(max));
        return static_cast<uint32_t>(d);
    }
    std::string text(const char* key, size_t maxLength, const std::string* fallback = nullptr)
    {
        const QJsonValue v = take(key, fallback != nullptr);
        if (v.isUndefined())
            return *fallback;
        if (!v.isString())
            fail(key, "a text");
        // The limit counts UTF-8 bytes, not characters, because the packets have room for bytes:
        // "ü" counts as 2.
        const QByteArray bytes = v.toString().toUtf8();
        if (static_cast<size_t>(bytes.size()) > maxLength)
            fail(key, "a text of at most " + std::to_string(maxLength) + " bytes");
        return bytes.toStdString();
    }
    bool flag(const char* key)
    {
        const QJsonValue v = take(key, false);
        if (!v.isBool())
            fail(key, "true or false");
        return v.toBool();
    }
    uint32_t address(const char* key, const uint32_t* fallback = nullptr)
    {
        const QJsonValue v = take(key, fallback != nullptr);
        if (v.isUndefined())
            return *fallback;
        uint32_t a = 0;
        if (!v.isString() || !dotted(v.toString().toStdString(), a))
            fail(key, "an IPv4 address in dotted decimal");
        return a;
    }
    // After the wanted members: anything else is refused.
    void done() const
    {
        for (auto it = mObject.begin(); it != mObject.end(); ++it)
            if (!mTaken.count(it.key().toStdString()))
                throw Failure{mPlace + ": unknown key '" + it.key().toStdString() + "'"};
    }
    [[noreturn]] void fail(const char* key, const std::string& wanted) const
    {
        throw Failure{mPlace + "." + key + ": expected " + wanted};
    }

private:
    // Undefined stands for an absent optional key. An explicit null in the JSON is not Undefined,
    // so it goes on to the caller's type check and is refused there.
    QJsonValue take(const char* key, bool optional)
    {
        // Recorded before the lookup, so that asking for a key is enough to make it known to
        // done(). has() does not record anything.
        mTaken.insert(key);
        const auto it = mObject.find(key);
        if (it == mObject.end()) {
            if (!optional)
                throw Failure{mPlace + ": missing key '" + key + "'"};
            return QJsonValue(QJsonValue::Undefined);
        }
        return it.value();
    }

    const QJsonObject& mObject;
    std::string mPlace;
    std::set<std::string> mTaken;
};

ScriptStep controllerStep(const std::string& name, PnController::Step indication)
{
    ScriptStep s;
    s.kind = ScriptStep::Kind::Controller;
    s.name = name;
    s.indication = std::move(indication);
    return s;
}

// Reads "step" first, then just the keys that kind of step knows, and leaves the rest for done()
// to refuse. Steps that send an indication replace s as a whole through controllerStep(), so
// anything set in s before that is lost; this is why the name is passed again.
ScriptStep parseStep(const QJsonValue& value, const std::string& place)
{
    if (!value.isObject())
        throw Failure{place + ": expected an object"};
    const QJsonObject object = value.toObject();
    Members m(object, place);
    const std::string kind = m.text("step", 32);
    const uint32_t zero = 0;
    ScriptStep s;
    s.name = kind;
    if (kind == "wait") {
        s.kind = ScriptStep::Kind::Wait;
        s.ms = m.unsignedValue("ms", kMaxWaitMs);
    } else if (kind == "waitConfigured" || kind == "waitRegistered") {
        const uint32_t one = 1;
        s.kind = kind == "waitConfigured" ? ScriptStep::Kind::WaitConfigured : ScriptStep::Kind::WaitRegistered;
        s.count = m.unsignedValue("count", 1000, &one);
        // A count of 0 would be met at once and the step would wait for nothing.
        if (s.count == 0)
            m.fail("count", "at least 1");
    } else if (kind == "arCheck") {
        const uint32_t handle = m.unsignedValue("handle", UINT32_MAX);
        const std::string station = m.text("station", kMasterNameMax);
        const uint32_t ip = m.address("ip");
        const uint32_t length = static_cast<uint32_t>(station.size());
        // Defaults to the real size of the name, but a script may claim another to test the host.
        // It is stored low byte first: 300, or 0x012C, becomes 0x2C and then 0x01.
        const uint32_t claimed = m.unsignedValue("nameLength", UINT16_MAX, &length);
        s = controllerStep(kind, PnController::arCheck(handle, ip, station));
        // The length the indication claims, whatever the name holds.
        s.indication.packet[40 + 14] = static_cast<uint8_t>(claimed);
        s.indication.packet[40 + 15] = static_cast<uint8_t>(claimed >> 8);
    } else if (kind == "answered") {
        const std::string to = m.text("to", 32);
        if (to != "arCheck" && to != "connectDone")
            m.fail("to", "arCheck or connectDone");
        // Sends nothing: it waits for the host's answer to an earlier indication, matched by
        // command and handle. It pairs with an indication sent with "await" false, which lets
        // other steps run before the answer comes.
        s.kind = ScriptStep::Kind::Answered;
        s.command = to == "arCheck" ? kIndArCheck : kIndConnectDone;
        s.handle = m.unsignedValue("handle", UINT32_MAX);
    } else if (kind == "check") {
        const uint32_t slot = m.unsignedValue("slot", UINT32_MAX);
        const uint32_t subslot = m.unsignedValue("subslot", UINT32_MAX);
        const uint32_t module = m.unsignedValue("module", UINT32_MAX);
        const uint32_t submodule = m.unsignedValue("submodule", UINT32_MAX);
        const uint32_t moduleState = m.unsignedValue("moduleState", UINT16_MAX, &zero);
        const uint32_t submoduleState = m.unsignedValue("submoduleState", UINT16_MAX, &zero);
        s = controllerStep(kind, PnController::check(slot, subslot, module, submodule,
                                                     static_cast<uint16_t>(moduleState),
                                                     static_cast<uint16_t>(submoduleState)));
    } else if (kind == "connectDone" || kind == "paramEnd" || kind == "inData" || kind == "abort") {
        const uint32_t handle = m.unsignedValue("handle", UINT32_MAX);
        const uint32_t command = kind == "connectDone" ? kIndConnectDone
                                 : kind == "paramEnd"  ? kIndParamEnd
                                 : kind == "inData"    ? kIndInData
                                                       : kIndAbort;
        // The last argument sets the size: 12 for the end of parameters, 8 for the other three.
        s = controllerStep(kind, PnController::withHandle(command, handle, 0, kind == "paramEnd" ? 12 : 8));
        // Its answer carries the AR's handle, as the AR check's does.
        s.indication.sameHandle = command == kIndConnectDone;
    } else if (kind == "apduStatus") {
        const uint32_t handle = m.unsignedValue("handle", UINT32_MAX);
        const uint32_t status = m.unsignedValue("status", UINT32_MAX);
        s = controllerStep(kind, PnController::withHandle(kIndApduStatus, handle, status));
    } else if (kind == "blink") {
        const bool on = m.flag("on");
        const uint32_t handle = m.unsignedValue("handle", UINT32_MAX, &zero);
        s = controllerStep(kind, PnController::withHandle(on ? kIndStartBlinking : kIndStopBlinking, handle));
    } else if (kind == "stationName") {
        const std::string name = m.text("name", kStationSize);
        const uint32_t length = static_cast<uint32_t>(name.size());
        // As with the AR check, "length" may differ from the name's real size and defaults to it.
        s = controllerStep(kind, PnController::stationName(
                                     name, static_cast<uint16_t>(m.unsignedValue("length", UINT16_MAX, &length))));
    } else if (kind == "ipSettings") {
        const uint32_t ip = m.address("ip");
        const uint32_t mask = m.address("netmask");
        const uint32_t gateway = m.address("gateway");
        s = controllerStep(kind, PnController::ipSettings(ip, mask, gateway));
    } else if (kind == "freezeWatchdog") {
        s.kind = ScriptStep::Kind::FreezeWatchdog;
    } else if (kind == "resetCode") {
        s = controllerStep(kind, PnController::resetCode(static_cast<uint16_t>(m.unsignedValue("code", UINT16_MAX))));
    } else {
        throw Failure{place + ".step: unknown step '" + kind + "'"};
    }
    // Without the key, awaitAnswer keeps what the indication's builder set. On a step that sends
    // no indication the key is not taken, so done() refuses it.
    if (s.kind == ScriptStep::Kind::Controller && m.has("await"))
        s.indication.awaitAnswer = m.flag("await");
    m.done();
    return s;
}

// Missing keys fall back one by one: the station to the default name, each address to 0.0.0.0. A
// script can thus set only the addresses and keep the name.
std::vector<uint8_t> parseRemanent(const QJsonValue& value)
{
    if (!value.isObject())
        throw Failure{"remanent: expected an object"};
    const QJsonObject object = value.toObject();
    Members m(object, "remanent");
    const ControllerScript defaults;
    // Reads the name up to its first zero byte. The default has 18 characters in a zeroed field of
    // 240, so the terminator is there.
    const std::string defaultStation(reinterpret_cast<const char*>(defaults.remanent.data() + 14));
    const uint32_t zero = 0;
    const std::string station = m.text("station", kStationSize, &defaultStation);
    const uint32_t ip = m.address("ip", &zero);
    const uint32_t mask = m.address("netmask", &zero);
    const uint32_t gateway = m.address("gateway", &zero);
    m.done();
    return ControllerScript::remanentData(station, ip, mask, gateway);
}

} // namespace

ControllerScript::ControllerScript()
    : remanent(remanentData("lb6100lb8100hx7400", 0, 0, 0))
{
}

// Lays out the block as name at 14, address at 254, mask at 258 and gateway at 262. A shorter name
// is padded with zeros, a longer one cut at 240 bytes.
std::vector<uint8_t> ControllerScript::remanentData(const std::string& station, uint32_t ip, uint32_t mask,
                                                    uint32_t gateway)
{
    std::vector<uint8_t> b(kRemanentSize, 0);
    std::memcpy(b.data() + 14, station.data(), std::min<size_t>(station.size(), kStationSize));
    const uint32_t words[3] = {ip, mask, gateway};
    for (int w = 0; w < 3; ++w)
        for (int i = 0; i < 4; ++i)
            b[254 + 4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
    return b;
}

// Sets error only on failure and out only on success. "steps" must be present but may be empty;
// "remanent" may be left out.
bool ControllerScript::parse(const std::string& text, ControllerScript& out, std::string& error)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = "not JSON: " + parseError.errorString().toStdString() + " at offset "
                + std::to_string(parseError.offset);
        return false;
    }
    if (!doc.isObject()) {
        error = "expected an object at the top";
        return false;
    }
    try {
        const QJsonObject top = doc.object();
        // Starts with the default remanent data, which stays if the script has none of its own.
        ControllerScript script;
        for (auto it = top.begin(); it != top.end(); ++it) {
            if (it.key() == "steps") {
                if (!it.value().isArray())
                    throw Failure{"steps: expected an array"};
                const QJsonArray steps = it.value().toArray();
                for (int i = 0; i < steps.size(); ++i)
                    script.steps.push_back(parseStep(steps[i], "steps[" + std::to_string(i) + "]"));
            } else if (it.key() == "remanent") {
                script.remanent = parseRemanent(it.value());
            } else {
                throw Failure{"unknown key '" + it.key().toStdString() + "'"};
            }
        }
        if (!top.contains("steps"))
            throw Failure{"missing key 'steps'"};
        out = std::move(script);
        return true;
    } catch (const Failure& f) {
        error = f.text;
        return false;
    }
}

bool ControllerScript::load(const std::string& path, ControllerScript& out, std::string& error)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) {
        error = "cannot read " + path + ": " + f.errorString().toStdString();
        return false;
    }
    // parse() knows only places inside the JSON, so the path is put in front of its message here.
    if (!parse(f.readAll().toStdString(), out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

} // namespace netxsim
