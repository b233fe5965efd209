#include "LoggerEventAlarm.h"

#include "LoggerBasePrivate.h"
#include "LoggerDatabase.h"

#include <QMutexLocker>

LoggerEventAlarm::LoggerEventAlarm() : LoggerTemplate<DataEvent>(LoggerTypeEvent, LoggerDataLogbookEntry)
{
    d->entryText = [this](int i) { return cachedText(i); };
    d->isLogbook = true;
}

LoggerEventAlarm::~LoggerEventAlarm()
{
    // Out of the library first: a stop running in another thread may still
    // write the cache, which reads the texts.
    unregisterLogger();
    closeTimer();
}

bool LoggerEventAlarm::setLoggerName(const QByteArray& name)
{
    {
        QMutexLocker lock(&mMutex);
        mName = name;
    }
    LoggerDatabase::instance().nameLogbook(*this, QString::fromUtf8(name));
    return updateAccess();
}

QByteArray LoggerEventAlarm::getLogbookName() const
{
    QMutexLocker lock(&mMutex);
    return mName;
}

bool LoggerEventAlarm::updateEventStrings(const QList<QByteArray>& texts)
{
    {
        QMutexLocker lock(&mMutex);
        mTexts = texts;
        ++mTextUpdates;
    }
    return updateAccess();
}

QList<QByteArray> LoggerEventAlarm::getEventStrings() const
{
    QMutexLocker lock(&mMutex);
    return mTexts;
}

int LoggerEventAlarm::getEventStringsUpdateCount() const
{
    QMutexLocker lock(&mMutex);
    return mTextUpdates;
}

bool LoggerEventAlarm::logEventItem(const DataEvent& record, const QString& text)
{
    QMutexLocker lock(&mCache.cacheMutex());
    // The entry lands at the cache's next position (position 0 when it is
    // written at once); a full cache drops it and keeps the texts it holds.
    const int slot = mCache.mItemCount;
    const int capacity = mCache.getCapacity();
    if (capacity <= 0 || slot < capacity) {
        if (static_cast<int>(mCachedTexts.size()) <= slot) {
            mCachedTexts.resize(static_cast<std::size_t>(slot) + 1);
        }
        mCachedTexts[static_cast<std::size_t>(slot)] = text;
    }
    return mCache.writeLoggerItem(&record);
}

QString LoggerEventAlarm::cachedText(int index) const
{
    if (index < 0 || index >= static_cast<int>(mCachedTexts.size())) {
        return QString();
    }
    return mCachedTexts[static_cast<std::size_t>(index)];
}

void LoggerEventAlarm::setMaximumFileSize(int bytes) { mMaxFileSize = bytes < 0 ? 0 : bytes; }

void LoggerEventAlarm::closeTimer() { mCache.mCacheTimer.closeTimer(); }

QString LoggerEventAlarm::getLoggerName() { return QString::fromUtf8(getLogbookName()); }
