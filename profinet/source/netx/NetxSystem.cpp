/*
 * Keeps the log of distinct failures, the millisecond tick, the little-endian field access and a
 * few checked settings. NETX_SYSTEM_RecordError looks for the event in the log, then either counts
 * a repeat, stores a new entry or, once the log is full, passes it to trackUnstored. These paths
 * share repeatDue, which limits how often a repeat reaches trackNetXLogEntry. The settings and the
 * log readers report their own refusals through NETX_SYSTEM_RecordError too, so a refused call
 * also changes the log.
 */
#include "NetxSystem.h"

#include <cstring>
#include <ctime>

namespace {

uint32_t (*gTickSource)(void) = nullptr;

// The track shows an event when it first happens; its repeats (the same
// code, facility and key) only count in its entry and reach the track at
// most once per this time, with their count: a fault that repeats every
// cycle (an unreachable chip) would otherwise fill the log.
constexpr uint32_t kRepeatTrackMs = 10000;
// Runs parallel to netX_system_tEventLog: index i holds the tick at which entry i last reached the
// track.
uint32_t gTrackedAt[NETX_SYSTEM_EVENT_LOG_ENTRIES];

// Events that come once the log is full are not stored, but their repeats
// must not reach the track each time either: the first few are kept here
// (not in the log) and shown as a stored event is; beyond those, one line
// per the same time at most, its count saying how many came since the last.
constexpr uint32_t kUnstoredKept = 16;
NETX_SYSTEM_EVENT_LOG_ENTRY_T gUnstored[kUnstoredKept];
uint32_t gUnstoredTrackedAt[kUnstoredKept];
uint32_t gUnstoredUsed;
// Events counted since the last line shown for those that found no place in gUnstored.
uint32_t gOthersSince;
uint32_t gOthersTrackedAt;
// Needed beside gOthersTrackedAt because 0 is a valid tick and cannot mean "not shown yet".
bool gOthersTracked;

// For example 0xE0000001 gives 3 (error) and 0xA0130009 gives 2 (warning).
uint32_t severityClass(NETX_RESULT code)
{
    return code >> 30;
}

// Value and data are not compared, so the same failure with other data counts as a repeat, and its
// entry then carries the latest data.
bool sameEvent(const NETX_SYSTEM_EVENT_LOG_ENTRY_T& e, NETX_RESULT code, NETX_FACILITY_ID facility, uint8_t key)
{
    return netx_get_u32(e.abEntry + NETX_LOG_CODE) == code && netx_get_u32(e.abEntry + NETX_LOG_FACILITY) == facility
           && e.abEntry[NETX_LOG_KEY] == key;
}

// The unsigned difference stays right across the wrap: shown at 0xFFFFFF00 and repeated at 0x2700
// gives 10240 ms, which is due. The time moves only when a repeat is due, so a steady stream of
// repeats cannot put off the next line.
bool repeatDue(uint32_t tick, uint32_t& trackedAt)
{
    if (tick - trackedAt < kRepeatTrackMs)
        return false;
    trackedAt = tick;
    return true;
}

// Called only with the log full. It searches the kept events first, then takes a free place, and
// otherwise counts the event among the others. The fresh entry is the caller's scratch copy and
// may be altered here.
void trackUnstored(NETX_SYSTEM_EVENT_LOG_ENTRY_T& fresh, NETX_RESULT code, NETX_FACILITY_ID facility, uint8_t key,
                   uint32_t data, uint32_t tick)
{
    for (uint32_t i = 0; i < gUnstoredUsed; ++i) {
        NETX_SYSTEM_EVENT_LOG_ENTRY_T& e = gUnstored[i];
        if (!sameEvent(e, code, facility, key))
            continue;
        const uint32_t count = netx_get_u32(e.abEntry + NETX_LOG_COUNT);
        // The count stops at its maximum instead of wrapping to 0.
        if (count != 0xFFFFFFFFu)
            netx_put_u32(e.abEntry + NETX_LOG_COUNT, count + 1);
        netx_put_u32(e.abEntry + NETX_LOG_DATA, data);
        netx_put_u32(e.abEntry + NETX_LOG_TICK, tick);
        if (repeatDue(tick, gUnstoredTrackedAt[i]))
            trackNetXLogEntry(&e);
        return;
    }
    if (gUnstoredUsed < kUnstoredKept) {
        gUnstored[gUnstoredUsed] = fresh;
        gUnstoredTrackedAt[gUnstoredUsed] = tick;
        ++gUnstoredUsed;
        trackNetXLogEntry(&fresh);
        return;
    }
    ++gOthersSince;
    // The first of the others is shown at once with count 1. If five more follow within the 10
    // seconds and another comes after them, that one is shown with count 6.
    if (gOthersTracked && !repeatDue(tick, gOthersTrackedAt))
        return;
    gOthersTracked = true;
    gOthersTrackedAt = tick;
    // The count covers all the others since the last line, while code, facility and key are those
    // of this event alone.
    netx_put_u32(fresh.abEntry + NETX_LOG_COUNT, gOthersSince);
    gOthersSince = 0;
    trackNetXLogEntry(&fresh);
}

} // namespace

extern "C" {

NETX_SYSTEM_EVENT_LOG_ENTRY_T netX_system_tEventLog[NETX_SYSTEM_EVENT_LOG_ENTRIES];
NETX_SYSTEM_EVENT_LOG_STATUS_T netX_system_tEventLogStatus;
uint32_t netX_system_eIdentity;
uint32_t netX_system_ulTransferMode;
uint32_t netX_system_ulSystemTick1ms;
uint8_t netX_system_bDisableInterruptVariable;
static uint32_t netX_system_ulEventContext;
static uint8_t netX_system_bEventContext;

// Assembled bytewise because log fields lie at odd offsets (data at 23). The casts before the
// shifts keep the top byte out of the sign bit of an int.
uint32_t netx_get_u32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void netx_put_u32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint16_t netx_get_u16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

void netx_put_u16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Returns the code unchanged on every path, so a caller can record and return in one statement. A
// zero code or a facility marked as already recorded passes through without touching the log.
NETX_RESULT NETX_SYSTEM_RecordError(NETX_RESULT code, NETX_FACILITY_ID facility, uint8_t key, uint8_t value,
                                    uint32_t data)
{
    if (code == 0 || (facility & NETX_FACILITY_NO_STORE))
        return code;
    netX_system_bEventContext = 0;
    NETX_SYSTEM_EVENT_LOG_STATUS_T& st = netX_system_tEventLogStatus;
    const uint32_t tick = NETX_SYSTEM_GetMsTick();
    // ulNewest is 0 both for an empty log and for one with a single entry, so the severity
    // counters decide whether there is anything to search.
    const bool anyStored = st.ulErrors || st.ulWarnings || st.ulInformations;
    bool found = false;
    if (anyStored) {
        for (uint32_t i = 0; i <= st.ulNewest && i < NETX_SYSTEM_EVENT_LOG_ENTRIES; ++i) {
            NETX_SYSTEM_EVENT_LOG_ENTRY_T& e = netX_system_tEventLog[i];
            if (!sameEvent(e, code, facility, key))
                continue;
            const uint32_t count = netx_get_u32(e.abEntry + NETX_LOG_COUNT);
            // A full counter is kept and flagged, as a wrap would make a frequent fault look rare.
            if (count == 0xFFFFFFFFu)
                st.bCountOverflow = 1;
            else
                netx_put_u32(e.abEntry + NETX_LOG_COUNT, count + 1);
            netx_put_u32(e.abEntry + NETX_LOG_DATA, data);
            netx_put_u32(e.abEntry + NETX_LOG_TICK, tick);
            st.ulLastUpdated = i;
            st.bRepeat = 1;
            found = true;
            if (repeatDue(tick, gTrackedAt[i]))
                trackNetXLogEntry(&e);
            return code;
        }
    }
    NETX_SYSTEM_EVENT_LOG_ENTRY_T fresh;
    std::memset(&fresh, 0, sizeof fresh);
    netx_put_u32(fresh.abEntry + NETX_LOG_CODE, code);
    netx_put_u32(fresh.abEntry + NETX_LOG_FACILITY, facility);
    netx_put_u32(fresh.abEntry + NETX_LOG_COUNT, 1);
    netx_put_u32(fresh.abEntry + NETX_LOG_TICK, tick);
    netx_put_u32(fresh.abEntry + NETX_LOG_CONTEXT, netX_system_ulEventContext);
    fresh.abEntry[NETX_LOG_CONTEXT_BYTE] = netX_system_bEventContext;
    fresh.abEntry[NETX_LOG_KEY] = key;
    fresh.abEntry[NETX_LOG_VALUE] = value;
    netx_put_u32(fresh.abEntry + NETX_LOG_DATA, data);
    if (!found) {
        if (st.bFull) {
            // The log keeps its first 70 events; the track still shows this
            // one (not the entry that happens to be the last updated), its
            // repeats at a bounded rate.
            trackUnstored(fresh, code, facility, key, data, tick);
            return code;
        }
        const uint32_t index = anyStored ? st.ulNewest + 1 : 0;
        netX_system_tEventLog[index] = fresh;
        switch (severityClass(code)) {
        case 3:
            ++st.ulErrors;
            break;
        case 2:
            ++st.ulWarnings;
            break;
        case 1:
            ++st.ulInformations;
            break;
        default:
            break;
        }
        st.ulNewest = st.ulLastUpdated = index;
        st.bRepeat = 0;
        // Storing at index 69, the last place, sets the flag. The next new event then goes to
        // trackUnstored, which keeps ulNewest + 1 inside the array.
        if (index > NETX_SYSTEM_EVENT_LOG_ENTRIES - 2)
            st.bFull = 1;
        // The new entry is shown just below, so its quiet time starts now.
        gTrackedAt[index] = tick;
    }
    trackNetXLogEntry(&netX_system_tEventLog[st.ulLastUpdated]);
    return code;
}

// The repeat times and the unstored events are cleared along with the log, since they describe its
// old contents. A tick source installed earlier stays in place.
NETX_RESULT NETX_SYSTEM_Init(void)
{
    netX_system_ulEventContext = 0;
    netX_system_bEventContext = 0;
    netX_system_ulSystemTick1ms = 0;
    netX_system_ulTransferMode = 0;
    netX_system_eIdentity = 0;
    netX_system_bDisableInterruptVariable = 0;
    std::memset(netX_system_tEventLog, 0, sizeof netX_system_tEventLog);
    std::memset(&netX_system_tEventLogStatus, 0, sizeof netX_system_tEventLogStatus);
    std::memset(gTrackedAt, 0, sizeof gTrackedAt);
    std::memset(gUnstored, 0, sizeof gUnstored);
    std::memset(gUnstoredTrackedAt, 0, sizeof gUnstoredTrackedAt);
    gUnstoredUsed = 0;
    gOthersSince = 0;
    gOthersTrackedAt = 0;
    gOthersTracked = false;
    return 0;
}

static void identityChanged(uint32_t)
{
    // Nothing listens for identity changes yet.
}

NETX_RESULT NETX_SYSTEM_SetIdentity(uint32_t identity)
{
    // Identities 0 to 6 are accepted; a refused one leaves the current identity as it was.
    if (identity >= 7)
        return NETX_SYSTEM_RecordError(NETX_E_IDENTITY, 0x01301000u, 0, 0, identity);
    netX_system_eIdentity = identity;
    identityChanged(identity);
    return 0;
}

NETX_RESULT NETX_SYSTEM_SetTransferMode(uint32_t mode)
{
    // Init leaves the mode at 0, which cannot be set again through this call.
    if (mode != 1 && mode != 2)
        return NETX_SYSTEM_RecordError(NETX_E_TRANSFER_MODE, 0x01302000u, 0, 0, mode);
    netX_system_ulTransferMode = mode;
    return 0;
}

// Hands out a pointer into the log itself, so later repeats change the count, data and tick the
// caller sees. On refusal *ppEntry is not written.
NETX_RESULT NETX_SYSTEM_GetEventLogEntry(NETX_SYSTEM_EVENT_LOG_ENTRY_T** ppEntry, uint32_t index)
{
    if (!ppEntry)
        return NETX_SYSTEM_RecordError(NETX_E_NULL_ARGUMENT, 0x01303000u, 0, 0, 0);
    if (index > netX_system_tEventLogStatus.ulLastUpdated)
        return NETX_SYSTEM_RecordError(NETX_E_EVENT_LOG_INDEX, 0x01303001u, 0, 0, index);
    *ppEntry = &netX_system_tEventLog[index];
    return 0;
}

uint32_t NETX_SYSTEM_GetMsTick(void)
{
    uint32_t t;
    if (gTickSource) {
        t = gTickSource();
    } else {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // The sum is made in 64 bits and then cut to 32, so the tick wraps after about 49.7 days.
        // 5 s and 250000000 ns give 5250.
        t = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
    }
    netX_system_ulSystemTick1ms = t;
    return t;
}

static void yieldInWait()
{
}

// Spins without sleeping, so an installed tick source must advance by itself or the wait does not
// end. Zero ms returns at once.
void NETX_SYSTEM_WaitMs(uint32_t ms)
{
    const uint32_t start = NETX_SYSTEM_GetMsTick();
    uint32_t passes = 0;
    while (NETX_SYSTEM_GetMsTick() - start < ms) {
        yieldInWait();
        ++passes;
    }
    (void)passes;
}

void NETX_SYSTEM_SetTickSource(uint32_t (*source)(void))
{
    gTickSource = source;
}

} // extern "C"
