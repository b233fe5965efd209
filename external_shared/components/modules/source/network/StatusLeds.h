#pragma once
// The LED class files of the status LEDs ("/sys/class/leds/<name>/"): the
// WLAN status LED, and the blink patterns that acknowledge the reset
// inputs and the WLAN test mode (the driver's "oneshot" trigger). Missing or
// unwritable files are skipped without a message.

#include <QByteArray>
#include <QString>

namespace statusleds {

void setWLanStatusLed(bool on);
bool prepareLedBlinking(const QString& name, int delayMs, int count);
void setLanStatusReset();
void setWlanStatusReset();
void setWlanStatusTestMode();

} // namespace statusleds
