/*
 * Mirrors the PROFINET name, addresses and connection state into small text files. The constructor
 * opens the files and then installs two hooks, through which parameter writes and controller
 * reports reach the update functions. A factory reset starts an upload of the remanent file; its
 * completion callback does not write the text files itself but stores the values as parameters,
 * and those writes come back through CbfParameterChanged. The upload buffer doubles as the sign
 * that an upload runs, and a bit mask next to it notes which values were set meanwhile.
 */
#include "UserlandRuntimeInfo.h"

#include "NetxFile.h"
#include "NetxSystem.h"
#include "OxRoot.h"
#include "PnsApp.h"

#include <QFileInfo>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

const char* const UserlandRuntimeInfo::kDirectory = "/run/ox-profinet";

namespace {

// The remanent data's buffer: set exactly while an upload runs.
std::unique_ptr<uint8_t[]> gFileDataPtr;

// The settings written while the upload ran (a DCP set of the station
// name, for one): newer than what the upload read, so it leaves them.
enum : uint32_t { kSetStation = 1, kSetIp = 2, kSetMask = 4, kSetGateway = 8 };
// A mask of the flags above, cleared when an upload starts and read when it completes.
uint32_t gSetDuringUpload;

// The remanent data as the gateway uses it.
constexpr uint32_t kStationOffset = 14;
// The fields follow each other without gaps: 14 + 240 = 254, then 4 bytes each at 254, 258 and
// 262, which ends at 266, the value of kRemanentSize.
constexpr uint32_t kStationSize = 240;
constexpr uint32_t kIpOffset = 254;
constexpr uint32_t kMaskOffset = 258;
constexpr uint32_t kGatewayOffset = 262;
constexpr uint32_t kTransferTimeoutMs = 10000;
// Remanent values come from the netX's store, so the parameters' writable
// flag is asked (not the application's own source).
constexpr uint16_t kRemanentSource = 50;

constexpr uint16_t kResetNamesAndAddresses = 4;
constexpr uint16_t kResetAll = 8;

std::string hex(uint32_t v)
{
    // Eight hex digits and the terminator are the longest result for 32 bits.
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

// Adapts the plain function pointer of the PROFINET application to the member function, which
// needs the instance.
void updateMasterInfoHook(uint32_t index, const uint8_t* entry)
{
    UserlandRuntimeInfo::getInstance().updateMasterInfo(static_cast<int32_t>(index), entry);
}

} // namespace

UserlandRuntimeInfo& UserlandRuntimeInfo::getInstance()
{
    // Constructed by the first call and destroyed at program end, which is when the destructor
    // takes the directory away.
    static UserlandRuntimeInfo instance;
    return instance;
}

UserlandRuntimeInfo::UserlandRuntimeInfo()
    : TrackObject("UserlandRuntimeInfo")
{
    const QString path = oxPath(QString::fromLatin1(kDirectory)) + "/";
    mDir.setPath(path);
    QDir().mkpath(path); // a failure shows at the files
    // The two name files and the controller's address stay empty until a value arrives; the other
    // files get a defined start value. The lengths passed are those of the texts without their
    // terminator.
    if (createFile(mMasterConnection, "master_connection"))
        updateFile(mMasterConnection, "No", 2);
    createFile(mMasterDevicename, "master_devicename");
    createFile(mMasterIpaddress, "master_ipaddress");
    createFile(mDevicename, "devicename");
    if (createFile(mIpaddress, "ipaddress"))
        updateFile(mIpaddress, "0.0.0.0", 7);
    if (createFile(mNetmask, "netmask"))
        updateFile(mNetmask, "0.0.0.0", 7);
    if (createFile(mGateway, "gateway"))
        updateFile(mGateway, "0.0.0.0", 7);
    // Attached last, after the files have been opened and given their start values, so that a
    // callback does not find them half set up.
    param_user_pfnRuntimeInfo = &UserlandRuntimeInfo::CbfParameterChanged;
    pns_user_pfnUpdateMasterInfo = &updateMasterInfoHook;
}

UserlandRuntimeInfo::~UserlandRuntimeInfo()
{
    // A hook is cleared only while it still points here, so one that was installed later by
    // someone else stays in place.
    if (param_user_pfnRuntimeInfo == &UserlandRuntimeInfo::CbfParameterChanged)
        param_user_pfnRuntimeInfo = nullptr;
    if (pns_user_pfnUpdateMasterInfo == &updateMasterInfoHook)
        pns_user_pfnUpdateMasterInfo = nullptr;
    // The directory goes while the files are still open, which Linux allows: the names vanish at
    // once and the contents when the files are closed.
    QDir(mDir.absolutePath()).removeRecursively();
    for (QFile* f : {&mMasterConnection, &mMasterDevicename, &mMasterIpaddress, &mDevicename, &mIpaddress,
                     &mNetmask, &mGateway})
        f->close();
    gFileDataPtr.reset();
}

bool UserlandRuntimeInfo::createFile(QFile& file, const QString& name)
{
    file.setFileName(mDir.absoluteFilePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        TRACK_ERROR("Cannot create file'" << file.fileName() << "': " << file.errorString());
        return false;
    }
    return true;
}

// The length is passed separately, so data needs no terminator and may hold any bytes. For a file
// that could not be opened the call ends after the trace output.
void UserlandRuntimeInfo::updateFile(QFile& file, const char* data, qint64 length)
{
    if (getLogger()->isTraceEnabled())
        TRACK_TRACE("updateFile" << "(): " << QFileInfo(file.fileName()).fileName() << " = "
                                 << std::string(data, static_cast<size_t>(length)));
    if (!file.isOpen())
        return;
    // Emptied first because the new text may be shorter: "No" written over "Yes" would otherwise
    // leave "Nos".
    file.resize(0);
    file.seek(0);
    file.write(data, length);
    // The file stays open between updates, so without the flush the text could remain in Qt's
    // buffer, unseen by readers.
    file.flush();
}

void UserlandRuntimeInfo::updateIpFile(QFile& file, uint32_t value)
{
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>((value >> 24) & 0xFFu),
                                static_cast<int>((value >> 16) & 0xFFu), static_cast<int>((value >> 8) & 0xFFu),
                                static_cast<int>(value & 0xFFu));
    updateFile(file, text, n);
}

void UserlandRuntimeInfo::updateConnectionFile(bool connected)
{
    if (connected)
        updateFile(mMasterConnection, "Yes", 3);
    else
        updateFile(mMasterConnection, "No", 2);
}

void UserlandRuntimeInfo::updateMasterInfo(int32_t, const uint8_t* entry)
{
    if (!entry) {
        updateFile(mMasterDevicename, "", 0);
        updateFile(mMasterIpaddress, "", 0);
        return;
    }
    // The length comes from the controller: never beyond the entry.
    uint32_t length = netx_get_u16(entry + 14);
    if (length > kMasterNameMax)
        length = kMasterNameMax;
    updateFile(mMasterDevicename, reinterpret_cast<const char*>(entry + kMasterNameOffset), length);
    updateIpFile(mMasterIpaddress, netx_get_u32(entry + 10));
}

void UserlandRuntimeInfo::UpdateFromNetXRemanentData()
{
    if (gFileDataPtr) {
        TRACK_WARN("UpdateFromNetXRemanentData" << "(): Ignored, previous transfer still in progress");
        return;
    }
    // Allocated before the upload starts because the transfer writes into it. It has to stay in
    // place until the completion callback, or the failed start below, releases it.
    gFileDataPtr.reset(new uint8_t[kRemanentSize]());
    gSetDuringUpload = 0;
    const NETX_RESULT rc = FILE_APP_Upload(FILE_SELECT_COMM, 0, kRemanentSize, gFileDataPtr.get(),
                                           kTransferTimeoutMs, kTransferTimeoutMs, "PNSREM.DAT",
                                           &UserlandRuntimeInfo::remanentDataBlockReceived,
                                           &UserlandRuntimeInfo::CbfNotificationFileUploadComplete);
    if (rc != 0) {
        TRACK_ERROR("UpdateFromNetXRemanentData" << "(): Cannot start file transfer (0x" << hex(rc) << ")");
        // Without this a start that failed would look like an upload still running, and later
        // requests would be ignored.
        gFileDataPtr.reset();
    }
}

bool UserlandRuntimeInfo::uploadRunning()
{
    return gFileDataPtr != nullptr;
}

uint32_t UserlandRuntimeInfo::CbfParameterChanged(const PARAM_DATA_T* p, uint32_t, uint32_t op, void*, uint32_t,
                                                  uint16_t source, uint32_t phase)
{
    // Only a write the store took: a refused one leaves the access state in
    // progress, and the file keeps what the parameter still holds.
    if (op != PARAM_OP_WRITE || phase != 2 || !p || !p->pvValue || !p->pbAccessState
        || *p->pbAccessState == PARAM_STATE_IN_PROGRESS)
        return 0;
    // Marks values that something other than the upload has set in the meantime. The write-back at
    // the end runs with the buffer still present and is told apart by its source. Other parameters
    // add no bit.
    if (gFileDataPtr && source != kRemanentSource) {
        gSetDuringUpload |= p == &PARAM_USER_tPROFINETNameOfStation ? kSetStation
                            : p == &PARAM_USER_tPROFINETIpAddr      ? kSetIp
                            : p == &PARAM_USER_tPROFINETNetMask     ? kSetMask
                            : p == &PARAM_USER_tPROFINETGateway     ? kSetGateway
                                                                    : 0u;
    }
    UserlandRuntimeInfo& info = getInstance();
    const uint8_t* value = static_cast<const uint8_t*>(p->pvValue);
    if (p == &PARAM_USER_tPROFINETResetFactoryResetCode) {
        uint16_t code;
        // Copied bytewise, since the value is only known as a byte pointer here.
        std::memcpy(&code, value, sizeof code);
        if (code == kResetNamesAndAddresses || code == kResetAll)
            info.UpdateFromNetXRemanentData();
    } else if (p == &PARAM_USER_tPROFINETIpAddr || p == &PARAM_USER_tPROFINETNetMask
               || p == &PARAM_USER_tPROFINETGateway) {
        uint32_t v;
        std::memcpy(&v, value, sizeof v);
        QFile& file = p == &PARAM_USER_tPROFINETIpAddr ? info.mIpaddress
                      : p == &PARAM_USER_tPROFINETNetMask ? info.mNetmask
                                                          : info.mGateway;
        info.updateIpFile(file, v);
    } else if (p == &PARAM_USER_tPROFINETNameOfStation) {
        // A name shorter than its field ends at the first zero byte; one that fills the field has
        // no zero and is taken whole. "plc" in a field of 240 elements gives a length of 3.
        const void* zero = std::memchr(value, 0, p->usNumberOfElements);
        const qint64 length = zero ? static_cast<const uint8_t*>(zero) - value : p->usNumberOfElements;
        info.updateFile(info.mDevicename, reinterpret_cast<const char*>(value), length);
    } else if (p == &PARAM_USER_tConnectionLossState) {
        // The parameter tells of a loss, so 0 means connected and anything else means not
        // connected.
        const bool connected = value[0] == 0;
        info.updateConnectionFile(connected);
        if (!connected) {
            info.updateMasterInfo(-1, nullptr);
        } else {
            // Connected again without a new AR (a provider STOP, then RUN):
            // the controller is the one of the AR in data.
            for (uint32_t i = 0; i < PNS_APP_MAX_AR; ++i) {
                // A negative result means that the handle has no check data, so the slot is passed
                // over. The first AR with data supplies the controller's name and address.
                const int32_t check = PNS_APP_FindArCheck(pns_app_atARInData[i]);
                if (check >= 0) {
                    info.updateMasterInfo(check, pns_app_atARCheckData[check]);
                    break;
                }
            }
        }
    }
    return 0;
}

// Accepts a single case: block 1 with exactly kRemanentSize bytes. It then ends the transfer on
// purpose, and this abort is the normal way for the upload to finish. A block with a bad checksum
// is passed over without an error, and any other block is answered with FILE_E_STATE.
NETX_RESULT UserlandRuntimeInfo::remanentDataBlockReceived(uint32_t crcOk, uint32_t block, uint32_t, uint32_t length,
                                                           uint8_t* buffer)
{
    if (!buffer)
        return 0xE0000001u;
    if (!crcOk)
        return 0;
    if (block == 1 && length == kRemanentSize) {
        // The first block holds all the gateway needs.
        FILE_APP_UploadAbort();
        return 0;
    }
    return FILE_E_STATE;
}

void UserlandRuntimeInfo::CbfNotificationFileUploadComplete(NETX_RESULT* result, uint32_t*)
{
    UserlandRuntimeInfo& info = getInstance();
    const NETX_RESULT rc = result ? *result : 0;
    uint8_t* data = gFileDataPtr.get();
    // The abort requested by remanentDataBlockReceived arrives here as FILE_E_ABORTED and means
    // that the data is there. Every other result, 0 included, is logged as a failed transfer and
    // leaves the parameters as they are.
    if (rc == FILE_E_ABORTED && data) {
        struct Stored
        {
            uint32_t set;
            const PARAM_DATA_T* param;
            uint32_t offset, size;
        };
        const Stored stored[] = {{kSetStation, &PARAM_USER_tPROFINETNameOfStation, kStationOffset, kStationSize},
                                 {kSetIp, &PARAM_USER_tPROFINETIpAddr, kIpOffset, 4},
                                 {kSetMask, &PARAM_USER_tPROFINETNetMask, kMaskOffset, 4},
                                 {kSetGateway, &PARAM_USER_tPROFINETGateway, kGatewayOffset, 4}};
        for (const Stored& v : stored) {
            // Skips a value that was set while the upload ran. If the station name was written by
            // DCP in that time, only the three addresses are taken from the file.
            if (!(gSetDuringUpload & v.set))
                PARAM_USER_Parameter(v.param, 0, PARAM_OP_WRITE, data + v.offset, v.size, kRemanentSource);
        }
    } else {
        TRACK_LOG_ERROR(info.getLogger(), "File transfer failed: 0x" << hex(rc));
    }
    // Released last: data points into this buffer, and from here on a new upload may start.
    gFileDataPtr.reset();
}
