#pragma once
// The entry of the external sensors' cycles into the module network: a
// subscriber to the hub's cycle messages on the loopback address, turning
// every complete message into one cycle record (message part only).

#include "ChannelBaseXsnReader.h"

#include <string>

class ChannelXsnReader : public ChannelBaseXsnReader
{
    Q_OBJECT

public:
    static constexpr const char* kEndpoint = "tcp://127.0.0.1:5555";
    // The loop tests the stop flag at least this often while no message comes.
    static constexpr int kPollMs = 200;
    // Messages the socket keeps for a pass; a pass takes at most this many.
    static constexpr int kMessagesWaiting = 16;

    ChannelXsnReader();
    ~ChannelXsnReader() override;
    ChannelXsnReader(const ChannelXsnReader&) = delete;
    ChannelXsnReader& operator=(const ChannelXsnReader&) = delete;

    // Binds the loop to the start of the channel's thread and subscribes.
    bool initialize() override;
    void stop() override;

    // What one pass of the loop did: waited in vain, dropped a message of
    // another size, emitted a record, or found the context terminated.
    enum class Pass { Idle, Dropped, Emitted, Ended };
    Pass receiveOnce();

public slots:
    void runner();

private:
    void* mContext = nullptr;
    void* mSocket = nullptr;
};
