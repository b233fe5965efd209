/*
 * Runs operations on typed parameters through one gate, PARAM_USER_Parameter. It checks arguments,
 * type, index and access rights, lets the parameter's callback object, performs the operation and
 * then calls the callback again. Values are changed in place at the address the definition gives,
 * and limits and default come from a block beside it. A refusal is recorded with a place number
 * that tells which step refused. PARAM_APP_ValidateParameterList sends the whole list through the
 * same gate, first for the defaults and then for the current values.
 */
#include "ParamStore.h"

#include "NetxSystem.h"

#include <cstring>

namespace {

// Place codes: component 0x3E0 (parameter store), function by operation.
NETX_RESULT record(NETX_RESULT code, uint32_t op, uint32_t place, const PARAM_DATA_T* p)
{
    // Operation 10 refused at place 6 gives 0x3E00A006. The masks keep a large operation number
    // out of the component bits.
    const NETX_FACILITY_ID fac = 0x3E000000u | ((op & 0xFFu) << 12) | (place & 0xFFFu);
    return NETX_SYSTEM_RecordError(code, fac, 0, 0, p ? p->ulId : 0);
}

bool isString(const PARAM_DATA_T* p)
{
    return p->ulDataType == PARAM_DT_STRING;
}

// With PARAM_ELEMENT_NO_TERMINATOR set the last element is left out: a count of 16 gives 15. A
// count of 0 stays 0 instead of wrapping round to a huge length.
uint32_t usableLength(const PARAM_DATA_T* p)
{
    uint32_t n = p->usNumberOfElements;
    if ((p->usElementFlags & PARAM_ELEMENT_NO_TERMINATOR) && n > 0)
        --n;
    return n;
}

// Copies the bytes instead of casting the pointer, because value, limits and buffer need not be
// aligned for T.
template <typename T>
T load(const void* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Range check of one element against the limits: 0, below, above or the
// type's failure.
template <typename T>
uint32_t inRange(const void* value, const void* limits)
{
    // The limits lie back to back, so for int16_t the minimum is at byte 0 and the maximum at byte
    // 2. Both bounds are themselves allowed values.
    const T v = load<T>(value);
    const T lo = load<T>(limits);
    const T hi = load<T>(static_cast<const uint8_t*>(limits) + sizeof(T));
    if (v < lo)
        return PARAM_I_BELOW_MIN;
    if (v > hi)
        return PARAM_I_ABOVE_MAX;
    return 0;
}

uint32_t checkElement(uint32_t type, const void* value, const void* limits)
{
    switch (type) {
    case 0:
    case 1:
    case 2:
        return inRange<uint8_t>(value, limits);
    case 3:
        return inRange<int8_t>(value, limits);
    case 4:
        return inRange<uint16_t>(value, limits);
    case 5:
        return inRange<int16_t>(value, limits);
    case 6:
    case 11:
        return inRange<uint32_t>(value, limits);
    case 7:
        return inRange<int32_t>(value, limits);
    case 8:
        return inRange<uint64_t>(value, limits);
    case 10:
        return inRange<float>(value, limits);
    case 12:
        return inRange<double>(value, limits);
    case 14:
        // A zero byte in a string passes whatever the limits say, so a short text padded with
        // zeros is accepted even if the minimum is a printable character.
        return *static_cast<const uint8_t*>(value) == 0 ? 0 : inRange<uint8_t>(value, limits);
    default:
        if (type >= 20 && type <= 27)
            return inRange<uint8_t>(value, limits);
        return PARAM_E_DATA_TYPE;
    }
}

// Floating types are compared by value, so 0.0 and -0.0 count as equal although their bytes
// differ, and a NaN counts as changed even against itself.
bool sameElement(uint32_t type, const void* a, const void* b, uint32_t size)
{
    if (type == PARAM_DT_FLOAT)
        return load<float>(a) == load<float>(b);
    if (type == PARAM_DT_DOUBLE)
        return load<double>(a) == load<double>(b);
    return std::memcmp(a, b, size) == 0;
}

bool permitted(const PARAM_DATA_T* p, uint32_t op, uint16_t source)
{
    const uint16_t a = p->usAccessFlags;
    switch (op) {
    case PARAM_OP_READ:
        return a & PARAM_ACCESS_READ;
    case PARAM_OP_GET_NAME:
    case PARAM_OP_GET_SIZE:
    case PARAM_OP_READ_DEFAULT: // checked after the first callback
        return true;
    case PARAM_OP_WRITE:
    case PARAM_OP_CHECK:
        // The application may write without the write flag; other sources need it on the
        // parameter.
        return source == PARAM_SOURCE_APPLICATION || (a & PARAM_ACCESS_WRITE);
    case PARAM_OP_SET_DEFAULT:
        return !(a & (PARAM_ACCESS_NO_SET_DEFAULT | PARAM_ACCESS_NO_DEFAULT_NO_VALIDATE));
    case PARAM_OP_VALIDATE:
        return source == PARAM_SOURCE_APPLICATION
               && !(a & (PARAM_ACCESS_NO_VALIDATE | PARAM_ACCESS_NO_DEFAULT_NO_VALIDATE));
    case PARAM_OP_CHECK_DEFAULT:
        return source == PARAM_SOURCE_APPLICATION;
    default:
        return false;
    }
}

// Write (store true) or check of the buffer's element or string.
uint32_t writeOrCheck(const PARAM_DATA_T* p, uint8_t* element, uint32_t esize, const void* buffer, bool store)
{
    const uint32_t type = p->ulDataType;
    if (isString(p)) {
        const uint32_t n = usableLength(p);
        const uint8_t* s = static_cast<const uint8_t*>(buffer);
        // The whole string is checked before a byte is stored, so a refused string leaves the old
        // one intact.
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t rc = checkElement(type, s + i, p->pvLimits);
            if (rc != 0) {
                *p->pbAccessState = PARAM_STATE_IN_PROGRESS;
                return rc;
            }
        }
        // The comparison has to come before the copy; afterwards both sides would be equal and the
        // state would read unchanged.
        const bool changed = std::memcmp(element, s, n) != 0;
        if (store)
            std::memcpy(element, s, n);
        *p->pbAccessState = changed ? PARAM_STATE_CHANGED : PARAM_STATE_UNCHANGED;
        return 0;
    }
    // A refused single element does not touch the state here. A write was already marked in
    // progress by PARAM_USER_Parameter, while a check keeps the earlier state.
    const uint32_t rc = checkElement(type, buffer, p->pvLimits);
    if (rc != 0)
        return rc;
    const bool changed = !sameElement(type, element, buffer, esize);
    if (store)
        std::memcpy(element, buffer, esize);
    *p->pbAccessState = changed ? PARAM_STATE_CHANGED : PARAM_STATE_UNCHANGED;
    return 0;
}

uint32_t runOperation(const PARAM_DATA_T* p, uint32_t index, uint32_t op, uint8_t* element, uint32_t esize,
                      void* buffer, uint32_t size)
{
    const uint8_t* limits = static_cast<const uint8_t*>(p->pvLimits);
    // The default is the third entry of the limits block: for a 4-byte type the minimum is at 0,
    // the maximum at 4 and the default at 8.
    const uint8_t* def = limits + 2 * esize;
    const uint32_t n = p->usNumberOfElements;
    switch (op) {
    case PARAM_OP_READ: {
        // A string is read as a whole whatever the index. A buffer that is too small gets nothing
        // rather than a part.
        const uint32_t len = isString(p) ? usableLength(p) : esize;
        if (size < len)
            return PARAM_I_BUFFER_SMALL;
        std::memcpy(buffer, element, len);
        return 0;
    }
    case PARAM_OP_GET_NAME:
        // Hands out the pointer to the name, not its text, so the buffer must have room for a
        // pointer. The size argument is not consulted.
        std::memcpy(buffer, &p->pszName, sizeof p->pszName);
        return 0;
    case PARAM_OP_GET_SIZE: {
        // Index 0 of an array asks for the whole array: with ten 2-byte elements index 0 gives 20
        // and index 3 gives 2. The answer is one byte wide.
        const bool whole = isString(p) || (n > 1 && index == 0);
        *static_cast<uint8_t*>(buffer) = static_cast<uint8_t>(whole ? esize * n : esize);
        return 0;
    }
    case PARAM_OP_READ_DEFAULT: {
        if (!(p->usAccessFlags & PARAM_ACCESS_READ))
            return PARAM_I_NOT_PERMITTED;
        if (isString(p)) {
            const uint32_t len = usableLength(p);
            if (size < len)
                return PARAM_I_BUFFER_SMALL;
            // A string's default is a single character, repeated over the usable length.
            std::memset(buffer, *def, len);
            if (!(p->usElementFlags & PARAM_ELEMENT_NO_TERMINATOR) && len > 0)
                static_cast<uint8_t*>(buffer)[len - 1] = 0;
            return 0;
        }
        if (size < esize)
            return PARAM_I_BUFFER_SMALL;
        std::memcpy(buffer, def, esize);
        return 0;
    }
    case PARAM_OP_WRITE:
        return writeOrCheck(p, element, esize, buffer, true);
    case PARAM_OP_CHECK:
        return writeOrCheck(p, element, esize, buffer, false);
    case PARAM_OP_SET_DEFAULT: {
        uint8_t* v = static_cast<uint8_t*>(p->pvValue);
        // Resets all elements from the start of the value, whatever index was passed. A count of 0
        // is treated as one element.
        const uint32_t count = n == 0 ? 1 : n;
        for (uint32_t i = 0; i < count; ++i)
            std::memcpy(v + i * esize, def, esize);
        *p->pbAccessState = PARAM_STATE_DEFAULTED;
        return 0;
    }
    case PARAM_OP_VALIDATE: {
        // Parameters with another marker succeed without a range check, and their state is not set
        // to validated.
        if (p->ulMarker != 0xFFFFFFFFu)
            return 0;
        // For a string, element is still the start of the text and its characters are walked here.
        // For an array it already points at the one element chosen by the index.
        const uint32_t count = isString(p) ? usableLength(p) : 1;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t rc = checkElement(p->ulDataType, element + i * esize, p->pvLimits);
            if (rc != 0)
                return rc;
        }
        *p->pbAccessState = PARAM_STATE_VALIDATED;
        return 0;
    }
    case PARAM_OP_CHECK_DEFAULT: {
        const uint32_t rc = checkElement(p->ulDataType, def, p->pvLimits);
        // The buffer receives the default only after it passed its own limits, so on failure the
        // caller's bytes are unchanged.
        if (rc == 0)
            std::memcpy(buffer, def, esize);
        return rc;
    }
    default:
        return PARAM_I_NOT_PERMITTED;
    }
}

} // namespace

extern "C" {

uint32_t param_app_ulNoOfParamListEntries;
const PARAM_DATA_T* param_app_ptParam;
PARAM_CALLBACK_FN param_user_pfnRuntimeInfo;

uint32_t PARAM_USER_GetDataTypeBits(uint32_t t)
{
    if (t <= 3 || t == 14)
        return 8;
    if (t == 4 || t == 5)
        return 16;
    if (t == 6 || t == 7 || t == 10 || t == 11)
        return 32;
    if (t == 8 || t == 9 || t == 12)
        return 64;
    // The bit types encode their width: 20 is 1 bit, 23 is 4 bits and 27 is 8 bits.
    if (t >= 20 && t <= 27)
        return t - 19;
    return 0;
}

// Storage size in bytes. Bit types take a full byte however few bits they use, and 0 marks an
// unknown type, which PARAM_USER_Parameter refuses.
uint32_t PARAM_USER_GetDataTypeSize(uint32_t t)
{
    if (t <= 3 || t == 14 || (t >= 20 && t <= 27))
        return 1;
    if (t == 4 || t == 5)
        return 2;
    if (t == 6 || t == 7 || t == 10 || t == 11)
        return 4;
    if (t == 8 || t == 9 || t == 12)
        return 8;
    return 0;
}

// Returns 0 or the code of the step that refused. The checks run in a fixed order, and the value
// is not touched until arguments, access rights and the first callback have all passed.
uint32_t PARAM_USER_Parameter(const PARAM_DATA_T* p, uint32_t index, uint32_t op, void* buffer, uint32_t size,
                              uint16_t source)
{
    if (!p || (!buffer && op != PARAM_OP_SET_DEFAULT && op != PARAM_OP_VALIDATE))
        return record(PARAM_E_NULL, op, 1, p);
    // Marked before the remaining checks, so a write, default or validation refused further down
    // leaves the state in progress. The null test is needed here because the pointers are not
    // checked until place 5.
    if (op >= 10 && op <= 13 && p->pbAccessState)
        *p->pbAccessState = PARAM_STATE_IN_PROGRESS;
    const uint32_t esize = PARAM_USER_GetDataTypeSize(p->ulDataType);
    if (esize == 0)
        return record(PARAM_E_DATA_TYPE, op, 2, p);
    uint8_t* element = static_cast<uint8_t*>(p->pvValue);
    // With a count of 0 or 1 the index is ignored. For a string it is range-checked but does not
    // move the pointer, since strings are handled whole.
    if (p->usNumberOfElements > 1) {
        if (index >= p->usNumberOfElements)
            return record(PARAM_I_INDEX, op, 3, p);
        if (!isString(p)) {
            if (!(p->usElementFlags & PARAM_ELEMENT_ADDRESSABLE))
                return record(PARAM_E_NOT_ADDRESSABLE, op, 4, p);
            // Element 3 of a 4-byte type lies 12 bytes into the value.
            element += index * esize;
        }
    }
    if (!p->pvValue || !p->pvLimits || !p->pbAccessState)
        return record(PARAM_E_NULL, op, 5, p);
    if (!permitted(p, op, source))
        return record(PARAM_I_NOT_PERMITTED, op, 6, p);
    // A non-zero result in phase 1 cancels the operation, and phase 2 is then not called.
    if (p->pfnCallback) {
        const uint32_t rc = p->pfnCallback(p, index, op, buffer, size, source, 1);
        if (rc != 0)
            return record(rc, op, 7, p);
    }
    uint32_t rc = runOperation(p, index, op, element, esize, buffer, size);
    // Phase 2 runs even if the operation failed. Its non-zero result replaces the operation's, but
    // a value already written stays written; its 0 does not hide an earlier error.
    if (p->pfnCallback) {
        const uint32_t cb = p->pfnCallback(p, index, op, buffer, size, source, 2);
        if (cb != 0)
            rc = cb;
    }
    if (rc != 0)
        record(rc, op, 8, p);
    return rc;
}

const PARAM_DATA_T* const* PARAM_USER_GetParameterList(uint32_t* pulCount)
{
    if (!pulCount)
        return nullptr;
    *pulCount = PARAM_USER_LIST_ENTRIES;
    return param_user_aptParamList;
}

// Goes through the list twice. A bad default ends the first pass but not the function, and the
// result comes from the second pass. Throughout, param_app_ptParam names the parameter being
// examined.
uint32_t PARAM_APP_ValidateParameterList(void)
{
    param_app_ptParam = nullptr;
    param_app_ulNoOfParamListEntries = 0;
    const PARAM_DATA_T* const* list = PARAM_USER_GetParameterList(&param_app_ulNoOfParamListEntries);
    if (!list)
        return record(PARAM_W_NO_LIST, 0xFF, 1, nullptr);
    bool failed = false;
    for (uint32_t i = 0; i < param_app_ulNoOfParamListEntries && !failed; ++i) {
        param_app_ptParam = list[i];
        const uint32_t n = list[i]->usNumberOfElements ? list[i]->usNumberOfElements : 1;
        for (uint32_t e = 0; e < n; ++e) {
            // Eight bytes hold one element of the largest type, which is as much as the default
            // check copies.
            uint8_t scratch[8] = {};
            if (PARAM_USER_Parameter(list[i], e, PARAM_OP_CHECK_DEFAULT, scratch, sizeof scratch,
                                     PARAM_SOURCE_APPLICATION)
                != 0) {
                failed = true; // recorded by the operation
                break;
            }
        }
    }
    uint32_t rc = 0;
    for (uint32_t i = 0; i < param_app_ulNoOfParamListEntries; ++i) {
        const PARAM_DATA_T* p = list[i];
        param_app_ptParam = p;
        // Skipped up front, since permitted() would refuse these parameters and the refusal would
        // end the pass as an error.
        if (p->usAccessFlags & (PARAM_ACCESS_NO_VALIDATE | PARAM_ACCESS_NO_DEFAULT_NO_VALIDATE))
            continue;
        // A string takes one call because the validate operation walks its characters itself; an
        // array needs one call per element.
        const uint32_t n = (p->usNumberOfElements <= 1 || p->ulDataType == PARAM_DT_STRING) ? 1
                                                                                             : p->usNumberOfElements;
        for (uint32_t e = 0; e < n; ++e) {
            // The first failure ends the pass, so param_app_ptParam is left pointing at the
            // offending parameter.
            rc = PARAM_USER_Parameter(p, e, PARAM_OP_VALIDATE, nullptr, 0, PARAM_SOURCE_APPLICATION);
            if (rc != 0)
                return rc;
        }
    }
    return rc;
}

uint32_t PARAM_USER_CbfRuntimeInfo(const PARAM_DATA_T* p, uint32_t index, uint32_t op, void* buffer, uint32_t size,
                                   uint16_t source, uint32_t phase)
{
    // The receiver's result is dropped, so it can observe a change but not refuse it.
    if (param_user_pfnRuntimeInfo)
        param_user_pfnRuntimeInfo(p, index, op, buffer, size, source, phase);
    return 0;
}

} // extern "C"
