#pragma once
// The channel classes of the physical inputs and outputs, registered by name.

namespace physicalio {

// Registers ChannelDigitalOutput, ChannelDigitalInput and
// ChannelAnalogOutput; answers how many were registered.
int registerPhysicalIoClasses();

} // namespace physicalio
