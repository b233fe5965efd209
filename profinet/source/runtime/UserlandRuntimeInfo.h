#pragma once
// The gateway's PROFINET state for the rest of the instrument: seven small
// text files (no line end, rewritten whole) in "/run/ox-profinet" (through
// oxPath):
//   master_connection  "Yes" while a controller is connected, else "No"
//   master_devicename  the connected controller's station name (raw bytes)
//   master_ipaddress   its IPv4 address, dotted decimal
//   devicename         the device's own station name
//   ipaddress, netmask, gateway  its own addresses, dotted decimal
// They follow the parameter store's accepted writes (change callbacks) and
// the controller connections the PROFINET application reports. At start and
// after a factory reset of the names and addresses (reset code 4 or 8) the
// stored values come from the netX's remanent data file "PNSREM.DAT".
//
// One instance (getInstance), created on first use, which attaches the
// callbacks; it removes the directory when the program ends.

#include "NetxTypes.h"
#include "ParamStore.h"
#include "TrackObject.h"

#include <QDir>
#include <QFile>

#include <cstdint>

class UserlandRuntimeInfo : public TrackObject
{
public:
    static UserlandRuntimeInfo& getInstance();
    ~UserlandRuntimeInfo() override;
    UserlandRuntimeInfo(const UserlandRuntimeInfo&) = delete;
    UserlandRuntimeInfo& operator=(const UserlandRuntimeInfo&) = delete;

    // Opens the file below the directory write-only, truncating; false
    // (logged, counted) when it cannot, and later writes to it do nothing.
    bool createFile(QFile& file, const QString& name);
    // Replaces the file's contents.
    void updateFile(QFile& file, const char* data, qint64 length);
    // The value in dotted decimal, most significant byte first.
    void updateIpFile(QFile& file, uint32_t value);
    void updateConnectionFile(bool connected);
    // A controller connection: its station name (the u16 length at entry
    // offset 14, the bytes from offset 16, at most the 275 the entry holds)
    // and its address (u32 at offset 10). A null entry empties both files.
    void updateMasterInfo(int32_t index, const uint8_t* arCheckEntry);
    // Starts reading the station name and addresses from "PNSREM.DAT"; a
    // request while one runs is ignored with a warning.
    void UpdateFromNetXRemanentData();

    // Parameter change callback of the runtime parameters (reset factory
    // reset code, IP address, net mask, gateway, name of station,
    // connection loss state). Acts for accepted writes only; always 0.
    static uint32_t CbfParameterChanged(const PARAM_DATA_T* ptParam, uint32_t ulIndex, uint32_t ulOperation,
                                        void* pvBuffer, uint32_t ulBufferSize, uint16_t usSource, uint32_t ulPhase);
    // Upload callbacks of "PNSREM.DAT".
    static NETX_RESULT remanentDataBlockReceived(uint32_t ulCrcOk, uint32_t ulBlock, uint32_t ulBlocks,
                                                 uint32_t ulLength, uint8_t* pbBuffer);
    static void CbfNotificationFileUploadComplete(NETX_RESULT* ptResult, uint32_t* pulBlockSize);

    // Whether an upload of the remanent data runs.
    static bool uploadRunning();

    static const char* const kDirectory;
    // The part of "PNSREM.DAT" the gateway uses.
    static constexpr uint32_t kRemanentSize = 266;
    static constexpr uint32_t kMasterNameOffset = 16;
    static constexpr uint32_t kMasterNameMax = 275;

private:
    UserlandRuntimeInfo();

    QDir mDir;
    QFile mMasterConnection;
    QFile mMasterDevicename;
    QFile mMasterIpaddress;
    QFile mDevicename;
    QFile mIpaddress;
    QFile mNetmask;
    QFile mGateway;
};
