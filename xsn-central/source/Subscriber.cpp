/*
 * Receives ZeroMQ messages on its own thread and emits each non-empty one as a signal. The
 * constructor binds the socket on the creating thread; from start() on only run() uses it, and
 * closes it there. The running flag and the wake-up are what other threads touch to stop the loop.
 */
#include "Subscriber.h"

Subscriber::Subscriber(zmq::context_t& context, const char* endpoint, QObject* parent) : QThread(parent)
{
    initTrack("Subscriber");
    mSocket.reset(new zmq::socket_t(context, zmq::socket_type::sub));
    mSocket->bind(endpoint);
    // A SUB socket delivers nothing until it has a subscription.
    mSocket->set(zmq::sockopt::subscribe, "");
    mRunning = true;
}

Subscriber::~Subscriber()
{
    mRunning = false;
    mWake.notify();
    if (isRunning())
        wait();
    // Still set only if the thread never ran, as run() resets it.
    if (mSocket)
        mSocket->close();
}

Subscriber::Pass Subscriber::receiveOnce(int waitMs)
{
    try {
        zmq::pollitem_t items[2] = {{mSocket->handle(), 0, ZMQ_POLLIN, 0}, {nullptr, mWake.fd(), ZMQ_POLLIN, 0}};
        if (zmq::poll(items, 2, std::chrono::milliseconds(waitMs)) <= 0)
            return Pass::Idle;
        // An undrained count would keep the descriptor readable and make every later poll return
        // at once.
        if (items[1].revents & ZMQ_POLLIN)
            mWake.drain();
        if (!(items[0].revents & ZMQ_POLLIN))
            return Pass::Idle;
        zmq::message_t message;
        if (!mSocket->recv(message, zmq::recv_flags::dontwait))
            return Pass::Idle;
        if (message.size() == 0)
            return Pass::Dropped;
        emit dataReceived(QByteArray(static_cast<const char*>(message.data()), static_cast<int>(message.size())));
        return Pass::Relayed;
    } catch (const zmq::error_t& e) {
        if (e.num() == EINTR || e.num() == EAGAIN)
            return Pass::Idle;
        if (e.num() == ETERM || !mRunning)
            return Pass::Ended;
        TRACK_ERROR(e.what() << "- 0MQ error code:" << e.num());
        return Pass::Idle;
    }
}

void Subscriber::run()
{
    // Waits for a message without a limit: stopThread() wakes the wait, and
    // the context's shutdown ends it (ETERM).
    while (mRunning) {
        if (receiveOnce(-1) == Pass::Ended)
            break;
    }
    mRunning = false;
    mSocket->close();
    mSocket.reset();
}

void Subscriber::stopThread()
{
    // Cleared before the wake-up: a loop woken first could still read true and wait again without
    // limit.
    mRunning = false;
    mWake.notify();
}
