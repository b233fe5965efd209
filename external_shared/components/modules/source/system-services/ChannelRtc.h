#pragma once
// The time zone and the state of the clock's synchronisation. The zone of
// ".TimeZoneInfo" is applied by linking "/etc/localtime" to its file under
// "/usr/share/zoneinfo/" and writing its name to "/etc/timezone"; while the
// ntpd input allows it, the local NTP daemon is asked for its system status
// (a mode-6 read-variables query on 127.0.0.1:123) and the state derived
// from the answer goes out on "status".
//
// A zone name is taken only when it is made of [A-Za-z0-9_+-] components
// joined by "/" and names a regular file inside the zone directory; the link
// and the name file are each replaced through a temporary one renamed over
// it. A query without an answer is asked again after 10 s, the wait
// doubling up to 1,024 s; only answers from 127.0.0.1 port 123 with the
// response bit, opcode 2 and the last query's sequence number are taken.

#include "ChannelBaseRtc.h"

#include <QByteArray>
#include <QObject>

class QTimer;
class QUdpSocket;

class ChannelRtc : public ChannelBaseRtc
{
    Q_OBJECT

public:
    static constexpr int kFirstQueryMs = 3000;
    static constexpr int kFirstRetryMs = 10000;
    static constexpr int kLongestWaitMs = 1024000;
    static constexpr int kQuerySize = 576;

    explicit ChannelRtc(QObject* parent = nullptr);
    ~ChannelRtc() override;

    bool initialize() override;
    void applyNewConfiguration() override;
    void getNewConfiguration() override;
    void configChanged() override;
    void calculateNtpd(const XtqInput<bool, Quality>& input) override;

    void setTimezone();
    bool isNtpDaemonRunning() const;
    void enableNtpQuery(bool on);
    // The state of a clock source (RFC 1305 codes).
    static int getClockSynchronizeState(int clockSource);
    // One valid answer: the state it gives, and the polling interval
    // lowered to what it announces.
    void processNtpDatagram(const QByteArray& datagram, int& interval);
    // Whether a datagram is the answer to the last query.
    bool isAnswer(const QByteArray& datagram) const;

    // For tests: the query timer and the sequence of the last query.
    const QTimer* queryTimer() const { return mTimer; }
    quint16 lastSequence() const { return quint16(mNtpSequence & 0xFFFFu); }
    void setSequence(quint32 sequence) { mNtpSequence = sequence; }
    int clockState() const { return mClockState; }
    // The zone name, or an empty text when it is refused.
    static QString checkedZone(const QString& zone);

public slots:
    void queryNtpStatus();
    void readNtpPendingDatagrams();
    void startNtpTimer();

private:
    void emitState(int state);

    QUdpSocket* mSocket = nullptr;
    QTimer* mTimer = nullptr;
    quint32 mNtpSequence = 0;
    int mClockState = 0;
    // The wait for an answer before the query is sent again.
    int mRetryMs = kFirstRetryMs;
};
