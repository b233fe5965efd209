#pragma once
// The security flag (module type BasicSecurity): publishes whether the
// configured security level is on (".securityEnable" 1 or 2), when the
// channel's thread starts and after every configuration change that touched
// the channel's keys. The password key is read with the others and used by
// nobody here; its value is never logged.

#include "ChannelBaseBasicSecurity.h"

class ChannelBasicSecurity : public ChannelBaseBasicSecurity
{
    Q_OBJECT

public:
    explicit ChannelBasicSecurity(QObject* parent = nullptr);
    ~ChannelBasicSecurity() override;

    bool initialize() override;
    void configChanged() override;
    // The flag, true for the security levels 1 and 2, stamped now.
    void sendSecurityFlag();

    static bool isSecurityOn(int level) { return level == 1 || level == 2; }

public slots:
    void onStartup();

private:
    // Takes up a new configuration; true when that changed a key.
    bool takeNewConfiguration();
};
