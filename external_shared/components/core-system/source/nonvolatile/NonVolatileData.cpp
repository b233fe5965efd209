#include "NonVolatileData.h"

#include "NonVolatileBase.h"
#include "NonVolatileRegions.h"
#include "OxRoot.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Tried once while the program loads, quietly: a program asked only for its
// usage or version says nothing about a device it does not use. A program
// that uses the records opens it again when this failed, and that open
// reports the failure (NonVolatileBase::openFile, the core system's FRAM
// wait).
NonVolatileData::NonVolatileData()
    : mPath(oxPath(NonVolatileBase::mDeviceName).toUtf8().toStdString())
    , mFileDescriptor(::open(mPath.c_str(), O_RDWR | O_CLOEXEC))
{
}

NonVolatileData::~NonVolatileData()
{
    if (mFileDescriptor >= 0) {
        ::close(mFileDescriptor);
        mFileDescriptor = -1;
    }
}

bool NonVolatileData::validateFramChecksum(const Checksum& stored)
{
    const Checksum required = checksumBuffer(nonvolatile::getRequiredChecksum());
    return stored == required || stored == kEmptyChecksumBuffer;
}

NonVolatileData::Checksum NonVolatileData::checksumBuffer(const std::string& text)
{
    Checksum result {};
    const std::vector<unsigned char> bytes = hexstringToBytes(text);
    std::copy_n(bytes.begin(), std::min(bytes.size(), result.size()), result.begin());
    return result;
}

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::vector<unsigned char> NonVolatileData::hexstringToBytes(const std::string& text)
{
    std::vector<unsigned char> bytes;
    bytes.reserve((text.size() + 1) / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const size_t end = std::min(text.size(), i + 2);
        unsigned value = 0;
        for (size_t k = i; k < end; ++k) {
            const int digit = hexDigit(text[k]);
            if (digit < 0) {
                break;
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        bytes.push_back(static_cast<unsigned char>(value & 0xFFu));
    }
    return bytes;
}

namespace nonvolatile {

namespace {

// The text the checksum is taken over: every region with its place, sizes
// and payload, and the positions of the checksums themselves.
std::string layoutDescription()
{
    std::string text = "ox-fram-layout image=" + std::to_string(kImageSize) + " head=" + std::to_string(kHeadChecksumOffset) +
                       " tail=" + std::to_string(kTailChecksumOffset) + "\n";
    for (const Region& r : kRegions) {
        text += std::string(r.typeName) + " start=" + std::to_string(r.start) + " size=" + std::to_string(r.recordSize) +
                " records=" + std::to_string(r.capacity) + " payload=" + r.payload + "\n";
    }
    return text;
}

} // namespace

std::string getRequiredChecksum()
{
    static const std::string checksum = [] {
        const std::string text = layoutDescription();
        const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5);
        return digest.toHex().toStdString();
    }();
    return checksum;
}

const Region* findRegion(const char* name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (const Region& r : kRegions) {
        if (std::strcmp(r.typeName, name) == 0 || std::strcmp(r.className, name) == 0) {
            return &r;
        }
    }
    return nullptr;
}

} // namespace nonvolatile
