#include "ChannelXsnReader.h"

#include <QVariant>

#include "ErrorManagement.h"
#include "XsnUtils.h"

#include <QThread>

#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

void check(int rc, const char* what)
{
    if (rc != 0) {
        throw std::runtime_error(std::string(what) + ": " + zmq_strerror(zmq_errno()));
    }
}

} // namespace

ChannelXsnReader::ChannelXsnReader()
    : ChannelBaseXsnReader(nullptr)
{
    // The runner blocks in its receive from the thread's start and takes no
    // queued call: its thread is no backlog the stream could wait for.
    QObject::setProperty("runsOwnLoop", QVariant(true));
}

ChannelXsnReader::~ChannelXsnReader()
{
    if (mSocket != nullptr) {
        zmq_close(mSocket);
    }
    if (mContext != nullptr) {
        while (zmq_ctx_term(mContext) != 0 && zmq_errno() == EINTR) {
        }
    }
}

bool ChannelXsnReader::initialize()
{
    bool ok = true;
    QThread* own = thread();
    if (own == nullptr || !connect(own, SIGNAL(started()), this, SLOT(runner()))) {
        ErrorManagement::Error(ErrorTypeError, ErrorCodeInitFailed, QStringLiteral(__FILE__), __LINE__,
                               "canot connect signal-slot");
        ok = false;
    }
    if (mContext == nullptr) {
        mContext = zmq_ctx_new();
        if (mContext == nullptr) {
            throw std::runtime_error(std::string("zmq_ctx_new: ") + zmq_strerror(zmq_errno()));
        }
        check(zmq_ctx_set(mContext, ZMQ_IO_THREADS, 1), "ZMQ_IO_THREADS");
        check(zmq_ctx_set(mContext, ZMQ_MAX_SOCKETS, 1023), "ZMQ_MAX_SOCKETS");
    }
    if (mSocket == nullptr) {
        void* socket = zmq_socket(mContext, ZMQ_SUB);
        if (socket == nullptr) {
            throw std::runtime_error(std::string("zmq_socket: ") + zmq_strerror(zmq_errno()));
        }
        try {
            // Only the newest cycle counts: each pass takes every message
            // waiting and keeps the last (receiveOnce). The library's own
            // conflating socket is not used: when its reader and its I/O
            // thread meet, it loses a message's memory, and the message
            // that arrived stays unseen until the next one comes.
            const int waiting = kMessagesWaiting;
            check(zmq_setsockopt(socket, ZMQ_RCVHWM, &waiting, sizeof(waiting)), "ZMQ_RCVHWM");
            const int linger = 0;
            check(zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger)), "ZMQ_LINGER");
            check(zmq_connect(socket, kEndpoint), "zmq_connect");
            const unsigned char prefix = struct_xsn_samples::kMessageType;
            check(zmq_setsockopt(socket, ZMQ_SUBSCRIBE, &prefix, 1), "ZMQ_SUBSCRIBE");
        } catch (...) {
            zmq_close(socket);
            throw;
        }
        mSocket = socket;
    }
    return ok;
}

void ChannelXsnReader::stop()
{
    MoCaItem::stop();
}

ChannelXsnReader::Pass ChannelXsnReader::receiveOnce()
{
    if (mSocket == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        return Pass::Idle;
    }
    // Waiting in steps lets stop() end the loop although the hub is silent.
    zmq_pollitem_t item {mSocket, 0, ZMQ_POLLIN, 0};
    const int ready = zmq_poll(&item, 1, kPollMs);
    if (ready < 0) {
        const int e = zmq_errno();
        if (e == ETERM) {
            return Pass::Ended;
        }
        if (e != EINTR) {
            TRACK_ERROR("waiting for a sensor cycle failed: " << zmq_strerror(e));
        }
        return Pass::Idle;
    }
    if (ready == 0) {
        return Pass::Idle;
    }
    // The newest of the messages waiting counts; the older ones are cycles
    // this pass came too late for. A publisher faster than the passes does
    // not keep one pass taking for ever.
    zmq_msg_t message;
    zmq_msg_init(&message);
    int size = -1;
    for (int taken = 0; taken < kMessagesWaiting; ++taken) {
        zmq_msg_t next;
        zmq_msg_init(&next);
        const int got = zmq_msg_recv(&next, mSocket, ZMQ_DONTWAIT);
        if (got < 0) {
            const int e = zmq_errno();
            zmq_msg_close(&next);
            if (e == ETERM) {
                zmq_msg_close(&message);
                return Pass::Ended;
            }
            if (e != EAGAIN && e != EINTR) {
                TRACK_ERROR("receiving a sensor cycle failed: " << zmq_strerror(e));
            }
            break;
        }
        zmq_msg_move(&message, &next);
        zmq_msg_close(&next);
        size = got;
    }
    if (size < 0) {
        zmq_msg_close(&message);
        return Pass::Idle;
    }
    Pass pass = Pass::Dropped;
    if (static_cast<std::size_t>(size) == struct_xsn_samples::kMessageSize) {
        const auto* bytes = static_cast<const unsigned char*>(zmq_msg_data(&message));
        const xsn::Time cycle = xsn::readTime(bytes, struct_xsn_samples::kMsgCycleTimeOffset);
        VtqPointer record = Vtq::create(static_cast<quint32>(struct_xsn_samples::kValues), cycle.sec, cycle.nsec);
        if (record->getNumberOfValues() != struct_xsn_samples::kValues) {
            TRACK_ERROR("no memory for a sensor cycle record, cycle dropped");
        } else {
            std::memcpy(reinterpret_cast<unsigned char*>(record->data()) + struct_xsn_samples::kMessageOffset, bytes,
                        struct_xsn_samples::kMessageSize);
            emit signalXsn_samples(record);
            pass = Pass::Emitted;
        }
    }
    zmq_msg_close(&message);
    return pass;
}

void ChannelXsnReader::runner()
{
    while (!isStopThread()) {
        if (receiveOnce() == Pass::Ended) {
            break;
        }
    }
    TRACK_INFO("ChannelXsnReader terminated");
}

#include "MoCaFactory.h"

OX_REGISTER_MOCA_CLASS(ChannelXsnReader);
