// File services against the chip model's "PNSREM.DAT" on channel 0, run by
// the cyclic loop as the gateway runs it.

#include "NetxAppFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

namespace {

using netxtest::Bytes;

// One call of the data callback, kept for later comparison. onData fills it by position and all
// four members have the same type, so the member order must stay that of the callback's arguments;
// a swap would still compile.
struct DataCall
{
    uint32_t crcOk, block, blocks, length;
};

// The callbacks get no pointer to the fixture, so what they see is collected in globals. These
// outlive a test, which is why SetUp has to empty them before the next one.
std::vector<DataCall> gData;
std::vector<NETX_RESULT> gDone;
Bytes gReceived;
// True makes onData abort after a block with a good CRC, so an upload ends with 0xE0500002 rather
// than 0. Tests that want the whole file set it to false and also give gContinueBuffer.
bool gAbortInCallback = true;
// Null means that onData does not ask for the next block. With gAbortInCallback false as well, the
// upload is left waiting for its application.
uint8_t* gContinueBuffer = nullptr;
// A test's own answer to a block (true: answered, the default one is left out).
std::function<bool(uint32_t block)> gOnBlock;

// The default answer to a block, tried in a fixed order: the test's own gOnBlock, then the abort,
// then the continuation. The call is recorded before any of them, so a block that gets refused or
// aborted still counts in gData.
NETX_RESULT onData(uint32_t crcOk, uint32_t block, uint32_t blocks, uint32_t length, uint8_t* buffer)
{
    gData.push_back({crcOk, block, blocks, length});
    // Copied out before the upload is continued, because the tests hand the same buffer back for
    // the next block, which then overwrites this one.
    gReceived.insert(gReceived.end(), buffer, buffer + length);
    if (gOnBlock && gOnBlock(block))
        return 0;
    // After a wrong CRC the callback deliberately stays quiet, so the abort and the 0xE0500015
    // that the test expects can only come from the upload itself.
    if (gAbortInCallback && crcOk)
        FILE_APP_UploadAbort(); // as the runtime information does: one block is all it needs
    else if (gContinueBuffer)
        FILE_APP_UploadContinue(gContinueBuffer);
    return 0;
}

void onDone(NETX_RESULT* result, uint32_t*)
{
    // Every completion is appended instead of overwriting one value, so comparing with a
    // one-element vector also proves that the completion came exactly once.
    gDone.push_back(*result);
}

std::vector<NETX_RESULT> gSimple;
void onSimple(NETX_RESULT* result)
{
    gSimple.push_back(*result);
}

// Makes n predictable bytes: 3, 10, 17 and so on, cut to eight bits, so index 36 gives 255 and
// index 37 gives 6. The sequence starts over after 256 bytes.
Bytes fileOf(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// Adds to the base fixture a 266-byte file in the chip model, a guarded receive buffer and
// shorthands for starting an upload and running it to its end. Each test starts from the one-block
// case, in which the callback aborts.
class NetxFileTest : public netxtest::NetxAppFixture
{
protected:
    void SetUp() override
    {
        // The base goes first, so that the file put into the model and the emptied globals below
        // are the last word on the starting state.
        NetxAppFixture::SetUp();
        gData.clear();
        gDone.clear();
        gReceived.clear();
        gSimple.clear();
        gAbortInCallback = true;
        gContinueBuffer = nullptr;
        gOnBlock = nullptr;
        chip.files[{0, "PNSREM.DAT"}] = fileOf(266);
        // The buffer sits between guard bytes that must stay untouched.
        memory.assign(266 + 64, 0xEE);
    }
    // The memory is 330 bytes: 32 guard bytes, 266 for one full block, and 32 guard bytes again.
    // The buffer therefore starts at index 32, and the rear guard at index 298.
    uint8_t* buffer() { return memory.data() + 32; }
    bool guardsIntact() const
    {
        // One index checks both ends: i runs over bytes 0 to 31 in front, and size - 1 - i over
        // bytes 329 down to 298 behind.
        for (size_t i = 0; i < 32; ++i)
            if (memory[i] != 0xEE || memory[memory.size() - 1 - i] != 0xEE)
                return false;
        return true;
    }
    // The return value only tells whether the start was accepted. How the upload ended comes later
    // through onDone into gDone, once loop() has been called often enough.
    NETX_RESULT upload(uint32_t blockSize = 266, const char* name = "PNSREM.DAT")
    {
        return FILE_APP_Upload(FILE_SELECT_COMM, 0, blockSize, buffer(), 10000, 10000, name, onData, onDone);
    }
    // Loops until the completion, advancing the tick by step ms a loop.
    void runUntilDone(uint32_t step = 0, int most = 50)
    {
        // The tick moves before the loop, so each pass already sees the new time. With step 0 this
        // helper lets no time pass and no timeout is provoked; most keeps a hanging upload from
        // hanging the test.
        for (int i = 0; i < most && gDone.empty(); ++i) {
            netxtest::gTick += step;
            loop();
        }
        for (int i = 0; i < 3; ++i)
            loop(); // and a few more: nothing else may follow
    }
    // Collects the extension field of each sent packet with this command, in sending order and
    // whatever its channel. The values show the place in a sequence: 0x80 first, 0xC0 middle, 0x40
    // last, 0 for a single packet. The size of the result serves as a packet count.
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
    // Start, one data request, abort. The vector stands in extra parentheses because the
    // preprocessor would otherwise split the macro's arguments at the commas inside the braces.
    EXPECT_EQ(sentCommands(0), (std::vector<uint32_t>{0x1E60, 0x1E6E, 0x1E5E}));
    const Bytes& request = chip.packets[0].bytes;
    // 40 bytes of header, 14 bytes of fixed fields (three of four bytes and one of two) and the
    // name with its zero byte, 10 + 1. It is an ASSERT because the reads below would run past a
    // shorter packet.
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

// 600 bytes in blocks of 256 make 256 + 256 + 88, so there are three data requests marked first,
// middle and last. Unlike the one-block case the callback continues each time, and the upload ends
// with 0.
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

// Runs through failures that the upload has to notice by itself. Whatever the cause, one abort
// goes out and one completion carries the specific code, even when the netX never confirmed the
// start.
TEST_F(NetxFileTest, FailedUploadsAbortAndCompleteOnce)
{
    struct Case
    {
        const char* what;
        // The block size the model grants in place of the requested 266; 0 leaves the request as
        // it is.
        uint32_t grant;
        bool badCrc, silent;
        // Bytes the model adds to the data part beyond the block. One extra byte would land on the
        // first rear guard byte, so the length has to be checked before anything is copied;
        // dataCalls of 0 shows that the application never sees such a block.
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
        // The model and the globals live across all cases, so each case clears the records and
        // sets every switch again. Otherwise the aborts of earlier cases would be counted in this
        // one.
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
        // Without a confirmation only time can end the upload. Steps of 2000 pass its timeout of
        // 10000 after a few loops, well within the 50 allowed.
        runUntilDone(c.silent ? 2000 : 0);
        EXPECT_EQ(gDone, (std::vector<NETX_RESULT>{c.result}));
        EXPECT_EQ(extensions(0x1E5E).size(), 1u) << "one abort";
        // An ASSERT, since gData[0] is read next in the CRC case and must exist.
        ASSERT_EQ(gData.size(), c.dataCalls);
        if (c.badCrc) {
            EXPECT_EQ(gData[0].crcOk, 0u);
        }
        EXPECT_TRUE(guardsIntact());
    }
}

// Starts that must be turned away by their return value alone: no callback, no packet and no
// effect on the upload already running.
TEST_F(NetxFileTest, RefusedStarts)
{
    ASSERT_EQ(upload(), 0u);
    EXPECT_EQ(upload(), 0xA0500011u) << "one runs already";
    runUntilDone();
    EXPECT_EQ(gDone, (std::vector<NETX_RESULT>{0xE0500002})) << "the running one went on";
    const size_t sent = chip.packets.size();
    // The name has 16 characters, 17 with its zero byte, and is refused as too long with
    // 0xE050000E. The three calls after it each carry one bad argument: no buffer, an unknown
    // selector, no data callback.
    EXPECT_EQ(upload(266, "PNSREM.DAT.LONGX"), 0xE050000Eu);
    EXPECT_EQ(FILE_APP_Upload(FILE_SELECT_COMM, 0, 266, nullptr, 1, 1, "A", onData, onDone), 0xE0000001u);
    EXPECT_EQ(FILE_APP_Upload(5, 0, 266, buffer(), 1, 1, "A", onData, onDone), 0xE0000001u);
    EXPECT_EQ(FILE_APP_Upload(FILE_SELECT_COMM, 0, 266, buffer(), 1, 1, "A", nullptr, onDone), 0xE0000001u);
    EXPECT_EQ(chip.packets.size(), sent) << "nothing sent";
    EXPECT_EQ(FILE_APP_UploadAbort(), 0xE3FF0001u) << "no upload runs";
    // Both things are wrong here, as no upload runs and the buffer is null; the null buffer is
    // what gets reported.
    EXPECT_EQ(FILE_APP_UploadContinue(nullptr), 0xE0000001u);
}

TEST_F(NetxFileTest, UnexpectedAndMadeUpConfirmationsAreDropped)
{
    // No upload runs: a data confirmation claiming a huge data part.
    Bytes fake = netxtest::packet(0x1E6F, 1500);
    // The length field claims about 4 GB while the packet is tiny, so a handler that trusted it
    // before checking whether an upload runs would read far outside the packet.
    netx_put_u32(fake.data() + NETX_PKT_LEN, 0xFFFFFFFFu);
    // A known confirmation that nobody waits for is taken (0) and counted as unexpected. A command
    // that does not belong to the file services gets 0xE0500012 instead, so that the two can be
    // told apart.
    EXPECT_EQ(FILE_APP_HandleConfirmation(&netX_app_tApp, fake.data()), 0u);
    EXPECT_EQ(file_app_tPacketCounter.ulUnexpected, 1u);
    EXPECT_EQ(FILE_APP_HandleConfirmation(&netX_app_tApp, netxtest::packet(0x1234, 0).data()), 0xE0500012u);
    EXPECT_TRUE(gDone.empty());
}

// Delete, rename and MD5 are single requests that call onSimple once. Each kind has a place of its
// own: a second delete is refused while one runs, yet a rename is accepted beside it.
TEST_F(NetxFileTest, SingleRequestServices)
{
    chip.files[{0, "OLD.DAT"}] = {1, 2, 3};
    EXPECT_EQ(FILE_APP_Delete(FILE_SELECT_BY_IDENTITY, 0, 1000, "OLD.DAT", onSimple), 0u);
    EXPECT_EQ(FILE_APP_Delete(FILE_SELECT_COMM, 0, 1000, "OLD.DAT", onSimple), 0xA0500011u);
    EXPECT_EQ(FILE_APP_Rename(FILE_SELECT_COMM, 0, 1000, "A.DAT", "B.DAT", onSimple), 0u);
    loop();
    loop();
    EXPECT_EQ(gSimple, (std::vector<NETX_RESULT>{0, 0}));
    // The reference is used up before the next request is sent, because a new packet in
    // chip.packets could move the stored ones.
    const Bytes& rename = chip.packets.back().bytes;
    EXPECT_EQ(chip.packets.back().command(), 0x1E7Cu);
    // Both lengths include the zero byte, 5 + 1 = 6, and the names follow one another without a
    // gap: the first at 48, the second at 48 + 6 = 54.
    EXPECT_EQ(netx_get_u16(rename.data() + 44), 6u);
    EXPECT_EQ(netx_get_u16(rename.data() + 46), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rename.data() + 48)), "A.DAT");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rename.data() + 54)), "B.DAT");
    EXPECT_EQ(chip.files.count({0, "OLD.DAT"}), 0u) << "deleted";
    // The file is gone by now, so the model answers with an error. That the call is accepted also
    // shows that the first delete has freed its place.
    EXPECT_EQ(FILE_APP_Delete(FILE_SELECT_COMM, 0, 1000, "OLD.DAT", onSimple), 0u);
    loop();
    loop();
    EXPECT_EQ(gSimple.back(), 0xC0000010u) << "the firmware's status is the result";
    chip.withhold.insert(0x1E6A);
    EXPECT_EQ(FILE_APP_Delete(FILE_SELECT_COMM, 0, 1000, "OLD.DAT", onSimple), 0u);
    // One more than the timeout of 1000 given to the delete, so a single loop is enough to end it.
    netxtest::gTick += 1001;
    loop();
    EXPECT_EQ(gSimple.back(), 0xE050000Cu);
    EXPECT_EQ(FILE_APP_Md5(FILE_SELECT_COMM, 0, 1000, "0123456789ABCDEF", buffer(), onSimple), 0xE050000Eu);
}

// The commands are compared without a loop() in between, so both requests must have been sent
// within the calls themselves.
TEST_F(NetxFileTest, TheSystemChannelServesItsRequestsWithTheFirmwareRunning)
{
    // Registered as the start-up registers with the firmware: the
    // communication channel only; the system channel's requests still go out.
    EXPECT_EQ(FILE_APP_Format(1000, 0, "SYSVOLUME", onSimple), 0u);
    EXPECT_EQ(FILE_APP_Delete(FILE_SELECT_SYSTEM, 0, 1000, "X.DAT", onSimple), 0u);
    ASSERT_EQ(sentCommands(-1), (std::vector<uint32_t>{0x1ED6, 0x1E6A}));
    EXPECT_TRUE(sentCommands(0).empty());
}

// FILE_APP_Init has to complete whatever is still open before it starts afresh. No loop() runs
// between that call and the checks, so the callbacks must come from inside it.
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

// Gets the expected CRC from Python as decimal text. The data travels as hex digits on the command
// line, which need no further quoting for the shell. If the program cannot run, the text returned
// is no number, so the comparison fails rather than passing unnoticed.
std::string pythonCrc(const Bytes& data)
{
    std::string hex;
    // Two hex digits and the terminating zero.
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
    // print ends its line with a newline, which std::to_string does not produce.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Compares the CRC with an independent implementation, including empty data, where the pointer may
// be null and the length is 0. Transfers depend on the chained form, since each block carries the
// CRC of everything so far.
TEST(FileCrcTest, MatchesPythonsBinasciiCrc32)
{
    const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const Bytes cases[] = {{}, check, fileOf(266), Bytes(1000, 0xFF)};
    for (const Bytes& data : cases) {
        const uint32_t crc = FILE_APP_Crc32(0, data.data(), static_cast<uint32_t>(data.size()));
        EXPECT_EQ(std::to_string(crc), pythonCrc(data)) << data.size() << " bytes";
        // Continued over two parts, as block after block.
        const uint32_t half = static_cast<uint32_t>(data.size() / 2);
        // The CRC of the first part is the start value for the second. With 9 bytes the parts are
        // 4 and 5 long, with none both are empty; the result must not depend on where the data was
        // cut.
        const uint32_t chained = FILE_APP_Crc32(FILE_APP_Crc32(0, data.data(), half), data.data() + half,
                                                static_cast<uint32_t>(data.size()) - half);
        EXPECT_EQ(chained, crc);
    }
    // 0xCBF43926 is the well-known CRC-32 check value for the digits 1 to 9, so this holds without
    // Python too.
    EXPECT_EQ(FILE_APP_Crc32(0, check.data(), 9), 0xCBF43926u);
    EXPECT_EQ(file_app_Crc32Table[1], 0x77073096u);
}

} // namespace

namespace {

std::vector<NETX_RESULT> gDownloadDone;
std::vector<uint32_t> gRequests; // block numbers asked for
Bytes gSource;
uint32_t gSourceBlock;
// A test's own answer to a data request (in place of the default one).
std::function<NETX_RESULT(uint32_t block)> gOnRequest;

// Blocks are counted from 1, and the first is handed over with the start, so requests begin at 2.
// Block 3 is then read from offset 2 * 256 = 512. No length is passed on, as the service knows the
// total from the start.
NETX_RESULT onRequest(uint32_t block, uint32_t, uint32_t)
{
    gRequests.push_back(block);
    if (gOnRequest)
        return gOnRequest(block);
    FILE_APP_DownloadContinue(gSource.data() + (block - 1) * gSourceBlock);
    return 0;
}

void onDownloaded(NETX_RESULT* result, uint32_t*, void*)
{
    gDownloadDone.push_back(*result);
}

std::vector<std::string> gListed;
std::vector<NETX_RESULT> gListDone;
// Keeps the names even when the result is an error, because a list that overflowed still delivers
// those that fitted. strnlen bounds the read for a name that fills its whole entry without a zero
// byte.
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
        gOnRequest = nullptr;
    }
    // The hooks may hold references to locals of a test that has ended, also when an ASSERT left
    // it early. They are dropped before the base tears down, so nothing can call them any more.
    void TearDown() override
    {
        gOnBlock = nullptr;
        gOnRequest = nullptr;
        NetxFileTest::TearDown();
    }
    // Sends all of gSource with its first block. The 256 here has to match gSourceBlock, from
    // which onRequest works out where the later blocks begin.
    NETX_RESULT download(const char* name = "NEW.DAT")
    {
        return FILE_APP_Download(FILE_SELECT_COMM, 0, 1, 256, static_cast<uint32_t>(gSource.size()), gSource.data(),
                                 1000, 1000, name, onRequest, onDownloaded);
    }
    size_t sent(uint32_t cmd) const { return extensions(cmd).size(); }
    bool stored(const char* name) const { return chip.files.count({0, name}) != 0; }
    // done must be a reference to the global vector that the callback fills; a copy would stay
    // empty and the loop would run all its 60 rounds.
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

// 700 bytes make 256 + 256 + 188. The application is asked for blocks 2 and 3 only, yet three data
// packets go out.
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
    // The ASSERT above comes first because operator[] would create a missing file as empty.
    // make_pair keeps the comma inside parentheses, where the macro does not split at it.
    EXPECT_EQ(chip.files[std::make_pair(0u, std::string("NEW.DAT"))], gSource);
    // Each data request carries its block number and the CRC of all data
    // up to and including it.
    uint32_t block = 0;
    for (const auto& p : chip.packets) {
        if (p.command() != 0x1E64)
            continue;
        // The ends are 256, 512 and min(700, 768) = 700. In the packet blocks count from 0, while
        // the application's callback counts them from 1.
        const uint32_t upTo = std::min<uint32_t>(700, 256 * (block + 1));
        EXPECT_EQ(netx_get_u32(p.bytes.data() + 40), block);
        EXPECT_EQ(netx_get_u32(p.bytes.data() + 44), FILE_APP_Crc32(0, gSource.data(), upTo));
        ++block;
    }
    EXPECT_EQ(block, 3u);
}

// A start with length 0 is accepted like the others, and its failure comes through the completion.
// In every case the netX gets one abort and the file must not appear in the model.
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
    // Unlike an upload without a data callback, a download without a request callback is accepted.
    // The abort comes before any loop, so the missing callback is never needed.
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

// Neither the directory B nor the file on channel 1 may be reported. The names are collected by
// later loops, so the array has to outlive the call that starts the list.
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
    // The first request carries 0 and each following one 0xC0. There is no closing 0x40 as in a
    // file transfer.
    EXPECT_EQ(extensions(0x1E70), (std::vector<uint32_t>{0, 0xC0, 0xC0, 0xC0}));
    // Room for one name only.
    gListed.clear();
    gListDone.clear();
    // With room for one name the list ends with 0xE050000F but still hands over that name. With no
    // room at all the same code is returned at once and no list is started.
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

// Each way a running transfer can end early: the machine sends one abort,
// asks for nothing more and completes once with the cause; the netX keeps
// no partial file, and the next transfer runs as if nothing had happened.
TEST_F(NetxFileTransferTest, UploadsEndedEarlyAbortOnceAndCompleteWithTheCause)
{
    // Two different values, so the result shows whether the refusal of the transfer or that of the
    // abort was passed on.
    const uint32_t kRefused = 0xC0000011u, kAbortRefused = 0xC0000012u;
    struct Case
    {
        const char* what;
        std::function<void()> beforeStart, afterStart;
        std::function<bool(uint32_t)> onBlock; // true: the block is not continued
        NETX_RESULT result;
        size_t dataCalls, dataRequests;
    };
    // An onBlock that aborts returns true only if the abort was accepted; otherwise the block
    // would be continued and the case would fail. When the abort itself is refused, its status
    // replaces 0xE0500002 as the result.
    const Case cases[] = {
        {"the caller aborts before the start is confirmed", nullptr, [] { FILE_APP_UploadAbort(); }, nullptr,
         0xE0500002, 0, 0},
        {"the caller aborts after block 2 of 3", nullptr, nullptr,
         [](uint32_t block) { return block == 2 && FILE_APP_UploadAbort() == 0; }, 0xE0500002, 2, 2},
        {"the netX refuses the start", [this] { chip.answerStatus[0x1E60] = kRefused; }, nullptr, nullptr, kRefused,
         0, 0},
        {"the netX refuses block 2", nullptr, nullptr,
         [this](uint32_t block) {
             // The refusal is set only once block 1 has arrived, so the first data request
             // succeeds and the second fails: two requests, one block delivered.
             if (block == 1)
                 chip.answerStatus[0x1E6E] = kRefused;
             return false;
         },
         kRefused, 1, 2},
        {"the netX refuses the abort too", [this] { chip.answerStatus[0x1E5E] = kAbortRefused; }, nullptr,
         [](uint32_t block) { return block == 1 && FILE_APP_UploadAbort() == 0; }, kAbortRefused, 1, 1},
    };
    chip.files[{0, "PNSREM.DAT"}] = fileOf(600);
    gAbortInCallback = false;
    gContinueBuffer = buffer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chip.packets.clear();
        chip.answerStatus.clear();
        gData.clear();
        gDone.clear();
        gOnBlock = c.onBlock;
        if (c.beforeStart)
            c.beforeStart();
        ASSERT_EQ(upload(256), 0u);
        if (c.afterStart)
            c.afterStart();
        runUntilDone();
        EXPECT_EQ(gDone, (std::vector<NETX_RESULT>{c.result}));
        EXPECT_EQ(gData.size(), c.dataCalls);
        EXPECT_EQ(sent(0x1E6E), c.dataRequests);
        EXPECT_EQ(sent(0x1E5E), 1u) << "one abort";
        EXPECT_TRUE(guardsIntact());
    }
    // Nothing is left running: a whole upload follows.
    chip.packets.clear();
    chip.answerStatus.clear();
    gData.clear();
    gDone.clear();
    gReceived.clear();
    gOnBlock = nullptr;
    ASSERT_EQ(upload(256), 0u);
    runUntilDone();
    EXPECT_EQ(gDone, (std::vector<NETX_RESULT>{0}));
    EXPECT_EQ(gReceived, fileOf(600));
    EXPECT_EQ(sent(0x1E5E), 0u);
}

// Return values of the request callback matter here: any error from it, its own or one passed on
// from FILE_APP_DownloadContinue, ends the download with 0xE0500009. Returning 0 without giving
// data leaves it waiting until it ends with 0xE050000D, which differs from the code for a missing
// confirmation.
TEST_F(NetxFileTransferTest, DownloadsEndedEarlyAbortOnceAndCompleteWithTheCause)
{
    const uint32_t kRefused = 0xC0000013u;
    struct Case
    {
        const char* what;
        bool refuseStart;
        std::function<NETX_RESULT(uint32_t)> onRequest;
        uint32_t tickStep;
        NETX_RESULT result;
        size_t dataRequests;
    };
    const auto continueWith = [](uint32_t block) {
        return FILE_APP_DownloadContinue(gSource.data() + (block - 1) * gSourceBlock);
    };
    const Case cases[] = {
        {"the caller aborts before block 2", false, [](uint32_t) { return FILE_APP_DownloadAbort(); }, 0,
         0xE0500008, 1},
        {"the caller aborts before block 3", false,
         [&](uint32_t block) { return block == 3 ? FILE_APP_DownloadAbort() : continueWith(block); }, 0,
         0xE0500008, 2},
        {"the netX refuses the start", true, nullptr, 0, kRefused, 0},
        {"the netX refuses block 2", false,
         [&](uint32_t block) {
             chip.answerStatus[0x1E64] = kRefused;
             return continueWith(block);
         },
         0, kRefused, 2},
        {"the application refuses block 2", false, [](uint32_t) -> NETX_RESULT { return 0xE0000001u; }, 0,
         0xE0500009, 1},
        {"the application has no data for block 2", false, [](uint32_t) { return FILE_APP_DownloadContinue(nullptr); },
         0, 0xE0500009, 1},
        {"the application never answers", false, [](uint32_t) -> NETX_RESULT { return 0; }, 400, 0xE050000D, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chip.packets.clear();
        chip.answerStatus.clear();
        gDownloadDone.clear();
        gOnRequest = c.onRequest;
        // Set after answerStatus was cleared above; the other way round the refusal would be lost.
        if (c.refuseStart)
            chip.answerStatus[0x1E62] = kRefused;
        ASSERT_EQ(download(), 0u);
        runUntil(gDownloadDone, c.tickStep);
        EXPECT_EQ(gDownloadDone, (std::vector<NETX_RESULT>{c.result}));
        EXPECT_EQ(sent(0x1E64), c.dataRequests);
        EXPECT_EQ(sent(0x1E66), 1u) << "one abort";
        EXPECT_FALSE(stored("NEW.DAT")) << "no partial file";
    }
    chip.packets.clear();
    chip.answerStatus.clear();
    gDownloadDone.clear();
    gOnRequest = nullptr;
    ASSERT_EQ(download(), 0u);
    runUntil(gDownloadDone);
    EXPECT_EQ(gDownloadDone, (std::vector<NETX_RESULT>{0}));
    EXPECT_EQ(chip.files[std::make_pair(0u, std::string("NEW.DAT"))], gSource);
}

// Second starts while a transfer of the same kind runs are refused and
// leave it alone; an upload and a download run side by side; a transfer
// started from the completion of the one before runs.
TEST_F(NetxFileTransferTest, ASecondRequestWhileOneRunsIsRefusedAndTheFirstCompletes)
{
    chip.files[{0, "PNSREM.DAT"}] = fileOf(600);
    gAbortInCallback = false;
    gContinueBuffer = buffer();
    std::vector<NETX_RESULT> refusals;
    // The refused starts are made from inside the callbacks, while the transfer is busy with block
    // 2. Returning false still lets onData continue the block, so the first upload can finish.
    gOnBlock = [&](uint32_t block) {
        if (block == 2)
            refusals.push_back(upload(256));
        return false;
    };
    gOnRequest = [&](uint32_t block) {
        if (block == 2)
            refusals.push_back(download("OTHER.DAT"));
        return FILE_APP_DownloadContinue(gSource.data() + (block - 1) * gSourceBlock);
    };
    ASSERT_EQ(upload(256), 0u);
    ASSERT_EQ(download(), 0u);
    refusals.push_back(upload(256));
    refusals.push_back(download());
    for (int i = 0; i < 60 && (gDone.empty() || gDownloadDone.empty()); ++i)
        loop();
    for (int i = 0; i < 3; ++i)
        loop();
    // Two refusals from the callbacks and two right after the starts.
    EXPECT_EQ(refusals, (std::vector<NETX_RESULT>(4, 0xA0500011u)));
    EXPECT_EQ(gDone, (std::vector<NETX_RESULT>{0}));
    EXPECT_EQ(gReceived, fileOf(600));
    EXPECT_EQ(gDownloadDone, (std::vector<NETX_RESULT>{0}));
    EXPECT_EQ(chip.files[std::make_pair(0u, std::string("NEW.DAT"))], gSource);
    EXPECT_FALSE(stored("OTHER.DAT"));
    EXPECT_EQ(sent(0x1E60), 1u);
    EXPECT_EQ(sent(0x1E62), 1u);
    EXPECT_EQ(sent(0x1E5E) + sent(0x1E66), 0u) << "nothing aborted";
    EXPECT_TRUE(guardsIntact());

    // The completion of one upload starts the next, which runs as well.
    static int again;
    static NETX_RESULT second;
    again = 1;
    // Anything but 0, so that a start that never happened cannot look like a successful one.
    second = ~0u;
    static uint8_t* secondBuffer;
    secondBuffer = buffer();
    // Starting from within the completion works only if the service is free again before it calls.
    // The second upload completes through onDone, so the chain stops after two.
    const auto chained = [](NETX_RESULT* result, uint32_t*) {
        gDone.push_back(*result);
        if (again-- > 0)
            second = FILE_APP_Upload(FILE_SELECT_COMM, 0, 256, secondBuffer, 10000, 10000, "PNSREM.DAT", onData,
                                     onDone);
    };
    gOnBlock = nullptr;
    gDone.clear();
    gReceived.clear();
    ASSERT_EQ(FILE_APP_Upload(FILE_SELECT_COMM, 0, 256, buffer(), 10000, 10000, "PNSREM.DAT", onData, chained), 0u);
    for (int i = 0; i < 60 && gDone.size() < 2; ++i)
        loop();
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(gDone, (std::vector<NETX_RESULT>{0, 0}));
    EXPECT_EQ(gReceived.size(), 1200u);
}


// A restart of the file services (the netX restarted) in the middle of
// every kind of transfer: each owner hears once that its transfer ended,
// nothing more goes to the netX for them, and new transfers start.
TEST_F(NetxFileTransferTest, ARestartEndsEveryRunningTransferOnce)
{
    chip.files[{0, "PNSREM.DAT"}] = fileOf(600);
    gAbortInCallback = false;
    // The upload and the download wait for the application.
    gOnBlock = [](uint32_t) { return true; };
    gOnRequest = [](uint32_t) -> NETX_RESULT { return 0; };
    char names[4][FILE_DIR_NAME];
    chip.withhold.insert(0x1E70);
    ASSERT_EQ(upload(256), 0u);
    ASSERT_EQ(download(), 0u);
    ASSERT_EQ(FILE_APP_DirectoryList(FILE_SELECT_COMM, 0, 100000, names, 4, onListed), 0u);
    for (int i = 0; i < 10; ++i)
        loop();
    // These checks make sure that each transfer really is in the middle; otherwise the restart
    // would prove nothing.
    ASSERT_EQ(gData.size(), 1u) << "block 1 is with the application";
    ASSERT_EQ(gRequests, (std::vector<uint32_t>{2})) << "block 2 is asked for";
    ASSERT_TRUE(gDone.empty() && gDownloadDone.empty() && gListDone.empty());

    ASSERT_EQ(FILE_APP_Init(), 0u);
    EXPECT_EQ(gDone, (std::vector<NETX_RESULT>{FILE_E_RESTARTED}));
    EXPECT_EQ(gDownloadDone, (std::vector<NETX_RESULT>{FILE_E_RESTARTED}));
    EXPECT_EQ(gListDone, (std::vector<NETX_RESULT>{FILE_E_RESTARTED}));
    const size_t sentBefore = chip.packets.size();
    // The longest timeout given above is 100000. If a transfer were still alive, its timeout would
    // now cause a packet or a second completion.
    netxtest::gTick += 200000; // far past every timeout
    for (int i = 0; i < 5; ++i)
        loop();
    EXPECT_EQ(chip.packets.size(), sentBefore) << "nothing more for the ended transfers";
    EXPECT_EQ(gDone.size() + gDownloadDone.size() + gListDone.size(), 3u) << "each completed once";
    EXPECT_EQ(FILE_APP_UploadAbort(), 0xE3FF0001u) << "no upload runs";
    EXPECT_EQ(FILE_APP_DownloadAbort(), 0xE3FF0001u) << "no download runs";

    // New transfers run to their end.
    gOnBlock = nullptr;
    gOnRequest = nullptr;
    // Until here no buffer was set, as no block was to be continued. The new upload needs it to
    // get past block 1.
    gContinueBuffer = buffer();
    gDone.clear();
    gDownloadDone.clear();
    gReceived.clear();
    ASSERT_EQ(upload(256), 0u);
    ASSERT_EQ(download(), 0u);
    for (int i = 0; i < 60 && (gDone.empty() || gDownloadDone.empty()); ++i)
        loop();
    EXPECT_EQ(gDone, (std::vector<NETX_RESULT>{0}));
    EXPECT_EQ(gReceived, fileOf(600));
    EXPECT_EQ(gDownloadDone, (std::vector<NETX_RESULT>{0}));
    EXPECT_EQ(chip.files[std::make_pair(0u, std::string("NEW.DAT"))], gSource);
    EXPECT_TRUE(guardsIntact());
}

// A send mailbox the netX does not empty: the machine puts its requests
// again in later steps (never into the send ring); a short hold costs
// nothing, a hold past the retry limit ends the upload with the mailbox's
// code and records the failed data request.
TEST_F(NetxFileTransferTest, ABusyMailboxIsRetriedUpToTheLimit)
{
    // The delete fills the mailbox while the model no longer empties it, so the upload's next
    // packet finds no room. The upload has to be started first, or its start request would already
    // be stuck. The ASSERT inside leaves only the lambda, not the test.
    const auto holdWhileDeleting = [this] {
        chip.holdSendMailbox = true;
        ASSERT_EQ(FILE_APP_Delete(FILE_SELECT_COMM, 0, 1000000, "X.DAT", onSimple), 0u) << "waits in the mailbox";
    };
    // A short hold.
    ASSERT_EQ(upload(), 0u);
    holdWhileDeleting();
    for (int i = 0; i < 50; ++i)
        loop();
    EXPECT_EQ(sent(0x1E6E), 0u);
    EXPECT_EQ(file_app_tFileUploadStateMachineCtrlData.ulRetries, 49u) << "one put a step, the first step took the confirmation";
    chip.holdSendMailbox = false;
    runUntilDone();
    EXPECT_EQ(gDone, (std::vector<NETX_RESULT>{0xE0500002})) << "the caller's abort after its block";
    EXPECT_EQ(gData.size(), 1u);
    EXPECT_EQ(gSimple, (std::vector<NETX_RESULT>{0xC0000010})) << "the delete was answered";
    EXPECT_EQ(netX_app_tPacketCounter.ulQueued, 0u) << "nothing went into the send ring";

    // A hold past the limit: the data request, then the abort give up.
    chip.packets.clear();
    gDone.clear();
    gData.clear();
    ASSERT_EQ(upload(), 0u);
    holdWhileDeleting();
    // 1000 is just a bound for the test; the retry limit should end the upload much earlier. The
    // tick stands still, so it is the count of attempts and not a timeout that decides.
    for (int i = 0; i < 1000 && gDone.empty(); ++i)
        loop();
    EXPECT_EQ(gDone, (std::vector<NETX_RESULT>{static_cast<NETX_RESULT>(CIFX_DEV_MAILBOX_FULL)}));
    // The completion carries the mailbox's code, so the log is the only place that shows which
    // step failed.
    const std::vector<uint32_t> codes = loggedCodes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), 0xE0500004u), codes.end()) << "the failed data request";
    chip.holdSendMailbox = false;
    // With the mailbox free again, a few loops show that the ended upload neither sends a late
    // request nor completes a second time.
    for (int i = 0; i < 5; ++i)
        loop();
    EXPECT_EQ(sentCommands(0), (std::vector<uint32_t>{0x1E60, 0x1E6A})) << "neither data request nor abort went out";
    EXPECT_EQ(gData.size(), 0u);
    EXPECT_EQ(gDone.size(), 1u);
}

} // namespace
