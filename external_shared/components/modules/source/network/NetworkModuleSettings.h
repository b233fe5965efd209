#pragma once
// The network module's two settings that the configuration store does not
// hold: the default WLAN passphrase and the SNMP read-only community. Both
// are secrets, so they live in a file that only root may read
// ("/etc/ox/network-module.conf", mode 0600, lines "key=value"). When the
// file is absent it is created with the factory values, which every user
// is told to change; a file that others may read is made private again.

#include <log4cxx/logger.h>

#include <QByteArray>

namespace netsettings {

constexpr const char* kFile = "/etc/ox/network-module.conf";
constexpr const char* kWlanPassphraseKey = "wlan-default-passphrase";
constexpr const char* kSnmpCommunityKey = "snmp-ro-community";

struct ModuleSettings
{
    QByteArray wlanPassphrase;
    QByteArray snmpCommunity;
};

ModuleSettings readModuleSettings(const log4cxx::LoggerPtr& logger);

} // namespace netsettings
