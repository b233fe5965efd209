#pragma once
// A named ring buffer written by the test itself, with read pointers at
// chosen delays behind the writer. Everything is released again when it
// goes, so that the registry stays empty between tests.

#include "RingbufferList.h"

#include <QString>

#include <vector>

template <typename T>
class TestRing
{
public:
    explicit TestRing(const QString& name, int size = 21600, int reserve = 3600)
        : mName(name), mSize(size), mReserve(reserve), mWriters(QStringLiteral("TestWriter"))
    {
        mWriter = mWriters.createWritePointer(name, size, reserve);
    }
    ~TestRing()
    {
        for (RB_ReadPointer<T>*& r : mReaders) {
            mReaderList.deleteReadPointer(r);
        }
        mWriters.releaseWritePointer(mWriter);
    }
    TestRing(const TestRing&) = delete;
    TestRing& operator=(const TestRing&) = delete;

    // A read pointer `delay` elements behind the writer's position.
    RB_ReadPointer<T>* reader(int delay = 0)
    {
        RB_ReadPointer<T>* r = mReaderList.createReadPointer(mName, mSize, mReserve);
        r->setPos(mWriter->getPos() - delay);
        mReaders.push_back(r);
        return r;
    }

    // Writes the values in blocks of at most `block` elements, as the
    // sample writer does.
    void write(const std::vector<T>& values, unsigned int block = 90)
    {
        for (std::size_t done = 0; done < values.size();) {
            const unsigned int n = static_cast<unsigned int>(std::min<std::size_t>(block, values.size() - done));
            RB_WriteFlusher flusher;
            T* target = mWriter->writeContinuousRbData(n, flusher);
            std::copy(values.begin() + static_cast<long>(done), values.begin() + static_cast<long>(done + n), target);
            flusher.flush();
            done += n;
        }
    }

    RB_WritePointer<T>* writer() const { return mWriter; }

private:
    QString mName;
    int mSize;
    int mReserve;
    RingbufferList<T> mWriters;
    RingbufferList<T> mReaderList;
    RB_WritePointer<T>* mWriter = nullptr;
    std::vector<RB_ReadPointer<T>*> mReaders;
};
