#pragma once
// One firmware package of the radio central or of a sensor.

#include <QMetaType>
#include <QString>

#include <cstdint>

struct dfuPackage
{
    std::uint8_t hw_type = 0;
    std::uint8_t versionMajor = 0;
    std::uint16_t versionMinor = 0;
    std::uint16_t svnRevision = 0;
    std::uint32_t appSize = 0;
    QString filePath;
};
