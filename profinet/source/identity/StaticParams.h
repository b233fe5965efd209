#pragma once
// The device's identification as a PROFINET controller reads it (device
// type, serial number, order id, hardware revision, boot-loader version and
// chassis MAC address), written into the parameter store before the stack
// starts, from the configuration store and two small files:
//   "/etc/ox/netx_ssbl_version"  the netX boot loader's version ("2.7.1.3")
//   "/sys/firmware/devicetree/base/chosen/ethaddr_profinet"  the MAC address
// (both through oxPath). Every failure is logged at ERROR and counted once.

#include "ParamStore.h"

#include <QByteArray>

#include <log4cxx/logger.h>

namespace oxdata {
class OxData;
}

class StaticParams
{
public:
    StaticParams() = delete;

    // All of it in order; false at the first step that fails (the boot
    // loader's version only logs and keeps its default).
    static bool set();
    // The byte string under the key into the string parameter.
    static bool setStringFromDataConfig(oxdata::OxData* config, const QByteArray& key, const PARAM_DATA_T& param);
    // The text cut or zero-padded to the parameter's element count - 1,
    // followed by a zero byte.
    static bool setString(const QByteArray& value, const PARAM_DATA_T& param);
    static bool setSsblVersion();
    static bool setChassisMacAddress();
    // "sys.config.bestellcode" with "sys.config.tkv": XY-123-456 and K9 give
    // 123-456-K9; without a tkv value the code stays.
    static bool setOrderId(oxdata::OxData* config);
    // "sys.config.hwRevOpt<slot>" with the slot of "sys.profinet.slotNumber".
    static bool setHwRevision(oxdata::OxData* config);

    // The logger "StaticParams".
    static const log4cxx::LoggerPtr& track();

    static const char* const kSsblVersionFile;
    static const char* const kChassisMacFile;
};
