#pragma once
// The open FRAM device file and the layout-checksum test.

#include <array>
#include <string>
#include <vector>

class NonVolatileBase;

class NonVolatileData
{
public:
    typedef std::array<unsigned char, 16u> Checksum;

    // Stands for an FRAM that was never prepared: accepted as valid.
    static constexpr Checksum kEmptyChecksumBuffer {};

    // Tries to open the device at once, without a word when that fails
    // (NonVolatileBase::openFile reports a failed open).
    NonVolatileData();
    // Closes the device file when it is open.
    virtual ~NonVolatileData();
    NonVolatileData(const NonVolatileData&) = delete;
    NonVolatileData& operator=(const NonVolatileData&) = delete;

    // True when the stored checksum equals the required one
    // (nonvolatile::getRequiredChecksum) or is all zero.
    static bool validateFramChecksum(const Checksum& stored);
    // 16 bytes: the first ones from hexstringToBytes(text), the rest zero.
    static Checksum checksumBuffer(const std::string& text);
    // Two characters per byte from the start (a last single character is a
    // byte of its own); each piece's leading hexadecimal digits, 0 without
    // any; the low 8 bits of the number.
    static std::vector<unsigned char> hexstringToBytes(const std::string& text);

    const std::string& path() const { return mPath; }
    int fileDescriptor() const { return mFileDescriptor; }

private:
    friend class NonVolatileBase;

    std::string mPath;       // UTF-8; empty until the first open
    int mFileDescriptor = -1; // -1 while no file is open
};

namespace nonvolatile {

// The layout checksum this program requires, 32 hexadecimal digits
// (lower case). It is derived from the regions table, so it changes whenever
// a region's place, size, capacity or payload changes.
std::string getRequiredChecksum();

} // namespace nonvolatile
