/*
 * Keeps records in memory while they cannot be written to the card, and writes them later in their
 * old order. hold appends to the end of one byte buffer up to a limit and drops what does not fit,
 * so the oldest records survive. write empties the buffer from the front, block by block. The
 * spell counters run from the first held record until the buffer is empty again, when one summary
 * is logged.
 */
#include "LoggerHeldRecords.h"

#include "LoggerBase.h"
#include "LoggerBasePrivate.h"
#include "LoggerDatabase.h"
#include "TrackObject.h"

#include <algorithm>
#include <cstring>

namespace {

const log4cxx::LoggerPtr& track()
{
    static const TrackObject t("LoggerHeldRecords");
    return t.getLogger();
}

} // namespace

// A size below 1 counts as 1, which also keeps the division valid. Large records still get room
// for MinimumRecords.
LoggerHeldRecords::LoggerHeldRecords(int recordSize)
    : mRecordSize(std::max(1, recordSize)), mLimit(std::max(MinimumRecords, DefaultBytes / std::max(1, recordSize)))
{
}

LoggerHeldRecords::~LoggerHeldRecords()
{
    // The owner is not at hand here, so the message uses the name that hold stored when the spell
    // began.
    if (mCount > 0) {
        TRACK_LOG_ERROR(track(), mOwnerName << ": " << mCount << " records held while "
                                            << (mSpellForCard ? "writes to the logger card fail"
                                                              : "the logger card is full")
                                            << " are lost, not written (the logger ends)");
    }
}

void LoggerHeldRecords::setLimit(int records) { mLimit = std::max(1, records); }

int LoggerHeldRecords::hold(LoggerBase& owner, const char* block, int n)
{
    if (block == nullptr || n <= 0) {
        return 0;
    }
    // A new spell begins: the cause and the name are taken once and serve its later messages.
    if (mCount == 0 && mSpellWritten == 0 && mSpellDropped == 0) {
        mSpellForCard = owner.lastWriteFailedForCard();
        mOwnerName = owner.getLoggerName();
    }
    // With a limit of 100, 90 held and 25 new, 10 are kept and 15 dropped. The outer max covers a
    // limit lowered below the number already held.
    const int kept = std::max(0, std::min(n, mLimit - mCount));
    if (kept > 0) {
        const std::size_t size = static_cast<std::size_t>(mRecordSize);
        mBytes.insert(mBytes.end(), block, block + size * static_cast<std::size_t>(kept));
        LoggerBasePrivate& d = *owner.d;
        if (d.isLogbook && d.entryText) {
            // Texts are fetched by position from 0, so the block has to start at the owner's first
            // cached entry.
            for (int i = 0; i < kept; ++i) {
                mTexts.push_back(d.entryText(i));
            }
        }
        mCount += kept;
    }
    const int dropped = n - kept;
    if (dropped > 0) {
        mDropped += static_cast<unsigned>(dropped);
        mSpellDropped += static_cast<unsigned>(dropped);
        // One error per spell, however many records are dropped after it.
        if (!mSpellReported) {
            mSpellReported = true;
            if (mSpellForCard) {
                TRACK_LOG_ERROR(track(), owner.getLoggerName()
                                             << ": writes to the logger card fail and " << mCount
                                             << " records wait for it in memory; newer records are dropped until a write succeeds again");
            } else {
                TRACK_LOG_ERROR(track(), owner.getLoggerName()
                                             << ": the logger card is full and " << mCount
                                             << " records wait for it in memory; newer records are dropped until there is space again");
            }
        }
    }
    return kept;
}

bool LoggerHeldRecords::write(LoggerBase& owner)
{
    LoggerDatabase& db = LoggerDatabase::instance();
    LoggerBasePrivate& d = *owner.d;
    const std::size_t size = static_cast<std::size_t>(mRecordSize);
    while (mCount > 0) {
        const int n = std::min(mCount, BlockRecords);
        LoggerWriteResultPtr result;
        // A logbook that is not started refuses entries, hence the start before the write.
        if (d.isLogbook) {
            // The held texts, not the ones the owner's cache holds now.
            db.startLateLogger(&owner);
            result = db.writeLogbookEntries(owner, mBytes.data(), n,
                                            [this](int i) {
                                                const std::size_t at = static_cast<std::size_t>(i);
                                                return at < mTexts.size() ? mTexts[at] : QString();
                                            });
        } else {
            result = owner.writeDatas(mBytes.data(), n, true, false);
        }
        // A failed block stays in memory with everything behind it, and the next call resumes
        // there; earlier blocks are already gone from the buffer.
        if (!result) {
            return false;
        }
        mBytes.erase(mBytes.begin(), mBytes.begin() + static_cast<std::ptrdiff_t>(size * static_cast<std::size_t>(n)));
        if (!mTexts.empty()) {
            mTexts.erase(mTexts.begin(), mTexts.begin() + std::min<std::ptrdiff_t>(n, static_cast<std::ptrdiff_t>(mTexts.size())));
        }
        mCount -= n;
        mSpellWritten += static_cast<unsigned>(n);
    }
    finishSpell(owner);
    return true;
}

void LoggerHeldRecords::clear()
{
    // Discards the records without a summary; the running total mDropped is kept.
    mBytes.clear();
    mTexts.clear();
    mCount = 0;
    mSpellWritten = 0;
    mSpellDropped = 0;
    mSpellReported = false;
}

// Called once the buffer is empty. Without a spell both counters are 0 and nothing is logged.
void LoggerHeldRecords::finishSpell(LoggerBase& owner)
{
    if (mSpellWritten > 0 || mSpellDropped > 0) {
        TRACK_LOG_INFO(track(), owner.getLoggerName()
                                    << ": " << mSpellWritten << " records kept while "
                                    << (mSpellForCard ? "writes to the logger card failed" : "the logger card was full")
                                    << " written, " << mSpellDropped << " dropped");
    }
    mSpellWritten = 0;
    mSpellDropped = 0;
    mSpellReported = false;
}
