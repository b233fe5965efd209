/*
 * Switches and blinks LEDs through their files under /sys/class/leds. A pattern takes two steps:
 * prepareLedBlinking sets up each LED's trigger, then startPattern fires them through their "shot"
 * files. The kernel does the blinking, so no timer or state is kept here.
 */
#include "StatusLeds.h"

#include "OxRoot.h"

#include <QFile>
#include <QStringList>

#include <limits>
#include <memory>
#include <vector>

namespace statusleds {

namespace {

QString ledFile(const QString& name, const char* file)
{
    return oxPath(QStringLiteral("/sys/class/leds/") + name + QLatin1Char('/') + QLatin1String(file));
}

bool writeLedFile(const QString& name, const char* file, const QByteArray& content)
{
    QFile f(ledFile(name, file));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    f.write(content);
    return true;
}

void startPattern(const QStringList& leds, int delayMs, int count)
{
    for (const QString& led : leds) {
        if (!prepareLedBlinking(led, delayMs, count)) {
            return;
        }
    }
    // All files are opened before the first write, so the LEDs start nearly together, and if one
    // cannot be opened none is fired.
    std::vector<std::unique_ptr<QFile>> shots;
    for (const QString& led : leds) {
        auto shot = std::make_unique<QFile>(ledFile(led, "shot"));
        if (!shot->open(QIODevice::WriteOnly)) {
            return;
        }
        shots.push_back(std::move(shot));
    }
    for (auto& shot : shots) {
        shot->write("1");
        shot->close();
    }
}

} // namespace

void setWLanStatusLed(bool on)
{
    // The trigger is taken off first, or a running pattern would go on driving the LED.
    writeLedFile(QStringLiteral("wlan"), "trigger", "none");
    writeLedFile(QStringLiteral("wlan"), "brightness", on ? "1" : "0");
}

bool prepareLedBlinking(const QString& name, int delayMs, int count)
{
    // The brightness is read before the trigger changes, because blinking alters it.
    QByteArray previous = "0";
    {
        QFile brightness(ledFile(name, "brightness"));
        if (brightness.open(QIODevice::ReadOnly)) {
            previous = brightness.readAll();
        }
    }
    // The trigger comes first: the kernel offers delay_on and delay_off only once it is chosen.
    bool ok = writeLedFile(name, "trigger", count >= 1 ? "oneshot" : "timer");
    // The call stands left of && so that it is made even after an earlier write failed.
    ok = writeLedFile(name, "delay_on", QByteArray::number(delayMs)) && ok;
    ok = writeLedFile(name, "delay_off", QByteArray::number(delayMs)) && ok;
    if (count > 0) {
        ok = writeLedFile(name, "count", QByteArray::number(count)) && ok;
        ok = writeLedFile(name, "final", previous) && ok;
    }
    return ok;
}

void setLanStatusReset() { startPattern({QStringLiteral("wlan"), QStringLiteral("record")}, 100, 10); }

void setWlanStatusReset() { startPattern({QStringLiteral("wlan")}, 100, 10); }

void setWlanStatusTestMode()
{
    // A count of 0 would choose "timer", which has no "shot" file; the largest int keeps
    // "oneshot".
    startPattern({QStringLiteral("power"), QStringLiteral("record")}, 500, std::numeric_limits<int>::max());
}

} // namespace statusleds
