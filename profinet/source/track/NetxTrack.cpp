/*
 * Writes netX event log entries and plain texts as log4cxx lines. initNetXTrack has to fetch the
 * shared logger first; until then the other two functions return without output. An entry's fields
 * are read from its bytes at fixed offsets, and its key and code choose the level.
 */
#include "NetxTrack.h"

#include "TrackObject.h"

#include <QString>

#include <cstdio>
#include <log4cxx/logger.h>

namespace {

log4cxx::LoggerPtr gLogger; // null until initNetXTrack

QString hex8(uint32_t v)
{
    // Zero-padded to eight digits: 5 gives 0x00000005.
    return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0'));
}

} // namespace

extern "C" {

void initNetXTrack(void)
{
    if (gLogger) {
        std::printf("initNetXTrack() second call\n");
        std::fflush(stdout);
        return;
    }
    gLogger = log4cxx::Logger::getLogger("NetX_User");
}

void trackNetXLogEntry(const NETX_SYSTEM_EVENT_LOG_ENTRY_T* entry)
{
    if (!gLogger || !entry)
        return;
    const uint32_t id = netx_get_u32(entry->abEntry + NETX_LOG_CODE);
    const uint32_t facility = netx_get_u32(entry->abEntry + NETX_LOG_FACILITY);
    const uint32_t data = netx_get_u32(entry->abEntry + NETX_LOG_DATA);
    const uint8_t type = entry->abEntry[NETX_LOG_KEY];
    const uint32_t count = netx_get_u32(entry->abEntry + NETX_LOG_COUNT);
    QString text = QStringLiteral("Id: ") + hex8(id) + QStringLiteral(" Facility: ") + hex8(facility)
                   + QStringLiteral(" Data: ") + hex8(data);
    // A repeat (tracked at a bounded rate) says how often the event came.
    if (count > 1)
        text += QStringLiteral(" Count: ") + QString::number(count);
    if (type == 0) {
        // The top two bits are the severity. 0xC0000123 and also 0x00000123, with no severity
        // bits, end in default as errors.
        switch (id & 0xC0000000u) {
        case 0x40000000u:
            TRACK_LOG_INFO(gLogger, text);
            break;
        case 0x80000000u:
            TRACK_LOG_WARN(gLogger, text);
            break;
        default:
            TRACK_LOG_ERROR(gLogger, text);
            break;
        }
    } else if (type != 1) {
        // Key 1 gives no line; other non-zero keys are logged as info whatever the severity.
        TRACK_LOG_INFO(gLogger, QStringLiteral("Type: 0x%1 ").arg(type, 2, 16, QLatin1Char('0')) + text);
    }
}

void trackNetXInfo(const char* text)
{
    if (gLogger && gLogger->isInfoEnabled())
        TRACK_LOG_INFO(gLogger, (text ? text : ""));
}

} // extern "C"
