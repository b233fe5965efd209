#pragma once
// A listening Unix stream socket served by one thread of its owner. stop()
// wakes the thread through a pipe, joins it and removes the socket file.

#include <functional>
#include <string>
#include <thread>

namespace oxsim {

class UnixListener
{
public:
    UnixListener() = default;
    ~UnixListener();
    UnixListener(const UnixListener&) = delete;
    UnixListener& operator=(const UnixListener&) = delete;

    // Creates the socket at the path (its directory must exist; a stale
    // socket file is replaced) and runs `serve` in a thread of its own.
    // False with errno set on failure.
    bool start(const std::string& path, std::function<void()> serve);
    void stop();

    // For the serving thread: the socket to accept on, and the descriptor
    // that becomes readable when the thread is to end.
    int listenFd() const { return mListen; }
    int wakeFd() const { return mWake[0]; }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
    int mListen = -1;
    int mWake[2] = {-1, -1};
    std::thread mThread;
};

} // namespace oxsim
