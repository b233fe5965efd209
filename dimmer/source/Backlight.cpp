/*
 * Lists the system's backlight devices and sets one of them to a percentage by writing a raw level
 * to its sysfs file. setBrightness asks maxBrightness for the scale, and both build their paths
 * with filePath, which puts the directory below the configured root.
 */
#include "Backlight.h"

#include "FileUtil.h"
#include "OxRoot.h"

#include <QDir>

namespace {
const char* const kBacklightDir = "/sys/class/backlight/";
}

QStringList listBacklightDevices()
{
    QDir dir(oxPath(QString::fromLatin1(kBacklightDir)));
    return dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
}

Backlight::Backlight(const QString& deviceName) : mDeviceName(deviceName) {}

QString Backlight::filePath(const QString& fileName) const
{
    return oxPath(QString::fromLatin1(kBacklightDir) + mDeviceName + QLatin1Char('/') + fileName);
}

std::uint32_t Backlight::maxBrightness()
{
    if (mMaximum != 0)
        return mMaximum;
    // A failed read leaves 0, so the next call tries again; a nonzero maximum is kept and not read
    // again.
    if (!FileUtil::read(filePath(QStringLiteral("max_brightness")), mMaximum))
        mMaximum = 0;
    return mMaximum;
}

bool Backlight::setBrightness(int percent)
{
    if (percent > 100 || percent < 0)
        return false;
    const std::uint32_t max = maxBrightness();
    if (max == 0)
        return false;
    // Adding 50 before the division rounds to nearest: 50 percent of 255 gives (12750 + 50) / 100
    // = 128. The 64-bit product cannot overflow for a large maximum.
    const std::uint64_t raw = (static_cast<std::uint64_t>(percent) * max + 50) / 100;
    return FileUtil::write(filePath(QStringLiteral("brightness")), static_cast<std::uint32_t>(raw));
}
