#pragma once
// The records of one logger whose write failed for lack of space on the
// card (SQLite's SQLITE_FULL) or because the card failed (an I/O error),
// kept in memory in their order until writes commit again, so that a full
// or failing card loses nothing that fits the hold.
//
//   LoggerHeldRecords held(sizeof(Record));
//   if (!logger.writeDatas(block, n, true, false) &&
//       (logger.lastWriteFailedForSpace() || logger.lastWriteFailedForCard()))
//       held.hold(logger, block, n);      // kept, behind what is held
//   ...
//   held.write(logger);                   // oldest first; true: none left
//
// Bounded: at most limit() records (by default what fits in DefaultBytes,
// at least MinimumRecords). Records that find the hold full are dropped,
// the newest first: what is held stays contiguous with what was written
// before the card filled, as a full cache keeps its records and drops the
// new ones. The drops are counted and reported once per spell (one ERROR
// naming the logger and the card's fault that began the spell); when the
// hold is empty again one INFO says how many were written and how many
// dropped.
//
// A logbook's entries keep the text each was handed with beside them.
//
// Records still held when the hold goes (the program's stop, or its logger
// removed, while the card takes none) are lost: one ERROR says how many.
//
// Not locked itself: its owner (the logger's cache) guards it with its
// mutex, which it holds across hold and write.

#include <QString>

#include <cstddef>
#include <vector>

class LoggerBase;

class LoggerHeldRecords
{
public:
    static constexpr int DefaultBytes = 256 * 1024;
    static constexpr int MinimumRecords = 64;
    // The most records one transaction of write() takes.
    static constexpr int BlockRecords = 256;

    explicit LoggerHeldRecords(int recordSize);
    ~LoggerHeldRecords();
    LoggerHeldRecords(const LoggerHeldRecords&) = delete;
    LoggerHeldRecords& operator=(const LoggerHeldRecords&) = delete;

    int count() const { return mCount; }
    bool isEmpty() const { return mCount == 0; }
    int limit() const { return mLimit; }
    // At least 1; records held beyond a smaller limit stay held.
    void setLimit(int records);
    // Records dropped because the hold was full, since construction.
    unsigned droppedCount() const { return mDropped; }

    // Keeps n records of the owner behind the held ones (the texts of a
    // logbook's entries are taken from the owner's block being written);
    // answers how many were kept, the rest is dropped and counted.
    int hold(LoggerBase& owner, const char* block, int n);
    // Writes the held records, oldest first, in blocks of at most
    // BlockRecords, each in a transaction of its own; stops at the first
    // block that fails and keeps it. True when none is left.
    bool write(LoggerBase& owner);
    // Drops what is held (a reset of the logger), not counted.
    void clear();

private:
    void finishSpell(LoggerBase& owner);

    int mRecordSize;
    int mLimit;
    int mCount = 0;
    // mCount records, the oldest first.
    std::vector<char> mBytes;
    // A logbook's texts, by held position (empty for other loggers).
    std::vector<QString> mTexts;
    unsigned mDropped = 0;
    // Of the present spell: written, dropped, whether the drop was
    // reported, and whether a failing card (not a full one) began it.
    unsigned mSpellWritten = 0;
    unsigned mSpellDropped = 0;
    bool mSpellReported = false;
    bool mSpellForCard = false;
    // The owner's name as it was when the spell began (its own override is
    // gone by the time the hold is destroyed).
    QString mOwnerName;
};
