#pragma once
// Log lines of the netX event log (logger "NetX_User") and the blink client
// that makes the display blink while a controller asks the device to
// identify itself.

#include "NetxSystem.h"

#ifdef __cplusplus
extern "C" {
#endif

void initNetXTrack(void);
void trackNetXInfo(const char* text);

void callBlinkingOn(void);
void callBlinkingOff(void);

#ifdef __cplusplus
}

class DBusBlink1Interface;
DBusBlink1Interface* blinkInterface();
#endif
