// The runtime state files in the private root's /run/ox-profinet, following
// the parameter store's accepted writes and the controller connections, and
// the remanent data read from the chip model's "PNSREM.DAT" by the cyclic
// loop as the gateway runs it.

#include "NetxAppFixture.h"
#include "ParamFixture.h"
#include "PnController.h"
#include "UserlandRuntimeInfo.h"

#include "OxTestSupport.h"
#include "TrackObject.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using netxtest::Bytes;

// Null until RootEnvironment::SetUp() has run, so runtimePath() and contents() must not be used
// from static initialisers. Nothing here deletes the object, so the pointer stays valid while the
// process exits.
oxtest::TestRoot* gRoot = nullptr;

class RootEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { gRoot = new oxtest::TestRoot; }
};
// Registration happens during static initialisation, before the tests start. GoogleTest takes
// ownership of the environment and deletes it, so it must not be deleted here.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

// Without a name the result is the directory itself, which the process tests check for being there
// or gone.
QString runtimePath(const char* name = nullptr)
{
    const QString dir = gRoot->path(UserlandRuntimeInfo::kDirectory);
    return name ? dir + "/" + name : dir;
}

// A file that cannot be opened gives a text of its own, because an empty file is a valid state
// here: a comparison with "" must fail when the file is missing.
std::string contents(const char* name)
{
    QFile f(runtimePath(name));
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll().toStdString();
}

// A remanent data file: the station name and the three addresses at their
// places, little-endian as the netX stores them, behind 14 foreign bytes.
Bytes remanentData(const std::string& station, uint32_t ip, uint32_t mask, uint32_t gateway, size_t size = 300)
{
    // The size must be at least 14 plus the length of the name, since the copy of the name is not
    // bounded. The smallest in use is 100, with the five letters of "short".
    Bytes b(size, 0);
    // The foreign bytes run from 0xA0 to 0xAD. None is zero, so a name read from too early a place
    // would show them.
    for (size_t i = 0; i < 14 && i < size; ++i)
        b[i] = static_cast<uint8_t>(0xA0 + i);
    // No terminator is copied; the zeros of the new buffer end the name. The first address starts
    // at 254, which leaves 254 - 14 = 240 bytes for the name, the same length writeName() passes.
    std::memcpy(b.data() + 14, station.data(), station.size());
    // The last address ends at 262 + 4 = 266. A shorter file gets no addresses, otherwise the
    // copies would run past the buffer.
    if (size >= 266) {
        std::memcpy(b.data() + 254, &ip, 4);
        std::memcpy(b.data() + 258, &mask, 4);
        std::memcpy(b.data() + 262, &gateway, 4);
    }
    // With the default size this fills the last 34 bytes; below 266 the loop does not run.
    for (size_t i = 266; i < size; ++i)
        b[i] = 0x7E; // beyond what the gateway reads
    return b;
}

// The store gets a bare pointer to the value, so T must have the width of the parameter. That is
// why callers write 0u for the connection state but uint16_t(4) for the reset code.
template <typename T>
uint32_t write(const PARAM_DATA_T& p, T value)
{
    return PARAM_USER_Parameter(&p, 0, PARAM_OP_WRITE, &value, 0, PARAM_SOURCE_APPLICATION);
}

// The buffer handed over is 240 bytes whatever the name's length: a shorter name is padded with
// zeros, a longer one is cut, and one of exactly 240 has no zero byte behind it.
uint32_t writeName(const std::string& name)
{
    Bytes b(240, 0);
    std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 240));
    return PARAM_USER_Parameter(&PARAM_USER_tPROFINETNameOfStation, 0, PARAM_OP_WRITE, b.data(), 0,
                                PARAM_SOURCE_APPLICATION);
}

template <typename T>
T valueOf(const PARAM_DATA_T& p)
{
    // The value is copied out because pvValue is untyped storage. T must not be wider than the
    // parameter.
    T v;
    std::memcpy(&v, p.pvValue, sizeof v);
    return v;
}

// The AR check indication's data as the controller sends it.
Bytes arCheckEntry(uint32_t ip, const std::string& station, uint16_t length)
{
    const netxsim::PnController::Step s = netxsim::PnController::arCheck(7, ip, station);
    Bytes entry(s.packet.begin() + NETX_PACKET_HEADER, s.packet.end());
    // This replaces the length the controller model filled in, so that a test can state one that
    // differs from the real name, such as 3 for "abcdef".
    netx_put_u16(entry.data() + 14, length);
    return entry;
}

// Tests share the process, and with it the parameter storage, the runtime files and the error
// counter. The fixture saves and restores the parameters and counts errors from a baseline. The
// files are not reset here, so a test has to write what it expects to read.
class UserlandRuntimeInfoTest : public netxtest::NetxAppFixture
{
protected:
    void SetUp() override
    {
        NetxAppFixture::SetUp();
        for (const PARAM_DATA_T* p : param_user_aptParamList) {
            const uint8_t* v = static_cast<const uint8_t*>(p->pvValue);
            // Copies are taken in list order, and TearDown() puts them back by the same index. The
            // list must therefore not change during a test.
            mSaved.emplace_back(v, v + paramtest::storageBytes(p));
        }
        info = &UserlandRuntimeInfo::getInstance();
        errors = TrackObject::sErrorCounter;
    }
    void TearDown() override
    {
        // No upload may outlive its test.
        runUpload();
        // The restore comes after the upload has ended, because a transfer finishing later would
        // overwrite the restored values. The bytes are copied straight into the storage, past
        // PARAM_USER_Parameter().
        for (size_t i = 0; i < mSaved.size(); ++i)
            std::memcpy(param_user_aptParamList[i]->pvValue, mSaved[i].data(), mSaved[i].size());
        NetxAppFixture::TearDown();
    }
    // Loops until the upload ended, 100 ms a loop (a refused block ends
    // at the transfer's 10 s time-out).
    void runUpload()
    {
        // 300 loops of 100 ms are 30 s of simulated time, well beyond the 10 s time-out. The bound
        // keeps a stuck upload from hanging the test, and the check below then reports it.
        for (int i = 0; i < 300 && UserlandRuntimeInfo::uploadRunning(); ++i) {
            netxtest::gTick += 100;
            loop();
        }
        EXPECT_FALSE(UserlandRuntimeInfo::uploadRunning());
    }
    // Counts over the packets recorded so far. A test that wants the number for one step clears
    // chip.packets first.
    size_t uploadRequests() const
    {
        size_t n = 0;
        for (uint32_t c : sentCommands(0))
            n += c == FILE_UPLOAD_REQ;
        return n;
    }
    // The counter is static and runs on across tests, so only the difference to the value taken in
    // SetUp() is meaningful.
    int newErrors() const { return TrackObject::sErrorCounter - errors; }

    UserlandRuntimeInfo* info = nullptr;
    oxtest::LogCapture log;
    int errors = 0;

private:
    std::vector<Bytes> mSaved;
};

TEST_F(UserlandRuntimeInfoTest, AddressesInDottedDecimal)
{
    struct Case
    {
        const PARAM_DATA_T* param;
        const char* file;
        uint32_t value;
        std::string text;
    };
    // The most significant byte comes first in the text: 0xC0A80101 splits into C0, A8, 01, 01,
    // which is 192.168.1.1. The rows with all bits clear and all bits set cover both ends of the
    // range.
    const std::vector<Case> cases = {
        {&PARAM_USER_tPROFINETIpAddr, "ipaddress", 0xC0A80101u, "192.168.1.1"},
        {&PARAM_USER_tPROFINETIpAddr, "ipaddress", 0u, "0.0.0.0"},
        {&PARAM_USER_tPROFINETNetMask, "netmask", 0xFFFFFF00u, "255.255.255.0"},
        {&PARAM_USER_tPROFINETGateway, "gateway", 0x0A000001u, "10.0.0.1"},
        {&PARAM_USER_tPROFINETGateway, "gateway", 0xFFFFFFFFu, "255.255.255.255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(write(*c.param, c.value), 0u);
        // The file is read without a loop() in between, so it has to be updated within the write
        // call itself.
        EXPECT_EQ(contents(c.file), c.text);
    }
    // Only writes: setting the default is none.
    ASSERT_EQ(write(PARAM_USER_tPROFINETIpAddr, 0x01020304u), 0u);
    ASSERT_EQ(PARAM_USER_Parameter(&PARAM_USER_tPROFINETIpAddr, 0, PARAM_OP_SET_DEFAULT, nullptr, 0,
                                   PARAM_SOURCE_APPLICATION),
              0u);
    EXPECT_EQ(contents("ipaddress"), "1.2.3.4");
}

TEST_F(UserlandRuntimeInfoTest, ConnectionLossStateAndTheController)
{
    // The length 5 matches "plc-1", and the last address byte 0x64 is 100.
    const Bytes entry = arCheckEntry(0xC0A80064u, "plc-1", 5);
    info->updateMasterInfo(0, entry.data());
    EXPECT_EQ(contents("master_devicename"), "plc-1");
    EXPECT_EQ(contents("master_ipaddress"), "192.168.0.100");

    // State 0 stands for connected and 1 for lost. Going to 0 must leave the name and address
    // written just before in place.
    ASSERT_EQ(write(PARAM_USER_tConnectionLossState, 0u), 0u);
    EXPECT_EQ(contents("master_connection"), "Yes");
    EXPECT_EQ(contents("master_devicename"), "plc-1") << "kept while connected";
    EXPECT_EQ(contents("master_ipaddress"), "192.168.0.100");

    ASSERT_EQ(write(PARAM_USER_tConnectionLossState, 1u), 0u);
    EXPECT_EQ(contents("master_connection"), "No");
    EXPECT_EQ(contents("master_devicename"), "");
    EXPECT_EQ(contents("master_ipaddress"), "");

    // A value the store refuses (above 1) leaves the files with what the
    // parameter still holds.
    ASSERT_EQ(write(PARAM_USER_tConnectionLossState, 0u), 0u);
    // The loss above emptied the name and address, so they are filled again before the refused
    // write. Otherwise the last check could not tell kept files from cleared ones.
    info->updateMasterInfo(0, entry.data());
    EXPECT_NE(write(PARAM_USER_tConnectionLossState, 2u), 0u);
    EXPECT_EQ(contents("master_connection"), "Yes");
    EXPECT_EQ(contents("master_devicename"), "plc-1");
}

TEST_F(UserlandRuntimeInfoTest, ControllerStationNameNeverBeyondTheEntry)
{
    struct Case
    {
        std::string station;
        uint16_t length;
        std::string file;
    };
    // 275 characters fill the name's room in the entry. With a stated length of 65535 the result
    // must still stop at 275.
    const std::string long275(275, 'c');
    const std::vector<Case> cases = {
        {"abc", 3, "abc"},
        {"abcdef", 3, "abc"},
        {"", 0, ""},
        {long275, 275, long275},
        {long275, 65535, long275},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // The entry lies in a larger buffer whose bytes behind it must not
        // reach the file.
        Bytes memory = arCheckEntry(0x0A000002u, c.station, c.length);
        // The 'X' bytes make an overrun visible: a name read past the entry would end in them and
        // fail the comparison.
        memory.resize(memory.size() + 1024, 'X');
        info->updateMasterInfo(3, memory.data());
        EXPECT_EQ(contents("master_devicename"), c.file);
        EXPECT_EQ(contents("master_ipaddress"), "10.0.0.2");
    }
    // Index -1 with a null entry means no controller, and both files become empty rather than
    // being removed.
    info->updateMasterInfo(-1, nullptr);
    EXPECT_EQ(contents("master_devicename"), "");
    EXPECT_EQ(contents("master_ipaddress"), "");
}

TEST_F(UserlandRuntimeInfoTest, OwnStationNameUpToItsZeroByte)
{
    struct Case
    {
        std::string name;
        bool accepted;
        std::string file;
    };
    // This name fills the storage completely, so there is no zero byte to stop at and the length
    // has to limit the read.
    const std::string full(240, 'n');
    // The rows build on each other: the refused "bad~name" expects the name stored by the row
    // before it, so their order matters.
    const std::vector<Case> cases = {
        {"abc", true, "abc"},
        {full, true, full},
        {"de-vice.one", true, "de-vice.one"},
        {"bad~name", false, "de-vice.one"}, // refused: the file keeps the stored name
        {"", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writeName(c.name) == 0, c.accepted);
        EXPECT_EQ(contents("devicename"), c.file);
    }
}

TEST_F(UserlandRuntimeInfoTest, RemanentDataFillsTheParametersAndFiles)
{
    chip.files[{0, "PNSREM.DAT"}] = remanentData("stored-station", 0xC0A80002u, 0xFFFF0000u, 0xC0A80001u);
    // The call only starts the transfer. The data arrives while runUpload() runs the cyclic loop,
    // so the files are checked after that.
    info->UpdateFromNetXRemanentData();
    EXPECT_TRUE(UserlandRuntimeInfo::uploadRunning());
    runUpload();
    EXPECT_EQ(contents("devicename"), "stored-station");
    EXPECT_EQ(contents("ipaddress"), "192.168.0.2");
    EXPECT_EQ(contents("netmask"), "255.255.0.0");
    EXPECT_EQ(contents("gateway"), "192.168.0.1");
    EXPECT_EQ(valueOf<uint32_t>(PARAM_USER_tPROFINETIpAddr), 0xC0A80002u);
    // Reading the storage as a C string works because this name is shorter than 240 bytes and is
    // followed by zeros.
    EXPECT_EQ(std::string(static_cast<const char*>(PARAM_USER_tPROFINETNameOfStation.pvValue)), "stored-station");
    EXPECT_EQ(log.count("File transfer failed"), 0) << log.dump();
    EXPECT_EQ(uploadRequests(), 1u);
}

TEST_F(UserlandRuntimeInfoTest, ASettingWrittenDuringTheUploadIsKept)
{
    // The controller names the station (DCP) and sets its mask while the
    // start-up's upload still runs: the stored values do not overwrite them.
    chip.files[{0, "PNSREM.DAT"}] = remanentData("stored-station", 0xC0A80002u, 0xFFFF0000u, 0xC0A80001u);
    info->UpdateFromNetXRemanentData();
    ASSERT_TRUE(UserlandRuntimeInfo::uploadRunning());
    // Both writes come before the first loop(), so the upload delivers its data after them and has
    // to leave these two parameters alone.
    ASSERT_EQ(writeName("dcp-station"), 0u);
    ASSERT_EQ(write(PARAM_USER_tPROFINETNetMask, 0xFFFFFF00u), 0u);
    runUpload();
    EXPECT_EQ(std::string(static_cast<const char*>(PARAM_USER_tPROFINETNameOfStation.pvValue)), "dcp-station");
    EXPECT_EQ(contents("devicename"), "dcp-station");
    EXPECT_EQ(valueOf<uint32_t>(PARAM_USER_tPROFINETNetMask), 0xFFFFFF00u);
    EXPECT_EQ(contents("netmask"), "255.255.255.0");
    // The others come from the stored data.
    EXPECT_EQ(contents("ipaddress"), "192.168.0.2");
    EXPECT_EQ(contents("gateway"), "192.168.0.1");
    // The next upload takes every stored value again.
    ASSERT_EQ(write(PARAM_USER_tPROFINETResetFactoryResetCode, uint16_t(4)), 0u);
    runUpload();
    EXPECT_EQ(contents("devicename"), "stored-station");
    EXPECT_EQ(contents("netmask"), "255.255.0.0");
}

TEST_F(UserlandRuntimeInfoTest, ConnectedAgainTheControllerIsTheOneOfTheArInData)
{
    // A provider STOP, then RUN, of the AR in data (handle 7, in entry 1):
    // no new AR check comes, the connection state returns to 0.
    const Bytes entry = arCheckEntry(0xC0A80065u, "plc-2", 5);
    // Entry 1 is used so that a lookup fixed to entry 0 would fail. The handle 7 set below is the
    // one arCheckEntry() puts into the entry.
    std::memcpy(pns_app_atARCheckData[1], entry.data(), PNS_APP_AR_CHECK_SIZE);
    pns_app_atARInData[1] = 7;
    // The loss empties the files first, so the name found after reconnecting can come only from
    // the AR data.
    ASSERT_EQ(write(PARAM_USER_tConnectionLossState, 1u), 0u);
    EXPECT_EQ(contents("master_devicename"), "");
    ASSERT_EQ(write(PARAM_USER_tConnectionLossState, 0u), 0u);
    EXPECT_EQ(contents("master_connection"), "Yes");
    EXPECT_EQ(contents("master_devicename"), "plc-2");
    EXPECT_EQ(contents("master_ipaddress"), "192.168.0.101");
    // Without an AR in data the files stay as they are.
    ASSERT_EQ(write(PARAM_USER_tConnectionLossState, 1u), 0u);
    // Handle 0 marks the slot as having no AR, although the check data in entry 1 is still there.
    // The files must then stay empty as the loss left them.
    pns_app_atARInData[1] = 0;
    ASSERT_EQ(write(PARAM_USER_tConnectionLossState, 0u), 0u);
    EXPECT_EQ(contents("master_devicename"), "");
    EXPECT_EQ(contents("master_ipaddress"), "");
}

TEST_F(UserlandRuntimeInfoTest, ARestartDuringTheUploadEndsIt)
{
    // The upload's confirmation never comes: the netX restarts meanwhile.
    chip.withhold.insert(FILE_UPLOAD_REQ);
    info->UpdateFromNetXRemanentData();
    ASSERT_TRUE(UserlandRuntimeInfo::uploadRunning());
    loop();
    // The initialisation ends the pending transfer itself: uploadRunning() is false right after
    // it, with no further loop(). If the flag stayed set, later requests would be ignored.
    ASSERT_EQ(FILE_APP_Init(), 0u);
    EXPECT_FALSE(UserlandRuntimeInfo::uploadRunning());
    EXPECT_EQ(log.count("File transfer failed: 0xe050001b", log4cxx::Level::getError()), 1) << log.dump();
    // A later factory reset reads the remanent data again.
    chip.withhold.clear();
    chip.files[{0, "PNSREM.DAT"}] = remanentData("after-restart", 0x0A0A0A0Bu, 0xFF000000u, 0x0A000001u);
    // Clearing the log leaves out the first transfer's messages, so the count below covers the
    // second upload.
    log.clear();
    ASSERT_EQ(write(PARAM_USER_tPROFINETResetFactoryResetCode, uint16_t(4)), 0u);
    runUpload();
    EXPECT_EQ(log.count("Ignored, previous transfer still in progress"), 0) << log.dump();
    EXPECT_EQ(contents("devicename"), "after-restart");
    EXPECT_EQ(contents("ipaddress"), "10.10.10.11");
}

TEST_F(UserlandRuntimeInfoTest, FactoryResetCodesThatReadTheRemanentDataAgain)
{
    chip.files[{0, "PNSREM.DAT"}] = remanentData("after-reset", 0x0A0A0A0Au, 0xFF000000u, 0x0A000001u);
    struct Case
    {
        uint16_t code;
        size_t uploads;
    };
    // Codes 2 and 0 start no upload, while 4 and 8 start one each. The upload is already running
    // when the write returns.
    for (const Case& c : std::vector<Case>{{2, 0}, {0, 0}, {4, 1}, {8, 1}}) {
        SCOPED_TRACE(c.code);
        chip.packets.clear();
        ASSERT_EQ(write(PARAM_USER_tPROFINETResetFactoryResetCode, c.code), 0u);
        EXPECT_EQ(UserlandRuntimeInfo::uploadRunning(), c.uploads > 0);
        runUpload();
        EXPECT_EQ(uploadRequests(), c.uploads);
    }
    EXPECT_EQ(contents("devicename"), "after-reset");
    EXPECT_EQ(contents("ipaddress"), "10.10.10.10");

    // A second request while one runs is ignored with a warning.
    chip.packets.clear();
    // Both writes are accepted with 0. The second one starts no transfer, which shows in the
    // single warning and the single request counted at the end.
    ASSERT_EQ(write(PARAM_USER_tPROFINETResetFactoryResetCode, uint16_t(8)), 0u);
    ASSERT_EQ(write(PARAM_USER_tPROFINETResetFactoryResetCode, uint16_t(8)), 0u);
    EXPECT_EQ(log.count("UpdateFromNetXRemanentData(): Ignored, previous transfer still in progress",
                        log4cxx::Level::getWarn()),
              1)
        << log.dump();
    runUpload();
    EXPECT_EQ(uploadRequests(), 1u);
}

TEST_F(UserlandRuntimeInfoTest, FailedTransfersKeepTheFiles)
{
    ASSERT_EQ(writeName("kept"), 0u);
    ASSERT_EQ(write(PARAM_USER_tPROFINETIpAddr, 0x01010101u), 0u);
    struct Case
    {
        const char* what;
        Bytes file;
        bool present;
        bool fails;
    };
    // The 100-byte file ends before the 266 bytes needed, so the transfer fails. The refused name
    // is no transfer failure: the data arrives whole, so no error is expected for it.
    const std::vector<Case> cases = {
        {"shorter than the data used", remanentData("short", 0, 0, 0, 100), true, true},
        {"missing", {}, false, true},
        {"a refused station name", remanentData("bad~", 0x02020202u, 0, 0), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chip.files.erase({0, "PNSREM.DAT"});
        if (c.present)
            chip.files[{0, "PNSREM.DAT"}] = c.file;
        log.clear();
        info->UpdateFromNetXRemanentData();
        runUpload();
        EXPECT_EQ(log.count("File transfer failed: 0x", log4cxx::Level::getError()), c.fails ? 1 : 0) << log.dump();
        EXPECT_EQ(contents("devicename"), "kept");
    }
    // The refused name does not stop the addresses.
    EXPECT_EQ(contents("ipaddress"), "2.2.2.2");
}

TEST_F(UserlandRuntimeInfoTest, AnUploadThatCannotStart)
{
    // The file services are busy with a transfer of their own.
    uint8_t buffer[266];
    // This transfer occupies the file services until its first data block arrives, and the
    // callback then aborts it. The buffer is a local of the test, so the transfer has to end
    // before the test returns.
    auto data = [](uint32_t, uint32_t, uint32_t, uint32_t, uint8_t*) -> NETX_RESULT {
        FILE_APP_UploadAbort();
        return 0;
    };
    auto done = [](NETX_RESULT*, uint32_t*) {};
    ASSERT_EQ(FILE_APP_Upload(FILE_SELECT_COMM, 0, 266, buffer, 1000, 1000, "PNSREM.DAT", data, done), 0u);
    info->UpdateFromNetXRemanentData();
    // A refused start must leave the running flag clear, or the later request would be ignored as
    // a second one.
    EXPECT_FALSE(UserlandRuntimeInfo::uploadRunning());
    EXPECT_EQ(log.count("UpdateFromNetXRemanentData(): Cannot start file transfer (0xa0500011)",
                        log4cxx::Level::getError()),
              1)
        << log.dump();
    EXPECT_EQ(newErrors(), 1);
    // The loops give the other transfer time to receive its block and abort.
    for (int i = 0; i < 20; ++i)
        loop();
    // Once the other transfer ended, a new request works.
    chip.files[{0, "PNSREM.DAT"}] = remanentData("again", 0, 0, 0);
    info->UpdateFromNetXRemanentData();
    runUpload();
    EXPECT_EQ(contents("devicename"), "again");
}

TEST_F(UserlandRuntimeInfoTest, DataBlockCallbackTakesOnlyAWholeFirstBlock)
{
    uint8_t b[266] = {};
    // The last two arguments are the block's length and data. A null pointer is an error even with
    // a good checksum, while a bad checksum, a 0 in the first argument, returns 0 so that the
    // transfer goes on.
    EXPECT_EQ(UserlandRuntimeInfo::remanentDataBlockReceived(1, 1, 1, 266, nullptr), 0xE0000001u);
    EXPECT_EQ(UserlandRuntimeInfo::remanentDataBlockReceived(0, 1, 1, 266, b), 0u) << "a bad checksum is retried";
    // A first block of 100 bytes is too short, and the next call is refused although it has all
    // 266 bytes, because it is block 2.
    EXPECT_EQ(UserlandRuntimeInfo::remanentDataBlockReceived(1, 1, 2, 100, b), 0xE0500003u);
    EXPECT_EQ(UserlandRuntimeInfo::remanentDataBlockReceived(1, 2, 2, 266, b), 0xE0500003u);
}

// Cases with a process of their own: the instance is made (and ended) once.
class UserlandRuntimeInfoProcess : public ::testing::Test
{
};

TEST_F(UserlandRuntimeInfoProcess, InitialFilesAndTheDirectoryGoneAtTheEnd)
{
    // This holds only while no instance exists in this process, so the test cannot share a process
    // with one that has called getInstance().
    ASSERT_FALSE(QFileInfo::exists(runtimePath()));
    // The child process makes the instance and leaves through std::exit(), which runs the static
    // destructors; the directory's removal depends on that. Exit code 3 reports wrong initial
    // contents.
    EXPECT_EXIT(
        {
            UserlandRuntimeInfo::getInstance();
            const bool initial = contents("master_connection") == "No" && contents("master_devicename").empty()
                                 && contents("master_ipaddress").empty() && contents("devicename").empty()
                                 && contents("ipaddress") == "0.0.0.0" && contents("netmask") == "0.0.0.0"
                                 && contents("gateway") == "0.0.0.0";
            std::exit(initial ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(QFileInfo::exists(runtimePath())) << "removed when the program ended";
}

TEST_F(UserlandRuntimeInfoProcess, AFileThatCannotBeCreatedIsReportedOnce)
{
    // mkpath() makes a directory named "netmask", together with its parents, so opening a file of
    // that name for writing fails.
    QDir().mkpath(runtimePath("netmask")); // a directory where the file goes
    oxtest::LogCapture log;
    // The counter and the log capture are set up before getInstance(), because the files are
    // created and the error is raised in there.
    const int errors = TrackObject::sErrorCounter;
    UserlandRuntimeInfo& info = UserlandRuntimeInfo::getInstance();
    EXPECT_EQ(log.count("Cannot create file'" + runtimePath("netmask").toStdString() + "': ",
                        log4cxx::Level::getError()),
              1)
        << log.dump();
    EXPECT_EQ(TrackObject::sErrorCounter - errors, 1);
    EXPECT_EQ(contents("gateway"), "0.0.0.0");
    uint32_t mask = 0xFFFFFF00u;
    // The write is accepted although its file could not be opened, and the error count checked at
    // the end shows that it adds no second report.
    ASSERT_EQ(PARAM_USER_Parameter(&PARAM_USER_tPROFINETNetMask, 0, PARAM_OP_WRITE, &mask, 0, 99), 0u);
    QFile never; // a file never opened: nothing happens
    info.updateIpFile(never, 1);
    EXPECT_EQ(TrackObject::sErrorCounter - errors, 1);
}

} // namespace
