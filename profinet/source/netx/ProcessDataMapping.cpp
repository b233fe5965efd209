/*
 * Moves process data between the input and output images and the parameters, following mapping
 * tables that end at an entry with a null ptParam. NETX_USER_PD_RegisterMapping checks a table and
 * keeps it for the cyclic calls: NETX_USER_PD_BuildOutputImage packs parameter values into the
 * output image, and NETX_USER_PD_DistributeInputImage unpacks the input image, or substitute
 * values, into parameters. Both walk with a byte position and a bit offset under the same
 * alignment rules, so a change to one layout needs the same change in the other. They also share
 * the byte-swap flag, which NETX_USER_CbfByteSwapState sets.
 */
#include "ProcessDataMapping.h"

#include "NetxSystem.h"

#include <cstring>

namespace {

// Component 0x015 (process-data mapping).
const NETX_FACILITY_ID kFacBuffer = 0x01501000u;
// The low 12 bits are left free for the place: kFacRegister | 2 gives 0x01502002, component 0x015,
// function 0x02, place 2.
const NETX_FACILITY_ID kFacRegister = 0x01502000u;
const NETX_FACILITY_ID kFacBuild = 0x01503000u;
const NETX_FACILITY_ID kFacDistribute = 0x01504000u;

// Types 13 to 19 and those above 27 make NETX_USER_PD_RegisterMapping refuse the whole table.
bool allowedType(uint32_t t)
{
    return t <= 12 || (t >= 20 && t <= 27);
}

// The width comes from the type, not from the mapped bits, so the buffer must hold 8 bytes. Types
// not listed keep n at 0 and stay unchanged. With n = 4, 11 22 33 44 becomes 44 33 22 11.
void swapBytes(uint8_t* v, uint32_t type)
{
    uint32_t n = 0;
    if (type == 4 || type == 5)
        n = 2;
    else if (type == 6 || type == 7 || type == 10 || type == 11)
        n = 4;
    else if (type == 8 || type == 9 || type == 12)
        n = 8;
    for (uint32_t i = 0; i < n / 2; ++i) {
        const uint8_t t = v[i];
        v[i] = v[n - 1 - i];
        v[n - 1 - i] = t;
    }
}

bool isPadding(const PARAM_DATA_T* p)
{
    return p->usElementFlags & PARAM_ELEMENT_PADDING;
}

// A count of 0 stands for a single value, so such a parameter is still handled once.
uint32_t elements(const PARAM_DATA_T* p)
{
    return p->usNumberOfElements ? p->usNumberOfElements : 1;
}

} // namespace

extern "C" {

NETX_USER_PD_MAPPING_T netX_user_pd_atMappingBufferOutputs[NETX_USER_PD_MAPPING_CAPACITY];
NETX_USER_PD_MAPPING_T netX_user_pd_atMappingBufferInputs[NETX_USER_PD_MAPPING_CAPACITY];
// The read table (direction 0) drives the input image and the write table (direction 1) the output
// image. While one is null, its cyclic call moves no data.
const NETX_USER_PD_MAPPING_T* netX_user_pd_ptProcessDataReadMappingBuffer;
const NETX_USER_PD_MAPPING_T* netX_user_pd_ptProcessDataWriteMappingBuffer;
uint32_t netX_user_pd_btByteSwap;

// After this both directions need a new registration. The zeroed buffers read as empty tables,
// since their first ptParam is null.
NETX_RESULT NETX_USER_PD_Init(void)
{
    netX_user_pd_ptProcessDataReadMappingBuffer = nullptr;
    netX_user_pd_ptProcessDataWriteMappingBuffer = nullptr;
    netX_user_pd_btByteSwap = 0;
    std::memset(netX_user_pd_atMappingBufferOutputs, 0, sizeof netX_user_pd_atMappingBufferOutputs);
    std::memset(netX_user_pd_atMappingBufferInputs, 0, sizeof netX_user_pd_atMappingBufferInputs);
    return 0;
}

// Direction 0 is the one NETX_USER_PD_RegisterMapping ties to the input image, although its buffer
// is named for outputs. The end entry with the null ptParam takes up one place of the capacity.
NETX_USER_PD_MAPPING_T* NETX_USER_PD_GetMappingBuffer(uint32_t dir, uint32_t* capacity)
{
    if (!capacity) {
        NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacBuffer | 1, 0, 0, dir);
        return nullptr;
    }
    if (dir > 1) {
        *capacity = 0;
        NETX_SYSTEM_RecordError(NETX_E_PD_DIRECTION, kFacBuffer | 2, 0, 0, dir);
        return nullptr;
    }
    *capacity = NETX_USER_PD_MAPPING_CAPACITY;
    return dir == 0 ? netX_user_pd_atMappingBufferOutputs : netX_user_pd_atMappingBufferInputs;
}

// Only the pointer is kept, so the table must outlive its registration and keep its end entry. The
// checks come before the assignment: a refused table leaves the earlier one in use.
NETX_RESULT NETX_USER_PD_RegisterMapping(uint32_t dir, const NETX_USER_PD_MAPPING_T* m, uint32_t limitMs)
{
    if (!m)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacRegister | 1, 0, 0, dir);
    const uint32_t start = NETX_SYSTEM_GetMsTick();
    for (uint32_t i = 0; m[i].ptParam; ++i) {
        if (!allowedType(m[i].ptParam->ulDataType))
            return NETX_SYSTEM_RecordError(NETX_E_PD_MAPPING, kFacRegister | 2, 0, 0, i);
    }
    // Measured once after the scan, so it refuses a slow check but does not cut it short. A limit
    // of 0 always refuses, as the elapsed time is at least 0.
    if (NETX_SYSTEM_GetMsTick() - start >= limitMs)
        return NETX_SYSTEM_RecordError(NETX_E_TIME_LIMIT, kFacRegister | 3, 0, 0, limitMs);
    if (dir == 0)
        netX_user_pd_ptProcessDataReadMappingBuffer = m;
    else if (dir == 1)
        netX_user_pd_ptProcessDataWriteMappingBuffer = m;
    else
        return NETX_SYSTEM_RecordError(NETX_E_PD_DIRECTION, kFacRegister | 4, 0, 0, dir);
    return 0;
}

// A failed read or a value that does not fit is remembered in last and the walk goes on, so the
// result is the latest such error. A bit field that does not fit or an exceeded time limit ends
// the build at once, and bytes already written stay in the image.
NETX_RESULT NETX_USER_PD_BuildOutputImage(NETX_APP_T* app)
{
    if (!app)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacBuild | 1, 0, 0, 0);
    if (app->ulOutputLength == 0 || !netX_user_pd_ptProcessDataWriteMappingBuffer)
        return 0;
    if (app->ulProcessingTimeLimitMs == 0)
        return NETX_SYSTEM_RecordError(NETX_E_TIME_LIMIT, kFacBuild | 2, 0, 0, 0);
    const uint32_t start = NETX_SYSTEM_GetMsTick();
    uint8_t* image = app->pbOutputImage;
    const uint32_t length = app->ulOutputLength;
    uint32_t pos = 0, bit = 0;
    // Holds the bits of the current byte in its low half and those running into the next byte in
    // its high half.
    uint16_t acc = 0;
    NETX_RESULT last = 0;
    for (const NETX_USER_PD_MAPPING_T* e = netX_user_pd_ptProcessDataWriteMappingBuffer; e->ptParam; ++e) {
        const PARAM_DATA_T* p = e->ptParam;
        const uint32_t size = e->ulBits;
        if (isPadding(p)) {
            if (size % 8 != 0) {
                // Padding moves the position without writing. 12 bits from offset 3 make 15: one
                // byte further, offset 7.
                bit += size;
                while (bit > 7) {
                    ++pos;
                    bit -= 8;
                    acc = static_cast<uint16_t>(acc >> 8);
                }
            }
        } else if (size % 8 == 0) {
            // A byte-aligned value starts at the next byte: a partly filled
            // bit byte is left to its bit fields.
            if (bit != 0) {
                ++pos;
                bit = 0;
                acc = 0;
            }
            const uint32_t bytes = size / 8;
            for (uint32_t i = 0; i < elements(p); ++i) {
                uint8_t scratch[8] = {};
                const uint32_t rc = PARAM_USER_Parameter(p, i, PARAM_OP_READ, scratch, bytes, 0);
                if (rc != 0) {
                    last = NETX_SYSTEM_RecordError(NETX_E_PARAM_READ, kFacBuild | 3, 0, 0, i);
                    // A failed read sends zeros, not whatever the read may have left in the
                    // buffer.
                    std::memset(scratch, 0, sizeof scratch);
                }
                if (netX_user_pd_btByteSwap)
                    swapBytes(scratch, p->ulDataType);
                if (bytes > 8 || pos + bytes > length) {
                    last = NETX_SYSTEM_RecordError(NETX_E_PD_OUTPUT_SMALL, kFacBuild | 4, 0, 0, pos);
                    // Leaves only this parameter's elements; pos stays, and the next entry is
                    // tried at the same place.
                    break;
                }
                std::memcpy(image + pos, scratch, bytes);
                pos += bytes;
            }
        } else {
            uint8_t scratch[2] = {};
            // 3 bits need 1 byte and 10 bits need 2.
            const uint32_t rc = PARAM_USER_Parameter(p, 0, PARAM_OP_READ, scratch, size / 8 + 1, 0);
            if (rc != 0) {
                last = NETX_SYSTEM_RecordError(NETX_E_PARAM_READ, kFacBuild | 5, 0, 0, 0);
                std::memset(scratch, 0, sizeof scratch);
            }
            const uint16_t value = static_cast<uint16_t>(scratch[0] | scratch[1] << 8);
            // Fields fill from the low bit up. Value 5 in 3 bits at offset 6 gives 0x140: 0x40
            // goes into this byte and 0x01 into the next. The offset becomes 9, so the position
            // moves on one byte, with offset 1 and acc 0x01.
            acc = static_cast<uint16_t>(acc | ((value & ((1u << size) - 1)) << bit));
            const uint32_t bytes = bit + size <= 8 ? 1 : 2;
            if (pos + bytes > length)
                return NETX_SYSTEM_RecordError(NETX_E_PD_OUTPUT_SMALL, kFacBuild | 6, 0, 0, pos);
            image[pos] = static_cast<uint8_t>(acc);
            if (bytes == 2)
                image[pos + 1] = static_cast<uint8_t>(acc >> 8);
            bit += size;
            if (bit > 7) {
                ++pos;
                bit -= 8;
                acc = static_cast<uint16_t>(acc >> 8);
            }
        }
        // Checked after an entry, so the first entry is handled even under a very short limit.
        if (NETX_SYSTEM_GetMsTick() - start >= app->ulProcessingTimeLimitMs)
            return NETX_SYSTEM_RecordError(NETX_E_TIME_LIMIT, kFacBuild | 7, 0, 0, pos);
    }
    return last;
}

// With substitute set, parameters receive their default values in place of image data. With
// statusOnly set, only entries flagged as status are written, and the safe-values state is left
// alone. A failed parameter write is recorded and the walk goes on.
NETX_RESULT NETX_USER_PD_DistributeInputImage(NETX_APP_T* app, uint32_t substitute, uint32_t statusOnly)
{
    if (!app)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, kFacDistribute | 1, 0, 0, 0);
    NETX_RESULT last = 0;
    const NETX_USER_PD_MAPPING_T* m = netX_user_pd_ptProcessDataReadMappingBuffer;
    const uint8_t* image = app->pbInputImage;
    const uint32_t length = app->ulInputLength;
    const uint32_t start = NETX_SYSTEM_GetMsTick();
    if (length != 0 && m) {
        bool subst = false;
        uint32_t pos = 0, bit = 0;
        for (const NETX_USER_PD_MAPPING_T* e = m; e->ptParam; ++e) {
            const PARAM_DATA_T* p = e->ptParam;
            const uint32_t size = e->ulBits;
            if (substitute && !(p->usElementFlags & PARAM_ELEMENT_NO_SUBSTITUTE))
                subst = true;
            if (statusOnly) {
                if (isPadding(p))
                    continue;
                const uint32_t bytes = (size + 7) / 8 * elements(p);
                // A status entry that reaches past the image or is wider than the 8-byte buffer is
                // passed over without an event; the position still advances.
                if ((p->usElementFlags & PARAM_ELEMENT_STATUS) && pos + bytes <= length && bytes <= 8) {
                    uint8_t v[8] = {};
                    std::memcpy(v, image + pos, bytes);
                    if (PARAM_USER_Parameter(p, 0, PARAM_OP_WRITE, v, bytes, 0) != 0)
                        last = NETX_SYSTEM_RecordError(NETX_I_PARAM_WRITE, kFacDistribute | 2, 0, 0, 0);
                }
                pos += bytes;
                continue;
            }
            // Moves the position by the same rule as the build, but has no accumulator to shift.
            if (isPadding(p)) {
                if (size % 8 != 0) {
                    bit += size;
                    while (bit > 7) {
                        ++pos;
                        bit -= 8;
                    }
                }
            } else if (size % 8 == 0) {
                // As in the build: after a partly used bit byte the value
                // starts at the next byte.
                if (bit != 0) {
                    ++pos;
                    bit = 0;
                }
                const uint32_t bytes = size / 8;
                for (uint32_t i = 0; i < elements(p); ++i) {
                    if (bytes > 8 || pos + bytes > length) {
                        last = NETX_SYSTEM_RecordError(NETX_E_PD_INPUT_SHORT, kFacDistribute | 3, 0, 0, pos);
                        break;
                    }
                    uint8_t v[8] = {};
                    if (subst) {
                        if (PARAM_USER_Parameter(p, i, PARAM_OP_READ_DEFAULT, v, bytes, 0) != 0) {
                            // Zeros are written when the default cannot be read. Setting last also
                            // keeps the safe values from being reported active below.
                            last = NETX_SYSTEM_RecordError(NETX_I_PARAM_SUBSTITUTE, kFacDistribute | 4, 0, 0, i);
                            std::memset(v, 0, sizeof v);
                        }
                    } else {
                        std::memcpy(v, image + pos, bytes);
                        // Only image bytes are in the image's order; the
                        // substitute values are already the host's.
                        if (netX_user_pd_btByteSwap)
                            swapBytes(v, p->ulDataType);
                    }
                    if (PARAM_USER_Parameter(p, i, PARAM_OP_WRITE, v, bytes, 0) != 0)
                        last = NETX_SYSTEM_RecordError(NETX_I_PARAM_WRITE, kFacDistribute | 5, 0, 0, i);
                    pos += bytes;
                }
            } else {
                // Bit fields are handled as single values, so an entry with several elements ends
                // the whole distribution.
                if (elements(p) > 1)
                    return NETX_SYSTEM_RecordError(NETX_E_PD_MAPPING, kFacDistribute | 6, 0, 0, 0);
                uint8_t v[2] = {};
                if (subst) {
                    if (PARAM_USER_Parameter(p, 0, PARAM_OP_READ_DEFAULT, v, size / 8 + 1, 0) != 0) {
                        last = NETX_SYSTEM_RecordError(NETX_I_PARAM_SUBSTITUTE, kFacDistribute | 7, 0, 0, 0);
                        std::memset(v, 0, sizeof v);
                    }
                } else {
                    // The second byte is read only when the field runs into it, so a field ending
                    // in the last image byte stays within the length.
                    const uint32_t bytes = bit + size <= 8 ? 1 : 2;
                    if (pos + bytes > length)
                        return NETX_SYSTEM_RecordError(NETX_E_PD_INPUT_SHORT, kFacDistribute | 8, 0, 0, pos);
                    const uint16_t word = static_cast<uint16_t>(image[pos] | (bytes == 2 ? image[pos + 1] << 8 : 0));
                    // The reverse of the packing: 3 bits at offset 6 give mask 0x1C0. Bytes 0x40
                    // and 0x01 form 0x140, and shifted down by 6 that is 5.
                    const uint16_t mask = static_cast<uint16_t>(((1u << size) - 1) << bit);
                    v[0] = static_cast<uint8_t>((word & mask) >> bit);
                }
                if (PARAM_USER_Parameter(p, 0, PARAM_OP_WRITE, v, 1, 0) != 0)
                    last = NETX_SYSTEM_RecordError(NETX_I_PARAM_WRITE, kFacDistribute | 9, 0, 0, 0);
                // The offset advances for substitute values too, so later entries keep their
                // places in the image.
                bit += size;
                while (bit > 7) {
                    ++pos;
                    bit -= 8;
                }
            }
            if (NETX_SYSTEM_GetMsTick() - start >= app->ulProcessingTimeLimitMs)
                return NETX_SYSTEM_RecordError(NETX_E_TIME_LIMIT, kFacDistribute | 10, 0, 0, pos);
        }
    }
    // Reported active only after a substitute of exactly 1 without any failure. With no table or
    // an empty image, last stays 0 and counts as success. The early returns above leave the
    // previous state standing.
    if (!statusOnly)
        netX_app_btSafeValuesActive = (substitute == 1 && last == 0) ? 1 : 0;
    return last;
}

// A null parameter has 0 bits.
uint16_t NETX_USER_PD_GetParamBits(const PARAM_DATA_T* p)
{
    return p ? static_cast<uint16_t>(PARAM_USER_GetDataTypeBits(p->ulDataType)) : 0;
}

uint32_t NETX_USER_CbfByteSwapState(const PARAM_DATA_T* p, uint32_t, uint32_t op, void* buffer, uint32_t,
                                    uint16_t, uint32_t phase)
{
    // Takes the new value only from a write in phase 2 while the access is not in progress. The
    // buffer must hold four bytes; memcpy reads them whatever its alignment. Any nonzero value
    // turns swapping on for later image calls.
    if (op == PARAM_OP_WRITE && phase == 2 && p && buffer && *p->pbAccessState != PARAM_STATE_IN_PROGRESS) {
        uint32_t v;
        std::memcpy(&v, buffer, sizeof v);
        netX_user_pd_btByteSwap = v;
    }
    return 0;
}

} // extern "C"
