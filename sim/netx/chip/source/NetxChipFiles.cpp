// The chip model's file services: upload of a stored file and download of
// a new one in blocks with the running CRC-32 (zlib's, independent of the
// host's table), their aborts, the directory list and delete.

#include "NetxChip.h"

#include "NetxDpmLayout.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace netxsim {

namespace {

const uint32_t kNoSuchFile = 0xC0000010u;
const uint32_t kNoUpload = 0xC0000011u;

uint32_t at32(const std::vector<uint8_t>& p, size_t at)
{
    uint32_t v = 0;
    if (p.size() >= at + 4)
        std::memcpy(&v, p.data() + at, 4);
    return v;
}

// Writes the bytes low first whatever the machine's own byte order.
void append32(std::vector<uint8_t>& p, uint32_t v)
{
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    p.insert(p.end(), b, b + 4);
}

// The name ends at the stated length, the first zero byte or the end of the packet, whichever
// comes first; a packet too short for the length field gives an empty name.
std::string nameAt(const std::vector<uint8_t>& p, size_t lengthAt, size_t nameAt)
{
    uint16_t n = 0;
    if (p.size() >= lengthAt + 2)
        std::memcpy(&n, p.data() + lengthAt, 2);
    std::string name;
    for (size_t i = nameAt; i < p.size() && i < nameAt + n && p[i]; ++i)
        name.push_back(static_cast<char>(p[i]));
    return name;
}

// Takes the data length from the size of cnf, so it has to run after the data is appended. cnf
// must already hold the packet header.
void finish(std::vector<uint8_t>& cnf, uint32_t status)
{
    const uint32_t len = static_cast<uint32_t>(cnf.size() - NETX_PACKET_HEADER);
    std::memcpy(cnf.data() + NETX_PKT_LEN, &len, 4);
    std::memcpy(cnf.data() + NETX_PKT_STATE, &status, 4);
}

} // namespace

// Receives cnf as a bare header, appends the reply data and lets finish fill in length and status.
// The channel is ignored, so both mailboxes reach the same files and share one upload and one
// download. An unknown command returns false with cnf untouched.
bool NetxChip::answerFileService(int, const std::vector<uint8_t>& request, std::vector<uint8_t>& cnf)
{
    const uint32_t cmd = at32(request, NETX_PKT_CMD);
    const size_t d = NETX_PACKET_HEADER;
    switch (cmd) {
    case 0x1E60: {
        const uint32_t maxBlock = at32(request, d + 4);
        const uint32_t channelNumber = at32(request, d + 8);
        uint16_t nameLength = 0;
        if (request.size() >= d + 14)
            std::memcpy(&nameLength, request.data() + d + 12, 2);
        std::string name;
        for (size_t i = d + 14; i < request.size() && i < d + 14 + nameLength && request[i]; ++i)
            name.push_back(static_cast<char>(request[i]));
        const auto f = files.find({channelNumber, name});
        if (f == files.end()) {
            mUpload.active = false;
            finish(cnf, kNoSuchFile);
            return true;
        }
        mUpload = Upload();
        mUpload.active = true;
        // The upload works on its own copy, so replacing or deleting the stored file meanwhile
        // does not change the blocks still to come.
        mUpload.data = f->second;
        mUpload.blockSize = grantBlockSize ? grantBlockSize : maxBlock;
        append32(cnf, mUpload.blockSize);
        append32(cnf, static_cast<uint32_t>(mUpload.data.size()));
        finish(cnf, 0);
        return true;
    }
    case 0x1E6E: {
        if (!mUpload.active || mUpload.blockSize == 0) {
            finish(cnf, kNoUpload);
            return true;
        }
        // Blocks are cut by a counter, not by anything in the request. With 2500 bytes and a block
        // size of 1000 they cover 0 to 1000, 1000 to 2000 and 2000 to 2500; both ends are capped
        // at the file size, so later requests get empty blocks.
        const size_t from = std::min<size_t>(size_t(mUpload.next) * mUpload.blockSize, mUpload.data.size());
        const size_t to = std::min<size_t>(from + mUpload.blockSize, mUpload.data.size());
        std::vector<uint8_t> chunk(mUpload.data.begin() + from, mUpload.data.begin() + to);
        if (mUpload.next == 0)
            mUpload.crc = 0;
        // Passing in the previous value continues the CRC over all blocks so far. The surplus
        // bytes are added afterwards and are not covered by it.
        mUpload.crc = static_cast<uint32_t>(crc32(mUpload.crc, chunk.data(), static_cast<uInt>(chunk.size())));
        chunk.insert(chunk.end(), oversizeData, 0x5A);
        append32(cnf, mUpload.next);
        // Only the value sent is altered; the running CRC stays correct for the next block.
        append32(cnf, corruptCrc ? mUpload.crc ^ 0x1u : mUpload.crc);
        cnf.insert(cnf.end(), chunk.begin(), chunk.end());
        finish(cnf, 0);
        ++mUpload.next;
        return true;
    }
    case 0x1E5E:
        mUpload.active = false;
        finish(cnf, 0);
        return true;
    case 0x1E62: {
        // A new request drops the data of an unfinished download.
        mDownload = Download();
        mDownload.active = true;
        mDownload.channelNumber = at32(request, d + 12);
        mDownload.name = nameAt(request, d + 16, d + 18);
        const uint32_t maxBlock = at32(request, d + 4);
        append32(cnf, grantBlockSize ? grantBlockSize : maxBlock);
        finish(cnf, 0);
        return true;
    }
    case 0x1E64: {
        if (!mDownload.active || request.size() < d + 8) {
            finish(cnf, kNoUpload);
            return true;
        }
        // The first 8 data bytes are skipped unread; the rest is the block. Computing the CRC from
        // 0 over everything collected gives the same value as a running one.
        mDownload.data.insert(mDownload.data.end(), request.begin() + d + 8, request.end());
        const uint32_t crc =
            static_cast<uint32_t>(crc32(0, mDownload.data.data(), static_cast<uInt>(mDownload.data.size())));
        append32(cnf, corruptCrc ? crc ^ 0x1u : crc);
        finish(cnf, 0);
        const uint32_t ext = at32(request, NETX_PKT_EXT);
        // 0x40 marks the last block and 0 a file sent in a single one. Until then files is
        // untouched, so an aborted download leaves an existing file of that name as it was.
        if (ext == 0x40 || ext == 0) {
            files[{mDownload.channelNumber, mDownload.name}] = mDownload.data;
            mDownload.active = false;
        }
        return true;
    }
    case 0x1E66:
        mDownload.active = false;
        finish(cnf, 0);
        return true;
    // Returns one entry per request. The host passes the name it got last and receives the next in
    // name order; an empty name starts the list.
    case 0x1E70: {
        const uint32_t channelNumber = at32(request, d);
        const std::string after = request.size() > d + 6 ? nameAt(request, d + 4, d + 6) : std::string();
        std::map<std::string, std::pair<uint8_t, uint32_t>> entries; // name: type, size
        for (const auto& f : files)
            if (f.first.first == channelNumber)
                entries[f.first.second] = {2, static_cast<uint32_t>(f.second.size())};
        // Entered after the files, so a directory replaces a file of the same name in the list.
        for (const auto& n : directories)
            if (n.first == channelNumber)
                entries[n.second] = {1, 0};
        auto it = after.empty() ? entries.begin() : entries.upper_bound(after);
        uint32_t ext = 0x40;
        if (it != entries.end()) {
            uint8_t name[16] = {};
            std::memcpy(name, it->first.data(), std::min<size_t>(it->first.size(), 16));
            cnf.insert(cnf.end(), name, name + 16);
            append32(cnf, it->second.second);
            cnf.push_back(it->second.first);
            const bool last = std::next(it) == entries.end();
            // With entries a, b and c, the replies carry 0x80 for a, 0xC0 for b and 0x40 for c. A
            // single entry gets 0x40 at once, as does a reply without data when nothing follows.
            ext = last ? 0x40 : after.empty() ? 0x80 : 0xC0;
        }
        std::memcpy(cnf.data() + NETX_PKT_EXT, &ext, 4);
        finish(cnf, 0);
        return true;
    }
    case 0x1E6A:
        // The erase count decides the status: 0 when a file was removed, kNoSuchFile when none
        // matched both channel number and name.
        finish(cnf, files.erase({at32(request, d), nameAt(request, d + 4, d + 6)}) ? 0 : kNoSuchFile);
        return true;
    default:
        return false;
    }
}

} // namespace netxsim
