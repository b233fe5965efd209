/*
 * Registers the channel classes with the MoCa factory under their own class names. Each
 * registration that answers zero or more adds one to the returned count, so 3 means complete
 * success.
 */
#include "PhysicalIoModules.h"

#include "ChannelAnalogOutput.h"
#include "ChannelDigitalInput.h"
#include "ChannelDigitalOutput.h"
#include "MoCaFactory.h"

namespace physicalio {

int registerPhysicalIoClasses()
{
    int registered = 0;
    registered += mocafactory::registerMoCaClass<ChannelDigitalOutput>("ChannelDigitalOutput") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelDigitalInput>("ChannelDigitalInput") >= 0;
    registered += mocafactory::registerMoCaClass<ChannelAnalogOutput>("ChannelAnalogOutput") >= 0;
    return registered;
}

} // namespace physicalio
