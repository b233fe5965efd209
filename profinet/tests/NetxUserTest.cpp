// The stack entry points against the chip model: the cyclic step and its
// order of work, the supervision the parameters report, the firmware
// version, the chassis MAC address and the restart after an expired netX
// watchdog.

#include "StackFixture.h"

#include "NetxFile.h"
#include "OxTestSupport.h"

#include <gtest/gtest.h>

#include <log4cxx/level.h>

#include <csignal>
#include <ctime>
#include <string>
#include <vector>

namespace {

using stacktest::StackFixture;

// Only its address is used, because NETX_USER_SetSupervision refuses a null pointer.
uint32_t gSupervisionToken;

class NetxUserTest : public StackFixture
{
protected:
    // The start alone is not enough: one step 0 follows, after which the status data handling must
    // be running. Being a void helper, a failed ASSERT here does not stop the calling test.
    void started()
    {
        ASSERT_EQ(startAsTheGateway(), 0u);
        ASSERT_EQ(NETX_USER_CyclicStep(0), 0u);
        ASSERT_EQ(netX_app_bStatusDataHandling, NETX_APP_SDH_RUNNING);
    }
};

// SIGTERM held back while it lives: a signal sent meanwhile stays pending
// and is taken when asked for, so the test program survives it.
class HeldSigterm
{
public:
    HeldSigterm()
    {
        // Changes the mask of the calling thread only. A SIGTERM sent to the whole process stays
        // pending as long as no other thread leaves it unblocked.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, &mOld);
    }
    ~HeldSigterm()
    {
        // Takes a pending signal before the old mask returns; unblocked while pending, it would be
        // delivered at once and by default end the test program.
        taken();
        pthread_sigmask(SIG_SETMASK, &mOld, nullptr);
    }
    // True when a SIGTERM was pending (it is consumed).
    bool taken()
    {
        sigset_t pending;
        sigpending(&pending);
        if (!sigismember(&pending, SIGTERM))
            return false;
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        // A zero timeout makes sigtimedwait return at once instead of waiting, so taken never
        // blocks.
        const timespec none = {0, 0};
        return sigtimedwait(&term, nullptr, &none) == SIGTERM;
    }

private:
    // The mask found at construction is put back as it was, so a SIGTERM already blocked by the
    // caller stays blocked.
    sigset_t mOld;
};

TEST_F(NetxUserTest, OnlySteps0And1Exist)
{
    started();
    clearEventLog();
    // Counted after the start, so that any frame sent by the two refused calls would show as a
    // difference.
    const size_t frames = chip.frames.size();
    EXPECT_EQ(NETX_USER_CyclicStep(2), 0xE0B08000u);
    EXPECT_EQ(NETX_USER_CyclicStep(0xFFFFFFFFu), 0xE0B08000u);
    EXPECT_EQ(chip.frames.size(), frames) << "nothing reaches the netX";
    // Two refused calls leave a single entry in the log.
    EXPECT_EQ(loggedCodes(), (std::vector<uint32_t>{0xE0B08000u}));
    // Step 1 hands the output image over and returns 0.
    const size_t images = chip.outputImages.size();
    EXPECT_EQ(NETX_USER_CyclicStep(1), 0u);
    EXPECT_EQ(chip.outputImages.size(), images + 1);
}

TEST_F(NetxUserTest, Step0WithoutRunningFirmwareStillPollsTheMailboxesAndFiles)
{
    started();
    // An upload waiting for a confirmation that never comes: the file
    // services' step moves it on.
    chip.withhold.insert(FILE_UPLOAD_REQ);
    // Must outlive the step below, since the upload is handed a pointer to this buffer.
    std::vector<uint8_t> block(256);
    const auto onData = [](uint32_t, uint32_t, uint32_t, uint32_t, uint8_t*) -> NETX_RESULT { return 0; };
    const auto onDone = [](NETX_RESULT*, uint32_t*) {};
    ASSERT_EQ(FILE_APP_Upload(FILE_SELECT_COMM, 0, 256, block.data(), 10, 10, "PNSREM.DAT", onData, onDone), 0u);
    clearEventLog();
    // Any value other than that of the running firmware would do for the skipped work; 4 is also
    // one that the supervision leaves alone, as the next test shows.
    netX_system_eIdentity = 4;
    // The counters are taken just before the step, so the comparisons below measure this one call
    // and not the work done by the start.
    const uint32_t copies = chip.watchdogCopies;
    const uint32_t exchanges = netX_app_tNetXStatus.ulInputExchanges;
    const uint32_t receives = netX_app_tPacketCounter.ulReceiveAttempts;
    const uint32_t uploadState = file_app_tFileUploadStateMachineCtrlData.ulState;
    NETX_USER_CyclicStep(0);
    EXPECT_EQ(chip.watchdogCopies, copies) << "no host-watchdog step";
    EXPECT_EQ(netX_app_tNetXStatus.ulInputExchanges, exchanges) << "no process data";
    // Skipping the input exchange is not recorded as an error of the exchange.
    EXPECT_EQ(netX_user_tNetXErrorCodeProcessDataHandlerPdIn, 0u);
    // Exactly one more receive attempt, so the mailboxes are polled once in the step.
    EXPECT_EQ(netX_app_tPacketCounter.ulReceiveAttempts, receives + 1) << "the mailboxes are polled";
    EXPECT_NE(file_app_tFileUploadStateMachineCtrlData.ulState, uploadState) << "the file services run";
    EXPECT_EQ(NETX_USER_CyclicStep(1), 0u);
    EXPECT_EQ(loggedCodes(), (std::vector<uint32_t>{0xA0100021u}));
}

TEST_F(NetxUserTest, TheIdentityTurns6WhenNothingWasIdentifiedFor15Seconds)
{
    struct Case
    {
        uint32_t identity, elapsed, after;
    };
    // The limit is exclusive: 15000 ms keep identity 0, 15001 turn it to 6, and identities 4 and 5
    // stay even after 20000. The start time is set back from the coming tick and may wrap below
    // zero. With gTick at 2000 the read gives 2001, the start is 2001 - 15001 modulo 2^32, and the
    // unsigned difference is 15001 again.
    for (const Case& c : {Case{0, 15000, 0}, Case{0, 15001, 6}, Case{4, 20000, 4}, Case{5, 20000, 5}}) {
        SCOPED_TRACE(c.identity * 100000 + c.elapsed);
        netX_system_eIdentity = c.identity;
        // The supervision reads the tick once.
        netX_user_ulTimeTickNetXIdentityStart = netxtest::gTick + 1 - c.elapsed;
        EXPECT_EQ(NETX_USER_Supervise(), 0u);
        EXPECT_EQ(netX_system_eIdentity, c.after);
    }
}

TEST_F(NetxUserTest, SupervisionFollowsBothSources)
{
    NETX_SYSTEM_Init();
    std::vector<uint32_t> lossWrites;
    // A lambda with captures does not convert to a plain function pointer, so the hook reaches the
    // local vector through this static, which is set anew on each run.
    static std::vector<uint32_t>* sLoss = nullptr;
    sLoss = &lossWrites;
    param_user_pfnRuntimeInfo = [](const PARAM_DATA_T* p, uint32_t, uint32_t op, void* buffer, uint32_t, uint16_t,
                                   uint32_t phase) -> uint32_t {
        // A write calls the hook in two phases; taking phase 2 alone counts each write once.
        if (p == &PARAM_USER_tConnectionLossState && op == PARAM_OP_WRITE && phase == 2)
            sLoss->push_back(netx_get_u32(static_cast<const uint8_t*>(buffer)));
        return 0;
    };
    struct Step
    {
        uint32_t flag, source;
        NETX_RESULT result;
        std::vector<uint32_t> lossWritten; // Connection Loss State writes of this step
        uint32_t supervised;
    };
    // The steps build on each other, so their order matters. Supervised needs both the protocol
    // (21) and the host watchdog (0xFFF0). The loss state is its opposite and is written only on a
    // change: step 2 completes the pair and writes 0, step 3 repeats it and writes nothing, step 4
    // drops the watchdog and writes 1.
    const Step steps[] = {
        {1, 21, 0, {}, 0},          // protocol alone
        {1, 0xFFF0, 0, {0}, 1},     // and the host watchdog: supervised
        {1, 0xFFF0, 0, {}, 1},      // no change, nothing written
        {0, 0xFFF0, 0, {1}, 0},     // the host watchdog lost
        {0, 0xFFF0, 0, {}, 0},
        {1, 0xFFF0, 0, {0}, 1},     // back, the protocol still supervised
        {0, 4, 0, {}, 1},           // accepted without effect
        {0, 9, 0, {}, 1},
        {0, 19, 0, {}, 1},
        {0, 7, 0xE0000003u, {}, 1}, // unknown
        {7, 21, 0, {}, 1},          // any non-zero flag is on
        {0, 21, 0, {1}, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.flag) + " from " + std::to_string(s.source));
        lossWrites.clear();
        EXPECT_EQ(NETX_USER_SetSupervision(s.flag, &gSupervisionToken, s.source), s.result);
        EXPECT_EQ(lossWrites, s.lossWritten);
        EXPECT_EQ(netX_user_btSupervised, s.supervised);
        EXPECT_EQ(readU32(PARAM_USER_tSupervisedState), s.supervised);
        // For steps without a write the vector is empty and back() would be undefined, so the
        // stored value is compared only after a write.
        if (!s.lossWritten.empty()) {
            EXPECT_EQ(readU32(PARAM_USER_tConnectionLossState), s.lossWritten.back());
        }
    }
    // The last step cleared the protocol flag, so finding it still 0 below shows that the 1 passed
    // here was not taken.
    EXPECT_EQ(NETX_USER_SetSupervision(1, nullptr, 21), 0xE0000001u);
    EXPECT_EQ(netX_user_btSupervisedProtocol, 0u) << "nothing taken from a call without its pointer";
}

TEST_F(NetxUserTest, TheFirmwareVersionIsReportedAndStored)
{
    oxtest::LogCapture log;
    // Four 16-bit words, low byte first: 2, 3, 4 and 5. Each goes to its own byte of the reported
    // number, which gives 0x02030405.
    const uint8_t words[8] = {2, 0, 3, 0, 4, 0, 5, 0};
    NETX_SYSTEM_Init();
    netX_system_eIdentity = 2;
    EXPECT_EQ(NETX_USER_SetStackVersion(0, words), 0u);
    EXPECT_EQ(readU32(PARAM_USER_tSWVersionStack), 0x02030405u);
    EXPECT_EQ(log.count("netX stack version = 2.3.4.5 (0x02030405)", log4cxx::Level::getInfo()), 1);
    EXPECT_EQ(std::memcmp(FwVersion, words, 8), 0);

    // The system channel's version while the firmware answers: kept, not
    // reported.
    const uint8_t other[8] = {0xFF, 0, 1, 0, 0x10, 0, 0xFF, 0xFF};
    // Channel -1 is the system channel. With identity 2 the words are copied to FwVersion, while
    // the reported parameter keeps the value of channel 0.
    EXPECT_EQ(NETX_USER_SetStackVersion(-1, other), 0u);
    EXPECT_EQ(readU32(PARAM_USER_tSWVersionStack), 0x02030405u);
    EXPECT_EQ(std::memcmp(FwVersion, other, 8), 0);
    // While the ROM loader answers it is the version there is; the words
    // are 16 bits wide and added at their places.
    netX_system_eIdentity = 1;
    EXPECT_EQ(NETX_USER_SetStackVersion(-1, other), 0u);
    // The words are 0xFF, 1, 0x10 and 0xFFFF. Shifted they give 0xFF011000, and adding 0xFFFF
    // carries into the second byte: 0xFF020FFF. Joined by OR they would give 0xFF01FFFF.
    EXPECT_EQ(readU32(PARAM_USER_tSWVersionStack), 0xFF020FFFu);
    EXPECT_EQ(log.count("netX stack version = 255.1.16.65535 (0xFF020FFF)", log4cxx::Level::getInfo()), 1);
    // The words passed differ from those stored, so a copy made before the channel check would be
    // noticed below.
    EXPECT_EQ(NETX_USER_SetStackVersion(3, words), 0xE3FF0009u);
    EXPECT_EQ(std::memcmp(FwVersion, other, 8), 0) << "an unknown channel leaves the version";
    EXPECT_EQ(NETX_USER_SetStackVersion(0, nullptr), 0xE0000001u);
}

TEST_F(NetxUserTest, TheChassisMacAddressElementByElement)
{
    uint8_t* mac = nullptr;
    // The function hands back a pointer to the six bytes, not a copy into a buffer of the caller.
    EXPECT_EQ(NETX_USER_GetChassisMac(&mac, 0), 0u);
    ASSERT_NE(mac, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0x01}));
    const uint8_t fresh[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The address is an array parameter: each write carries one byte and its index, 0 to 5.
    for (uint32_t i = 0; i < 6; ++i)
        ASSERT_EQ(PARAM_USER_Parameter(&PARAM_USER_tPROFINETChassisMacAddress, i, PARAM_OP_WRITE,
                                       const_cast<uint8_t*>(&fresh[i]), 1, PARAM_SOURCE_APPLICATION),
                  0u);
    EXPECT_EQ(NETX_USER_GetChassisMac(&mac, 0), 0u);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), std::vector<uint8_t>(fresh, fresh + 6));
    EXPECT_EQ(NETX_USER_GetChassisMac(nullptr, 0), 0xE0000001u);
}

TEST_F(NetxUserTest, AFrozenNetxWatchdogRestartsTheStack)
{
    started();
    chip.watchdogFrozen = true;
    // The frozen watchdog keeps this value, so the stack sees no further change after the next
    // step has taken it.
    chip.setWatchdog(7);
    NETX_USER_CyclicStep(0); // the value taken
    // A marker in the chip's memory: it reads 0 afterwards only if the chip was really reset.
    chip.dpm[0x8000] = 0xAB;
    // Moves the tick by more than a second with no change of the watchdog value, so the next step
    // finds it expired.
    netxtest::gTick += 1001;
    // Held before the step, since a restart that fails sends SIGTERM; here taken must find none.
    HeldSigterm term;
    NETX_USER_CyclicStep(0);
    EXPECT_EQ(chip.dpm[0x8000], 0u) << "the reset pulse reached the chip";
    // One registration from the start and one from the restart.
    EXPECT_EQ(stack.registrations, 2u);
    EXPECT_EQ(timingTexts().back(), "End");
    EXPECT_EQ(netX_user_btSupervisedNetxApp, 1u) << "the restarted watchdog is alive";
    EXPECT_FALSE(term.taken());
    // The next steps run the exchange again.
    EXPECT_EQ(netX_app_bStatusDataHandling, NETX_APP_SDH_RUNNING);
    EXPECT_EQ(NETX_USER_CyclicStep(0), 0u);
    EXPECT_EQ(NETX_USER_CyclicStep(1), 0u);
}

TEST_F(NetxUserTest, ARestartThatFailsEndsTheProgram)
{
    struct Case
    {
        const char* what;
        std::function<void(netxsim::NetxChip&)> spoil;
        NETX_RESULT result;
    };
    const Case cases[] = {
        {"no cookie within 15 s", [](netxsim::NetxChip& c) { c.blankCookie = true; }, 0xE0110020u},
        {"the serial DPM never ready", [](netxsim::NetxChip& c) { c.forcedStatus = 0x13; }, 0xE011001Au},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes what the previous case did to the chip and boots it, because started needs a chip
        // that answers.
        chip.blankCookie = false;
        chip.forcedStatus = -1;
        chip.bootNow();
        started();
        HeldSigterm term;
        // Spoiled only after a good start, so the failure comes from the restart alone.
        c.spoil(chip);
        // With 0 the call returns 0 although the chip is already spoiled, so no restart was tried.
        EXPECT_EQ(NETX_USER_RestartOnWatchdog(0), 0u) << "not expired: nothing";
        EXPECT_FALSE(term.taken());
        EXPECT_EQ(NETX_USER_RestartOnWatchdog(1), c.result);
        // Also consumes the signal, so the next round starts with none pending.
        EXPECT_TRUE(term.taken()) << "SIGTERM to the program";
        EXPECT_TRUE(logged(c.result));
    }
}

TEST_F(NetxUserTest, TheStartChecksTheParameterListAndTheBridge)
{
    // Without a bridge nothing can reach the netX.
    brc_deinit();
    // The fixture has already brought the bridge up; it is closed and its flag cleared before the
    // chip is detached, so that the start has to look for a bridge again.
    gIsInitialized = false;
    spibus::setAttached(spibus::Chip::FT4222H, false);
    EXPECT_EQ(startAsTheGateway(), 0xE0140007u);
    EXPECT_TRUE(logged(0xE0140007u));
    EXPECT_EQ(NETX_USER_Init(nullptr), 0xE0140000u);
}

} // namespace
