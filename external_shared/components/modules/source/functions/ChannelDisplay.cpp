/*
 * Adds nothing to its base class; construction and initialisation are passed on.
 */
#include "ChannelDisplay.h"

ChannelDisplay::ChannelDisplay(QObject* parent) : ChannelBaseDisplay(parent) {}

ChannelDisplay::~ChannelDisplay() = default;

bool ChannelDisplay::initialize()
{
    return ChannelBaseDisplay::initialize();
}
