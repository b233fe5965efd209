/*
 * Serves record read and write requests inside the packet that brought them: the answer overwrites
 * the request and goes back through NETX_APP_SendResponse. PNS_RECORD_ProcessIndication checks the
 * AR handle, lookup picks the module table row, and move carries the values, calling itself for
 * structure members. The helpers below it report failures as the low half of an error code, and
 * code() adds the read or write half at the end. The recursion depth is a global shared by all
 * levels of move, so it has to be zero again before the next request.
 */
#include "PnsRecord.h"

#include "NetxDpmLayout.h"
#include "NetxRcx.h"
#include "NetxSystem.h"
#include "ParamStore.h"
#include "PnsApp.h"
#include "PnsConfig.h"
#include "NetxApp.h"
#include "NetxFile.h"
#include "NetxUser.h"
#include "ProcessDataMapping.h"

#include <cstring>

namespace {

// Component 0x0B4: records.
const NETX_FACILITY_ID kFacIndication = 0x0B401000u;
// The low bits ORed to a facility tell the recording places apart; 0x100 marks an error code that
// was sent to the controller.
const NETX_FACILITY_ID kFacRead = 0x0B402000u;
const NETX_FACILITY_ID kFacWrite = 0x0B403000u;

// PNIORW error codes: 0xDE80 read / 0xDF80 write, then codes 1 and 2.
const uint32_t kInvalidIndex = 0xB000u;
const uint32_t kInvalidSlot = 0xB200u;
const uint32_t kLength = 0xC000u; // 0xC100 for a write
const uint32_t kTooLong = 0xC300u;
const uint32_t kAnswerLong = 0xB700u;
const uint32_t kRange = 0xB700u;
const uint32_t kAccess = 0xB600u;
const uint32_t kArHandle = 0xB800u;
const uint32_t kOutputData = 0xAB00u;
const uint32_t kStore = 0xA200u;
const uint32_t kConversion = 0xAA00u;

// Joins the two halves: code(true, kInvalidIndex) gives 0xDE80B000. The length error is the one
// code that differs by direction, so code(false, kLength) gives 0xDF80C100, not 0xDF80C000.
uint32_t code(bool read, uint32_t low)
{
    if (!read && low == kLength)
        low = 0xC100u;
    return (read ? 0xDE800000u : 0xDF800000u) | low;
}

// Width of one element of a PROFINET code that converts, 0 when it does not.
uint32_t elementSize(uint32_t type)
{
    // Types 18 and 19 also end in the default 0, but move handles both before it asks for an
    // element size.
    switch (type) {
    case 1:
    case 5:
    case 17:
        return 1;
    case 2:
    case 6:
        return 2;
    case 3:
    case 7:
    case 9:
        return 4;
    case 4:
    case 8:
    case 16:
        return 8;
    default:
        return 0;
    }
}

// Swaps from both ends towards the middle: with n = 4, bytes 0 and 3 and then 1 and 2 change
// places. With n of 0 or 1 nothing moves.
void reverse(uint8_t* v, uint32_t n)
{
    for (uint32_t i = 0; i < n / 2; ++i) {
        const uint8_t t = v[i];
        v[i] = v[n - 1 - i];
        v[n - 1 - i] = t;
    }
}

uint32_t readFailure(uint32_t rc)
{
    return rc == PARAM_I_NOT_PERMITTED ? kAccess : kStore;
}

uint32_t writeFailure(uint32_t rc)
{
    // Both limit violations become one code, so a value above the maximum is answered with
    // 0xDF80B700. Other refusals count as an access error or a store error.
    if (rc == PARAM_I_BELOW_MIN || rc == PARAM_I_ABOVE_MAX)
        return kRange;
    return rc == PARAM_I_NOT_PERMITTED ? kAccess : kStore;
}

// Whether the parameter is mapped into the input image (controller to
// device): those values belong to the controller and are not written by record.
// -1: the scan ran over its budget.
int isOutputData(const PARAM_DATA_T* p)
{
    uint32_t capacity = 0;
    const NETX_USER_PD_MAPPING_T* list = NETX_USER_PD_GetMappingBuffer(0, &capacity);
    const uint32_t start = NETX_SYSTEM_GetMsTick();
    // The list ends at its first entry without a parameter or at its capacity. A missing buffer
    // counts as an empty list, so nothing is then held to be mapped.
    for (uint32_t i = 0; list && i < capacity && list[i].ptParam; ++i) {
        if (list[i].ptParam == p)
            return 1;
        // The unsigned difference stays right when the millisecond tick wraps around.
        if (NETX_SYSTEM_GetMsTick() - start > 1000)
            return -1;
    }
    return 0;
}

uint32_t writeElement(const PARAM_DATA_T* p, uint32_t index, void* value, uint32_t size)
{
    // The mapping is asked before the store is touched: a mapped parameter is refused whatever its
    // value, and a scan that ran out of time refuses the write too, since the answer is then
    // unknown.
    const int mapped = isOutputData(p);
    if (mapped < 0) {
        NETX_SYSTEM_RecordError(NETX_E_TIME_LIMIT, kFacWrite | 1, 0, 0, p->ulId);
        return kConversion;
    }
    if (mapped)
        return kOutputData;
    // The check runs first, so a value the store would refuse is reported without a write being
    // tried.
    uint32_t rc = PARAM_USER_Parameter(p, index, PARAM_OP_CHECK, value, size, 0);
    if (rc == 0)
        rc = PARAM_USER_Parameter(p, index, PARAM_OP_WRITE, value, size, 0);
    return rc ? writeFailure(rc) : 0;
}

// Moves one record (or structure member) between the parameter and the
// record bytes at data (room bytes left); used gets the bytes taken. exact:
// the record must take all of room. Answers the low half of the error code.
uint32_t move(const PARAM_DATA_T* p, uint32_t type, uint32_t count, uint8_t* data, uint32_t room, uint32_t& used,
              bool read, bool exact)
{
    used = 0;
    if (!p)
        return kStore;
    if (type == 18) { // octet string as one block
        // A parameter with 0 elements counts as a single one, so the block is never computed as 0
        // bytes for that reason.
        const uint32_t bytes = PARAM_USER_GetDataTypeSize(p->ulDataType) * (p->usNumberOfElements ? p->usNumberOfElements : 1);
        if (read) {
            // A record of its own must match the requested length, while a structure member only
            // has to fit. With count 32, a member with 40 bytes left is read and takes 32; a
            // record requested with 40 is a length error.
            if (exact ? room != count : room < count)
                return kLength;
            if (count > PNS_RECORD_READ_MAX) {
                NETX_SYSTEM_RecordError(PNS_RECORD_E_LENGTH, kFacRead | 1, 0, 0, count);
                return kTooLong;
            }
            // Zeroed, so bytes the store does not fill reach the controller as zeros and not as
            // stack contents. The limit above keeps count at 1516 or less, inside this buffer of
            // 1525 bytes.
            uint8_t buffer[PNS_RECORD_WRITE_MAX + 1] = {};
            const uint32_t rc = PARAM_USER_Parameter(p, 0, PARAM_OP_READ, buffer, sizeof buffer, 0);
            if (rc != 0)
                return readFailure(rc);
            std::memcpy(data, buffer, count);
            used = count;
            return 0;
        }
        // A record may be shorter than the parameter but not longer. Five bytes for a parameter of
        // 240 are copied into the zeroed buffer, and all 240 are written, so no tail of the old
        // value remains. As a structure member the string takes its full size or whatever room is
        // left.
        const uint32_t take = exact ? room : (room < bytes ? room : bytes);
        if (take > bytes)
            return kLength;
        if (bytes > PNS_RECORD_WRITE_MAX) {
            NETX_SYSTEM_RecordError(PNS_RECORD_E_LENGTH, kFacWrite | 2, 0, 0, bytes);
            return kTooLong;
        }
        uint8_t buffer[PNS_RECORD_WRITE_MAX] = {};
        std::memcpy(buffer, data, take);
        used = take;
        return writeElement(p, 0, buffer, bytes);
    }
    if (type == 19) { // structure: one member after the other
        // A record that is itself a structure counts as depth 1, so ten levels pass and the
        // eleventh is refused. The error returns below skip the decrement;
        // PNS_RECORD_ProcessIndication clears the counter for them.
        if (++pns_record_ulParamRecordRecursionDepth > PNS_RECORD_MAX_DEPTH) {
            NETX_SYSTEM_RecordError(PNS_RECORD_E_DEPTH, read ? kFacRead | 2 : kFacWrite | 3, 0, 0, p->ulId);
            return kConversion;
        }
        // For a structure, pvValue holds an array of pointers to the member parameters, and count
        // is the number of its entries.
        const PARAM_DATA_T* const* members = static_cast<const PARAM_DATA_T* const*>(p->pvValue);
        for (uint32_t i = 0; i < count; ++i) {
            const PARAM_DATA_T* m = members[i];
            if (!m)
                return kStore;
            uint32_t took = 0;
            // Members are not matched exactly, because the bytes left over belong to the members
            // after them. Each one starts where the previous one ended, with the room reduced by
            // the same amount.
            const uint32_t rc = move(m, PNS_USER_GetProfinetType(m->ulDataType), m->usNumberOfElements, data + used,
                                     room - used, took, read, false);
            used += took;
            if (rc != 0)
                return rc;
        }
        --pns_record_ulParamRecordRecursionDepth;
        // Only the outermost structure is compared with the record length, once the sizes of its
        // members have been added up.
        return exact && used != room ? kLength : 0;
    }
    const uint32_t size = elementSize(type);
    // Calculated in 64 bits so that the product cannot wrap: 0x40000000 elements of 4 bytes would
    // come out as 0 in 32 bits and pass as an empty record.
    const uint64_t need = uint64_t(count) * size;
    if (exact ? need != room : need > room)
        return kLength;
    // With the fields in front of the data, both limits end at the same place after the packet
    // header: 40 + 1516 and 32 + 1524 are both 1556.
    if (need > (read ? PNS_RECORD_READ_MAX : PNS_RECORD_WRITE_MAX)) {
        NETX_SYSTEM_RecordError(PNS_RECORD_E_LENGTH, read ? kFacRead | 3 : kFacWrite | 4, 0, 0,
                                static_cast<uint32_t>(need));
        return kTooLong;
    }
    // A type that does not convert has size 0, hence need 0, and can get past the length checks
    // above. It has to stop here, or the loop would report success without moving anything.
    if (size == 0 && count > 0) {
        NETX_SYSTEM_RecordError(PNS_E_DATA_TYPE, read ? kFacRead | 4 : kFacWrite | 5, 0, 0, type);
        return kConversion;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Eight bytes hold the widest element. The store is given the whole buffer, and for
        // narrower types the bytes above size stay zero on a write.
        uint8_t value[8] = {};
        uint8_t* at = data + i * size;
        if (read) {
            const uint32_t rc = PARAM_USER_Parameter(p, i, PARAM_OP_READ, value, sizeof value, 0);
            if (rc != 0)
                return readFailure(rc);
            // Only the first size bytes are turned round. A 4-byte value 0x12345678, held low byte
            // first as 78 56 34 12, leaves as 12 34 56 78.
            reverse(value, size);
            std::memcpy(at, value, size);
        } else {
            std::memcpy(value, at, size);
            reverse(value, size);
            const uint32_t rc = writeElement(p, i, value, sizeof value);
            if (rc != 0)
                return rc;
        }
        used += size;
    }
    return 0;
}

// Finds the row for API, slot, subslot and record index. error is set only when null is returned.
const PNS_USER_MODULE_DATA_T* lookup(const uint8_t* d, bool read, uint32_t& error)
{
    const uint32_t api = netx_get_u32(d + PNS_RECORD_API), slot = netx_get_u32(d + PNS_RECORD_SLOT),
                   subslot = netx_get_u32(d + PNS_RECORD_SUBSLOT), index = netx_get_u32(d + PNS_RECORD_INDEX);
    bool place = false;
    for (uint32_t i = 0; i < PNS_USER_MODULE_ROWS; ++i) {
        const PNS_USER_MODULE_DATA_T& e = pns_user_tModuleData[i];
        if (e.ulApi != api || e.ulSlot != slot || e.ulSubslot != subslot)
            continue;
        // Remembers that the place exists, so a wrong index on a known subslot is answered with
        // 0xB000 and an unknown place with 0xB200.
        place = true;
        if (e.ulRecordIndex == index)
            return &e;
    }
    error = code(read, place ? kInvalidIndex : kInvalidSlot);
    return nullptr;
}

} // namespace

extern "C" {

uint32_t pns_record_ulParamRecordRecursionDepth;
PNS_RECORD_PACKET_COUNTER_T pns_record_tPacketCounter;

// One of the start-up steps that NETX_CONFIG_Startup runs; it is done before the channel is
// registered.
NETX_RESULT PNS_RECORD_Reset(void)
{
    pns_record_ulParamRecordRecursionDepth = 0;
    std::memset(&pns_record_tPacketCounter, 0, sizeof pns_record_tPacketCounter);
    return 0;
}

NETX_RESULT PNS_RECORD_ProcessIndication(NETX_APP_T* app, uint8_t* p)
{
    if (!app || !p)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacIndication | 1, 0, 0, 0);
    CHANNELINSTANCE* ch = static_cast<CHANNELINSTANCE*>(app->hCommChannel);
    const uint32_t cmd = netx_get_u32(p + NETX_PKT_CMD);
    if (cmd != PNS_IND_READ_RECORD && cmd != PNS_IND_WRITE_RECORD) {
        ++pns_record_tPacketCounter.ulOther;
        NETX_SYSTEM_RecordError(PNS_RECORD_E_COMMAND, kFacIndication | 2, 0, 0, cmd);
        uint32_t length = netx_get_u32(p + NETX_PKT_LEN);
        // The length comes from the packet itself, so it is cut to what a packet can hold before
        // the request is sent back with an error status.
        if (length > NETX_PACKET_MAX - NETX_PACKET_HEADER)
            length = NETX_PACKET_MAX - NETX_PACKET_HEADER;
        const NETX_RESULT rc = NETX_APP_SendResponse(ch, p, 0xC0000202u, length, app->ulResponseTimeout);
        return rc ? NETX_SYSTEM_RecordError(rc, kFacIndication | 3 | NETX_FACILITY_PASS_ON, 0, 0, cmd)
                  : PNS_RECORD_E_COMMAND;
    }
    const bool read = cmd == PNS_IND_READ_RECORD;
    ++(read ? pns_record_tPacketCounter.ulRead : pns_record_tPacketCounter.ulWrite);
    uint8_t* d = p + NETX_PACKET_HEADER;
    const uint32_t length = netx_get_u32(d + PNS_RECORD_LENGTH);
    uint32_t error = 0;
    const uint32_t handle = netx_get_u32(d + PNS_RECORD_HANDLE);
    // An AR is accepted when it is already in data or is known from its check indication, so
    // records can be served before cyclic data runs.
    if (PNS_APP_FindArInData(handle) < 0 && PNS_APP_FindArCheck(handle) < 0) {
        error = 0xDF800000u | kArHandle; // for reads too
    } else if (const PNS_USER_MODULE_DATA_T* e = lookup(d, read, error)) {
        uint32_t used = 0, low;
        // move checks each member of a structure against its own limit only, so the length of the
        // whole structure is limited here. The other types are bounded inside move.
        if (e->usRecordType == 19 && length > (read ? PNS_RECORD_READ_MAX : PNS_RECORD_WRITE_MAX)) {
            NETX_SYSTEM_RecordError(PNS_RECORD_E_LENGTH, kFacIndication | 6, 0, 0, length);
            low = kTooLong;
        } else {
            low = move(e->ptRecordParam, e->usRecordType, e->ulRecordCount,
                       d + (read ? PNS_RECORD_READ_DATA : PNS_RECORD_WRITE_DATA), length, used, read, true);
        }
        if (low)
            error = code(read, low);
    }
    // A structure that failed part of the way leaves the depth raised. Without this reset, later
    // requests would start deeper and in the end be refused as nested too far.
    if (pns_record_ulParamRecordRecursionDepth != 0) {
        NETX_SYSTEM_RecordError(PNS_RECORD_I_DEPTH_LEFT, kFacIndication | 4, 0, 0, pns_record_ulParamRecordRecursionDepth);
        pns_record_ulParamRecordRecursionDepth = 0;
    }
    uint32_t answerLength;
    if (read) {
        // The answer to a read carries the 40 bytes of fields plus the data. The sum is 64 bits
        // wide, so a huge requested length is cut down here instead of wrapping to a small one. An
        // error found earlier is kept.
        uint64_t n = uint64_t(length) + 40;
        if (n > NETX_PACKET_MAX - NETX_PACKET_HEADER) {
            n = NETX_PACKET_MAX - NETX_PACKET_HEADER;
            if (!error)
                error = code(true, kAnswerLong);
        }
        answerLength = static_cast<uint32_t>(n);
    } else {
        answerLength = 40;
        // A write answer has no data behind its fields; its length field tells how many bytes were
        // accepted, which is 0 after an error.
        netx_put_u32(d + PNS_RECORD_LENGTH, error ? 0 : length);
    }
    netx_put_u32(d + PNS_RECORD_ERROR, error);
    netx_put_u32(d + PNS_RECORD_ADDITIONAL, 0);
    if (error)
        NETX_SYSTEM_RecordError(error, (read ? kFacRead : kFacWrite) | 0x100, 0, 0, netx_get_u32(d + PNS_RECORD_INDEX));
    // The packet status is 0 even when the record failed: the failure travels in the record's own
    // error field, and the caller learns of it through PNS_RECORD_I_ERROR_ANSWER.
    const NETX_RESULT rc = NETX_APP_SendResponse(ch, p, 0, answerLength, app->ulResponseTimeout);
    if (rc)
        return NETX_SYSTEM_RecordError(rc, kFacIndication | 5 | NETX_FACILITY_PASS_ON, 0, 0, cmd);
    return error ? PNS_RECORD_I_ERROR_ANSWER : 0;
}

} // extern "C"
