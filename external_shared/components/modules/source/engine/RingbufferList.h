#pragma once
// Ring buffers shared by name. One registry per element type maps buffer
// names to buffers; every owner of ring-buffer pointers (a module, a
// calculation, a reader, the sample writer) holds one RingbufferList per
// element type and creates its buffers and pointers through it.
//
// The first creation of a name fixes the buffer's size and reserve; later
// requests for the name get the same buffer whatever they ask for. A buffer
// lives while it has a write pointer or a read pointer: deleting its last
// read pointer (or releasing the write pointer of a buffer nobody reads)
// removes it from the registry and destroys it.
//
// Creation and deletion may come from several module threads at once (for
// example while modules are reconfigured); they are serialised by one
// process-wide lock. The sample path itself never touches the registry.

#include "DataXtq.h"
#include "Ringbuffer.h"
#include "strEQT.h"

#include <QList>
#include <QMap>
#include <QString>

#include <mutex>

// The lock of every ring-buffer registry.
std::recursive_mutex& ringbufferRegistryMutex();

template <typename T>
class RingbufferFactory
{
public:
    explicit RingbufferFactory(const QString& name) : mName(name) {}
    virtual ~RingbufferFactory() = default;

    virtual QMap<QString, RingbufferInterface*>& getBuffers() = 0;
    virtual QList<RingbufferPointerInterface*>& getReadPointers() = 0;
    virtual QList<RingbufferPointerInterface*>& getWritePointers() = 0;

    // The buffer registered under the name, created first when there is
    // none. The memory argument is not used: a buffer allocates its own.
    // nullptr when a new buffer cannot get its memory (nothing is
    // registered then).
    Ringbuffer<T>* CreateRingbuffer(const QString& name, int size, int reserve, T* memory = nullptr)
    {
        (void)memory;
        std::lock_guard<std::recursive_mutex> lock(ringbufferRegistryMutex());
        QMap<QString, RingbufferInterface*>& buffers = getBuffers();
        auto it = buffers.constFind(name);
        if (it != buffers.constEnd()) {
            return static_cast<Ringbuffer<T>*>(it.value());
        }
        auto* buffer = new (std::nothrow) Ringbuffer<T>(size, reserve, mName);
        if (buffer == nullptr) {
            return nullptr;
        }
        if (!buffer->hasMemory()) {
            delete buffer;
            return nullptr;
        }
        buffers.insert(name, buffer);
        return buffer;
    }

    const QString& getName() const { return mName; }

private:
    QString mName;
};

template <typename T>
class RingbufferList : public RingbufferFactory<T>
{
public:
    explicit RingbufferList(const QString& name = QStringLiteral("RingbufferList")) : RingbufferFactory<T>(name) {}
    // Releases the two lists only: the pointers stay with their buffers.
    ~RingbufferList() override = default;
    RingbufferList(const RingbufferList&) = delete;
    RingbufferList& operator=(const RingbufferList&) = delete;

    // The registry of element type T (one for the whole program).
    static QMap<QString, RingbufferInterface*>& registry()
    {
        // Never destroyed: buffers with a write pointer live until the end.
        static auto* buffers = new QMap<QString, RingbufferInterface*>();
        return *buffers;
    }

    QMap<QString, RingbufferInterface*>& getBuffers() override { return registry(); }
    QList<RingbufferPointerInterface*>& getReadPointers() override { return mReadPointers; }
    QList<RingbufferPointerInterface*>& getWritePointers() override { return mWritePointers; }

    // A new read pointer at position 0 of the named buffer (created when
    // needed). nullptr when the buffer cannot be created.
    RB_ReadPointer<T>* createReadPointer(const QString& name, int size, int reserve)
    {
        std::lock_guard<std::recursive_mutex> lock(ringbufferRegistryMutex());
        Ringbuffer<T>* buffer = this->CreateRingbuffer(name, size, reserve);
        if (buffer == nullptr) {
            return nullptr;
        }
        auto* pointer = new RB_ReadPointer<T>(buffer, buffer->memory(), buffer->getNum());
        buffer->readPointers().append(pointer);
        mReadPointers.append(pointer);
        return pointer;
    }

    // The write pointer of the named buffer, at position 0. A buffer has one
    // writer: nullptr, with an error logged and counted, when it already has
    // one, or when the buffer cannot be created.
    RB_WritePointer<T>* createWritePointer(const QString& name, int size, int reserve)
    {
        std::lock_guard<std::recursive_mutex> lock(ringbufferRegistryMutex());
        Ringbuffer<T>* buffer = this->CreateRingbuffer(name, size, reserve);
        if (buffer == nullptr) {
            return nullptr;
        }
        if (buffer->writePointer() != nullptr) {
            TRACK_LOG_ERROR(buffer->getLogger(), "ring buffer " << name << " already has a write pointer");
            return nullptr;
        }
        auto* pointer = new RB_WritePointer<T>(buffer, buffer->memory(), buffer->getNum());
        buffer->setWritePointer(pointer);
        mWritePointers.append(pointer);
        return pointer;
    }

    // Deletes a read pointer and clears the caller's pointer; a buffer left
    // without any pointer is removed from the registry and destroyed.
    void deleteReadPointer(RB_ReadPointer<T>*& pointer)
    {
        if (pointer == nullptr) {
            return;
        }
        std::lock_guard<std::recursive_mutex> lock(ringbufferRegistryMutex());
        auto* buffer = static_cast<Ringbuffer<T>*>(pointer->getInterface());
        buffer->readPointers().removeOne(pointer);
        RingbufferPointerInterface* asInterface = pointer;
        delete pointer;
        destroyIfUnused(buffer);
        mReadPointers.removeAll(asInterface);
        pointer = nullptr;
    }

    // Deletes a write pointer this list created, when it is still its
    // buffer's writer, and clears the caller's pointer; a buffer left
    // without any pointer is removed from the registry and destroyed, one
    // still read stays registered for its readers.
    void releaseWritePointer(RB_WritePointer<T>*& pointer)
    {
        if (pointer == nullptr) {
            return;
        }
        std::lock_guard<std::recursive_mutex> lock(ringbufferRegistryMutex());
        RingbufferPointerInterface* asInterface = pointer;
        auto* buffer = static_cast<Ringbuffer<T>*>(pointer->getInterface());
        if (mWritePointers.contains(asInterface) && buffer->writePointer() == pointer) {
            buffer->setWritePointer(nullptr);
            delete pointer;
            destroyIfUnused(buffer);
        }
        mWritePointers.removeAll(asInterface);
        pointer = nullptr;
    }

    // Moves every read pointer of this list to its buffer's write position.
    void setReaderToWriter()
    {
        std::lock_guard<std::recursive_mutex> lock(ringbufferRegistryMutex());
        QMap<QString, RingbufferInterface*>& buffers = getBuffers();
        for (auto it = buffers.begin(); it != buffers.end(); ++it) {
            it.value()->setReaderToWriter(mReadPointers);
        }
    }

private:
    void destroyIfUnused(Ringbuffer<T>* buffer)
    {
        if (buffer->stillUsed()) {
            return;
        }
        QMap<QString, RingbufferInterface*>& buffers = getBuffers();
        for (auto it = buffers.begin(); it != buffers.end(); ++it) {
            if (it.value() == buffer) {
                buffers.erase(it);
                break;
            }
        }
        delete buffer;
    }

    QList<RingbufferPointerInterface*> mReadPointers;
    QList<RingbufferPointerInterface*> mWritePointers;
};

// One registry per element type for the whole program: the element types in
// use are instantiated once, in the engine library.
extern template class Ringbuffer<float>;
extern template class Ringbuffer<strEQT>;
extern template class Ringbuffer<DataXtq<float>>;
extern template class Ringbuffer<DataXtq<unsigned int>>;
extern template class Ringbuffer<DataXtq<float[6]>>;
extern template class RingbufferList<float>;
extern template class RingbufferList<strEQT>;
extern template class RingbufferList<DataXtq<float>>;
extern template class RingbufferList<DataXtq<unsigned int>>;
extern template class RingbufferList<DataXtq<float[6]>>;
