#pragma once
// The browser's load result and the boot splash. The splash daemon reads
// text commands from a FIFO; the browser keeps the splash up until its page
// has loaded, then ends it and either shows its view or, when the load
// failed, tells whether a web server listens at all and ends the browser.

#include "TrackObject.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

class Progress : public QObject, public TrackObject
{
    Q_OBJECT

public:
    // The manager is kept, not owned.
    Progress(QNetworkAccessManager* manager, QObject* parent = nullptr);

    // True when the listing of listening sockets shows a TCP listener on the
    // HTTP service.
    bool checkListener();

    // How long the listing may take (30 s on the instrument).
    void setListenerTimeout(int milliseconds) { mListenerTimeoutMs = milliseconds; }

    // The FIFOs tried, in order, for every command.
    static QString splashFifo();
    static QString tmpSplashFifo();

signals:
    void show();
    void finish();

public slots:
    void loaded(bool ok);
    void progress(int percent);
    void state(const QString& text);
    // Network accessibility is deprecated in Qt 5.15 but still gates the
    // manager's requests.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    void networkAccessibleChanged(QNetworkAccessManager::NetworkAccessibility accessible);
#pragma GCC diagnostic pop

private:
    void writeCommand(const QByteArray& command);

    QNetworkAccessManager* mManager;
    int mListenerTimeoutMs = 30000;
};
