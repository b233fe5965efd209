#pragma once
// The Linux watchdog device "/dev/watchdog" through the standard watchdog
// interface. The marker file "/etc/nowatchdog" keeps it closed. Both paths
// go through oxPath().

class KernelWatchdog
{
public:
    KernelWatchdog() = default;
    // Disarms and closes the device when it is open.
    ~KernelWatchdog();

    KernelWatchdog(const KernelWatchdog&) = delete;
    KernelWatchdog& operator=(const KernelWatchdog&) = delete;

    // Opens the device; false when the marker exists or it cannot be opened.
    // True at once when it is open already.
    bool start();
    // Writes the magic close character and closes the device; true when it
    // was not open. False when the character could not be written or the
    // close failed (the descriptor is released either way).
    bool stop();
    bool feed();
    bool setTimeout(int seconds);
    bool getBootStatus(int* status) const;

    bool isOpen() const { return mFd >= 0; }
    int descriptor() const { return mFd; }

private:
    int mFd = -1;
};
