#pragma once
// One logbook of the logger database ("event", "alarm", "state", "temp":
// the logbooks the database description names): a LoggerTemplate<DataEvent>
// whose records become entries of the logbook (table logbook_entries), each
// with the text handed with it.
//
//   LoggerEventAlarm book;
//   book.setLoggerName("alarm");          // a logbook of database.xml
//   book.updateEventStrings(texts);       // the logbook's text table
//   book.logEventItem(entry, text);       // one entry, through the cache
//
// The cache (capacity 0 unless the owner sizes it) keeps the text of each
// cached entry beside it, so an entry is stored with the text it was handed
// with, whenever the cache writes it. A logbook named while the database is
// open is initialised at once (it has no start-up work); otherwise at the
// first start of the loggers. Like every logger it writes only while the
// library has started it. deleteActualLogger deletes the logbook's entries.
//
// Threads: the owner's thread logs; the cache timer and the library's stop
// write the cache from theirs, under the cache's mutex, which also guards
// the cached texts.

#include "DataEvent.h"
#include "LoggerTemplate.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>

#include <vector>

class LoggerEventAlarm : public LoggerTemplate<DataEvent>
{
public:
    LoggerEventAlarm();
    ~LoggerEventAlarm() override;

    // The logbook this logger writes. True when the database is open (the
    // logger is initialised then).
    bool setLoggerName(const QByteArray& name);
    QByteArray getLogbookName() const;

    // The logbook's text table (index = the entries' text index). True when
    // the database is open.
    bool updateEventStrings(const QList<QByteArray>& texts);
    QList<QByteArray> getEventStrings() const;
    // How often the text table was handed over.
    int getEventStringsUpdateCount() const;

    // One entry with its text, through the cache. False when the cache
    // dropped it or its write failed.
    bool logEventItem(const DataEvent& record, const QString& text);

    // The logbook's size limit in bytes of entries (0: none); beyond it the
    // oldest entries go.
    void setMaximumFileSize(int bytes);
    // Closes the cache timer: cached entries wait for a flush.
    void closeTimer();

    QString getLoggerName() override;

private:
    QString cachedText(int index) const;

    // Texts of the cached entries, by cache position (under the cache mutex).
    std::vector<QString> mCachedTexts;
    mutable QMutex mMutex;
    QByteArray mName;
    QList<QByteArray> mTexts;
    int mTextUpdates = 0;
};
