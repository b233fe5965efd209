#pragma once
// Size and free room of the logger's storage (the SD card).
//
//   LoggerMemoryInterface memory;
//   if (memory.readDiskInfo()) use(memory.getFreeBytes());

#include <QString>

#include <cstdint>

class LoggerMemoryInterface
{
public:
    LoggerMemoryInterface() = default;

    // Reads the figures of the file system that holds the storage
    // directory. False (figures 0, reason in getLastError) when the card is
    // not mounted or the file system cannot be asked.
    bool readDiskInfo();

    bool isValid() const { return mValid; }
    std::uint64_t getTotalBytes() const { return mTotal; }
    std::uint64_t getFreeBytes() const { return mFree; }
    // Free bytes an unprivileged writer may use.
    std::uint64_t getAvailableBytes() const { return mAvailable; }
    QString getLastError() const { return mError; }

private:
    bool mValid = false;
    std::uint64_t mTotal = 0;
    std::uint64_t mFree = 0;
    std::uint64_t mAvailable = 0;
    QString mError;
};
