#pragma once
// Writes operator events (DataOperator) into the logger database, where they
// are rows of the table operator_events (docs/logger-database.md).
//
//   LoggerOperatorInterface op;
//   DataOperator record = LoggerOperatorInterface::createDefault();
//   record.time = LoggerTimespec(now);
//   op.setUser("device", record);
//   op.setIp("0.0.0.0", record);
//   record.action = 1; record.object = 10;
//   op.logEvent(record);
//
// Objects are cheap; use one per thread (or per event). Events from any
// number of threads are written one at a time. While the database is not
// open the events are held (up to MaxPendingEvents, the oldest are kept) and
// written, in order, when it opens.

#include "DataOperator.h"

#include <QString>

#include <cstdint>

class QObject;

class LoggerOperatorInterface
{
public:
    static constexpr int MaxPendingEvents = 1000;

    // The owner is only a hint for log texts; it is not kept beyond them.
    explicit LoggerOperatorInterface(QObject* owner = nullptr);
    ~LoggerOperatorInterface();
    LoggerOperatorInterface(const LoggerOperatorInterface&) = delete;
    LoggerOperatorInterface& operator=(const LoggerOperatorInterface&) = delete;

    // An operator event with every word 0.
    static DataOperator createDefault();

    // Whether the operator log can be written now (the database is open
    // for writing). The events are taken in any case.
    bool initialize();

    // Copies the user name into the record: at most 20 bytes of its UTF-8
    // form, never cutting a character, the rest zero.
    void setUser(const QString& user, DataOperator& record) const;
    // Stores an IPv4 address in the record's address word; any other
    // address (IPv6, a host name) leaves 0 there, and this object keeps the
    // text for the next event it logs with that record.
    void setIp(const QString& address, DataOperator& record);

    // Events of a disabled object are dropped. Enabled at construction.
    void setEnabled(bool enabled);
    bool isEnabled() const;

    // Writes the event. True when it was stored; false when it was dropped
    // (disabled, read-only database) or is held until the database opens.
    bool logEvent(DataOperator record);

    // Writes the held events when the database is open and ends the
    // library's operator-event timer; called once at shutdown.
    static void closeTimer();

    // Events held until the database opens.
    static int pendingEvents();

private:
    QString mOwnerName;
    // The address text of the last setIp, and the word it left in the record.
    QString mAddressText;
    std::uint32_t mAddressWord = 0;
    bool mAddressTextValid = false;
    bool mEnabled = true;
};
