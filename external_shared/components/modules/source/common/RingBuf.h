#pragma once
// The last few values of a quantity in a fixed circular array, rendered as
// text for diagnostics (oldest first).

#include <QString>

#include <ctime>
#include <memory>
#include <new>

template <typename T>
class RingBuf
{
public:
    // A size that is not positive, or an allocation that fails, gives an
    // empty ring that stores nothing.
    explicit RingBuf(int size) : mSize(size > 0 ? size : 0)
    {
        if (mSize > 0) {
            mEntries.reset(new (std::nothrow) T[mSize]());
            if (!mEntries) {
                mSize = 0;
            }
        }
    }
    virtual ~RingBuf() = default;

    RingBuf(const RingBuf&) = delete;
    RingBuf& operator=(const RingBuf&) = delete;

    // Overwrites the oldest entry.
    void add(const T& value)
    {
        if (mSize == 0) {
            return;
        }
        mEntries[mWritePos] = value;
        mWritePos = mWritePos + 1 >= mSize ? 0 : mWritePos + 1;
    }

    // Every entry from the oldest, each preceded by one blank.
    QString toString() const
    {
        QString text;
        for (int i = 0; i < mSize; ++i) {
            appendEntry(text, mEntries[(mWritePos + i) % mSize]);
        }
        return text;
    }

    int getSize() const { return mSize; }
    // Also the position of the oldest entry.
    int getWritePos() const { return mWritePos; }
    // The entry at a position of the array (0 .. size - 1).
    const T& at(int position) const { return mEntries[position]; }

private:
    static void appendEntry(QString& text, int value)
    {
        text += QLatin1Char(' ') + QString::number(value);
    }
    static void appendEntry(QString& text, const timespec& value)
    {
        text += QStringLiteral(" (") + QString::number(static_cast<qlonglong>(value.tv_sec)) + QLatin1Char(',')
            + QString::number(static_cast<qlonglong>(value.tv_nsec)) + QLatin1Char(')');
    }

    int mWritePos = 0;
    int mSize;
    std::unique_ptr<T[]> mEntries;
};
