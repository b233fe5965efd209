#pragma once
// A wake-up for a thread that blocks in poll: its descriptor joins the
// thread's poll set, notify() ends the wait at once (or the next one, when
// none waits now). The hub's threads wait for their input without a limit
// and are woken this way for a stop, instead of waking every 200 ms to look.

class WakeUp
{
public:
    WakeUp();
    ~WakeUp();
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;

    // -1 when the kernel gave no descriptor (then waits end by their limit).
    int fd() const { return mFd; }
    void notify();
    // Takes the notifications that have come (after poll saw the descriptor
    // readable).
    void drain();
    // Waits at most ms for a notification; true when one came.
    bool wait(int ms);

private:
    int mFd = -1;
};
