// The stack's register and coil callbacks: reads copy words out of the
// process image or a free image under its lock; process-image writes become
// typed setter calls through the access library, free-image writes store
// the words. Answers: 0, 1 (no such register, write refused), 5 (a setter
// failed), 7 (image not connected, lock failed).
#include "ServerGlobals.h"

#include <CoreIO.h>
#include <TrackObject.h>

#include "mb.h"

#include <cstdint>
#include <cstring>

using namespace mbserver;

namespace {

const log4cxx::LoggerPtr& callbacksLogger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Callbacks");
    return logger;
}
// Created with the module, as every other logger of the process.
const log4cxx::LoggerPtr& gInitLogger = callbacksLogger();

std::uint16_t wordAt(const void* p)
{
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    return w;
}

void storeWord(void* p, std::uint16_t w) { std::memcpy(p, &w, 2); }

bool connected() { return gCoreIo != nullptr && gCoreIo->isConnected(); }

// Reads look at the image's owner once per request: the process image's
// lock looks itself (piLock), so up to it the state as last seen will do.
// Every other outcome looks before it answers, so that each request is
// answered as if the owner had been looked at first.
bool connectedAsKnown() { return gCoreIo != nullptr && gCoreIo->connectedAsKnown(); }

// A failed lookup answered as the check of the owner first would have.
eMBErrorCode lookedAt(eMBErrorCode rc) { return connected() ? rc : MB_ETIMEDOUT; }

// Before a read locks its image: a free image's lock does not look at the
// owner.
eMBErrorCode readable(std::uint8_t image) { return image == 0 || connected() ? MB_ENOERR : MB_ETIMEDOUT; }

// The lookup's answer with the image checked: one that was not made (or
// failed) serves nothing.
eMBErrorCode checked(int lookup, std::uint8_t image)
{
    if (image > gMbShm.size() || (image > 0 && gMbShm[image - 1] == nullptr))
        return lookup == 0 ? MB_ENOREG : static_cast<eMBErrorCode>(lookup);
    return lookup == 1 ? MB_ENOREG : static_cast<eMBErrorCode>(lookup);
}

eMBErrorCode lockImage(std::uint8_t image)
{
    const int rc = image == 0 ? gCoreIo->piLock() : lockFreeImage(gMbShm.at(image - 1), callbacksLogger());
    // The owner found gone by the lock itself: not a lock failure.
    if (image == 0 && rc == ENOTCONN)
        return MB_ETIMEDOUT;
    if (rc != 0) {
        TRACK_LOG_ERROR(callbacksLogger(), "Cannot lock shared memory");
        return MB_ETIMEDOUT;
    }
    return MB_ENOERR;
}

eMBErrorCode unlockImage(std::uint8_t image)
{
    const int rc = image == 0 ? gCoreIo->piUnlock() : pthread_mutex_unlock(&gMbShm.at(image - 1)->mutex);
    if (rc != 0) {
        TRACK_LOG_ERROR(callbacksLogger(), "Cannot unlock shared memory");
        return MB_ETIMEDOUT;
    }
    return MB_ENOERR;
}

bool readOnly(std::uint8_t image)
{
    return __atomic_load_n(&gMbShm.at(image - 1)->readOnly, __ATOMIC_ACQUIRE) != 0;
}

// A master's write into a free image: refused while the image is read-only.
// The byte is looked at again under the lock: the main program's writer sets
// it under the same lock, and a write that passed the first look just before
// would otherwise overwrite the block the writer has just stored.
eMBErrorCode lockForWrite(std::uint8_t image)
{
    if (readOnly(image))
        return MB_ENOREG;
    if (const eMBErrorCode l = lockImage(image))
        return l;
    if (readOnly(image)) {
        unlockImage(image);
        return MB_ENOREG;
    }
    return MB_ENOERR;
}

// A converter that fills no register (an inconsistent table): the answer
// would carry bytes nobody wrote. Logged when it first happens and then
// every 1000th time, with the count.
eMBErrorCode emptyConversion(USHORT address)
{
    static unsigned long count = 0;
    if (count++ % 1000 == 0)
        TRACK_LOG_ERROR(callbacksLogger(), "Register table converter filled no register at address "
                                               << address << " (" << count << " times); answered with an exception");
    return MB_EIO;
}

eMBErrorCode readRegisters(UCHAR* buffer, USHORT address, USHORT count)
{
    std::uint8_t image = 0;
    if (mbserver::gUseVariantTypeReadRegisterGroups) {
        MbVariantReadEntry* e = nullptr;
        const eMBErrorCode rc = checked(gMbGroupsPtr->findVariantReadGroup(address, count, e, image), image);
        if (rc != MB_ENOERR)
            return lookedAt(rc);
        if (const eMBErrorCode c = readable(image))
            return c;
        if (const eMBErrorCode l = lockImage(image))
            return l;
        unsigned char* dst = buffer;
        std::uint16_t left = count;
        while (left > 0) {
            const int m = e->converter.function(dst, left, e->address, e->wordIndex);
            if (m <= 0) {
                const eMBErrorCode u = unlockImage(image);
                return u != MB_ENOERR ? u : emptyConversion(address);
            }
            e += m;
        }
        return unlockImage(image);
    }
    MbReadEntry* e = nullptr;
    const eMBErrorCode rc = checked(gMbGroupsPtr->findReadGroup(address, count, e, image), image);
    if (rc != MB_ENOERR)
        return lookedAt(rc);
    if (const eMBErrorCode c = readable(image))
        return c;
    if (const eMBErrorCode l = lockImage(image))
        return l;
    for (unsigned i = 0; i < count; ++i, ++e) {
        const std::uint16_t w = wordAt(e->address);
        buffer[2 * i] = static_cast<UCHAR>(w >> 8);
        buffer[2 * i + 1] = static_cast<UCHAR>(w & 0xFF);
    }
    return unlockImage(image);
}

eMBErrorCode writeRegisters(UCHAR* buffer, USHORT address, USHORT count)
{
    MbWriteEntry* w = nullptr;
    MbReadEntry* r = nullptr;
    std::uint32_t first = 0;
    std::uint8_t image = 0;
    const eMBErrorCode rc = checked(gMbGroupsPtr->findWriteGroup(address, count, w, first, r, image), image);
    if (rc != MB_ENOERR)
        return rc;
    if (image == 0) {
        const unsigned per = w->valueType == MbDtq ? 4 : 2;
        if ((address - first) % per != 0) {
            TRACK_LOG_ERROR(callbacksLogger(), "Invalid start address (boundary of data type required)");
            return MB_ENOREG;
        }
        if (count % per != 0) {
            TRACK_LOG_ERROR(callbacksLogger(), "Invalid number of registers (only entire data types)");
            return MB_ENOREG;
        }
        for (unsigned v = 0; v < count / per; ++v, ++w) {
            std::uint64_t raw = 0;
            for (unsigned k = 0; k < per; ++k) {
                const unsigned at = 2 * (v * per + k);
                const std::uint64_t reg = static_cast<std::uint64_t>(buffer[at]) << 8 | buffer[at + 1];
                raw |= reg << (16 * k);
            }
            const QString key = QString::fromUtf8(w->key);
            int result;
            if (w->valueType == MbVtq) {
                const std::uint32_t u = static_cast<std::uint32_t>(raw);
                float f;
                std::memcpy(&f, &u, 4);
                result = gCoreIo->setValue(key, f);
            } else if (w->valueType == MbDtq) {
                double d;
                std::memcpy(&d, &raw, 8);
                result = gCoreIo->setValue(key, d);
            } else {
                result = gCoreIo->setValue(key, static_cast<unsigned int>(raw));
            }
            if (result != 0)
                return MB_EIO;
        }
        return MB_ENOERR;
    }
    if (const eMBErrorCode l = lockForWrite(image))
        return l;
    for (unsigned i = 0; i < count; ++i, ++r)
        storeWord(r->address, static_cast<std::uint16_t>(buffer[2 * i] << 8 | buffer[2 * i + 1]));
    return unlockImage(image);
}

eMBErrorCode readCoils(UCHAR* buffer, USHORT address, USHORT count)
{
    MbReadEntry* e = nullptr;
    std::uint8_t image = 0;
    const eMBErrorCode rc = checked(gMbGroupsPtr->findCoilReadGroup(address, count, e, image), image);
    if (rc != MB_ENOERR)
        return lookedAt(rc);
    if (const eMBErrorCode c = readable(image))
        return c;
    if (const eMBErrorCode l = lockImage(image))
        return l;
    std::memset(buffer, 0, (count + 7u) / 8u);
    for (unsigned i = 0; i < count; ++i, ++e)
        if (wordAt(e->address) != 0)
            buffer[i / 8] = static_cast<UCHAR>(buffer[i / 8] | (1u << (i % 8)));
    return unlockImage(image);
}

eMBErrorCode writeCoils(UCHAR* buffer, USHORT address, USHORT count)
{
    MbWriteEntry* w = nullptr;
    MbReadEntry* r = nullptr;
    std::uint8_t image = 0;
    const eMBErrorCode rc = checked(gMbGroupsPtr->findCoilWriteGroup(address, count, w, r, image), image);
    if (rc != MB_ENOERR)
        return rc;
    if (image != 0) {
        if (const eMBErrorCode l = lockForWrite(image))
            return l;
        for (unsigned i = 0; i < count; ++i, ++r)
            storeWord(r->address, static_cast<std::uint16_t>((buffer[i / 8] >> (i % 8)) & 1));
        return unlockImage(image);
    }
    for (unsigned i = 0; i < count; ++i, ++w) {
        const bool coil = ((buffer[i / 8] >> (i % 8)) & 1) != 0;
        const QString key = QString::fromUtf8(w->key);
        int result = 0;
        if (w->valueType == MbEtq) {
            if (coil)
                result = gCoreIo->setEvent(key);
        } else {
            result = gCoreIo->setState(key, coil);
        }
        if (result != 0)
            return MB_EIO;
    }
    return MB_ENOERR;
}

}  // namespace

extern "C" eMBErrorCode eMBRegHoldingCB(UCHAR* buffer, USHORT address, USHORT count, eMBRegisterMode mode)
{
    if (gMbGroupsPtr == nullptr || !(mode == MB_REG_READ ? connectedAsKnown() : connected()))
        return MB_ETIMEDOUT;
    return mode == MB_REG_READ ? readRegisters(buffer, address, count) : writeRegisters(buffer, address, count);
}

extern "C" eMBErrorCode eMBRegCoilsCB(UCHAR* buffer, USHORT address, USHORT count, eMBRegisterMode mode)
{
    if (gMbGroupsPtr == nullptr || !(mode == MB_REG_READ ? connectedAsKnown() : connected()))
        return MB_ETIMEDOUT;
    return mode == MB_REG_READ ? readCoils(buffer, address, count) : writeCoils(buffer, address, count);
}

#ifdef OX_MB_TCP
extern "C" bool eMBTCPNewClientCB()
{
    updateMdcPid();
    return initializeCoreIo(callbacksLogger());
}
#endif
