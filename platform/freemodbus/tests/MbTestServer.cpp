// A slave on the stack for the real masters: holding registers n hold n,
// coils n hold (n % 3 == 0); a few ranges answer errors. Every callback and
// every new client process appends a line to the log file:
//   prefork <pid>           the pre-fork hook ran in the listening process
//   parent <pid> <child>    the parent's post-fork hook, with the child's pid
//   child <pid>             the child's post-fork hook ran in process <pid>
//   client <pid>            the new-client function ran in process <pid>
//   h|c <pid> r|w <address> <count>
//
//   mb-test-server-tcp --port P [--ignore-default] [--log F] [--off FC]...
//   mb-test-server-rtu --device D --address A [--log F]
// "ready" on standard output once it serves; SIGTERM ends it.
#include "mb.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

unsigned short gRegs[65536];
unsigned char gCoils[65536];
int gLog = -1;
std::atomic<bool> gStop{false};

void logLine(const std::string& s)
{
    if (gLog >= 0) {
        const std::string line = s + "\n";
        if (::write(gLog, line.data(), line.size()) < 0)
            std::perror("log");
    }
}

void logCall(char table, eMBRegisterMode mode, USHORT address, USHORT n)
{
    logLine(std::string(1, table) + " " + std::to_string(::getpid()) + (mode == MB_REG_READ ? " r " : " w ") +
            std::to_string(address) + " " + std::to_string(n));
}

eMBErrorCode rangeResult(unsigned address, unsigned n)
{
    for (unsigned a = address; a < address + n; ++a) {
        if (a >= 60000)
            return MB_ENOREG;
        if (a >= 50000 && a < 50010)
            return MB_ETIMEDOUT;
        if (a >= 51000 && a < 51010)
            return MB_EIO;
    }
    return MB_ENOERR;
}

bool newClient()
{
    logLine("client " + std::to_string(::getpid()));
    return true;
}

void preFork()
{
    logLine("prefork " + std::to_string(::getpid()));
}

void parentHook(int child)
{
    logLine("parent " + std::to_string(::getpid()) + " " + std::to_string(child));
}

void childHook()
{
    logLine("child " + std::to_string(::getpid()));
}

void onTerm(int)
{
    gStop = true;
}

}  // namespace

extern "C" eMBErrorCode eMBRegHoldingCB(UCHAR* buf, USHORT address, USHORT n, eMBRegisterMode mode)
{
    logCall('h', mode, address, n);
    const eMBErrorCode r = rangeResult(address, n);
    if (r != MB_ENOERR)
        return r;
    for (unsigned i = 0; i < n; ++i) {
        unsigned short& reg = gRegs[address + i];
        if (mode == MB_REG_READ) {
            buf[2 * i] = static_cast<UCHAR>(reg >> 8);
            buf[2 * i + 1] = static_cast<UCHAR>(reg & 0xFF);
        } else {
            reg = static_cast<unsigned short>(buf[2 * i] << 8 | buf[2 * i + 1]);
        }
    }
    return MB_ENOERR;
}

extern "C" eMBErrorCode eMBRegCoilsCB(UCHAR* buf, USHORT address, USHORT n, eMBRegisterMode mode)
{
    logCall('c', mode, address, n);
    const eMBErrorCode r = rangeResult(address, n);
    if (r != MB_ENOERR)
        return r;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned char bit = static_cast<unsigned char>(1u << (i % 8));
        if (mode == MB_REG_READ) {
            if (gCoils[address + i])
                buf[i / 8] |= bit;
            else
                buf[i / 8] &= static_cast<unsigned char>(~bit);
        } else {
            gCoils[address + i] = (buf[i / 8] & bit) ? 1 : 0;
        }
    }
    return MB_ENOERR;
}

int main(int argc, char** argv)
{
    for (unsigned i = 0; i < 65536; ++i) {
        gRegs[i] = static_cast<unsigned short>(i);
        gCoils[i] = i % 3 == 0;
    }
    int port = -1, address = 0;
    bool ignoreDefault = false;
    const char* device = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--ignore-default") {
            ignoreDefault = true;
        } else if (v && a == "--port") {
            port = std::atoi(v), ++i;
        } else if (v && a == "--device") {
            device = v, ++i;
        } else if (v && a == "--address") {
            address = std::atoi(v), ++i;
        } else if (v && a == "--log") {
            gLog = ::open(v, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644), ++i;
        } else if (v && a == "--off") {
            if (eMBRegisterCB(static_cast<UCHAR>(std::atoi(v)), nullptr) != MB_ENOERR)
                return 2;
            ++i;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    struct sigaction sa = {};
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, nullptr);

    const UCHAR extra[] = {0x00};
    if (eMBSetSlaveID(14, 0xFF, extra, 1) != MB_ENOERR)
        return 1;
    eMBErrorCode e;
    if (device) {
        e = eMBInit(MB_RTU, static_cast<UCHAR>(address), device, 19200, MB_PAR_NONE, MB_STOPBITS_1);
    } else {
        peMBTCPNewClientCB = newClient;
        vMBTCPSetForkHooks(preFork, parentHook, childHook);
        beMBTCPIgnoreDefaultPortListener = ignoreDefault ? 1 : 0;
        e = eMBTCPInit(static_cast<USHORT>(port));
    }
    if (e != MB_ENOERR) {
        std::fprintf(stderr, "init failed: %d\n", e);
        return 1;
    }
    if (eMBEnable() != MB_ENOERR)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    while (!gStop)
        eMBPoll();
    eMBDisable();
    eMBClose();
    return 0;
}
