#pragma once
// The host side of the netX firmware's file services over mailbox packets:
// upload and download in numbered blocks checked by a running CRC-32, their
// aborts, directory list, delete, MD5, rename and format. Every request
// goes straight into the channel's send mailbox; confirmations come through
// the mailbox dispatch, and the multi-packet services advance once per
// cyclic step (FILE_APP_Poll).

#include "NetxApp.h"
#include "NetxTypes.h"

#include <stdint.h>

#define FILE_SELECT_SYSTEM 0xFFFFFFFFu
#define FILE_SELECT_COMM 0u
#define FILE_SELECT_BY_IDENTITY 16u
#define FILE_NAME_MAX 15u
#define FILE_RETRY_LIMIT 100u

#define FILE_UPLOAD_REQ 0x1E60u
#define FILE_UPLOAD_CNF 0x1E61u
#define FILE_UPLOAD_DATA_REQ 0x1E6Eu
#define FILE_UPLOAD_DATA_CNF 0x1E6Fu
#define FILE_UPLOAD_ABORT_REQ 0x1E5Eu
#define FILE_UPLOAD_ABORT_CNF 0x1E5Fu
#define FILE_DOWNLOAD_REQ 0x1E62u
#define FILE_DOWNLOAD_CNF 0x1E63u
#define FILE_DOWNLOAD_DATA_REQ 0x1E64u
#define FILE_DOWNLOAD_DATA_CNF 0x1E65u
#define FILE_DOWNLOAD_ABORT_REQ 0x1E66u
#define FILE_DOWNLOAD_ABORT_CNF 0x1E67u
#define FILE_DIR_LIST_REQ 0x1E70u
#define FILE_DIR_LIST_CNF 0x1E71u
#define FILE_MD5_REQ 0x1E68u
#define FILE_DELETE_REQ 0x1E6Au
#define FILE_RENAME_REQ 0x1E7Cu
#define FILE_FORMAT_REQ 0x1ED6u

#define FILE_EXT_SINGLE 0x00u
#define FILE_EXT_FIRST 0x80u
#define FILE_EXT_MIDDLE 0xC0u
#define FILE_EXT_LAST 0x40u

#define FILE_E_BLOCK_SIZE 0xE0500000u
#define FILE_E_NOTHING 0xE0500001u
#define FILE_E_ABORTED 0xE0500002u
#define FILE_E_STATE 0xE0500003u
#define FILE_E_DATA_REQUEST 0xE0500004u
#define FILE_E_CRC_UPLOAD 0xE0500005u
#define FILE_E_DL_BLOCK_SIZE 0xE0500006u
#define FILE_E_DL_NOTHING 0xE0500007u
#define FILE_E_DL_ABORTED 0xE0500008u
#define FILE_E_DL_PROCESSING 0xE0500009u
#define FILE_E_DL_STATE 0xE050000Au
#define FILE_E_DL_CRC 0xE050000Bu
#define FILE_E_TIMEOUT 0xE050000Cu
#define FILE_E_PROCESSING_TIMEOUT 0xE050000Du
#define FILE_E_NAME 0xE050000Eu
#define FILE_E_DIR_FULL 0xE050000Fu
#define FILE_E_DIR_STATE 0xE0500010u
#define FILE_W_RUNNING 0xA0500011u
#define FILE_E_DIR_EXTENSION 0xE0500014u
#define FILE_E_NOT_MINE 0xE0500012u
#define FILE_E_CRC 0xE0500015u
#define FILE_E_NULL_COUNTERS 0xE0500016u
// A transfer or request that was running when the file services started
// again (a restart of the stack): it ends with this result.
#define FILE_E_RESTARTED 0xE050001Bu

#ifdef __cplusplus
extern "C" {
#endif

// (CRC correct, block number from 1, number of blocks, data length, buffer)
typedef NETX_RESULT (*FILE_APP_UPLOAD_DATA_FN)(uint32_t ulCrcOk, uint32_t ulBlock, uint32_t ulBlocks,
                                               uint32_t ulLength, uint8_t* pbBuffer);
// (result, block size): once per started upload.
typedef void (*FILE_APP_UPLOAD_DONE_FN)(NETX_RESULT* ptResult, uint32_t* pulBlockSize);
// (result): once per request of the single-packet services.
typedef void (*FILE_APP_DONE_FN)(NETX_RESULT* ptResult);

typedef struct
{
    uint32_t ulRequestedBlockSize;
    FILE_APP_UPLOAD_DATA_FN pfnData;
    FILE_APP_UPLOAD_DONE_FN pfnDone;
    uint32_t ulBlockSize;
    uint32_t ulFileLength;
    NETX_RESULT ulResult;
    uint32_t ulBlocks;
    uint32_t ulLastBlock;
    CHANNELINSTANCE* hChannel;
    uint8_t* pbBuffer;
    uint32_t ulConfirmationTimeout;
    uint32_t ulProcessingTimeout;
    uint32_t ulCrc;
    uint32_t ulRetryLimit;
} FILE_APP_UPLOAD_DATA_T;

typedef struct
{
    uint32_t ulState;
    uint32_t fStartRequest;
    uint32_t fConfirmation;
    uint32_t fConfirmationError;
    uint32_t fDataConfirmation;
    uint32_t fDataConfirmationError;
    uint32_t fBlockProcessed;
    uint32_t fAbortConfirmation;
    uint32_t fAbortConfirmationError;
    uint32_t fCrcError;
    uint32_t fAbortRequest;
    uint32_t fProcessingError;
    uint32_t ulRequestTick;
    uint32_t ulDataRequestTick;
    uint32_t ulAbortRequestTick;
    uint32_t ulProcessingTick;
    uint32_t ulRetries;
} FILE_APP_UPLOAD_CTRL_T;

// Download: (block number from 1, number of blocks, block length) before
// each block after the first; the caller answers with
// FILE_APP_DownloadContinue.
typedef NETX_RESULT (*FILE_APP_DOWNLOAD_REQUEST_FN)(uint32_t ulBlock, uint32_t ulBlocks, uint32_t ulLength);
// (result, block size, 0): once per started download.
typedef void (*FILE_APP_DOWNLOAD_DONE_FN)(NETX_RESULT* ptResult, uint32_t* pulBlockSize, void* pvUnused);

typedef struct
{
    uint32_t ulRequestedBlockSize;
    FILE_APP_DOWNLOAD_REQUEST_FN pfnRequest;
    FILE_APP_DOWNLOAD_DONE_FN pfnDone;
    uint32_t ulBlockSize;
    uint32_t ulFileLength;
    NETX_RESULT ulResult;
    uint32_t ulBlocks;
    uint32_t ulBlock; // the block in flight, from 0
    CHANNELINSTANCE* hChannel;
    const uint8_t* pbBuffer;
    uint32_t ulConfirmationTimeout;
    uint32_t ulProcessingTimeout;
    uint32_t ulCrc;      // running CRC up to and including the block in flight
    uint32_t ulCrcBlock; // the block number ulCrc belongs to (0xFFFFFFFF none)
    uint32_t ulCrcBefore;
    uint32_t ulRetryLimit;
    uint32_t ulTransferType;
} FILE_APP_DOWNLOAD_DATA_T;

typedef FILE_APP_UPLOAD_CTRL_T FILE_APP_DOWNLOAD_CTRL_T;

#define FILE_DIR_NAME 16u
typedef struct FILE_APP_DIRLIST_DATA_Ttag FILE_APP_DIRLIST_DATA_T;
// (record, number of names): once per started list.
typedef void (*FILE_APP_DIRLIST_DONE_FN)(FILE_APP_DIRLIST_DATA_T* ptRecord, uint32_t ulNames);
struct FILE_APP_DIRLIST_DATA_Ttag
{
    NETX_RESULT ulResult;
    char szLastName[FILE_DIR_NAME + 1];
    uint32_t ulLastSize;
    uint8_t bLastType;
    CHANNELINSTANCE* hChannel;
    uint32_t ulChannelNumber;
    char (*pachNames)[FILE_DIR_NAME];
    uint32_t ulCapacity;
    uint32_t ulFilled;
    uint32_t ulTimeout;
    uint32_t ulRetryLimit;
    FILE_APP_DIRLIST_DONE_FN pfnDone;
};

typedef struct
{
    uint32_t ulState; // 0 idle, 1 request, 2 waiting, 3 done
    uint32_t fStartRequest;
    uint32_t fConfirmation;
    uint32_t ulExtension;
    uint32_t ulRequestTick;
    uint32_t ulRetries;
    uint32_t fNext; // the next request carries the last name
} FILE_APP_DIRLIST_CTRL_T;

typedef struct
{
    uint32_t fPending;
    FILE_APP_DONE_FN pfnDone;
    NETX_RESULT ulResult;
    uint32_t ulRequestTick;
    uint32_t ulTimeout;
    uint8_t* pbMd5;        // MD5 only
    uint32_t aulFormat[2]; // format only
} FILE_APP_SIMPLE_T;

typedef struct
{
    uint32_t ulUploadRequests;
    uint32_t ulUploadConfirmations;
    uint32_t ulUploadDataRequests;
    uint32_t ulUploadDataConfirmations;
    uint32_t ulUploadAborts;
    uint32_t ulUploadErrors;
    uint32_t ulSimpleRequests;
    uint32_t ulSimpleConfirmations;
    uint32_t ulUnexpected;
} FILE_APP_COUNTERS_T;

extern const uint32_t file_app_Crc32Table[256];
extern FILE_APP_UPLOAD_DATA_T file_app_tFileUploadData;
extern FILE_APP_UPLOAD_CTRL_T file_app_tFileUploadStateMachineCtrlData;
extern FILE_APP_DOWNLOAD_DATA_T file_app_tFileDownloadData;
extern FILE_APP_DOWNLOAD_CTRL_T file_app_tFileDownloadStateMachineCtrlData;
extern FILE_APP_DIRLIST_DATA_T file_app_tFileDirectoryListData;
extern FILE_APP_DIRLIST_CTRL_T file_app_tFileDirectoryListStateMachineCtrlData;
extern FILE_APP_SIMPLE_T file_app_tFileDeleteData;
extern FILE_APP_SIMPLE_T file_app_tFileMD5Data;
extern FILE_APP_SIMPLE_T file_app_tFileRenameData;
extern FILE_APP_SIMPLE_T file_app_tFileFormatData;
extern FILE_APP_COUNTERS_T file_app_tPacketCounter;
extern NETX_APP_T* file_app_ptApp;

// IEEE 802.3 CRC-32 continued over data (start with 0).
uint32_t FILE_APP_Crc32(uint32_t ulCrc, const uint8_t* pbData, uint32_t ulLength);

NETX_RESULT FILE_APP_Init(void);
NETX_RESULT FILE_APP_Upload(uint32_t ulSelector, uint32_t ulChannelNumber, uint32_t ulBlockSize, uint8_t* pbBuffer,
                            uint32_t ulConfirmationTimeout, uint32_t ulProcessingTimeout, const char* pszName,
                            FILE_APP_UPLOAD_DATA_FN pfnData, FILE_APP_UPLOAD_DONE_FN pfnDone);
NETX_RESULT FILE_APP_UploadContinue(uint8_t* pbBuffer);
NETX_RESULT FILE_APP_UploadAbort(void);
NETX_RESULT FILE_APP_Download(uint32_t ulSelector, uint32_t ulChannelNumber, uint32_t ulTransferType,
                              uint32_t ulMaxBlockSize, uint32_t ulFileLength, const uint8_t* pbBuffer,
                              uint32_t ulConfirmationTimeout, uint32_t ulProcessingTimeout, const char* pszName,
                              FILE_APP_DOWNLOAD_REQUEST_FN pfnRequest, FILE_APP_DOWNLOAD_DONE_FN pfnDone);
NETX_RESULT FILE_APP_DownloadContinue(const uint8_t* pbBuffer);
NETX_RESULT FILE_APP_DownloadAbort(void);
NETX_RESULT FILE_APP_DirectoryList(uint32_t ulSelector, uint32_t ulChannelNumber, uint32_t ulTimeout,
                                   char (*pachNames)[FILE_DIR_NAME], uint32_t ulCapacity,
                                   FILE_APP_DIRLIST_DONE_FN pfnDone);
NETX_RESULT FILE_APP_Delete(uint32_t ulSelector, uint32_t ulChannelNumber, uint32_t ulTimeout, const char* pszName,
                            FILE_APP_DONE_FN pfnDone);
NETX_RESULT FILE_APP_Md5(uint32_t ulSelector, uint32_t ulChannelNumber, uint32_t ulTimeout, const char* pszName,
                         uint8_t* pbMd5, FILE_APP_DONE_FN pfnDone);
NETX_RESULT FILE_APP_Rename(uint32_t ulSelector, uint32_t ulChannelNumber, uint32_t ulTimeout, const char* pszOld,
                            const char* pszNew, FILE_APP_DONE_FN pfnDone);
NETX_RESULT FILE_APP_Format(uint32_t ulTimeout, uint32_t ulArgument, const char* pszVolume, FILE_APP_DONE_FN pfnDone);
NETX_RESULT FILE_APP_HandleConfirmation(NETX_APP_T* ptApp, const uint8_t* ptPacket);
NETX_RESULT FILE_APP_Poll(FILE_APP_COUNTERS_T** pptCounters);

#ifdef __cplusplus
}
#endif
