// A stand-in of the process-image client for the servers' fuzz target,
// linked instead of the access library: the image is a buffer of the
// target's (between inaccessible pages), the lock is a counter that must
// balance, and every setter checks its key against the table's write keys
// and the type the key takes. A setter answers 0, or 1 for keys the target
// marks as refused.
#include "FuzzCoreIO.h"

#include <CoreIO.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace fuzzcoreio {
const unsigned char* gImage = nullptr;
bool gConnected = true;
bool gLossSeen = true;
int gLockDepth = 0;
std::map<std::string, std::uint32_t> gWriteKeys;
std::set<std::string> gRefused;
unsigned long gSetterCalls = 0;

[[noreturn]] void fault(const std::string& what)
{
    std::fprintf(stderr, "fuzz: %s\n", what.c_str());
    std::abort();
}
}  // namespace fuzzcoreio

using namespace fuzzcoreio;

namespace oxcoreio {

struct CoreIO::Private
{
};

CoreIO::CoreIO(QObject* parent) : QObject(parent), d(new Private) {}
CoreIO::~CoreIO() = default;
bool CoreIO::initialize() { return true; }
bool CoreIO::isConnected() const { return gConnected; }
bool CoreIO::connectedAsKnown() const { return gConnected || !gLossSeen; }
const unsigned char* CoreIO::piData() const { return gConnected ? gImage : nullptr; }

int CoreIO::piLock()
{
    // As the access library: no lock without the image.
    if (!gConnected)
        return ENOTCONN;
    if (gLockDepth != 0)
        fault("the image lock taken twice");
    ++gLockDepth;
    return 0;
}

int CoreIO::piUnlock()
{
    if (gLockDepth != 1)
        fault("the image lock released without being held");
    --gLockDepth;
    return 0;
}

int CoreIO::piSetChangeNotificationTimeout(const QString&, int) { return 0; }
int CoreIO::piAddChangeNotificationImpl(const QString&, QObject*, std::function<void(bool)>) { return 0; }
void CoreIO::tryConnect() {}

namespace {
int setter(const QString& key, std::uint32_t type)
{
    if (gLockDepth != 0)
        fault("a setter called under the image lock");
    const std::string k = key.toStdString();
    const auto it = gWriteKeys.find(k);
    if (it == gWriteKeys.end())
        fault("a setter on a key outside the write tables: " + k);
    if (it->second != type)
        fault("a setter of another type than the key's: " + k);
    ++gSetterCalls;
    return gRefused.count(k) ? 1 : 0;
}
}  // namespace

int CoreIO::setValue(const QString& key, float) { return setter(key, MbVtq); }
int CoreIO::setValue(const QString& key, double) { return setter(key, MbDtq); }
int CoreIO::setValue(const QString& key, unsigned int) { return setter(key, MbItq); }
int CoreIO::setState(const QString& key, bool) { return setter(key, MbBtq); }
int CoreIO::setEvent(const QString& key) { return setter(key, MbEtq); }

}  // namespace oxcoreio
