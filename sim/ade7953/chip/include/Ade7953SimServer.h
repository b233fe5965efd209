#pragma once
// Serves one simulated ADE7953 on a Unix stream socket at the option
// device's path, so that the driver reaches it through its SPI seam exactly
// as it reaches a spidev device. Clients are served one request at a time
// from one thread of the server; several clients may be connected.

#include "Ade7953Chip.h"
#include "UnixListener.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace oxsim {

class Ade7953SimServer
{
public:
    explicit Ade7953SimServer(Ade7953Chip& chip);
    ~Ade7953SimServer();
    Ade7953SimServer(const Ade7953SimServer&) = delete;
    Ade7953SimServer& operator=(const Ade7953SimServer&) = delete;

    // Creates the socket at the path (its directory must exist; a stale
    // socket file is replaced) and starts serving. False with errno set on
    // failure.
    bool start(const std::string& path);
    // Stops serving and removes the socket file.
    void stop();
    const std::string& path() const { return mListener.path(); }

private:
    void run();
    bool serve(int fd);

    Ade7953Chip& mChip;
    UnixListener mListener;
};

} // namespace oxsim
