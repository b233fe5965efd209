#pragma once
// Description of one measured item, 64 bytes, as the configuration store
// gives it for an item name and as the logger library keeps it per logger.
//
// Byte layout (little-endian, copied with memcpy, never cast):
//   0..43  item name, NUL-padded (longer names are cut at 43 bytes)
//   44..47 quantity id (int32): which measured quantity the item carries
//   48..55 interval in seconds (IEEE double)
//   56..59 position of the quantity's first value inside its item (int32)
//   60     valid flag (0 or 1)
//   61..63 reserved, 0
// A default record is all zero: no name, not valid.

#include <QByteArray>

#include <cstdint>
#include <cstring>

class DataMeasType
{
public:
    static constexpr int kSize = 64;
    static constexpr int kNameOffset = 0;
    static constexpr int kNameSize = 44;
    static constexpr int kQuantityOffset = 44;
    static constexpr int kIntervalOffset = 48;
    static constexpr int kPositionOffset = 56;
    static constexpr int kValidOffset = 60;

    DataMeasType() { std::memset(mBytes, 0, sizeof(mBytes)); }

    QByteArray name() const
    {
        const char* begin = reinterpret_cast<const char*>(mBytes + kNameOffset);
        return QByteArray(begin, static_cast<int>(strnlen(begin, kNameSize)));
    }
    // Keeps at most kNameSize - 1 bytes so that the field always ends in NUL.
    void setName(const QByteArray& name)
    {
        std::memset(mBytes + kNameOffset, 0, kNameSize);
        const int n = name.size() < kNameSize - 1 ? name.size() : kNameSize - 1;
        std::memcpy(mBytes + kNameOffset, name.constData(), static_cast<size_t>(n));
    }

    int32_t quantity() const { return load<int32_t>(kQuantityOffset); }
    void setQuantity(int32_t quantity) { store(kQuantityOffset, quantity); }

    double interval() const { return load<double>(kIntervalOffset); }
    void setInterval(double seconds) { store(kIntervalOffset, seconds); }

    int32_t position() const { return load<int32_t>(kPositionOffset); }
    void setPosition(int32_t position) { store(kPositionOffset, position); }

    bool isValid() const { return mBytes[kValidOffset] != 0; }
    void setValid(bool valid) { mBytes[kValidOffset] = valid ? 1 : 0; }

    // The record as its 64 bytes, and back.
    const unsigned char* bytes() const { return mBytes; }
    QByteArray toByteArray() const { return QByteArray(reinterpret_cast<const char*>(mBytes), kSize); }
    static DataMeasType fromBytes(const unsigned char* bytes)
    {
        DataMeasType t;
        std::memcpy(t.mBytes, bytes, kSize);
        return t;
    }

    bool operator==(const DataMeasType& other) const { return std::memcmp(mBytes, other.mBytes, kSize) == 0; }
    bool operator!=(const DataMeasType& other) const { return !(*this == other); }

private:
    // The fields are stored little-endian whatever the host's order.
    template <typename T>
    T load(int offset) const
    {
        unsigned char raw[sizeof(T)];
        for (size_t i = 0; i < sizeof(T); ++i) {
            raw[i] = mBytes[offset + static_cast<int>(hostIndex(i, sizeof(T)))];
        }
        T value;
        std::memcpy(&value, raw, sizeof(T));
        return value;
    }
    template <typename T>
    void store(int offset, T value)
    {
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        for (size_t i = 0; i < sizeof(T); ++i) {
            mBytes[offset + static_cast<int>(hostIndex(i, sizeof(T)))] = raw[i];
        }
    }
    static size_t hostIndex(size_t i, size_t width)
    {
        const uint16_t probe = 1;
        unsigned char first;
        std::memcpy(&first, &probe, 1);
        return first == 1 ? i : width - 1 - i;
    }

    unsigned char mBytes[kSize];
};

static_assert(sizeof(DataMeasType) == DataMeasType::kSize, "DataMeasType must stay 64 bytes");
