#pragma once
// The channel classes of the clock, the platform's service clients, the
// start-up history and the system information, registered by name.

namespace systemservices {

// Registers ChannelRtc, ChannelScheduler, ChannelUPSControl, ChannelStartup
// and ChannelSystemInfo; answers how many were registered.
int registerSystemServiceClasses();

} // namespace systemservices
