#pragma once
// The local display's settings (module type Display): no ports and no
// behaviour of its own; the settings are configured like any module's.

#include "ChannelBaseDisplay.h"

class ChannelDisplay : public ChannelBaseDisplay
{
    Q_OBJECT

public:
    explicit ChannelDisplay(QObject* parent = nullptr);
    ~ChannelDisplay() override;

    bool initialize() override;
};
