#pragma once
// A program the hub runs (an update tool, a platform program): it never
// outlives the hub, also when the hub is killed. It is sent SIGKILL when
// the thread that started it ends, which for the main thread is the end of
// the hub.

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

class ChildProcess : public QProcess
{
protected:
    void setupChildProcess() override
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The hub may have ended before the line above took effect.
        if (::getppid() != mParent)
            ::_exit(127);
    }

private:
    const pid_t mParent = ::getpid();
};
