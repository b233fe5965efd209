#pragma once
// Files holding one unsigned decimal number (sysfs value files).

#include <QString>

#include <cstdint>

namespace FileUtil {

// The first line's number. False when the file cannot be opened (logged,
// value untouched) or does not hold an unsigned decimal number (value 0).
bool read(const QString& path, std::uint32_t& value);
// Replaces the content by the decimal text of value, without a line end.
bool write(const QString& path, std::uint32_t value);
bool exists(const QString& path);

} // namespace FileUtil
