// File services against the chip model's "PNSREM.DAT" on channel 0, run by
// the cyclic loop as the gateway runs it.

#include "NetxAppFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using netxtest::Bytes;

struct DataCall
{
    uint32_t crcOk, block, blocks, length;
};

std::vector<DataCall> gData;
std::vector<NETX_RESULT> gDone;
Bytes gReceived;
bool gAbortInCallback = true;
uint8_t* gContinueBuffer = nullptr;

NETX_RESULT onData(uint32_t crcOk, uint32_t block, uint32_t blocks, uint32_t length, uint8_t* buffer)
{
    gData.push_back({crcOk, block, blocks, length});
    gReceived.insert(gReceived.end(), buffer, buffer + length);
    if (gAbortInCallback && crcOk)
        FILE_APP_UploadAbort(); // as the runtime information does: one block is all it needs
    else if (gContinueBuffer)
        FILE_APP_UploadContinue(gContinueBuffer);
    return 0;
}

void onDone(NETX_RESULT* result, uint32_t*)
{
    gDone.push_back(*result);
}

std::vector<NETX_RESULT> gSimple;
void onSimple(NETX_RESULT* result)
{
    gSimple.push_back(*result);
}

Bytes fileOf(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

class NetxFileTest : public netxtest::NetxAppFixture
{
protected:
    void SetUp() override
    {
        NetxAppFixture::SetUp();
        gData.clear();
        gDone.clear();
        gReceived.clear();
        gSimple.clear();
        gAbortInCallback = true;
        gContinueBuffer = nullptr;
        chip.files[{0, "PNSREM.DAT"}] = fileOf(266);
        // The buffer sits between guard bytes that must stay untouched.
        memory.assign(266 + 64, 0xEE);
    }
    uint8_t* buffer() { return memory.data() + 32; }
    bool guardsIntact() const
    {
        for (size_t i = 0; i < 32; ++i)
            if (memory[i] != 0xEE || memory[memory.size() - 1 - i] != 0xEE)
                return false;
        return true;
    }
    NETX_RESULT upload(uint32_t blockSize = 266, const char* name = "PNSREM.DAT")
    {
        return FILE_APP_Upload(FILE_SELECT_COMM, 0, blockSize, buffer(), 10000, 10000, name, onData, onDone);
    }
    // Loops until the completion, advancing the tick by step ms a loop.
    void runUntilDone(uint32_t step = 0, int most = 50)
    {
        for (int i = 0; i < most && gDone.empty(); ++i) {
            netxtest::gTick += step;
            loop();
        }
        for (int i = 0; i < 3; ++i)
            loop(); // and a few more: nothing else may follow
    }
    std::vector<uint32_t> extensions(uint32_t cmd) const
    {
        std::vector<uint32_t> e;
        for (const auto& p : chip.packets)
            if (p.command() == cmd)
                e.push_back(netx_get_u32(p.bytes.data() + NETX_PKT_EXT));
        return e;
    }
    Bytes memory;
};

TEST_F(NetxFileTest, OneBlockUploadThatTheCallerAborts)
{
    ASSERT_EQ(upload(), 0u);
    runUntilDone();
    EXPECT_EQ(sentCommands(0), (std::vector<uint32_t>{0x1E60, 0x1E6E, 0x1E5E}));
    const Bytes& request = chip.packets[0].bytes;
    ASSERT_EQ(request.size(), 40u + 14 + 11);
    EXPECT_EQ(netx_get_u32(request.data() + 40), 1u) << "transfer type";
    EXPECT_EQ(netx_get_u32(request.data() + 44), 266u);
    EXPECT_EQ(netx_get_u32(request.data() + 48), 0u) << "channel number";
    EXPECT_EQ(netx_get_u16(request.data() + 52), 11u) << "with its zero byte";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.data() + 54)), "PNSREM.DAT");
    EXPECT_EQ(extensions(0x1E6E), (std::vector<uint32_t>{0}));
    ASSERT_EQ(gData.size(), 1u);
    EXPECT_EQ(gData[0].crcOk, 1u);
    EXPECT_EQ(gData[0].block, 1u);
    EXPECT_EQ(gData[0].blocks, 1u);
    EXPECT_EQ(gData[0].length, 266u);
    EXPECT_EQ(gReceived, fileOf(266));
    EXPECT_EQ(gDone, (std::vector<NETX_RESULT>{0xE0500002}));
    EXPECT_TRUE(guardsIntact());
}

TEST_F(NetxFileTest, SeveralBlocksWithTheRunningCrc)
{
    chip.files[{0, "PNSREM.DAT"}] = fileOf(600);
    gAbortInCallback = false;
    gContinueBuffer = buffer();
    ASSERT_EQ(upload(256), 0u);
    runUntilDone();
    EXPECT_EQ(extensions(0x1E6E), (std::vector<uint32_t>{0x80, 0xC0, 0x40}));
    ASSERT_EQ(gData.size(), 3u);
    EXPECT_EQ(gData[2].block, 3u);
    EXPECT_EQ(gData[2].blocks, 3u);
    EXPECT_EQ(gData[2].length, 600u - 512u);
    for (const DataCall& d : gData)
        EXPECT_EQ(d.crcOk, 1u);
    EXPECT_EQ(gReceived, fileOf(600));
    EXPECT_EQ(gDone, (std::vector<NETX_RESULT>{0}));
    EXPECT_EQ(extensions(0x1E5E).size(), 0u) << "a complete upload sends no abort";
}

TEST_F(NetxFileTest, FailedUploadsAbortAndCompleteOnce)
{
    struct Case
    {
        const char* what;
        uint32_t grant;
        bool badCrc, silent;
        uint32_t oversize;
        NETX_RESULT result;
        size_t dataCalls;
    };
    const Case cases[] = {
        {"block size 256 granted", 256, false, false, 0, 0xE0500000, 0},
        {"wrong CRC", 0, true, false, 0, 0xE0500015, 1},
        {"no confirmation", 0, false, true, 0, 0xE050000C, 0},
        {"a data part longer than the block", 0, false, false, 1, 0xE0500000, 0},
        {"a data part far longer than the block", 0, false, false, 900, 0xE0500000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chip.packets.clear();
        gData.clear();
        gDone.clear();
        chip.grantBlockSize = c.grant;
        chip.corruptCrc = c.badCrc;
        chip.oversizeData = c.oversize;
        chip.withhold.clear();
        if (c.silent)
            chip.withhold.insert(0x1E60);
        ASSERT_EQ(upload(), 0u);
        runUntilDone(c.silent ? 2000 : 0);
        EXPECT_EQ(gDone, (std::vector<NETX_RESULT>{c.result}));
        EXPECT_EQ(extensions(0x1E5E).size(), 1u) << "one abort";
        ASSERT_EQ(gData.size(), c.dataCalls);
        if (c.badCrc) {
            EXPECT_EQ(gData[0].crcOk, 0u);
        }
        EXPECT_TRUE(guardsIntact());
    }
}

TEST_F(NetxFileTest, RefusedStarts)
{
    ASSERT_EQ(upload(), 0u);
    EXPECT_EQ(upload(), 0xA0500011u) << "one runs already";
    runUntilDone();
    EXPECT_EQ(gDone, (std::vector<NETX_RESULT>{0xE0500002})) << "the running one went on";
    const size_t sent = chip.packets.size();
    EXPECT_EQ(upload(266, "PNSREM.DAT.LONGX"), 0xE050000Eu);
    EXPECT_EQ(FILE_APP_Upload(FILE_SELECT_COMM, 0, 266, nullptr, 1, 1, "A", onData, onDone), 0xE0000001u);
    EXPECT_EQ(FILE_APP_Upload(5, 0, 266, buffer(), 1, 1, "A", onData, onDone), 0xE0000001u);
    EXPECT_EQ(FILE_APP_Upload(FILE_SELECT_COMM, 0, 266, buffer(), 1, 1, "A", nullptr, onDone), 0xE0000001u);
    EXPECT_EQ(chip.packets.size(), sent) << "nothing sent";
    EXPECT_EQ(FILE_APP_UploadAbort(), 0xE3FF0001u) << "no upload runs";
    EXPECT_EQ(FILE_APP_UploadContinue(nullptr), 0xE0000001u);
}

TEST_F(NetxFileTest, UnexpectedAndMadeUpConfirmationsAreDropped)
{
    // No upload runs: a data confirmation claiming a huge data part.
    Bytes fake = netxtest::packet(0x1E6F, 1500);
    netx_put_u32(fake.data() + NETX_PKT_LEN, 0xFFFFFFFFu);
    EXPECT_EQ(FILE_APP_HandleConfirmation(&netX_app_tApp, fake.data()), 0u);
    EXPECT_EQ(file_app_tPacketCounter.ulUnexpected, 1u);
    EXPECT_EQ(FILE_APP_HandleConfirmation(&netX_app_tApp, netxtest::packet(0x1234, 0).data()), 0xE0500012u);
    EXPECT_TRUE(gDone.empty());
}

TEST_F(NetxFileTest, SingleRequestServices)
{
    chip.files[{0, "OLD.DAT"}] = {1, 2, 3};
    EXPECT_EQ(FILE_APP_Delete(FILE_SELECT_BY_IDENTITY, 0, 1000, "OLD.DAT", onSimple), 0u);
    EXPECT_EQ(FILE_APP_Delete(FILE_SELECT_COMM, 0, 1000, "OLD.DAT", onSimple), 0xA0500011u);
    EXPECT_EQ(FILE_APP_Rename(FILE_SELECT_COMM, 0, 1000, "A.DAT", "B.DAT", onSimple), 0u);
    loop();
    loop();
    EXPECT_EQ(gSimple, (std::vector<NETX_RESULT>{0, 0}));
    const Bytes& rename = chip.packets.back().bytes;
    EXPECT_EQ(chip.packets.back().command(), 0x1E7Cu);
    EXPECT_EQ(netx_get_u16(rename.data() + 44), 6u);
    EXPECT_EQ(netx_get_u16(rename.data() + 46), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rename.data() + 48)), "A.DAT");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rename.data() + 54)), "B.DAT");
    EXPECT_EQ(chip.files.count({0, "OLD.DAT"}), 0u) << "deleted";
    EXPECT_EQ(FILE_APP_Delete(FILE_SELECT_COMM, 0, 1000, "OLD.DAT", onSimple), 0u);
    loop();
    loop();
    EXPECT_EQ(gSimple.back(), 0xC0000010u) << "the firmware's status is the result";
    chip.withhold.insert(0x1E6A);
    EXPECT_EQ(FILE_APP_Delete(FILE_SELECT_COMM, 0, 1000, "OLD.DAT", onSimple), 0u);
    netxtest::gTick += 1001;
    loop();
    EXPECT_EQ(gSimple.back(), 0xE050000Cu);
    EXPECT_EQ(FILE_APP_Md5(FILE_SELECT_COMM, 0, 1000, "0123456789ABCDEF", buffer(), onSimple), 0xE050000Eu);
}

TEST_F(NetxFileTest, TheSystemChannelServesItsRequestsWithTheFirmwareRunning)
{
    // Registered as the start-up registers with the firmware: the
    // communication channel only; the system channel's requests still go out.
    EXPECT_EQ(FILE_APP_Format(1000, 0, "SYSVOLUME", onSimple), 0u);
    EXPECT_EQ(FILE_APP_Delete(FILE_SELECT_SYSTEM, 0, 1000, "X.DAT", onSimple), 0u);
    ASSERT_EQ(sentCommands(-1), (std::vector<uint32_t>{0x1ED6, 0x1E6A}));
    EXPECT_TRUE(sentCommands(0).empty());
}

TEST_F(NetxFileTest, ARestartOfTheFileServicesEndsWhatRunsWithAnError)
{
    // The upload's confirmation never comes: the netX restarts meanwhile.
    chip.withhold.insert(0x1E60);
    ASSERT_EQ(upload(), 0u);
    loop();
    chip.withhold.insert(0x1E68);
    ASSERT_EQ(FILE_APP_Md5(FILE_SELECT_COMM, 0, 1000, "A.DAT", buffer(), onSimple), 0u);
    loop();
    ASSERT_TRUE(gDone.empty());
    ASSERT_EQ(FILE_APP_Init(), 0u);
    EXPECT_EQ(gDone, (std::vector<NETX_RESULT>{FILE_E_RESTARTED}));
    EXPECT_EQ(gSimple, (std::vector<NETX_RESULT>{FILE_E_RESTARTED}));
    // Nothing runs any more: a new upload starts and completes.
    chip.withhold.clear();
    gDone.clear();
    ASSERT_EQ(upload(), 0u);
    runUntilDone();
    EXPECT_EQ(gDone, (std::vector<NETX_RESULT>{0xE0500002}));
    // An idle restart calls nobody.
    gDone.clear();
    gSimple.clear();
    ASSERT_EQ(FILE_APP_Init(), 0u);
    EXPECT_TRUE(gDone.empty());
    EXPECT_TRUE(gSimple.empty());
    EXPECT_TRUE(guardsIntact());
}

std::string pythonCrc(const Bytes& data)
{
    std::string hex;
    char b[3];
    for (uint8_t v : data) {
        std::snprintf(b, sizeof b, "%02x", v);
        hex += b;
    }
    const std::string cmd =
        "/usr/bin/python3 -c 'import binascii,sys; print(binascii.crc32(bytes.fromhex(sys.argv[1])))' '" + hex + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return "no python";
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    std::string s = got ? line : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

TEST(FileCrcTest, MatchesPythonsBinasciiCrc32)
{
    const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const Bytes cases[] = {{}, check, fileOf(266), Bytes(1000, 0xFF)};
    for (const Bytes& data : cases) {
        const uint32_t crc = FILE_APP_Crc32(0, data.data(), static_cast<uint32_t>(data.size()));
        EXPECT_EQ(std::to_string(crc), pythonCrc(data)) << data.size() << " bytes";
        // Continued over two parts, as block after block.
        const uint32_t half = static_cast<uint32_t>(data.size() / 2);
        const uint32_t chained = FILE_APP_Crc32(FILE_APP_Crc32(0, data.data(), half), data.data() + half,
                                                static_cast<uint32_t>(data.size()) - half);
        EXPECT_EQ(chained, crc);
    }
    EXPECT_EQ(FILE_APP_Crc32(0, check.data(), 9), 0xCBF43926u);
    EXPECT_EQ(file_app_Crc32Table[1], 0x77073096u);
}

} // namespace

namespace {

std::vector<NETX_RESULT> gDownloadDone;
std::vector<uint32_t> gRequests; // block numbers asked for
Bytes gSource;
uint32_t gSourceBlock;

NETX_RESULT onRequest(uint32_t block, uint32_t, uint32_t)
{
    gRequests.push_back(block);
    FILE_APP_DownloadContinue(gSource.data() + (block - 1) * gSourceBlock);
    return 0;
}

void onDownloaded(NETX_RESULT* result, uint32_t*, void*)
{
    gDownloadDone.push_back(*result);
}

std::vector<std::string> gListed;
std::vector<NETX_RESULT> gListDone;
void onListed(FILE_APP_DIRLIST_DATA_T* record, uint32_t names)
{
    gListDone.push_back(record->ulResult);
    for (uint32_t i = 0; i < names; ++i)
        gListed.emplace_back(record->pachNames[i], strnlen(record->pachNames[i], FILE_DIR_NAME));
}

class NetxFileTransferTest : public NetxFileTest
{
protected:
    void SetUp() override
    {
        NetxFileTest::SetUp();
        gDownloadDone.clear();
        gRequests.clear();
        gListed.clear();
        gListDone.clear();
        gSource = fileOf(700);
        gSourceBlock = 256;
    }
    void runUntil(const std::vector<NETX_RESULT>& done, uint32_t step = 0)
    {
        for (int i = 0; i < 60 && done.empty(); ++i) {
            netxtest::gTick += step;
            loop();
        }
        for (int i = 0; i < 3; ++i)
            loop();
    }
};

TEST_F(NetxFileTransferTest, DownloadInBlocksWithTheRunningCrc)
{
    ASSERT_EQ(FILE_APP_Download(FILE_SELECT_COMM, 0, 1, 256, 700, gSource.data(), 1000, 1000, "NEW.DAT", onRequest,
                                onDownloaded),
              0u);
    runUntil(gDownloadDone);
    EXPECT_EQ(gDownloadDone, (std::vector<NETX_RESULT>{0}));
    EXPECT_EQ(gRequests, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(extensions(0x1E64), (std::vector<uint32_t>{0x80, 0xC0, 0x40}));
    ASSERT_EQ(chip.files.count({0, "NEW.DAT"}), 1u);
    EXPECT_EQ(chip.files[std::make_pair(0u, std::string("NEW.DAT"))], gSource);
    // Each data request carries its block number and the CRC of all data
    // up to and including it.
    uint32_t block = 0;
    for (const auto& p : chip.packets) {
        if (p.command() != 0x1E64)
            continue;
        const uint32_t upTo = std::min<uint32_t>(700, 256 * (block + 1));
        EXPECT_EQ(netx_get_u32(p.bytes.data() + 40), block);
        EXPECT_EQ(netx_get_u32(p.bytes.data() + 44), FILE_APP_Crc32(0, gSource.data(), upTo));
        ++block;
    }
    EXPECT_EQ(block, 3u);
}

TEST_F(NetxFileTransferTest, FailedDownloads)
{
    struct Case
    {
        const char* what;
        uint32_t grant;
        bool badCrc;
        uint32_t length;
        NETX_RESULT result;
    };
    const Case cases[] = {
        {"block size 128 granted", 128, false, 700, 0xE0500006},
        {"wrong CRC", 0, true, 700, 0xE0500015},
        {"nothing to send", 0, false, 0, 0xE0500007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chip.packets.clear();
        gDownloadDone.clear();
        chip.grantBlockSize = c.grant;
        chip.corruptCrc = c.badCrc;
        ASSERT_EQ(FILE_APP_Download(FILE_SELECT_COMM, 0, 1, 256, c.length, gSource.data(), 1000, 1000, "BAD.DAT",
                                    onRequest, onDownloaded),
                  0u);
        runUntil(gDownloadDone);
        EXPECT_EQ(gDownloadDone, (std::vector<NETX_RESULT>{c.result}));
        EXPECT_EQ(extensions(0x1E66).size(), 1u) << "one abort";
        EXPECT_EQ(chip.files.count({0, "BAD.DAT"}), 0u);
    }
    // The caller's abort.
    gDownloadDone.clear();
    chip.grantBlockSize = 0;
    chip.corruptCrc = false;
    ASSERT_EQ(FILE_APP_Download(FILE_SELECT_COMM, 0, 1, 256, 700, gSource.data(), 1000, 1000, "BAD.DAT", nullptr,
                                onDownloaded),
              0u);
    EXPECT_EQ(FILE_APP_Download(FILE_SELECT_COMM, 0, 1, 256, 700, gSource.data(), 1000, 1000, "BAD.DAT", nullptr,
                                onDownloaded),
              0xA0500011u);
    EXPECT_EQ(FILE_APP_DownloadAbort(), 0u);
    runUntil(gDownloadDone);
    EXPECT_EQ(gDownloadDone, (std::vector<NETX_RESULT>{0xE0500008}));
    EXPECT_EQ(FILE_APP_DownloadAbort(), 0xE3FF0001u);
}

TEST_F(NetxFileTransferTest, DirectoryListNamesTheFiles)
{
    chip.files[{0, "A.DAT"}] = {1};
    chip.files[{0, "C.DAT"}] = {1, 2};
    chip.directories.insert({0, "B"});
    chip.files[{1, "OTHER.DAT"}] = {1};
    char names[4][FILE_DIR_NAME];
    ASSERT_EQ(FILE_APP_DirectoryList(FILE_SELECT_COMM, 0, 1000, names, 4, onListed), 0u);
    runUntil(gListDone);
    EXPECT_EQ(gListDone, (std::vector<NETX_RESULT>{0}));
    EXPECT_EQ(gListed, (std::vector<std::string>{"A.DAT", "C.DAT", "PNSREM.DAT"})) << "files only";
    EXPECT_EQ(extensions(0x1E70), (std::vector<uint32_t>{0, 0xC0, 0xC0, 0xC0}));
    // Room for one name only.
    gListed.clear();
    gListDone.clear();
    ASSERT_EQ(FILE_APP_DirectoryList(FILE_SELECT_COMM, 0, 1000, names, 1, onListed), 0u);
    runUntil(gListDone);
    EXPECT_EQ(gListDone, (std::vector<NETX_RESULT>{0xE050000F}));
    EXPECT_EQ(gListed, (std::vector<std::string>{"A.DAT"}));
    EXPECT_EQ(FILE_APP_DirectoryList(FILE_SELECT_COMM, 0, 1000, names, 0, onListed), 0xE050000Fu);
    // No answer.
    gListDone.clear();
    chip.withhold.insert(0x1E70);
    ASSERT_EQ(FILE_APP_DirectoryList(FILE_SELECT_COMM, 0, 1000, names, 4, onListed), 0u);
    runUntil(gListDone, 600);
    EXPECT_EQ(gListDone, (std::vector<NETX_RESULT>{0xE050000C}));
}

} // namespace
