#pragma once
// The TCP stream module (module type Tcp): listens on the configured port on
// every IPv4 address of the device, without authentication, and hands the
// stream server every record of its three inputs while a client is
// connected. Output Connected tells whether clients are connected.
//
// Port and version are taken at initialisation only; later configuration
// changes re-wire the inputs but keep the server where it is. A port that
// cannot be opened leaves the module running without a stream.

#include "ChannelBaseTcp.h"
#include "XtqTypes.h"

#include <QPointer>

class TcpServerThr;

class ChannelTcp : public ChannelBaseTcp
{
    Q_OBJECT

public:
    explicit ChannelTcp(QObject* parent = nullptr);
    ~ChannelTcp() override;

    bool initialize() override;
    void getNewConfiguration() override;
    void calculateInputvtq(const VtqInput& input) override;
    void calculateInputvtqext(const VtqExtInput& input) override;
    void calculateInputctq(const CtqInput& input) override;

    bool checkTcpServer();

    quint16 port() const { return mPort; }
    int version() const { return mVersion; }
    TcpServerThr* server() const { return mServer; }

signals:
    void writeDataVtq(int version, VtqConstPointer record);
    void writeDataVtqExt(int version, VtqExtConstPointer record);
    void writeDataCtq(int version, CtqConstPointer record);

public slots:
    void onNewConnection();
    void onDisconnectAll();

private:
    void emitConnected();

    bool mClientConnected = false;
    quint16 mPort = 0;
    qint32 mVersion = -1;
    QPointer<TcpServerThr> mServer;
};
