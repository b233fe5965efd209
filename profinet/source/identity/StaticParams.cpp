/*
 * Collects the device's identification from the configuration store and two files, converts each
 * value and places it in its parameter. StaticParams::set runs the steps in a fixed order and
 * stops at the first failure, except that a missing boot-loader version is tolerated. Strings pass
 * through setString, numbers go straight to PARAM_USER_Parameter, and the MAC address is written
 * directly into the parameter's memory. Values written before a failing step stay written.
 */
#include "StaticParams.h"

#include "OxData.h"
#include "OxRoot.h"
#include "TrackObject.h"

#include <QFile>
#include <QList>

#include <cstring>
#include <string>
#include <vector>

const char* const StaticParams::kSsblVersionFile = "/etc/ox/netx_ssbl_version";
const char* const StaticParams::kChassisMacFile = "/sys/firmware/devicetree/base/chosen/ethaddr_profinet";

namespace {

// Written by the gateway itself, so the parameters' writable flag is not
// asked.
constexpr uint16_t kSource = PARAM_SOURCE_APPLICATION;

// A 32-bit value has at most 8 hex digits, so 16 bytes hold it with its terminating zero.
std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

// Returns false in every case, so that callers can log and leave in one return statement;
// readFailed works the same way.
bool writeFailed(const char* name, uint32_t rc)
{
    TRACK_LOG_ERROR(StaticParams::track(), "PARAM_USER_Parameter() failed for '" << name << "': 0x" << hex(rc));
    return false;
}

bool readFailed(const QByteArray& key)
{
    TRACK_LOG_ERROR(StaticParams::track(), "Cannot get configuration value '" << key << "'");
    return false;
}

// The first line of a text file, white space collapsed; false with the
// file's error text when it does not open.
bool firstLine(const QString& path, QByteArray& line, QString& error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error = f.errorString();
        return false;
    }
    // The line is handed over as read, with its line break; both callers apply simplified()
    // themselves. An empty file counts as success with an empty line.
    line = f.readLine();
    return true;
}

} // namespace

const log4cxx::LoggerPtr& StaticParams::track()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("StaticParams");
    return logger;
}

bool StaticParams::set()
{
    oxdata::OxData* config = oxdata::OxData::getInstance(true);
    if (!setStringFromDataConfig(config, "sys.config.deviceType", PARAM_USER_tPROFINETDeviceType))
        return false;
    if (!setStringFromDataConfig(config, "sys.config.serial", PARAM_USER_tPROFINETIMSerialNumber))
        return false;
    if (!setSsblVersion())
        TRACK_LOG_INFO(track(), "Ignore setSsblVersion() error, use default value");
    if (!setChassisMacAddress())
        return false;
    if (!setOrderId(config))
        return false;
    return setHwRevision(config);
}

// A null config is reported like a key that cannot be read.
bool StaticParams::setStringFromDataConfig(oxdata::OxData* config, const QByteArray& key, const PARAM_DATA_T& param)
{
    QByteArray value;
    if (!config || !config->getValue(key, &value, true))
        return readFailed(key);
    return setString(value, param);
}

bool StaticParams::setString(const QByteArray& value, const PARAM_DATA_T& param)
{
    const uint32_t n = param.usNumberOfElements;
    // With no elements, n - 1 below would wrap round to a huge length, so this case has to leave
    // first.
    if (n == 0)
        return writeFailed(param.pszName, PARAM_I_BUFFER_SMALL);
    // The buffer starts zeroed and at most n - 1 bytes are copied, so the last byte stays zero.
    // With n = 5, "ABCDEF" becomes "ABCD" and a zero, and "AB" is followed by three zeros.
    std::vector<uint8_t> buffer(n, 0);
    std::memcpy(buffer.data(), value.constData(), std::min<size_t>(static_cast<size_t>(value.size()), n - 1));
    const uint32_t rc = PARAM_USER_Parameter(&param, 0, PARAM_OP_WRITE, buffer.data(), 0, kSource);
    if (rc != 0)
        return writeFailed(param.pszName, rc);
    return true;
}

bool StaticParams::setSsblVersion()
{
    QByteArray line;
    QString error;
    if (!firstLine(oxPath(QString::fromLatin1(kSsblVersionFile)), line, error)) {
        TRACK_LOG_ERROR(track(), "Cannot open netX SSBL Version File '" << kSsblVersionFile << "': " << error);
        return false;
    }
    const QList<QByteArray> parts = line.simplified().split('.');
    uint32_t version = 0;
    for (int i = 0; i < parts.size() && i < 4; ++i) {
        bool ok = false;
        const qlonglong part = parts[i].toLongLong(&ok, 10);
        if (ok)
            version += (static_cast<uint32_t>(part) & 0xFFu) << (24 - 8 * i);
    }
    const uint32_t rc = PARAM_USER_Parameter(&PARAM_USER_tSWVersionSSBL, 0, PARAM_OP_WRITE, &version, 0, kSource);
    if (rc != 0)
        return writeFailed("SWVersionSSBL", rc);
    return true;
}

// The number of parts between colons must equal the parameter's element count, otherwise nothing
// is written. Both kinds of failure fill message and share the one log line at the end.
bool StaticParams::setChassisMacAddress()
{
    QByteArray line;
    QString error;
    QString message;
    const PARAM_DATA_T& param = PARAM_USER_tPROFINETChassisMacAddress;
    if (!firstLine(oxPath(QString::fromLatin1(kChassisMacFile)), line, error)) {
        message = QString("Cannot open file '%1': %2").arg(QString::fromLatin1(kChassisMacFile), error);
    } else {
        // A device-tree entry ends with a zero byte.
        const int zero = line.indexOf('\0');
        if (zero >= 0)
            line.truncate(zero);
        line = line.simplified();
        const QList<QByteArray> parts = line.split(':');
        if (parts.size() == param.usNumberOfElements) {
            // Straight into the value: the address is no value a range
            // check or a change callback has to see.
            uint8_t* value = static_cast<uint8_t*>(param.pvValue);
            // Parts are read as hex. One that does not parse becomes 0 and the call still
            // succeeds; one above FF keeps its low byte.
            for (int i = 0; i < parts.size(); ++i) {
                bool ok = false;
                const uint32_t byte = parts[i].toUInt(&ok, 16);
                value[i] = ok ? static_cast<uint8_t>(byte & 0xFFu) : 0;
            }
            return true;
        }
        message = QString("Invalid format (%1)").arg(QString::fromUtf8(line));
    }
    TRACK_LOG_ERROR(track(), "setChassisMacAddress" << "(): " << message);
    return false;
}

// Both keys must be readable, even if the tkv value is empty.
bool StaticParams::setOrderId(oxdata::OxData* config)
{
    QByteArray order;
    QByteArray tkv;
    if (!config || !config->getValue("sys.config.bestellcode", &order, true))
        return readFailed("sys.config.bestellcode");
    if (!config->getValue("sys.config.tkv", &tkv, true))
        return readFailed("sys.config.tkv");
    if (!tkv.isEmpty()) {
        // Only the prefix up to and including the first dash goes: in XY-123-456 the dash is at 2,
        // so three characters are removed. A code without a dash is kept whole, and 123 with K9
        // gives 123-K9.
        const int dash = order.indexOf('-');
        if (dash >= 0)
            order.remove(0, dash + 1);
        order += '-';
        order += tkv;
    }
    return setString(order, PARAM_USER_tPROFINETIMOrderId);
}

bool StaticParams::setHwRevision(oxdata::OxData* config)
{
    int slot = 0;
    if (!config || !config->getValue("sys.profinet.slotNumber", &slot, true))
        return readFailed("sys.profinet.slotNumber");
    // The slot is printed as unsigned: slot 2 reads "sys.config.hwRevOpt2", and -1 would ask for
    // "sys.config.hwRevOpt4294967295".
    const QByteArray key = "sys.config.hwRevOpt" + QByteArray::number(static_cast<unsigned int>(slot));
    int revision = 0;
    if (!config->getValue(key, &revision, true))
        return readFailed(key);
    // Only the low 16 bits are kept, so a revision of 0x10002 is stored as 2.
    uint16_t value = static_cast<uint16_t>(static_cast<uint32_t>(revision) & 0xFFFFu);
    const uint32_t rc = PARAM_USER_Parameter(&PARAM_USER_tPROFINETHwRevision, 0, PARAM_OP_WRITE, &value, 0, kSource);
    if (rc != 0)
        return writeFailed("Hw Revision", rc);
    return true;
}
