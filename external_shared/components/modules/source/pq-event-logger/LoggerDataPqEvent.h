#pragma once
// The PQ event logger: writes the 232-byte event records through the logger
// library (logger type 3, data type 5). The event cache decides when a
// record is written; this logger only carries the library's logger, its
// name and its settings. It owns the non-volatile interface through which
// the library keeps the last unique event id in the event recorder's FRAM
// record, so that ids continue after a restart.

#include "DataPqEvent.h"

#include <LoggerTemplate.h>
#include <NonVolatileInterface.h>

#include <QObject>
#include <QString>

class NonVolatileLoggerQualityEvent;

namespace logger {

// The last unique event id in the event recorder's non-volatile record.
class NonVolatileEvent : public NonVolatileInterface
{
public:
    explicit NonVolatileEvent(NonVolatileLoggerQualityEvent& record);
    ~NonVolatileEvent() override = default;

    // Reads the record again from the FRAM and answers its id.
    int readUniqueId() override;
    // Sets the id and writes the record (only when its bytes changed).
    void writeUniqueId(int id) override;

private:
    NonVolatileLoggerQualityEvent* mRecord;
};

class LoggerDataPqEvent : public QObject, public LoggerTemplate<DataPqEvent>
{
    Q_OBJECT

public:
    static constexpr int PqEventLoggerType = 3;
    static constexpr int PqEventDataType = 5;

    LoggerDataPqEvent();
    LoggerDataPqEvent(QString const& name, QObject* parent);
    ~LoggerDataPqEvent() override;

    // Always true: a false answer would fail the recorder's initialisation
    // and so the program's start. A database that is not initialised yet is
    // reported at WARN; the records are then dropped by the cache's checks.
    bool initialize();
    // Closes the cache timer.
    void stop();
    // Drops the records not yet written, then the library's current data.
    bool deleteActualLogger(bool all) override;
    void setStartUniqueId(int id);

    void setLoggerName(QString const& name) { mLoggerName = name; }
    QString getLoggerName() override { return mLoggerName; }
    QString getConfiguratedMeasuredTypeId() override { return mLoggerName; }
    void setMaximumFileSize(int size);
    // Takes ownership (a previous object is deleted).
    void setNonVolatileInterface(NonVolatileEvent* nonVolatile);

private:
    QString mLoggerName;
};

} // namespace logger
