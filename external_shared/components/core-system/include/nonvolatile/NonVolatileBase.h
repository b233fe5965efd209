#pragma once
// Access to the FRAM image and the common part of every persistent record.
//
// The static part is one per process: the device file ("/proc/spi-fram"
// through oxPath, opened when the library is loaded, before main), one mutex
// that serialises every block read and write, the bookkeeping that keeps a
// failing chip from flooding the log, a performance counter, and the record
// directory with the second copies (NonVolatileRegions.h). Locks are taken
// in one order: a record's own mutex, the directory's, the device's.
//
// The instance part is the base of the fourteen record classes
// (NonVolatileRecords.h). A record takes the next place of its type's region
// when it is constructed (NonVolatileRegions.h); a record beyond the region's
// capacity gets no place: it reads zeros, its writes are refused, and its
// construction is reported once as an error.
//
// A record whose last read failed is not written (its payload then holds
// zeros, and writing them would wipe what the FRAM still keeps) until a later
// read succeeds or its owner confirms a new state (confirmNewState, after a
// reset or a value set by hand). The blocked write is reported once.
//
// Every record is listed in NonVolatileList while it lives, so that the
// core system can write all changed records when it stops.

#include "NonVolatileData.h"
#include "NonVolatileRegions.h"
#include "XtqTypes.h"

#include "LoggerPerformanceCounter.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

class NonVolatileBase
{
public:
    // ---- the device ----

    // Opens the device file for reading and writing (closing one already
    // open). Returns the descriptor, or the negated error number of the
    // failed open (-1 when it is not positive); -16 is a busy chip. A failure
    // writes one warning line to standard error. It runs in the core system's
    // start, before any record is used, when the quiet open at load time
    // (NonVolatileData) failed.
    static int openFile();
    static bool isOpen();

    // One positioned read of size bytes at offset; true only when all of them
    // were read. On failure the buffer holds what the read left in it.
    static bool readData(char* buffer, size_t offset, size_t size);
    // One positioned write; true only when all bytes were written. A block
    // that starts inside the head checksum (offset < 16) is refused silently
    // unless allowHead is set.
    static bool writeData(const char* buffer, size_t offset, size_t size, bool allowHead);

    // Tests the head and, when needed, the tail layout checksum and appends
    // its findings to message. False when the FRAM cannot be read or carries
    // a wrong layout; a wrong layout also writes an audit entry and creates
    // the marker file "/tmp/cfgerror". Never writes to the FRAM.
    static bool validateFramChecksum(std::ostringstream& message);

    // Writes the headers of the record directory (NonVolatileRegions.h)
    // when the FRAM has none yet; the stop's flush calls it once every record
    // has been written with its entry. Each of records without an entry
    // (never read nor written in this run) first gets one for the image the
    // FRAM holds at its place. True when the FRAM has the directory.
    static bool completeDirectory(const std::vector<NonVolatileBase*>& records);

    // Tests: a power cut after bytes more bytes have reached the device. The
    // write that crosses it writes its first bytes and fails, and so does
    // every later write, until the next call; negative: no cut (the default).
    static void cutPowerAfterForTests(qint64 bytes);

    // What the core system found when it examined the FRAM at start: 0 good,
    // 1 not open, 2 laid out for something else. While the state is
    // FramStateWrongLayout no record is restored from the FRAM (every read
    // counts as failed and restores zeros) and nothing is written to it, so
    // an image of another layout is left exactly as it was. Set before the
    // modules are initialised.
    enum FramState : int { FramStateOk = 0, FramStateNotOpen = 1, FramStateWrongLayout = 2 };
    static void setFramState(int state);
    static int getFramState();

    // ---- record images ----
    // Each copies into or out of a record image at position and returns the
    // position just behind what it copied. A value record occupies its buffer
    // image: 12 + count * width bytes; it keeps its count when restored.
    static quint32 copyToBuffer(const void* source, quint32 position, quint32 size, char* image);
    static quint32 copyFromBuffer(void* target, quint32 position, quint32 size, const char* image);
    static quint32 copyDtqToBuffer(const DtqPointer& record, quint32 position, char* image);
    static quint32 copyDtqFromBuffer(const DtqPointer& record, quint32 position, const char* image);
    static quint32 copyVtqToBuffer(const VtqPointer& record, quint32 position, char* image);
    static quint32 copyVtqFromBuffer(const VtqPointer& record, quint32 position, const char* image);
    static quint32 copyItqToBuffer(const ItqPointer& record, quint32 position, char* image);
    static quint32 copyItqFromBuffer(const ItqPointer& record, quint32 position, const char* image);
    static quint32 copyStqToBuffer(const StqPointer& record, quint32 position, char* image);
    static quint32 copyStqFromBuffer(const StqPointer& record, quint32 position, const char* image);
    static quint32 copyLtqToBuffer(const LtqPointer& record, quint32 position, char* image);
    static quint32 copyLtqFromBuffer(const LtqPointer& record, quint32 position, const char* image);
    static quint32 copyCtqToBuffer(const CtqPointer& record, quint32 position, char* image);
    static quint32 copyCtqFromBuffer(const CtqPointer& record, quint32 position, const char* image);

    // ---- the record ----

    virtual ~NonVolatileBase();
    NonVolatileBase& operator=(const NonVolatileBase&) = delete;

    // Restores the payload from the record's FRAM image (zeros when the read
    // fails or the record has no place).
    virtual void readParameters() = 0;
    // Writes the payload's image when it differs from the image last written
    // (the first call after construction always writes).
    virtual void writeParameters() = 0;

    // The owning channel's full name; set by the channel base right after it
    // constructs the record, not read by the record.
    const QByteArray* mChannelFullName = nullptr;

    // Set by owners when they change the kept state; NonVolatileList and the
    // owners that write only flagged records clear it.
    void setChangedFlag(bool changed) { mChanged.store(changed, std::memory_order_relaxed); }
    bool getChangedFlag() const { return mChanged.load(std::memory_order_relaxed); }

    // The owner has set the kept state anew (a reset, a value set by hand):
    // the record may be written again although its last read failed.
    void confirmNewState();

    const nonvolatile::Region& getRegion() const { return *mRegion; }
    // Byte offset of the record's image in the FRAM image.
    quint32 getOffset() const { return mOffset; }
    // False for a record beyond its region's capacity.
    bool hasPlace() const { return mHasPlace; }
    // True while the last read of the record failed.
    bool lastReadFailed() const;

    // ---- static state, one per process ----
    static QString mDeviceName;       // "/proc/spi-fram", resolved through oxPath at each open
    static QMutex mMutex;             // every block read and write, with its failure bookkeeping
    static NonVolatileData mData;     // the open device file
    static LoggerPerformanceCounter mNonvolatilePerformance; // times every device access
    static std::atomic<int> sFramState; // FramState, see setFramState

protected:
    // Takes the next place of the type's region; channelOffset is the type's
    // next free offset.
    NonVolatileBase(nonvolatile::RecordType type, std::atomic<quint32>& channelOffset);
    // The copy shares the place of the original, with its bookkeeping.
    NonVolatileBase(const NonVolatileBase& other);

    // Fills image (the region's record size) with zeros and reads the
    // record's image into it. False when the read failed; the record then
    // stays unwritable until a good read or confirmNewState.
    bool readImage(char* image);
    // Writes image when it differs from the last written image, or always on
    // the first write. Refused for a record without place and after a failed
    // read.
    void writeImage(const char* image);

    // Lists the finished record in NonVolatileList; the derived constructors
    // call it last.
    void attach();
    // Takes the record out of the list; the derived destructors call it
    // first, before their payload goes.
    void detach();

private:
    friend class NonVolatileList;

    // The flush at stop: writes the record unless it was never read and never
    // written (a record whose owner never initialised it keeps the FRAM's
    // bytes).
    void writeForFlush();

    static void reportFailure(const std::string& text);

    // The record directory: the owner of this record, as its entry names
    // it; its text for reports.
    quint32 ownerHash() const;
    std::string ownerText() const;
    // Whether the image read may be restored: its entry names this owner
    // and matches it, or its second copy matches and is the newer one (then
    // copied into image), or it is an image of this owner from another place
    // of the region. Each image refused is reported once; when none is
    // restored, the image is zeroed once the FRAM image was kept in a file.
    // An FRAM without directory is restored unchecked. directoryRead is
    // false when the directory cannot be read: the image is zeroed and
    // the read counts as failed.
    bool checkImage(char* image, bool& directoryRead);

    const nonvolatile::Region* mRegion;
    quint32 mOffset = 0;
    bool mHasPlace = false;
    std::atomic<bool> mChanged {false};

    mutable std::mutex mRecordMutex; // the bookkeeping below
    bool mFirstWrite = true;
    bool mReadFailed = false;
    bool mBlockReported = false;
    bool mEverRead = false;
    std::vector<char> mLastImage;
    bool mAttached = false;
};
