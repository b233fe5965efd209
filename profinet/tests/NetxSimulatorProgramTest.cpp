// The netX layer through the bridge stand-in and the socket to the netX
// simulator program, as the gateway reaches it: the bus without the
// program, then a controller script of the program bringing an AR into data
// while the output images it captures reach its images file, and the
// remanent data it holds.

#include "NetxApp.h"
#include "NetxDevice.h"
#include "NetxDpmLayout.h"
#include "NetxFile.h"
#include "NetxPlatform.h"
#include "NetxRcx.h"
#include "NetxSystem.h"
#include "NetxTrack.h"
#include "BridgeFunctions.h"
#include "OxTestSupport.h"
#include "PnsApp.h"
#include "PnsPullPlug.h"
#include "ProcessDataMapping.h"
#include "SpiBus.h"
#include "UnixSocketAddress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

uint32_t gTick = 0;
// Every read moves the time on by one, so waits measured on this tick pass by the number of reads
// and not by real time.
uint32_t manualTick()
{
    return ++gTick;
}

uint8_t gAppState;
uint32_t gOutValue;
const uint32_t gLimits[3] = {0, UINT32_MAX, 0};
const PARAM_DATA_T gOutParam = {1, "out", &gOutValue, 6, 1, 3, 0xFFFFFFFF, 0, 0, gLimits, nullptr, &gAppState};
// One 32-bit entry, then an entry with a null parameter that closes the list. The 32 bits match
// the 4 output bytes that registerChannels sets.
const NETX_USER_PD_MAPPING_T gOutMap[2] = {{&gOutParam, 32}, {nullptr, 0}};

// Waits for a condition, a few milliseconds at a time (the program runs in
// a process of its own).
bool eventually(const std::function<bool()>& condition, int seconds = 30)
{
    // 200 rounds of 5 ms make one second, so the default of 30 gives 6000 rounds. The time spent
    // in the condition comes on top, which makes the limit a lower bound.
    for (int i = 0; i < seconds * 200; ++i) {
        if (condition())
            return true;
        QThread::msleep(5);
    }
    // One more look after the last sleep, so a condition that turned true during it still counts.
    return condition();
}

// Probes with a real connection, because a socket's path exists from bind on, before the program
// listens. The connection is closed at once.
bool connectable(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = oxunix::connectTo(fd, path) == 0;
    ::close(fd);
    return ok;
}

// SetUp starts no program, so a test can also run without one. With the program the order is
// startProgram, NETX_PLATFORM_Init, registerChannels and then repeated calls of loop.
class NetxSimulatorProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mDir = mRoot.path("/run/netx").toStdString();
        QDir().mkpath(QString::fromStdString(mDir));
        mSocket = mDir + "/netx-sim";
        mImages = mDir + "/images";
        mPackets = mDir + "/packets";
        gTick = 1000;
        NETX_SYSTEM_SetTickSource(manualTick);
        NETX_SYSTEM_Init();
        // The initialiser of a function-local static runs once per process, so initNetXTrack is
        // called once however many tests use this fixture.
        static const bool tracked = (initNetXTrack(), true);
        (void)tracked;
        gBridgeAccess = BridgeAccess();
        gIsInitialized = false;
    }
    void TearDown() override
    {
        // The bridge is closed while the program may still be there to answer; only then is the
        // program killed.
        brc_deinit();
        gBridgeAccess = BridgeAccess();
        gIsInitialized = false;
        // mPid is 0 when no program was started or stopProgram has already reaped it. The check
        // matters, since kill with pid 0 would signal the test's whole process group.
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        ::unsetenv("OX_NETX_SIMULATOR");
        // Comes after the variable is removed, as a change of OX_NETX_SIMULATOR is followed by a
        // bus reset throughout this file.
        spibus::reset();
        PNS_APP_Reset();
        PNS_PULLPLUG_APP_Reset();
        NETX_SYSTEM_SetTickSource(nullptr);
    }
    // Writes the script, starts the program and waits until it accepts connections before the bus
    // is pointed at its socket. A failed ASSERT returns from this helper only, not from the
    // calling test.
    void startProgram(const std::string& script)
    {
        const std::string scriptPath = mDir + "/script.json";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the program can read it.
        std::ofstream(scriptPath) << script;
        std::vector<std::string> args = {OX_NETX_SIMULATOR_PROGRAM, "--socket", mSocket, "--script", scriptPath,
                                         "--images", mImages, "--image-length", "16", "--packets", mPackets};
        // The pointers refer to the strings in args, so args must stay unchanged until posix_spawn
        // has returned.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so the first argument has to be a usable path. The
        // child inherits the environment as it is before OX_NETX_SIMULATOR is set below.
        ASSERT_EQ(::posix_spawn(&mPid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        ASSERT_TRUE(eventually([this] { return connectable(mSocket); })) << "the program serves its socket";
        ::setenv("OX_NETX_SIMULATOR", mSocket.c_str(), 1);
        spibus::reset();
    }
    // Returns the program's exit code, or -1 when a signal ended it. A 0 therefore means that the
    // program handled SIGTERM and left by itself.
    int stopProgram()
    {
        int status = 0;
        ::kill(mPid, SIGTERM);
        ::waitpid(mPid, &status, 0);
        // Keeps TearDown from signalling a pid that has been reaped and may belong to another
        // process by then.
        mPid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The channels as the start-up leaves them, one u32 in the output image.
    void registerChannels()
    {
        // The order counts: the cleared device instance gets its size and access functions first,
        // then DEV_InterfaceUser_SetupDevice runs, and only then are its system device and first
        // communication channel registered.
        ASSERT_EQ(NETX_SYSTEM_SetTransferMode(1), 0u);
        PNS_APP_Reset();
        PNS_PULLPLUG_APP_Reset();
        RCXV2_APP_Init();
        NETX_USER_PD_Init();
        // Clears what an earlier test left in this global, including the channel pointers read
        // further down.
        std::memset(&netX_config_tDevInstance, 0, sizeof netX_config_tDevInstance);
        netX_config_tDevInstance.ulDPMSize = NETX_DPM_SIZE;
        netX_config_tDevInstance.pfnHwIfRead = NETX_SERIAL_DPM_Read;
        netX_config_tDevInstance.pfnHwIfWrite = NETX_SERIAL_DPM_Write;
        ASSERT_EQ(DEV_InterfaceUser_SetupDevice(&netX_config_tDevInstance, 1), 0u);
        NETX_APP_Init();
        ASSERT_EQ(FILE_APP_Init(), 0u);
        NETX_SYSTEM_SetIdentity(2);
        ASSERT_EQ(NETX_APP_RegisterChannel(&mMode, &netX_config_tDevInstance.tSystemDevice), 0u);
        ASSERT_EQ(NETX_APP_RegisterChannel(&mMode, netX_config_tDevInstance.pptCommChannels[0]), 0u);
        // No input bytes and 4 output bytes; index 0 is the input direction and index 1 the
        // output, as in loop.
        uint32_t in = 0, out = 4;
        ASSERT_EQ(NETX_APP_SetProcessDataLength(0, &in), 0u);
        ASSERT_EQ(NETX_APP_SetProcessDataLength(1, &out), 0u);
        ASSERT_EQ(NETX_USER_PD_RegisterMapping(1, gOutMap, 1000), 0u);
        ASSERT_EQ(NETX_APP_SetStatusDataHandling(5), 0u);
    }
    // One pass of the host's work: watchdog, inputs, mailboxes, files, pull and plug, outputs.
    // Nothing on the host side moves between calls, so the waits in the test call it inside their
    // condition.
    void loop()
    {
        uint32_t expired = 0;
        NETX_APP_HostWatchdog(1, &expired);
        NETX_APP_ProcessDataHandler(0);
        NETX_APP_PollMailboxes();
        FILE_APP_Poll(nullptr);
        PNS_PULLPLUG_APP_StateMachine();
        NETX_APP_ProcessDataHandler(1);
    }
    std::vector<std::string> imageLines() const { return linesOf(mImages); }
    // Reads the file afresh on each call. A file that does not exist yet gives an empty list, so
    // the callers can poll before the program has written anything.
    static std::vector<std::string> linesOf(const std::string& path)
    {
        std::vector<std::string> lines;
        std::ifstream f(path);
        for (std::string line; std::getline(f, line);)
            lines.push_back(line);
        return lines;
    }

    oxtest::TestRoot mRoot;
    std::string mDir, mSocket, mImages, mPackets;
    pid_t mPid = 0;
    NETX_CONFIG_STARTUP_MODE_T mMode = {};
};

TEST_F(NetxSimulatorProgramTest, WithoutTheProgramNoBridgeIsFound)
{
    struct Case
    {
        const char* what;
        bool set;
    };
    // An unset variable and a path without a listener must give the same result: neither chip
    // attached and the platform start refused.
    for (const Case& c : {Case{"unset", false}, Case{"a path nobody serves", true}}) {
        SCOPED_TRACE(c.what);
        if (c.set)
            ::setenv("OX_NETX_SIMULATOR", (mDir + "/nobody").c_str(), 1);
        else
            ::unsetenv("OX_NETX_SIMULATOR");
        spibus::reset();
        gIsInitialized = false;
        EXPECT_FALSE(spibus::attached(spibus::Chip::FT4222H));
        EXPECT_FALSE(spibus::attached(spibus::Chip::CP2130));
        EXPECT_FALSE(NETX_PLATFORM_Init());
    }
}

TEST_F(NetxSimulatorProgramTest, AScriptedArReachesDataExchangeThroughTheSocket)
{
    startProgram(R"({"remanent": {"station": "stored-name", "ip": "192.168.0.10", "netmask": "255.255.255.0",
                                  "gateway": "192.168.0.1"},
                     "steps": [{"step": "waitRegistered"},
                               {"step": "arCheck", "handle": 85, "station": "plc-one", "ip": "192.168.0.1"},
                               {"step": "inData", "handle": 85}]})");
    ASSERT_TRUE(NETX_PLATFORM_Init()) << "an FT4222H in front of the program";
    uint8_t cookie[4] = {};
    // Read before registerChannels, so the serial DPM access is shown to work before any channel
    // is registered.
    NETX_SERIAL_DPM_Read(&netX_config_tDevInstance, NETX_DPM_SYSINFO, cookie, sizeof cookie);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cookie), 4), "netX");
    registerChannels();

    // Four different bytes, so a wrong byte order would show: little-endian the file would hold
    // d4c3b2a1.
    gOutValue = 0xA1B2C3D4u;
    uint32_t inData = 0;
    ASSERT_TRUE(eventually([&] {
        loop();
        PNS_APP_IsAnyArInData(&inData);
        return inData == 1;
    })) << "the controller's AR";
    const int32_t ar = PNS_APP_FindArCheck(85);
    ASSERT_GE(ar, 0);
    // The address is read as one number with its first octet on top: 192 is 0xC0, 168 is 0xA8,
    // then 0 and 1.
    EXPECT_EQ(netx_get_u32(pns_app_atARCheckData[ar] + 10), 0xC0A80001u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pns_app_atARCheckData[ar] + 16), 7), "plc-one");

    // The images the host hands over, big-endian, in the program's file.
    ASSERT_TRUE(eventually([&] {
        loop();
        const auto lines = imageLines();
        // The leading blank ties the match to the start of the image, so the value must sit at
        // offset 0.
        return !lines.empty() && lines.back().find(" a1b2c3d4") != std::string::npos;
    })) << "images: " << (imageLines().empty() ? "none" : imageLines().back());
    const auto lines = imageLines();
    EXPECT_LE(lines.size(), 8u) << "the latest images only";
    // Counts the characters after the first blank: 16 bytes at two hex digits each are 32.
    EXPECT_EQ(lines.back().size() - lines.back().find(' ') - 1, 32u) << "16 bytes each";

    // The stored station name and addresses, as the netX keeps them.
    static uint8_t data[266];
    // The callbacks capture nothing and hand their results out through statics. These outlive a
    // run of the test, so they are set again before use.
    static bool received = false;
    static NETX_RESULT result = 0;
    received = false;
    auto onData = [](uint32_t crcOk, uint32_t block, uint32_t, uint32_t length, uint8_t* buffer) -> NETX_RESULT {
        // Exactly one block with all 266 bytes is expected. The copy below is capped at 266, so a
        // longer block could not run past data.
        received = crcOk && block == 1 && length == 266;
        std::memcpy(data, buffer, length < 266 ? length : 266);
        // Ends the upload from inside its own data callback, which is why the final result checked
        // below is an error code and not 0.
        FILE_APP_UploadAbort();
        return 0;
    };
    auto onDone = [](NETX_RESULT* r, uint32_t*) { result = *r; };
    // 1 marks an upload still running; onDone overwrites it, and the wait below ends on that.
    result = 1;
    ASSERT_EQ(FILE_APP_Upload(FILE_SELECT_COMM, 0, 266, data, 10000, 10000, "PNSREM.DAT", onData, onDone), 0u);
    ASSERT_TRUE(eventually([&] {
        loop();
        return result != 1;
    }));
    EXPECT_EQ(result, 0xE0500002u);
    EXPECT_TRUE(received);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 14)), "stored-name");
    uint32_t ip = 0;
    // Offset 254 is not a multiple of 4, so the value is copied out rather than read through a
    // cast pointer.
    std::memcpy(&ip, data + 254, 4);
    EXPECT_EQ(ip, 0xC0A8000Au);

    // The host's packets as the program logged them: the application's
    // registration and the answers to the controller's indications.
    std::vector<std::string> commands;
    // Cuts the last blank-separated field, so a line is counted by what stands before it, such as
    // "0 0x2F10".
    for (const std::string& line : linesOf(mPackets))
        commands.push_back(line.substr(0, line.rfind(' ')));
    const auto logged = [&](const char* c) { return std::count(commands.begin(), commands.end(), c); };
    EXPECT_EQ(logged("0 0x2F10"), 1) << "registration";
    EXPECT_EQ(logged("0 0x1F15"), 1) << "AR check answered";
    EXPECT_EQ(logged("0 0x1F29"), 1) << "in data answered";
    EXPECT_EQ(logged("0 0x1E60"), 1) << "upload request";

    // Stopped here and not left to TearDown, which kills with SIGKILL: the exit code and the
    // removal of the socket can be seen only after an orderly end.
    EXPECT_EQ(stopProgram(), 0);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(mSocket)));
}

} // namespace
