#pragma once
// Relays every message of ZeroMQ port 5554 as one downlink frame to the
// radio link: an entry point for tools on the device (and tunnels to it).

#include "TrackObject.h"
#include "WakeUp.h"

#include <QByteArray>
#include <QThread>

#include <zmq.hpp>

#include <atomic>
#include <memory>

class Subscriber : public QThread, public TrackObject
{
    Q_OBJECT
public:
    // Only the device itself may inject radio downlinks.
    explicit Subscriber(zmq::context_t& context, const char* endpoint = "tcp://127.0.0.1:5554",
                        QObject* parent = nullptr);
    ~Subscriber() override;

    // One pass of the loop: waits at most waitMs (-1: without limit) for a
    // message and relays it; Dropped for an empty message, Ended once the
    // context is gone; Idle also when stopThread() ended the wait.
    enum class Pass { Idle, Relayed, Dropped, Ended };
    Pass receiveOnce(int waitMs);

signals:
    void dataReceived(const QByteArray& data);

public slots:
    void stopThread();

protected:
    void run() override;

private:
    std::unique_ptr<zmq::socket_t> mSocket;
    std::atomic<bool> mRunning{false};
    WakeUp mWake;
};
