// The identification parameters from the configuration store and the two
// identity files of one private root (the store's files are fixed when the
// process-wide store is made, so the whole program shares the root).

#include "ParamFixture.h"
#include "StaticParams.h"

#include "OxData.h"
#include "OxTestSupport.h"
#include "TrackObject.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Created before the first test and deleted after the last, because the process-wide store keeps
// the paths it was made with. Files therefore outlive a single test.
oxtest::TestRoot* gRoot = nullptr;

class RootEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { gRoot = new oxtest::TestRoot; }
    void TearDown() override
    {
        delete gRoot;
        gRoot = nullptr;
    }
};
// Registered while the program's statics are initialised, before the tests run. GoogleTest takes
// over the environment object and deletes it, so nothing here may do so.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

// Copies the whole storage of a parameter and not just its text, so the comparisons also cover the
// zero bytes behind a string.
Bytes bytesOf(const PARAM_DATA_T& p)
{
    const uint8_t* v = static_cast<const uint8_t*>(p.pvValue);
    return Bytes(v, v + paramtest::storageBytes(&p));
}

// Gives the expected storage of a text: its characters, then zeros up to the total. "S12" with a
// total of 16 becomes 3 characters and 13 zeros.
Bytes text(const std::string& s, size_t total)
{
    Bytes b(s.begin(), s.end());
    b.resize(total, 0);
    return b;
}

// The size of T has to match the parameter's storage, as nothing checks it here. The copy avoids
// reading the untyped storage through a pointer of another type.
template <typename T>
T valueOf(const PARAM_DATA_T& p)
{
    T v;
    std::memcpy(&v, p.pvValue, sizeof v);
    return v;
}

// The general configuration of a complete device.
QJsonObject deviceConfig()
{
    // The two hardware revisions differ, so reading the key of the wrong slot shows up: slot 1
    // must give 5, not 7.
    return QJsonObject{{"sys.config.deviceType", "LB6100 - LB8100 - HX7400"},
                       {"sys.config.serial", "SN0001"},
                       {"sys.config.bestellcode", "XY-123-456"},
                       {"sys.config.tkv", "K9"},
                       {"sys.profinet.slotNumber", 1},
                       {"sys.config.hwRevOpt1", 5},
                       {"sys.config.hwRevOpt2", 7}};
}

// configure() serves the tests that pass a store to a single setter; configureInstance() serves
// those that call set(), which reads the process-wide store. Both write the same file below the
// shared root, so the last one called decides its content.
class StaticParamsTest : public paramtest::ParamFixture
{
protected:
    void SetUp() override
    {
        ParamFixture::SetUp();
        // The root is shared by all tests, so identity files of an earlier test have to go first.
        QFile::remove(gRoot->path(StaticParams::kSsblVersionFile));
        QFile::remove(gRoot->path(StaticParams::kChassisMacFile));
        // The error counter is static and keeps counting through the program, so newErrors()
        // measures from this value.
        errors = TrackObject::sErrorCounter;
    }
    // Writes the configuration and has a store of its own read it.
    oxdata::OxData* configure(const QJsonObject& values)
    {
        // The file has to be in place before reload(), which is what brings the new values into
        // the store.
        gRoot->writeFile("/etc/ox/config/global.json",
                         QJsonDocument(QJsonObject{{"format", 1}, {"values", values}}).toJson());
        // The fixture owns the store, and each call replaces it. A pointer returned by an earlier
        // configure() is invalid from here on.
        store = std::make_unique<oxdata::OxData>();
        store->reload();
        return store.get();
    }
    // The same for the process-wide store that set() reads.
    void configureInstance(const QJsonObject& values)
    {
        gRoot->writeFile("/etc/ox/config/global.json",
                         QJsonDocument(QJsonObject{{"format", 1}, {"values", values}}).toJson());
        // The process-wide store is reloaded in place; it cannot be replaced by a new one as in
        // configure().
        oxdata::OxData::getInstance(true)->reload();
    }
    void writeIdentityFiles(const QByteArray& ssbl, const QByteArray& mac)
    {
        gRoot->writeFile(StaticParams::kSsblVersionFile, ssbl);
        gRoot->writeFile(StaticParams::kChassisMacFile, mac);
    }
    int newErrors() const { return TrackObject::sErrorCounter - errors; }

    oxtest::LogCapture log;
    std::unique_ptr<oxdata::OxData> store;
    int errors = 0;
};

TEST_F(StaticParamsTest, StringsAreCutOrPaddedToTheParameterWithItsZeroByte)
{
    struct Case
    {
        const char* key;
        const PARAM_DATA_T* param;
        std::string value;
        Bytes stored;
    };
    // Thirty characters for a parameter of 25 bytes: 24 are kept and the last byte stays zero. The
    // cut is silent and counts as a success.
    const std::string thirty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    const std::vector<Case> cases = {
        {"sys.config.deviceType", &PARAM_USER_tPROFINETDeviceType, thirty, text(thirty.substr(0, 24), 25)},
        {"sys.config.serial", &PARAM_USER_tPROFINETIMSerialNumber, "S12", text("S12", 16)},
        {"sys.config.serial", &PARAM_USER_tPROFINETIMSerialNumber, "", Bytes(16, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        oxdata::OxData* config = configure(QJsonObject{{c.key, QString::fromStdString(c.value)}});
        ASSERT_TRUE(StaticParams::setStringFromDataConfig(config, c.key, *c.param));
        EXPECT_EQ(bytesOf(*c.param), c.stored);
    }
    EXPECT_EQ(newErrors(), 0);
}

TEST_F(StaticParamsTest, AMissingKeyOrARefusedTextFailsNamingIt)
{
    // The device type is missing and the serial number is present but refused, so one
    // configuration covers both ways to fail.
    oxdata::OxData* config = configure(QJsonObject{{"sys.config.serial", "bad~serial"}});
    const Bytes before = bytesOf(PARAM_USER_tPROFINETDeviceType);
    EXPECT_FALSE(StaticParams::setStringFromDataConfig(config, "sys.config.deviceType",
                                                       PARAM_USER_tPROFINETDeviceType));
    EXPECT_EQ(log.count("Cannot get configuration value 'sys.config.deviceType'", log4cxx::Level::getError()), 1)
        << log.dump();
    // A missing key must leave the stored value as it was.
    EXPECT_EQ(bytesOf(PARAM_USER_tPROFINETDeviceType), before);
    // '~' lies outside the characters the parameter takes.
    EXPECT_FALSE(StaticParams::setStringFromDataConfig(config, "sys.config.serial",
                                                       PARAM_USER_tPROFINETIMSerialNumber));
    EXPECT_EQ(log.count("PARAM_USER_Parameter() failed for 'IM Serial Number': 0x63e00002",
                        log4cxx::Level::getError()),
              1)
        << log.dump();
    // One error for the missing key and one for the refused text.
    EXPECT_EQ(newErrors(), 2);
}

TEST_F(StaticParamsTest, OrderIdTakesTheTkvBehindItsFirstDash)
{
    struct Case
    {
        const char* code;
        const char* tkv;
        std::string stored;
    };
    // The code loses everything up to and including its first dash, then a dash and the tkv
    // follow: "XY-123-456" with "K9" gives "123-456-K9". Without a dash the code stays whole. A
    // dash in first place counts too, so "-1" gives "1-K9". An empty tkv leaves the code uncut,
    // prefix included.
    const std::vector<Case> cases = {
        {"XY-123-456", "K9", "123-456-K9"},
        {"XY-123-456", "", "XY-123-456"},
        {"ABC", "K9", "ABC-K9"},
        {"-1", "K9", "1-K9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " / " + c.tkv);
        oxdata::OxData* config = configure(QJsonObject{{"sys.config.bestellcode", c.code}, {"sys.config.tkv", c.tkv}});
        ASSERT_TRUE(StaticParams::setOrderId(config));
        EXPECT_EQ(bytesOf(PARAM_USER_tPROFINETIMOrderId), text(c.stored, 20));
    }
    // Either key missing stops it with the key's name.
    for (const char* missing : {"sys.config.bestellcode", "sys.config.tkv"}) {
        // A missing tkv is an error, whereas the empty one above is accepted.
        QJsonObject values{{"sys.config.bestellcode", "XY-1"}, {"sys.config.tkv", "K9"}};
        values.remove(missing);
        EXPECT_FALSE(StaticParams::setOrderId(configure(values)));
        EXPECT_EQ(log.count(std::string("Cannot get configuration value '") + missing + "'"), 1) << log.dump();
    }
}

TEST_F(StaticParamsTest, HardwareRevisionOfTheProfinetSlot)
{
    oxdata::OxData* config = configure(deviceConfig());
    ASSERT_TRUE(StaticParams::setHwRevision(config));
    EXPECT_EQ(valueOf<uint16_t>(PARAM_USER_tPROFINETHwRevision), 5u) << "slot 1 reads sys.config.hwRevOpt1";

    QJsonObject values = deviceConfig();
    // The slot number becomes part of the key, so slot 3 asks for sys.config.hwRevOpt3, which this
    // configuration does not have.
    values["sys.profinet.slotNumber"] = 3;
    EXPECT_FALSE(StaticParams::setHwRevision(configure(values)));
    EXPECT_EQ(log.count("Cannot get configuration value 'sys.config.hwRevOpt3'", log4cxx::Level::getError()), 1)
        << log.dump();
    // Without the slot number the revision key cannot be formed, so the message names the slot
    // key.
    values.remove("sys.profinet.slotNumber");
    EXPECT_FALSE(StaticParams::setHwRevision(configure(values)));
    EXPECT_EQ(log.count("Cannot get configuration value 'sys.profinet.slotNumber'"), 1) << log.dump();
    // Both failures keep the revision 5 of the first call.
    EXPECT_EQ(valueOf<uint16_t>(PARAM_USER_tPROFINETHwRevision), 5u);
    EXPECT_EQ(newErrors(), 2);
}

TEST_F(StaticParamsTest, BootLoaderVersionFromItsFirstLine)
{
    struct Case
    {
        QByteArray file;
        uint32_t version;
    };
    // Each part of the version takes one byte, the first being the highest. Parts beyond the
    // fourth are ignored, missing or unreadable ones count as 0, and spaces round a number do no
    // harm. A part above 255 keeps its low byte: 258 is 0x102 and gives 0x02. Later lines are not
    // read.
    const std::vector<Case> cases = {
        {"2.7.1.3\n", 0x02070103u}, {"1.2.3.4.5", 0x01020304u}, {"  3 .4\n9.9.9.9\n", 0x03040000u},
        {"1.x.3", 0x01000300u},     {"258.1.2.3", 0x02010203u}, {"", 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        gRoot->writeFile(StaticParams::kSsblVersionFile, c.file);
        ASSERT_TRUE(StaticParams::setSsblVersion());
        EXPECT_EQ(valueOf<uint32_t>(PARAM_USER_tSWVersionSSBL), c.version);
    }
    QFile::remove(gRoot->path(StaticParams::kSsblVersionFile));
    // An empty file gives version 0 and succeeds; a file that cannot be opened is the failure.
    EXPECT_FALSE(StaticParams::setSsblVersion());
    EXPECT_EQ(log.count("Cannot open netX SSBL Version File '/etc/ox/netx_ssbl_version': ",
                        log4cxx::Level::getError()),
              1)
        << log.dump();
    EXPECT_EQ(newErrors(), 1);
}

TEST_F(StaticParamsTest, ChassisMacAddressNeedsSixParts)
{
    struct Case
    {
        QByteArray file;
        bool ok;
        Bytes stored; // when ok
        std::string message;
    };
    const Bytes before = bytesOf(PARAM_USER_tPROFINETChassisMacAddress);
    // The parts are hexadecimal, and there must be exactly six. An unreadable part counts as 0,
    // and 1FF keeps its low byte 0xFF. The first file has an explicit length of 18 so that its
    // closing zero byte is really written. In the last one the empty part counts, which makes
    // seven; were it skipped, the address would pass with six.
    const std::vector<Case> cases = {
        {QByteArray("a0:b1:c2:d3:e4:f5\0", 18), true, {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}, ""},
        {"00:11:22:33:44:GG\n", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x00}, ""},
        {"1:2:3:4:5:1FF", true, {0x01, 0x02, 0x03, 0x04, 0x05, 0xFF}, ""},
        {"00:11:22:33:44", false, {}, "setChassisMacAddress(): Invalid format (00:11:22:33:44)"},
        {"00:11::33:44:55:66", false, {}, "setChassisMacAddress(): Invalid format (00:11::33:44:55:66)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        // Puts the old address back before each case, so that a refused file can be seen to leave
        // it unchanged.
        std::memcpy(PARAM_USER_tPROFINETChassisMacAddress.pvValue, before.data(), before.size());
        gRoot->writeFile(StaticParams::kChassisMacFile, c.file);
        EXPECT_EQ(StaticParams::setChassisMacAddress(), c.ok);
        EXPECT_EQ(bytesOf(PARAM_USER_tPROFINETChassisMacAddress), c.ok ? c.stored : before);
        if (!c.ok) {
            EXPECT_EQ(log.count(c.message, log4cxx::Level::getError()), 1) << log.dump();
        }
    }
    QFile::remove(gRoot->path(StaticParams::kChassisMacFile));
    EXPECT_FALSE(StaticParams::setChassisMacAddress());
    EXPECT_EQ(log.count("setChassisMacAddress(): Cannot open file "
                        "'/sys/firmware/devicetree/base/chosen/ethaddr_profinet': "),
              1)
        << log.dump();
    // The two malformed addresses and the missing file make three errors.
    EXPECT_EQ(newErrors(), 3);
}

TEST_F(StaticParamsTest, SetFillsTheIdentityAndToleratesOnlyAMissingBootLoaderVersion)
{
    // set() takes no store, so the values have to go into the process-wide one.
    configureInstance(deviceConfig());
    writeIdentityFiles("2.7.1.3\n", QByteArray("02:00:00:00:00:2a\0", 18));
    ASSERT_TRUE(StaticParams::set()) << log.dump();
    EXPECT_EQ(bytesOf(PARAM_USER_tPROFINETDeviceType), text("LB6100 - LB8100 - HX7400", 25));
    EXPECT_EQ(bytesOf(PARAM_USER_tPROFINETIMSerialNumber), text("SN0001", 16));
    EXPECT_EQ(valueOf<uint32_t>(PARAM_USER_tSWVersionSSBL), 0x02070103u);
    EXPECT_EQ(bytesOf(PARAM_USER_tPROFINETChassisMacAddress), (Bytes{0x02, 0, 0, 0, 0, 0x2A}));
    EXPECT_EQ(bytesOf(PARAM_USER_tPROFINETIMOrderId), text("123-456-K9", 20));
    EXPECT_EQ(valueOf<uint16_t>(PARAM_USER_tPROFINETHwRevision), 5u);
    EXPECT_EQ(newErrors(), 0);

    // No boot-loader version: the error, the note, and the rest goes on.
    QFile::remove(gRoot->path(StaticParams::kSsblVersionFile));
    log.clear();
    // The other parameters come from the same sources as before, so a missing version file is the
    // one difference from the first run.
    ASSERT_TRUE(StaticParams::set()) << log.dump();
    const auto lines = log.lines();
    // The line count stands for "not found", as no index can reach it. The two assertions below
    // rely on this.
    size_t error = lines.size(), info = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].message.find("Cannot open netX SSBL Version File") == 0 && lines[i].level == log4cxx::Level::getError())
            error = i;
        if (lines[i].message == "Ignore setSsblVersion() error, use default value"
            && lines[i].level == log4cxx::Level::getInfo())
            info = i;
    }
    ASSERT_LT(error, lines.size()) << log.dump();
    ASSERT_LT(info, lines.size()) << log.dump();
    // The error has to come before the note that it is ignored, or the log would read the wrong
    // way round.
    EXPECT_LT(error, info);
    EXPECT_EQ(lines[info].logger, "StaticParams");
    EXPECT_EQ(valueOf<uint16_t>(PARAM_USER_tPROFINETHwRevision), 5u);
}

TEST_F(StaticParamsTest, SetStopsAtTheFirstFailure)
{
    struct Case
    {
        const char* remove; // configuration key taken away
        QByteArray mac;
        std::string message;
        bool orderWritten;
    };
    // The cases also fix the order of the steps. A missing serial number or a bad address stops
    // set() before the order id is written, while a missing hardware revision stops it afterwards.
    // The case that writes the order id has to stay last, since the loop does not reset that
    // parameter and the other two expect it not to hold the new value.
    const std::vector<Case> cases = {
        {"sys.config.serial", "02:00:00:00:00:01", "Cannot get configuration value 'sys.config.serial'", false},
        {nullptr, "00:11:22:33:44", "setChassisMacAddress(): Invalid format (00:11:22:33:44)", false},
        {"sys.config.hwRevOpt1", "02:00:00:00:00:01", "Cannot get configuration value 'sys.config.hwRevOpt1'",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        QJsonObject values = deviceConfig();
        // A code that no other test uses, so "77-K9" in the parameter proves that this loop wrote
        // it.
        values["sys.config.bestellcode"] = "AB-77";
        if (c.remove)
            values.remove(c.remove);
        configureInstance(values);
        writeIdentityFiles("1.0.0.0", c.mac);
        // Taken anew for each case, since a failure must count as exactly one error however many
        // steps were left.
        const int before = TrackObject::sErrorCounter;
        log.clear();
        EXPECT_FALSE(StaticParams::set());
        EXPECT_EQ(log.count(c.message, log4cxx::Level::getError()), 1) << log.dump();
        EXPECT_EQ(TrackObject::sErrorCounter - before, 1);
        EXPECT_EQ(bytesOf(PARAM_USER_tPROFINETIMOrderId) == text("77-K9", 20), c.orderWritten);
    }
}

} // namespace
