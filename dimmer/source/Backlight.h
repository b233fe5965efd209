#pragma once
// One display backlight of the sysfs backlight class: a directory below
// /sys/class/backlight/ with "max_brightness" and "brightness".

#include <QString>
#include <QStringList>

#include <cstdint>

// The device directories (links to directories count), sorted by name
// ignoring case; empty when there are none.
QStringList listBacklightDevices();

class Backlight
{
public:
    explicit Backlight(const QString& deviceName);

    QString filePath(const QString& fileName) const;
    // The device's largest raw level, read once it can be read; 0 until then.
    std::uint32_t maxBrightness();
    // Writes the raw level of percent (0..100, rounded to the nearest level).
    // False, and nothing written, above 100 or while the maximum is unknown:
    // a raw 0 for want of a maximum would black the display out.
    bool setBrightness(int percent);

private:
    QString mDeviceName;
    std::uint32_t mMaximum = 0;
};
