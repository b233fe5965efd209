#pragma once
// Size and free room of the logger's storage (the SD card).
//
//   LoggerMemoryInterface::readDiskInfo();          // or through an object
//   if (LoggerMemoryInterface::isValid()) use(LoggerMemoryInterface::getFreeBytes());
//
// The figures of the last reading are kept process-wide; every operation is
// thread-safe.

#include <QString>

#include <cstdint>

class LoggerMemoryInterface
{
public:
    LoggerMemoryInterface() = default;

    // Reads the figures of the file system that holds the storage
    // directory. False (figures 0, reason in getLastError) when the card is
    // not mounted or the file system cannot be asked.
    static bool readDiskInfo();

    // The figures of the last reading.
    static bool isValid();
    static std::uint64_t getTotalBytes();
    static std::uint64_t getFreeBytes();
    // Free bytes an unprivileged writer may use.
    static std::uint64_t getAvailableBytes();
    static QString getLastError();
};
