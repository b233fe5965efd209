/*
 * Carries out the netX file services over mailbox packets: upload, download and directory listing
 * as state machines, delete, MD5, rename and format as one request with one confirmation. A
 * FILE_APP_ call sends the first request and fills static records. FILE_APP_HandleConfirmation
 * stores what the answers bring, and FILE_APP_Poll moves the machines on, repeats failed puts and
 * checks timeouts. The result arrives through the caller's completion callback. FILE_APP_Init must
 * come first, since no channel can be selected before it, and one request of each kind can run at
 * a time.
 */
#include "NetxFile.h"

#include "NetxDpmLayout.h"
#include "NetxSystem.h"

#include <array>
#include <cstring>

namespace {

// Component 0x050: file services.
const NETX_FACILITY_ID kFacUpload = 0x05001000u;
const NETX_FACILITY_ID kFacMachine = 0x05002000u;
const NETX_FACILITY_ID kFacConfirmation = 0x05003000u;
const NETX_FACILITY_ID kFacSimple = 0x05004000u;

// States of the transfer machine (upload and download alike).
enum TransferState : uint32_t
{
    // Must stay 0: clearing the control record is what returns the machine to idle. The order
    // counts too, as the abort test in transferStep takes the range kWaitStart to kNextBlock.
    kIdle = 0,
    kWaitStart = 1, // the start request's confirmation
    kFirstData = 2,
    kWaitData = 3,
    kWaitApplication = 4,
    kNextBlock = 5,
    kAbort = 6,
    kWaitAbort = 7,
    kDone = 8,
};

// Builds the table of the reflected CRC-32, one entry per byte value. For i = 0x80 seven shifts
// bring the bit down to 1, and the eighth gives 0xEDB88320.
constexpr std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kTable = makeTable();

// The one send buffer of all services. Each request is built and put within a single call, so
// nothing may rely on its content afterwards.
uint8_t gPacket[NETX_PACKET_MAX];

FILE_APP_UPLOAD_DATA_T& up()
{
    return file_app_tFileUploadData;
}

FILE_APP_UPLOAD_CTRL_T& ctl()
{
    return file_app_tFileUploadStateMachineCtrlData;
}

// Null stands for no application record, an unknown selector or an identity other than 1 and 2;
// the callers report each of these as a null argument.
CHANNELINSTANCE* select(uint32_t selector)
{
    NETX_APP_T* app = file_app_ptApp;
    if (!app)
        return nullptr;
    switch (selector) {
    case FILE_SELECT_SYSTEM:
        return static_cast<CHANNELINSTANCE*>(app->hSystemChannel);
    case FILE_SELECT_COMM:
        return static_cast<CHANNELINSTANCE*>(app->hCommChannel);
    case FILE_SELECT_BY_IDENTITY:
        if (netX_system_eIdentity == 2)
            return static_cast<CHANNELINSTANCE*>(app->hCommChannel);
        if (netX_system_eIdentity == 1)
            return static_cast<CHANNELINSTANCE*>(app->hSystemChannel);
        return nullptr;
    default:
        return nullptr;
    }
}

// Starts a packet and returns 40, the offset of its data part. Only the header is cleared, so each
// caller must write all data bytes it sends, or bytes of an earlier packet go out.
uint32_t header(uint32_t cmd, uint32_t ext)
{
    std::memset(gPacket, 0, NETX_PACKET_HEADER);
    netx_put_u32(gPacket + NETX_PKT_CMD, cmd);
    netx_put_u32(gPacket + NETX_PKT_EXT, ext);
    return NETX_PACKET_HEADER;
}

// Appends a name with its terminating zero; the caller checked its length.
uint32_t putName(uint32_t at, const char* name)
{
    const uint32_t n = static_cast<uint32_t>(std::strlen(name)) + 1;
    std::memcpy(gPacket + at, name, n);
    return at + n;
}

// Takes the offset behind the last byte; the length field counts the data part alone, so an end of
// 44 gives 4. The put has a timeout of 0, and repeating it is left to the state machines.
int32_t put(CHANNELINSTANCE* ch, uint32_t end)
{
    netx_put_u32(gPacket + NETX_PKT_LEN, end - NETX_PACKET_HEADER);
    return DEV_PutPacket(ch, gPacket, 0);
}

// Counts without the terminating zero. It must be asked before putName, which copies without a
// bound of its own.
bool nameTooLong(const char* name)
{
    return std::strlen(name) > FILE_NAME_MAX;
}

FILE_APP_DOWNLOAD_DATA_T& dl()
{
    return file_app_tFileDownloadData;
}

FILE_APP_DOWNLOAD_CTRL_T& dctl()
{
    return file_app_tFileDownloadStateMachineCtrlData;
}

// The extension of a data request: one block alone, or first, middle and
// last of several.
uint32_t extension(uint32_t block, uint32_t blocks)
{
    if (blocks == 1)
        return FILE_EXT_SINGLE;
    if (block == 0)
        return FILE_EXT_FIRST;
    // With three blocks, block 1 gives 2, not 3, and is a middle one; block 2 gives 3 and is the
    // last.
    return block + 1 == blocks ? FILE_EXT_LAST : FILE_EXT_MIDDLE;
}

// What follows a data confirmation that carried its block correctly.
enum class AfterBlock
{
    kApplication, // the application takes part before the next block
    kDone,        // the transfer is complete
    kAbort,       // the application refused; the result is set
};

// Upload and download run the same machine (states as in TransferState): a
// start request and its confirmation, data requests block by block, each
// confirmed and, between blocks, handed to the application, and an abort
// on every failure. A direction differs only in its record, its codes, what
// a data request carries and when the application takes part.
struct Transfer
{
    // The references are bound once to static records, so they remain valid when a record is
    // cleared and filled for the next transfer.
    FILE_APP_UPLOAD_CTRL_T& c;
    // Address and size let shared code clear a data record without knowing its type.
    void* record;
    size_t recordSize;
    uint32_t& requestedBlockSize;
    uint32_t& blockSize;
    uint32_t& fileLength;
    NETX_RESULT& result;
    uint32_t& blocks;
    uint32_t& lastBlock; // upload: the last block received; download: the block in flight
    // A reference to the stored pointer, because each start may select another channel.
    CHANNELINSTANCE*& channel;
    uint32_t& confirmationTimeout;
    uint32_t& processingTimeout;
    uint32_t& retryLimit;
    NETX_RESULT eBlockSize, eNothing, eAborted, eCrc, eState;
    NETX_RESULT eDataRequest; // the step's code when the data requests fail (0: none)
    NETX_FACILITY_ID facility;
    uint32_t abortCommand;
    uint32_t* dataRequests; // packet counters, or null
    uint32_t* aborts;
    // Builds and puts the request of one block and returns the code of the put.
    int32_t (*putData)(uint32_t block, uint32_t ext);
    AfterBlock (*blockConfirmed)(uint32_t now);
    // Runs once the machine is idle again, so the callback behind it may start the next transfer.
    void (*complete)(NETX_RESULT result, uint32_t blockSize);
};

bool running(const Transfer& t)
{
    // The start flag covers the time between the sent start request and the next step, while the
    // state is still kIdle.
    return t.c.ulState != kIdle || t.c.fStartRequest;
}

// One put of the machine with its retries: true when sent. After the retry
// limit the put's code becomes the result and the machine goes to failState.
bool machinePut(const Transfer& t, int32_t rc, uint32_t failState, NETX_RESULT* step)
{
    if (rc == CIFX_NO_ERROR) {
        t.c.ulRetries = 0;
        return true;
    }
    // Counted before the comparison: with a limit of 3 three failures leave the state as it is,
    // and the fourth gives up. There is one attempt per step, so the polling rate sets the time
    // between attempts.
    if (++t.c.ulRetries > t.retryLimit) {
        t.result = static_cast<NETX_RESULT>(rc);
        t.c.ulState = failState;
        t.c.ulRetries = 0;
        // True for data requests only: a failing abort put has kDone as its fail state.
        if (failState == kAbort && t.eDataRequest != 0)
            *step = NETX_SYSTEM_RecordError(t.eDataRequest, t.facility | 1, 0, 0, static_cast<uint32_t>(rc));
    }
    return false;
}

// Puts the data request of a block; success waits for its confirmation.
void requestBlock(const Transfer& t, uint32_t block, uint32_t now, NETX_RESULT* step)
{
    // The put happens while the arguments are evaluated. Only after a success are the tick and the
    // state set, so the confirmation timeout starts with the sent packet.
    if (!machinePut(t, t.putData(block, extension(block, t.blocks)), kAbort, step))
        return;
    if (t.dataRequests)
        ++*t.dataRequests;
    t.c.ulDataRequestTick = now;
    t.c.ulState = kWaitData;
}

// Advances one transfer as far as it can go without waiting. The return value covers only failed
// data requests, a CRC error and an unknown state; other failures go into the result and reach the
// owner through the completion callback.
NETX_RESULT transferStep(const Transfer& t)
{
    FILE_APP_UPLOAD_CTRL_T& c = t.c;
    NETX_RESULT step = 0;
    // An abort asked for before the first step stays pending until the machine is in kWaitStart.
    // From kAbort on the flag has no effect and vanishes when the control record is cleared.
    if (c.fAbortRequest && c.ulState >= kWaitStart && c.ulState <= kNextBlock) {
        c.fAbortRequest = 0;
        if (t.result == 0) // an earlier failure stays the result
            t.result = t.eAborted;
        c.ulState = kAbort;
    }
    // A state sets again when its successor can act at once; otherwise the loop ends and the next
    // poll continues.
    for (bool again = true; again;) {
        again = false;
        // The timeouts below use unsigned differences and so survive a wrap of the counter: a tick
        // of 0xFFFFFFFB and a now of 5 give 10 ms.
        const uint32_t now = NETX_SYSTEM_GetMsTick();
        switch (c.ulState) {
        case kIdle:
            // The request itself went out in startTransfer; its timeout runs from this first step.
            // The confirmation flags are left alone because the answer may already be here.
            if (c.fStartRequest) {
                c.fStartRequest = 0;
                c.ulRequestTick = now;
                c.ulRetries = 0;
                c.ulState = kWaitStart;
            }
            break;
        case kWaitStart:
            // The result was already set by whoever set the error flag; this holds for the data
            // and processing error flags below as well.
            if (c.fConfirmationError) {
                c.ulState = kAbort;
            } else if (c.fConfirmation) {
                // The netX must agree to exactly the requested block size, since the caller's
                // buffer was chosen for it.
                if (t.blockSize != t.requestedBlockSize) {
                    t.result = t.eBlockSize;
                    c.ulState = kAbort;
                } else {
                    c.ulState = kFirstData;
                    again = true;
                }
            } else if (now - c.ulRequestTick > t.confirmationTimeout) {
                t.result = FILE_E_TIMEOUT;
                c.ulState = kAbort;
            }
            break;
        case kFirstData:
            // An empty file ends as an error, not as an empty success. The test also keeps a zero
            // block size out of the division below.
            if (t.fileLength == 0 || t.blockSize == 0) {
                t.result = t.eNothing;
                c.ulState = kAbort;
                break;
            }
            // Rounds up: 3000 bytes in blocks of 1024 give 4023 / 1024 = 3 blocks. The sum is made
            // in 64 bits so that a length near the 32-bit limit does not wrap.
            t.blocks = static_cast<uint32_t>((uint64_t(t.fileLength) + t.blockSize - 1) / t.blockSize);
            requestBlock(t, 0, now, &step);
            break;
        case kWaitData:
            if (c.fDataConfirmationError) {
                c.ulState = kAbort;
            } else if (c.fDataConfirmation) {
                c.fDataConfirmation = 0;
                // The confirmation handler has set the result already; the step returns the
                // direction's own CRC code, with the block number in the record.
                if (c.fCrcError) {
                    c.ulState = kAbort;
                    step = NETX_SYSTEM_RecordError(t.eCrc, t.facility | 2, 0, 0, t.lastBlock);
                    break;
                }
                switch (t.blockConfirmed(now)) {
                case AfterBlock::kApplication:
                    c.ulState = kWaitApplication;
                    break;
                case AfterBlock::kDone:
                    c.ulState = kDone;
                    break;
                case AfterBlock::kAbort:
                    c.ulState = kAbort;
                    break;
                }
                // After a refusal the abort goes out with the next poll. In the other cases the
                // loop runs on, so an application that answered inside its callback causes no
                // extra poll.
                again = c.ulState != kAbort;
            } else if (now - c.ulDataRequestTick > t.confirmationTimeout) {
                t.result = FILE_E_TIMEOUT;
                c.ulState = kAbort;
            }
            break;
        case kWaitApplication:
            if (c.fProcessingError) {
                c.ulState = kAbort;
            } else if (c.fBlockProcessed) {
                // The flag may have been set before this state was entered, by a continue call
                // from within the data or request callback, and is consumed here.
                c.fBlockProcessed = 0;
                c.ulState = kNextBlock;
                again = true;
            } else if (now - c.ulProcessingTick > t.processingTimeout) {
                t.result = FILE_E_PROCESSING_TIMEOUT;
                c.ulState = kAbort;
            }
            break;
        case kNextBlock:
            // With three blocks, last block 1 leads to a request for block 2, and last block 2
            // ends the transfer.
            if (t.lastBlock + 1 < t.blocks) {
                requestBlock(t, t.lastBlock + 1, now, &step);
            } else {
                c.ulState = kDone;
                again = true;
            }
            break;
        case kAbort:
            header(t.abortCommand, 0);
            // If the abort cannot be sent within the retry limit, the machine finishes without it,
            // so the owner still gets its completion.
            if (machinePut(t, put(t.channel, NETX_PACKET_HEADER), kDone, &step)) {
                if (t.aborts)
                    ++*t.aborts;
                c.ulAbortRequestTick = now;
                c.ulState = kWaitAbort;
            } else if (c.ulState == kDone) {
                again = true;
            }
            break;
        case kWaitAbort:
            // A refused abort ends the transfer just as an accepted one does; admit has then made
            // the status the result.
            if (c.fAbortConfirmation || c.fAbortConfirmationError) {
                c.ulState = kDone;
                again = true;
            } else if (now - c.ulAbortRequestTick > t.confirmationTimeout) {
                t.result = FILE_E_TIMEOUT;
                c.ulState = kDone;
                again = true;
            }
            break;
        case kDone: {
            // Cleared before the completion runs: the callback then finds the machine idle and can
            // start a new transfer, whose start flag this must not erase. Result and block size
            // are in the data record and survive.
            std::memset(&c, 0, sizeof c);
            if (t.result != 0)
                NETX_SYSTEM_RecordError(t.result, t.facility | 3, 0, 0, 0);
            t.complete(t.result, t.blockSize);
            break;
        }
        default:
            // The state is left as found, so this is reported again on each step.
            return NETX_SYSTEM_RecordError(t.eState, t.facility | 4, 0, 0, c.ulState);
        }
    }
    return step;
}

// Sends the start request built in the packet buffer (up to end); success
// leaves the machine's start request for its next step.
NETX_RESULT startTransfer(const Transfer& t, uint32_t end, NETX_FACILITY_ID fac)
{
    // A failed start is reported by the return value alone. Clearing the data record drops the
    // stored callbacks, so no completion follows.
    const int32_t rc = put(t.channel, end);
    if (rc != CIFX_NO_ERROR) {
        std::memset(t.record, 0, t.recordSize);
        return NETX_SYSTEM_RecordError(static_cast<NETX_RESULT>(rc), fac, 0, 0, 0);
    }
    t.retryLimit = FILE_RETRY_LIMIT;
    t.c.fStartRequest = 1;
    return 0;
}

// Only leaves a request: the abort packet and the completion come from later steps. With no
// transfer running it returns an error.
NETX_RESULT abortTransfer(const Transfer& t, NETX_FACILITY_ID fac)
{
    if (!running(t))
        return NETX_SYSTEM_RecordError(0xE3FF0001u, fac, 0, 0, 0);
    t.c.fAbortRequest = 1;
    return 0;
}

enum class Confirmation
{
    kStart,
    kData,
    kAbort,
};

// Admits only the confirmation the machine waits for: a late or made-up one
// is dropped; one with a status sets its error flag with the status as the
// result. True when it is admitted without error.
bool admit(const Transfer& t, Confirmation kind, uint32_t status)
{
    FILE_APP_UPLOAD_CTRL_T& c = t.c;
    bool waiting = false;
    uint32_t* error = nullptr;
    switch (kind) {
    case Confirmation::kStart:
        // The answer to the start request can arrive before the first step, hence the idle state
        // with a pending start flag. A second answer is dropped because a flag of the first is
        // already set.
        waiting = (c.ulState == kWaitStart || (c.ulState == kIdle && c.fStartRequest)) && !c.fConfirmation
                  && !c.fConfirmationError;
        error = &c.fConfirmationError;
        break;
    case Confirmation::kData:
        waiting = c.ulState == kWaitData && !c.fDataConfirmation && !c.fDataConfirmationError;
        error = &c.fDataConfirmationError;
        break;
    case Confirmation::kAbort:
        waiting = c.ulState == kWaitAbort && !c.fAbortConfirmation && !c.fAbortConfirmationError;
        error = &c.fAbortConfirmationError;
        break;
    }
    // Counted but not reported as an error; the callers still treat the packet as theirs.
    if (!waiting) {
        ++file_app_tPacketCounter.ulUnexpected;
        return false;
    }
    if (status != 0) {
        *error = 1;
        t.result = status;
        return false;
    }
    return true;
}

// Upload: the data requests carry nothing (the netX counts the blocks); the
// data callback runs with each confirmation and the application answers
// every block, the last one too.
int32_t putUploadData(uint32_t, uint32_t ext)
{
    header(FILE_UPLOAD_DATA_REQ, ext);
    return put(up().hChannel, NETX_PACKET_HEADER);
}

// The data callback has already run in uploadData, so all that is left is to wait for its answer.
AfterBlock uploadBlockConfirmed(uint32_t)
{
    return AfterBlock::kApplication;
}

void uploadComplete(NETX_RESULT result, uint32_t blockSize)
{
    // The callback is taken out of the record before it runs, so it cannot be called twice and may
    // store a new one by starting another upload. The pointers it receives are to locals, valid
    // during the call only.
    FILE_APP_UPLOAD_DONE_FN done = up().pfnDone;
    up().pfnDone = nullptr;
    if (done)
        done(&result, &blockSize);
}

// Download: each data request carries its block; before every block after
// the first the application is asked for its data.
uint32_t blockLength(uint32_t block)
{
    // For 3000 bytes in blocks of 1024, block 2 starts at 2048 and has 952 bytes; a block past the
    // end has 0. The start offset is computed in 64 bits so that the product cannot wrap.
    const FILE_APP_DOWNLOAD_DATA_T& d = dl();
    const uint64_t from = uint64_t(block) * d.ulBlockSize;
    const uint64_t left = d.ulFileLength > from ? d.ulFileLength - from : 0;
    return static_cast<uint32_t>(left < d.ulBlockSize ? left : d.ulBlockSize);
}

// The CRC runs on from the previous block; a repeated block (a retried put)
// reuses its value.
int32_t putDownloadData(uint32_t block, uint32_t ext)
{
    FILE_APP_DOWNLOAD_DATA_T& d = dl();
    d.ulBlock = block;
    const uint32_t n = blockLength(block);
    // Leaves room for the block number and the CRC: at most 1596 - 40 - 8 = 1548 bytes. A larger
    // block counts as a failed put and ends the transfer after the retry limit.
    if (n > NETX_PACKET_MAX - NETX_PACKET_HEADER - 8)
        return CIFX_INVALID_BUFFERSIZE;
    if (d.ulCrcBlock != block) {
        d.ulCrcBefore = block == 0 ? 0 : d.ulCrc;
        d.ulCrc = FILE_APP_Crc32(d.ulCrcBefore, d.pbBuffer, n);
        d.ulCrcBlock = block;
    }
    const uint32_t at = header(FILE_DOWNLOAD_DATA_REQ, ext);
    // Data part: block number at 0, running CRC at 4, file bytes from 8.
    netx_put_u32(gPacket + at, block);
    netx_put_u32(gPacket + at + 4, d.ulCrc);
    std::memcpy(gPacket + at + 8, d.pbBuffer, n);
    return put(d.hChannel, at + 8 + n);
}

AfterBlock downloadBlockConfirmed(uint32_t now)
{
    FILE_APP_DOWNLOAD_DATA_T& d = dl();
    // The last block needs no application: its confirmation completes the download.
    if (d.ulBlock + 1 >= d.ulBlocks)
        return AfterBlock::kDone;
    // Set before the callback, so the time spent in it counts towards the processing timeout.
    dctl().ulProcessingTick = now;
    // The callback counts blocks from 1: after block index 0 is confirmed it is asked for block 2,
    // with the length of index 1. Without a callback the machine just waits for
    // FILE_APP_DownloadContinue.
    if (d.pfnRequest && d.pfnRequest(d.ulBlock + 2, d.ulBlocks, blockLength(d.ulBlock + 1)) != 0) {
        d.ulResult = FILE_E_DL_PROCESSING;
        return AfterBlock::kAbort;
    }
    return AfterBlock::kApplication;
}

void downloadComplete(NETX_RESULT result, uint32_t blockSize)
{
    FILE_APP_DOWNLOAD_DONE_FN done = dl().pfnDone;
    dl().pfnDone = nullptr;
    if (done)
        done(&result, &blockSize, nullptr);
}

// Filled by position: the order must match the members of Transfer. Several neighbours share a
// type, so a swap would compile unnoticed.
const Transfer kUpload = {
    file_app_tFileUploadStateMachineCtrlData,
    &file_app_tFileUploadData,
    sizeof file_app_tFileUploadData,
    file_app_tFileUploadData.ulRequestedBlockSize,
    file_app_tFileUploadData.ulBlockSize,
    file_app_tFileUploadData.ulFileLength,
    file_app_tFileUploadData.ulResult,
    file_app_tFileUploadData.ulBlocks,
    file_app_tFileUploadData.ulLastBlock,
    file_app_tFileUploadData.hChannel,
    file_app_tFileUploadData.ulConfirmationTimeout,
    file_app_tFileUploadData.ulProcessingTimeout,
    file_app_tFileUploadData.ulRetryLimit,
    FILE_E_BLOCK_SIZE,
    FILE_E_NOTHING,
    FILE_E_ABORTED,
    FILE_E_CRC_UPLOAD,
    FILE_E_STATE,
    FILE_E_DATA_REQUEST,
    kFacMachine,
    FILE_UPLOAD_ABORT_REQ,
    &file_app_tPacketCounter.ulUploadDataRequests,
    &file_app_tPacketCounter.ulUploadAborts,
    putUploadData,
    uploadBlockConfirmed,
    uploadComplete,
};

// Here lastBlock is bound to ulBlock, which is set as a block is put, and the facility is offset
// by 0x10 so that records tell the two directions apart.
const Transfer kDownload = {
    file_app_tFileDownloadStateMachineCtrlData,
    &file_app_tFileDownloadData,
    sizeof file_app_tFileDownloadData,
    file_app_tFileDownloadData.ulRequestedBlockSize,
    file_app_tFileDownloadData.ulBlockSize,
    file_app_tFileDownloadData.ulFileLength,
    file_app_tFileDownloadData.ulResult,
    file_app_tFileDownloadData.ulBlocks,
    file_app_tFileDownloadData.ulBlock,
    file_app_tFileDownloadData.hChannel,
    file_app_tFileDownloadData.ulConfirmationTimeout,
    file_app_tFileDownloadData.ulProcessingTimeout,
    file_app_tFileDownloadData.ulRetryLimit,
    FILE_E_DL_BLOCK_SIZE,
    FILE_E_DL_NOTHING,
    FILE_E_DL_ABORTED,
    FILE_E_DL_CRC,
    FILE_E_DL_STATE,
    0, // the download has no code of its own for failed data requests
    kFacMachine | 0x10,
    FILE_DOWNLOAD_ABORT_REQ,
    nullptr,
    nullptr,
    putDownloadData,
    downloadBlockConfirmed,
    downloadComplete,
};

// Returns 0 even for a dropped packet: the command belongs to this module, and a decline would
// make the dispatcher report that nobody took it.
NETX_RESULT abortConfirmation(const Transfer& t, const uint8_t* p)
{
    if (admit(t, Confirmation::kAbort, netx_get_u32(p + NETX_PKT_STATE)))
        t.c.fAbortConfirmation = 1;
    return 0;
}

NETX_RESULT uploadStarted(const uint8_t* p)
{
    ++file_app_tPacketCounter.ulUploadConfirmations;
    if (!admit(kUpload, Confirmation::kStart, netx_get_u32(p + NETX_PKT_STATE)))
        return 0;
    // The answer must bring the block size and the file length, four bytes each. As admit has
    // accepted it by now, the error flag has to be set here.
    if (netx_get_u32(p + NETX_PKT_LEN) < 8) {
        ctl().fConfirmationError = 1;
        up().ulResult = FILE_E_BLOCK_SIZE;
        return 0;
    }
    up().ulBlockSize = netx_get_u32(p + NETX_PACKET_HEADER);
    up().ulFileLength = netx_get_u32(p + NETX_PACKET_HEADER + 4);
    ctl().fConfirmation = 1;
    return 0;
}

// Checks and stores one received block, then offers it to the application. The state is not
// changed here; transferStep reads the flags on its next run.
NETX_RESULT uploadData(const uint8_t* p)
{
    FILE_APP_UPLOAD_DATA_T& u = up();
    FILE_APP_UPLOAD_CTRL_T& c = ctl();
    ++file_app_tPacketCounter.ulUploadDataConfirmations;
    if (!admit(kUpload, Confirmation::kData, netx_get_u32(p + NETX_PKT_STATE)))
        return 0;
    // Counts block number, CRC and data: 1024 file bytes arrive as 1032. Testing for less than 8
    // comes first because length - 8 would otherwise wrap to a huge value.
    const uint32_t length = netx_get_u32(p + NETX_PKT_LEN);
    const uint8_t* d = p + NETX_PACKET_HEADER;
    // The data part never exceeds the block (the caller's buffer): a longer
    // one, or one without block number and CRC, ends the upload.
    if (length < 8 || length - 8 > u.ulRequestedBlockSize || length > NETX_PACKET_MAX - NETX_PACKET_HEADER) {
        ++file_app_tPacketCounter.ulUploadErrors;
        c.fDataConfirmationError = 1;
        u.ulResult = FILE_E_BLOCK_SIZE;
        return 0;
    }
    const uint32_t block = netx_get_u32(d);
    const uint32_t crc = netx_get_u32(d + 4);
    const uint32_t n = length - 8;
    u.ulLastBlock = block;
    // Borrows the CRC flag to end the transfer; the result tells the real reason.
    if (!u.pbBuffer) {
        u.ulResult = NETX_E_NULL_ARGUMENT;
        c.fCrcError = 1;
    } else {
        std::memcpy(u.pbBuffer, d + 8, n);
        // The CRC covers the file up to and including this block, so it starts afresh only at
        // block 0 and depends on the blocks arriving in order.
        u.ulCrc = FILE_APP_Crc32(block == 0 ? 0 : u.ulCrc, d + 8, n);
        if (u.ulCrc != crc) {
            c.fCrcError = 1;
            u.ulResult = FILE_E_CRC;
        }
    }
    // Set even after a CRC error, because transferStep looks at that flag only when a confirmation
    // is present.
    c.fDataConfirmation = 1;
    c.ulProcessingTick = NETX_SYSTEM_GetMsTick();
    if (u.pfnData && u.pbBuffer) {
        // The first argument is 1 for a good block and 0 for a bad one, and the block number
        // counts from 1. The callback may call FILE_APP_UploadContinue directly.
        const NETX_RESULT rc = u.pfnData(c.fCrcError ? 0 : 1, block + 1, u.ulBlocks, n, u.pbBuffer);
        // A refusal is passed to the dispatcher but does not end the upload; that takes an abort,
        // a null buffer or the processing timeout.
        if (rc != 0)
            return NETX_SYSTEM_RecordError(rc, kFacConfirmation | 1 | NETX_FACILITY_PASS_ON, 0, 0, block);
    }
    return 0;
}

NETX_RESULT downloadStarted(const uint8_t* p)
{
    if (!admit(kDownload, Confirmation::kStart, netx_get_u32(p + NETX_PKT_STATE)))
        return 0;
    // Only a data part of exactly four bytes carries a block size. Any other length counts as
    // consent to the requested size, so the comparison in transferStep then holds.
    const bool granted = netx_get_u32(p + NETX_PKT_LEN) == 4;
    dl().ulBlockSize = granted ? netx_get_u32(p + NETX_PACKET_HEADER) : dl().ulRequestedBlockSize;
    dctl().fConfirmation = 1;
    return 0;
}

NETX_RESULT downloadData(const uint8_t* p)
{
    if (!admit(kDownload, Confirmation::kData, netx_get_u32(p + NETX_PKT_STATE)))
        return 0;
    // The netX returns the running CRC it has reached, which must equal the one sent with the
    // block. An answer too short to hold it is treated as a mismatch.
    if (netx_get_u32(p + NETX_PKT_LEN) < 4 || netx_get_u32(p + NETX_PACKET_HEADER) != dl().ulCrc) {
        dctl().fCrcError = 1;
        dl().ulResult = FILE_E_CRC;
    }
    dctl().fDataConfirmation = 1;
    return 0;
}

FILE_APP_DIRLIST_DATA_T& dir()
{
    return file_app_tFileDirectoryListData;
}

FILE_APP_DIRLIST_CTRL_T& dirCtl()
{
    return file_app_tFileDirectoryListStateMachineCtrlData;
}

// Ends the listing on success and failure alike. An error already noted takes precedence over the
// one passed in.
void dirFinish(NETX_RESULT result)
{
    FILE_APP_DIRLIST_DATA_T& d = dir();
    if (d.ulResult == 0)
        d.ulResult = result;
    // Control record and callback are cleared before the callback runs, so it may start a new
    // listing.
    std::memset(&dirCtl(), 0, sizeof dirCtl());
    FILE_APP_DIRLIST_DONE_FN done = d.pfnDone;
    d.pfnDone = nullptr;
    if (d.ulResult != 0)
        NETX_SYSTEM_RecordError(d.ulResult, kFacMachine | 0x21, 0, 0, 0);
    if (done)
        done(&d, d.ulFilled);
}

// State 1 sends a follow-up request, state 2 waits for its confirmation. The first request is sent
// by FILE_APP_DirectoryList, which therefore starts in state 2.
NETX_RESULT dirStep()
{
    FILE_APP_DIRLIST_DATA_T& d = dir();
    FILE_APP_DIRLIST_CTRL_T& c = dirCtl();
    const uint32_t now = NETX_SYSTEM_GetMsTick();
    switch (c.ulState) {
    case 0:
        return 0;
    case 1: { // the next request
        uint32_t at = header(FILE_DIR_LIST_REQ, c.fNext ? FILE_EXT_MIDDLE : 0);
        netx_put_u32(gPacket + at, d.ulChannelNumber);
        at += 4;
        // A follow-up request carries the last name received, with its length in front, to mark
        // where the listing goes on.
        if (c.fNext) {
            netx_put_u16(gPacket + at, static_cast<uint16_t>(std::strlen(d.szLastName) + 1));
            at = putName(at + 2, d.szLastName);
        }
        const int32_t rc = put(d.hChannel, at);
        if (rc == CIFX_NO_ERROR) {
            c.ulRetries = 0;
            // Each request needs a fresh flag, as dirConfirmation drops a packet that arrives
            // while it is still set.
            c.fConfirmation = 0;
            c.ulRequestTick = now;
            c.ulState = 2;
        } else if (++c.ulRetries > d.ulRetryLimit) {
            dirFinish(static_cast<NETX_RESULT>(rc));
        }
        return 0;
    }
    case 2:
        if (!c.fConfirmation) {
            if (now - c.ulRequestTick > d.ulTimeout)
                dirFinish(FILE_E_TIMEOUT);
            return 0;
        }
        // Either the status of the netX or a full name table; both end the listing here, with the
        // names filled so far.
        if (d.ulResult != 0) {
            dirFinish(d.ulResult);
            return 0;
        }
        // The extension of the last answer decides whether more follows: first and middle ask for
        // the next entry, last ends the listing.
        switch (c.ulExtension) {
        case FILE_EXT_FIRST:
        case FILE_EXT_MIDDLE:
            c.fNext = 1;
            c.ulState = 1;
            return 0;
        case FILE_EXT_LAST:
            dirFinish(0);
            return 0;
        case FILE_EXT_SINGLE:
            if (netX_system_eIdentity == 1) { // the ROM loader answers entry by entry
                c.fNext = 1;
                c.ulState = 1;
            } else {
                dirFinish(0);
            }
            return 0;
        default:
            dirFinish(FILE_E_DIR_EXTENSION);
            return FILE_E_DIR_EXTENSION;
        }
    default:
        return NETX_SYSTEM_RecordError(FILE_E_DIR_STATE, kFacMachine | 0x22, 0, 0, c.ulState);
    }
}

NETX_RESULT dirConfirmation(const uint8_t* p)
{
    FILE_APP_DIRLIST_DATA_T& d = dir();
    FILE_APP_DIRLIST_CTRL_T& c = dirCtl();
    // Accepts one answer per request; anything late or repeated is only counted.
    if (c.ulState != 2 || c.fConfirmation) {
        ++file_app_tPacketCounter.ulUnexpected;
        return 0;
    }
    c.fConfirmation = 1;
    c.ulExtension = netx_get_u32(p + NETX_PKT_EXT);
    const uint32_t status = netx_get_u32(p + NETX_PKT_STATE);
    if (status != 0) {
        d.ulResult = status;
        return 0;
    }
    // An entry is a name of fixed width, a four-byte size and a type byte, hence the 5. The
    // extension was stored above and still decides how the listing goes on.
    if (netx_get_u32(p + NETX_PKT_LEN) < FILE_DIR_NAME + 5)
        return 0; // no entry (an empty directory)
    const uint8_t* e = p + NETX_PACKET_HEADER;
    // Kept for each entry, listed or not, since the next request must name it. The added zero lets
    // strlen work on a name that fills its whole field.
    std::memcpy(d.szLastName, e, FILE_DIR_NAME);
    d.szLastName[FILE_DIR_NAME] = 0;
    d.ulLastSize = netx_get_u32(e + FILE_DIR_NAME);
    d.bLastType = e[FILE_DIR_NAME + 4];
    // Only entries of type 2 reach the caller's table. They are copied at full field width without
    // an added terminator, so a name may fill its slot completely.
    if (d.bLastType == 2) {
        if (d.ulFilled < d.ulCapacity)
            std::memcpy(d.pachNames[d.ulFilled++], e, FILE_DIR_NAME);
        else
            d.ulResult = FILE_E_DIR_FULL;
    }
    return 0;
}

// Called on each poll for each simple request; does nothing unless one is pending and overdue.
void simpleTimeout(FILE_APP_SIMPLE_T& s)
{
    if (!s.fPending || NETX_SYSTEM_GetMsTick() - s.ulRequestTick <= s.ulTimeout)
        return;
    // Cleared before the callback so that it may start the same request again. A confirmation that
    // comes later finds nothing pending and is counted as unexpected.
    s.fPending = 0;
    s.ulResult = FILE_E_TIMEOUT;
    NETX_RESULT r = s.ulResult;
    if (s.pfnDone)
        s.pfnDone(&r);
}

// Sends the request already built in the packet buffer. If one of this kind is pending or the put
// fails, the record stays untouched and the callback is not called, so the return value is the
// only report.
NETX_RESULT startSimple(FILE_APP_SIMPLE_T& s, CHANNELINSTANCE* ch, uint32_t end, uint32_t timeout,
                        FILE_APP_DONE_FN done, NETX_FACILITY_ID fac)
{
    if (s.fPending)
        return NETX_SYSTEM_RecordError(FILE_W_RUNNING, fac | 1, 0, 0, 0);
    const int32_t rc = put(ch, end);
    if (rc != CIFX_NO_ERROR)
        return NETX_SYSTEM_RecordError(static_cast<NETX_RESULT>(rc), fac | 2, 0, 0, 0);
    ++file_app_tPacketCounter.ulSimpleRequests;
    s.fPending = 1;
    s.pfnDone = done;
    s.ulResult = 0;
    s.ulRequestTick = NETX_SYSTEM_GetMsTick();
    s.ulTimeout = timeout;
    return 0;
}

// The callback runs for success and refusal alike and tells them apart by the status it is given.
NETX_RESULT finishSimple(FILE_APP_SIMPLE_T& s, const uint8_t* p)
{
    ++file_app_tPacketCounter.ulSimpleConfirmations;
    if (!s.fPending) {
        ++file_app_tPacketCounter.ulUnexpected;
        return 0;
    }
    s.fPending = 0;
    s.ulResult = netx_get_u32(p + NETX_PKT_STATE);
    NETX_RESULT r = s.ulResult;
    if (s.pfnDone)
        s.pfnDone(&r);
    return 0;
}

} // namespace

extern "C" {

// Each R(i) writes eight entries and there are 32 of them, 0 to 248, which fills the 256 of the
// plain array.
const uint32_t file_app_Crc32Table[256] = {
#define R(i) kTable[i], kTable[i + 1], kTable[i + 2], kTable[i + 3], kTable[i + 4], kTable[i + 5], kTable[i + 6], kTable[i + 7]
    R(0),   R(8),   R(16),  R(24),  R(32),  R(40),  R(48),  R(56),  R(64),  R(72),  R(80),
    R(88),  R(96),  R(104), R(112), R(120), R(128), R(136), R(144), R(152), R(160), R(168),
    R(176), R(184), R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248)
#undef R
};
FILE_APP_UPLOAD_DATA_T file_app_tFileUploadData;
FILE_APP_UPLOAD_CTRL_T file_app_tFileUploadStateMachineCtrlData;
FILE_APP_DOWNLOAD_DATA_T file_app_tFileDownloadData;
FILE_APP_DOWNLOAD_CTRL_T file_app_tFileDownloadStateMachineCtrlData;
FILE_APP_DIRLIST_DATA_T file_app_tFileDirectoryListData;
FILE_APP_DIRLIST_CTRL_T file_app_tFileDirectoryListStateMachineCtrlData;
FILE_APP_SIMPLE_T file_app_tFileDeleteData;
FILE_APP_SIMPLE_T file_app_tFileMD5Data;
FILE_APP_SIMPLE_T file_app_tFileRenameData;
FILE_APP_SIMPLE_T file_app_tFileFormatData;
FILE_APP_COUNTERS_T file_app_tPacketCounter;
// Null until FILE_APP_Init has run; until then select finds no channel and each request is
// refused.
NETX_APP_T* file_app_ptApp;

// Can be continued: start with 0 and pass each result to the next call, and the outcome equals one
// run over all the data. The inversion at the end is undone by the one at the start of the next
// call. The text 123456789 gives 0xCBF43926; a length of 0 returns the value passed in.
uint32_t FILE_APP_Crc32(uint32_t crc, const uint8_t* data, uint32_t length)
{
    crc = ~crc;
    for (uint32_t i = 0; i < length; ++i)
        crc = file_app_Crc32Table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

// Fetches the application record and resets all services, at start and after a netX restart. If
// there is no application record, running requests are left alone.
NETX_RESULT FILE_APP_Init(void)
{
    const NETX_RESULT rc = NETX_APP_GetApp(&file_app_ptApp);
    if (rc != 0)
        return rc;
    // What runs now belongs to the netX before the restart and never
    // completes: its owner learns that it ended (a caller that keeps its
    // buffer until the completion would otherwise refuse every later
    // transfer), after the records are clear, so a new start is possible.
    const bool uploadRan = running(kUpload), downloadRan = running(kDownload);
    // The callbacks are collected now because the clearing below wipes them, and only from
    // requests that run, so a finished one is not reported again.
    FILE_APP_UPLOAD_DONE_FN uploadDone = uploadRan ? up().pfnDone : nullptr;
    FILE_APP_DOWNLOAD_DONE_FN downloadDone = downloadRan ? dl().pfnDone : nullptr;
    FILE_APP_DIRLIST_DONE_FN dirDone = (dirCtl().ulState != 0 || dirCtl().fStartRequest) ? dir().pfnDone : nullptr;
    FILE_APP_DONE_FN simpleDone[4] = {};
    FILE_APP_SIMPLE_T* simple[4] = {&file_app_tFileDeleteData, &file_app_tFileMD5Data, &file_app_tFileRenameData,
                                    &file_app_tFileFormatData};
    for (int i = 0; i < 4; ++i)
        simpleDone[i] = simple[i]->fPending ? simple[i]->pfnDone : nullptr;
    for (const Transfer* t : {&kUpload, &kDownload}) {
        std::memset(t->record, 0, t->recordSize);
        std::memset(&t->c, 0, sizeof t->c);
    }
    std::memset(&file_app_tFileDirectoryListData, 0, sizeof file_app_tFileDirectoryListData);
    std::memset(&file_app_tFileDirectoryListStateMachineCtrlData, 0,
                sizeof file_app_tFileDirectoryListStateMachineCtrlData);
    for (FILE_APP_SIMPLE_T* s : simple)
        std::memset(s, 0, sizeof *s);
    std::memset(&file_app_tPacketCounter, 0, sizeof file_app_tPacketCounter);
    // One record covers everything that was cut off, however many requests there were.
    const bool ended = uploadDone || downloadDone || dirDone || simpleDone[0] || simpleDone[1] || simpleDone[2]
                       || simpleDone[3];
    if (ended)
        NETX_SYSTEM_RecordError(FILE_E_RESTARTED, kFacMachine | 5, 0, 0, 0);
    NETX_RESULT result = FILE_E_RESTARTED;
    uint32_t blockSize = 0;
    if (uploadDone)
        uploadDone(&result, &blockSize);
    // Set anew before each callback, since the one before received a pointer to it and could have
    // changed it.
    result = FILE_E_RESTARTED;
    if (downloadDone)
        downloadDone(&result, &blockSize, nullptr);
    // This callback gets the record itself, so the result is lent to it for the call and then
    // taken back.
    if (dirDone) {
        dir().ulResult = FILE_E_RESTARTED;
        dirDone(&dir(), 0);
        dir().ulResult = 0;
    }
    for (FILE_APP_DONE_FN done : simpleDone) {
        result = FILE_E_RESTARTED;
        if (done)
            done(&result);
    }
    return 0;
}

// Sends the start request and returns; the rest happens in later polls. The buffer must hold
// blockSize bytes and stay valid until the completion callback, as each block is copied into it.
NETX_RESULT FILE_APP_Upload(uint32_t selector, uint32_t channelNumber, uint32_t blockSize, uint8_t* buffer,
                            uint32_t cnfTimeout, uint32_t procTimeout, const char* name,
                            FILE_APP_UPLOAD_DATA_FN data, FILE_APP_UPLOAD_DONE_FN done)
{
    if (running(kUpload))
        return NETX_SYSTEM_RecordError(FILE_W_RUNNING, kFacUpload | 1, 0, 0, 0);
    CHANNELINSTANCE* ch = select(selector);
    if (!buffer || !ch || !name || !data || !done)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacUpload | 2, 0, 0, selector);
    if (nameTooLong(name))
        return NETX_SYSTEM_RecordError(FILE_E_NAME, kFacUpload | 3, 0, 0, 0);
    // Also removes flags left by a continue or abort call after the last transfer ended.
    std::memset(&up(), 0, sizeof up());
    std::memset(&ctl(), 0, sizeof ctl());
    up().hChannel = ch;
    up().pbBuffer = buffer;
    up().pfnData = data;
    up().pfnDone = done;
    up().ulRequestedBlockSize = blockSize;
    up().ulConfirmationTimeout = cnfTimeout;
    up().ulProcessingTimeout = procTimeout;
    uint32_t at = header(FILE_UPLOAD_REQ, 0);
    netx_put_u32(gPacket + at, 1);
    netx_put_u32(gPacket + at + 4, blockSize);
    netx_put_u32(gPacket + at + 8, channelNumber);
    // The length includes the terminating zero. For the name a.bin it is 6, the packet ends at 40
    // + 14 + 6 = 60 and its data part has 20 bytes.
    netx_put_u16(gPacket + at + 12, static_cast<uint16_t>(std::strlen(name) + 1));
    at = putName(at + 14, name);
    const NETX_RESULT rc = startTransfer(kUpload, at, kFacUpload | 4);
    if (rc == 0)
        ++file_app_tPacketCounter.ulUploadRequests;
    return rc;
}

// The application's answer to a block; the next request goes out with a later poll. A different
// buffer may be given, with room for a full block. Null ends the upload through the abort path.
NETX_RESULT FILE_APP_UploadContinue(uint8_t* buffer)
{
    if (!buffer) {
        ctl().fProcessingError = 1;
        up().ulResult = NETX_E_NULL_ARGUMENT;
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacUpload | 5, 0, 0, 0);
    }
    up().pbBuffer = buffer;
    ctl().fBlockProcessed = 1;
    return 0;
}

NETX_RESULT FILE_APP_UploadAbort(void)
{
    return abortTransfer(kUpload, kFacUpload | 6);
}

// The buffer must already hold the first block, for block 0 is sent without asking the
// application. It is read only when the data request is built, so it must outlive this call. The
// request callback may be null, unlike the completion callback.
NETX_RESULT FILE_APP_Download(uint32_t selector, uint32_t channelNumber, uint32_t transferType, uint32_t maxBlock,
                              uint32_t fileLength, const uint8_t* buffer, uint32_t cnfTimeout, uint32_t procTimeout,
                              const char* name, FILE_APP_DOWNLOAD_REQUEST_FN request, FILE_APP_DOWNLOAD_DONE_FN done)
{
    if (running(kDownload))
        return NETX_SYSTEM_RecordError(FILE_W_RUNNING, kFacUpload | 0x11, 0, 0, 0);
    CHANNELINSTANCE* ch = select(selector);
    if (!buffer || !ch || !name || !done)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacUpload | 0x12, 0, 0, selector);
    if (nameTooLong(name))
        return NETX_SYSTEM_RecordError(FILE_E_NAME, kFacUpload | 0x13, 0, 0, 0);
    std::memset(&dl(), 0, sizeof dl());
    std::memset(&dctl(), 0, sizeof dctl());
    dl().hChannel = ch;
    dl().pbBuffer = buffer;
    dl().pfnRequest = request;
    dl().pfnDone = done;
    // Matches no block in use, so the CRC of block 0 is computed and not taken as already done.
    dl().ulCrcBlock = 0xFFFFFFFFu;
    dl().ulTransferType = transferType;
    dl().ulRequestedBlockSize = maxBlock;
    dl().ulFileLength = fileLength;
    dl().ulConfirmationTimeout = cnfTimeout;
    dl().ulProcessingTimeout = procTimeout;
    uint32_t at = header(FILE_DOWNLOAD_REQ, 0);
    netx_put_u32(gPacket + at, transferType);
    netx_put_u32(gPacket + at + 4, maxBlock);
    netx_put_u32(gPacket + at + 8, fileLength);
    netx_put_u32(gPacket + at + 12, channelNumber);
    netx_put_u16(gPacket + at + 16, static_cast<uint16_t>(std::strlen(name) + 1));
    at = putName(at + 18, name);
    return startTransfer(kDownload, at, kFacUpload | 0x14);
}

// Call it when the buffer holds the block that was asked for, of the announced length. The data
// must stay unchanged until the next request or the completion, as it is read in a later poll.
NETX_RESULT FILE_APP_DownloadContinue(const uint8_t* buffer)
{
    if (!buffer) {
        dctl().fProcessingError = 1;
        dl().ulResult = FILE_E_DL_PROCESSING;
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacUpload | 0x15, 0, 0, 0);
    }
    dl().pbBuffer = buffer;
    dctl().fBlockProcessed = 1;
    return 0;
}

NETX_RESULT FILE_APP_DownloadAbort(void)
{
    return abortTransfer(kDownload, kFacUpload | 0x16);
}

// The table must stay valid until the callback, which also receives the number of names filled. A
// capacity of 0 is refused before anything is sent.
NETX_RESULT FILE_APP_DirectoryList(uint32_t selector, uint32_t channelNumber, uint32_t timeout,
                                   char (*names)[FILE_DIR_NAME], uint32_t capacity, FILE_APP_DIRLIST_DONE_FN done)
{
    if (dirCtl().ulState != 0)
        return NETX_SYSTEM_RecordError(FILE_W_RUNNING, kFacUpload | 0x21, 0, 0, 0);
    CHANNELINSTANCE* ch = select(selector);
    if (!ch || !names || !done)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacUpload | 0x22, 0, 0, selector);
    if (capacity == 0)
        return NETX_SYSTEM_RecordError(FILE_E_DIR_FULL, kFacUpload | 0x23, 0, 0, 0);
    std::memset(&dir(), 0, sizeof dir());
    std::memset(&dirCtl(), 0, sizeof dirCtl());
    dir().hChannel = ch;
    dir().ulChannelNumber = channelNumber;
    dir().pachNames = names;
    dir().ulCapacity = capacity;
    dir().ulTimeout = timeout;
    dir().ulRetryLimit = FILE_RETRY_LIMIT;
    dir().pfnDone = done;
    uint32_t at = header(FILE_DIR_LIST_REQ, 0);
    netx_put_u32(gPacket + at, channelNumber);
    const int32_t rc = put(ch, at + 4);
    if (rc != CIFX_NO_ERROR) {
        // Drops the callback too: this failure is reported by the return value alone.
        std::memset(&dir(), 0, sizeof dir());
        return NETX_SYSTEM_RecordError(static_cast<NETX_RESULT>(rc), kFacUpload | 0x24, 0, 0, 0);
    }
    dirCtl().ulRequestTick = NETX_SYSTEM_GetMsTick();
    dirCtl().ulState = 2;
    return 0;
}

NETX_RESULT FILE_APP_Delete(uint32_t selector, uint32_t channelNumber, uint32_t timeout, const char* name,
                            FILE_APP_DONE_FN done)
{
    CHANNELINSTANCE* ch = select(selector);
    if (!ch || !name || !done)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSimple | 0x11, 0, 0, selector);
    if (nameTooLong(name))
        return NETX_SYSTEM_RecordError(FILE_E_NAME, kFacSimple | 0x12, 0, 0, 0);
    // Data part: channel number at 0, name length at 4, name from 6. A delete already running is
    // noticed only in startSimple, before the put.
    uint32_t at = header(FILE_DELETE_REQ, 0);
    netx_put_u32(gPacket + at, channelNumber);
    netx_put_u16(gPacket + at + 4, static_cast<uint16_t>(std::strlen(name) + 1));
    at = putName(at + 6, name);
    return startSimple(file_app_tFileDeleteData, ch, at, timeout, done, kFacSimple | 0x100);
}

// The target must have room for 16 bytes and stay valid until the callback; it is written only
// when the request succeeds.
NETX_RESULT FILE_APP_Md5(uint32_t selector, uint32_t channelNumber, uint32_t timeout, const char* name, uint8_t* md5,
                         FILE_APP_DONE_FN done)
{
    CHANNELINSTANCE* ch = select(selector);
    if (!ch || !name || !md5 || !done)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSimple | 0x21, 0, 0, selector);
    if (nameTooLong(name))
        return NETX_SYSTEM_RecordError(FILE_E_NAME, kFacSimple | 0x22, 0, 0, 0);
    uint32_t at = header(FILE_MD5_REQ, 0);
    netx_put_u32(gPacket + at, channelNumber);
    netx_put_u16(gPacket + at + 4, static_cast<uint16_t>(std::strlen(name) + 1));
    at = putName(at + 6, name);
    const NETX_RESULT rc = startSimple(file_app_tFileMD5Data, ch, at, timeout, done, kFacSimple | 0x200);
    // Set only after an accepted start, so a call refused because another is running does not
    // redirect the digest of that one.
    if (rc == 0)
        file_app_tFileMD5Data.pbMd5 = md5;
    return rc;
}

NETX_RESULT FILE_APP_Rename(uint32_t selector, uint32_t channelNumber, uint32_t timeout, const char* from,
                            const char* to, FILE_APP_DONE_FN done)
{
    CHANNELINSTANCE* ch = select(selector);
    if (!ch || !from || !to || !done)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSimple | 0x31, 0, 0, selector);
    if (nameTooLong(from) || nameTooLong(to))
        return NETX_SYSTEM_RecordError(FILE_E_NAME, kFacSimple | 0x32, 0, 0, 0);
    uint32_t at = header(FILE_RENAME_REQ, 0);
    netx_put_u32(gPacket + at, channelNumber);
    netx_put_u16(gPacket + at + 4, static_cast<uint16_t>(std::strlen(from) + 1));
    netx_put_u16(gPacket + at + 6, static_cast<uint16_t>(std::strlen(to) + 1));
    // The inner call returns the offset behind the first name, where the second begins. Renaming a
    // to bc stores lengths 2 and 3 and ends at 40 + 8 + 5 = 53.
    at = putName(putName(at + 8, from), to);
    return startSimple(file_app_tFileRenameData, ch, at, timeout, done, kFacSimple | 0x300);
}

// Goes to the system channel without a selector. The top bit of the argument is for this function
// only: it says that no volume name follows and is removed before sending.
NETX_RESULT FILE_APP_Format(uint32_t timeout, uint32_t argument, const char* volume, FILE_APP_DONE_FN done)
{
    CHANNELINSTANCE* ch = select(FILE_SELECT_SYSTEM);
    if (!ch || !done || (!(argument & 0x80000000u) && !volume))
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacSimple | 0x41, 0, 0, 0);
    uint32_t at = header(FILE_FORMAT_REQ, 0);
    netx_put_u32(gPacket + at, argument & 0x7FFFFFFFu);
    netx_put_u32(gPacket + at + 4, 0);
    at += 8;
    if (!(argument & 0x80000000u)) {
        if (nameTooLong(volume))
            return NETX_SYSTEM_RecordError(FILE_E_NAME, kFacSimple | 0x42, 0, 0, 0);
        at = putName(at, volume);
    }
    return startSimple(file_app_tFileFormatData, ch, at, timeout, done, kFacSimple | 0x400);
}

// Sorts confirmations by command. Packets of this module return what their handler reports, 0 in
// most cases; the not-mine code tells the dispatcher that another module may own the packet.
NETX_RESULT FILE_APP_HandleConfirmation(NETX_APP_T*, const uint8_t* p)
{
    if (!p)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacConfirmation | 2, 0, 0, 0);
    const uint32_t length = netx_get_u32(p + NETX_PKT_LEN);
    const bool ok = netx_get_u32(p + NETX_PKT_STATE) == 0;
    switch (netx_get_u32(p + NETX_PKT_CMD)) {
    case FILE_UPLOAD_CNF:
        return uploadStarted(p);
    case FILE_UPLOAD_DATA_CNF:
        return uploadData(p);
    case FILE_UPLOAD_ABORT_CNF:
        return abortConfirmation(kUpload, p);
    case FILE_DOWNLOAD_CNF:
        return downloadStarted(p);
    case FILE_DOWNLOAD_DATA_CNF:
        return downloadData(p);
    case FILE_DOWNLOAD_ABORT_CNF:
        return abortConfirmation(kDownload, p);
    case FILE_DIR_LIST_CNF:
        return dirConfirmation(p);
    // A confirmation carries the command of its request plus 1.
    case FILE_DELETE_REQ + 1:
        return finishSimple(file_app_tFileDeleteData, p);
    case FILE_MD5_REQ + 1:
        // Copied before finishSimple, which clears the pending flag and runs the callback that
        // wants to read the digest. Without a pending request the pointer may be stale, so nothing
        // is written.
        if (ok && length >= 16 && file_app_tFileMD5Data.fPending && file_app_tFileMD5Data.pbMd5)
            std::memcpy(file_app_tFileMD5Data.pbMd5, p + NETX_PACKET_HEADER, 16);
        return finishSimple(file_app_tFileMD5Data, p);
    case FILE_RENAME_REQ + 1:
        return finishSimple(file_app_tFileRenameData, p);
    case FILE_FORMAT_REQ + 1:
        // Unlike the digest, these two words are kept even when the status reports an error.
        if (length >= 8 && file_app_tFileFormatData.fPending) {
            file_app_tFileFormatData.aulFormat[0] = netx_get_u32(p + NETX_PACKET_HEADER);
            file_app_tFileFormatData.aulFormat[1] = netx_get_u32(p + NETX_PACKET_HEADER + 4);
        }
        return finishSimple(file_app_tFileFormatData, p);
    default:
        return FILE_E_NOT_MINE; // offered to the next module; nothing to record
    }
}

// Must be called regularly, for retries, timeouts and the progress of transfers happen only here.
// The caller gets a pointer to the live counters, not a copy. The return value is that of the
// upload step; the other services report through their callbacks.
NETX_RESULT FILE_APP_Poll(FILE_APP_COUNTERS_T** counters)
{
    if (counters)
        *counters = &file_app_tPacketCounter;
    const NETX_RESULT rc = transferStep(kUpload);
    transferStep(kDownload);
    simpleTimeout(file_app_tFileDeleteData);
    simpleTimeout(file_app_tFileMD5Data);
    dirStep();
    simpleTimeout(file_app_tFileRenameData);
    simpleTimeout(file_app_tFileFormatData);
    return rc;
}

} // extern "C"
