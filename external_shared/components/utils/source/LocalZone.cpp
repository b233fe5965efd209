#include "LocalZone.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

#include <sys/stat.h>

namespace oxtime {

namespace {

std::mutex sMutex;
std::atomic<std::uint64_t> sGeneration {0};
// The path a TZ of ":/path" named, followed to its present target; the TZ
// value handed to the C library for it; the zone found last.
std::string sFollowed;
std::string sHanded;
std::string sIdentity;

std::string fileIdentity(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return "-";
    }
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtime) + ":" +
           std::to_string(st.st_size);
}

} // namespace

void refreshLocalZone()
{
    std::lock_guard<std::mutex> lock(sMutex);
    const char* tz = std::getenv("TZ");
    const std::string value = tz != nullptr ? tz : "";
    if (tz == nullptr || value != sHanded) {
        // Set from outside (the environment at the start, a test): a path
        // is followed from now on, anything else is the C library's alone.
        sFollowed = value.size() > 1 && value[0] == ':' && value[1] == '/' ? value.substr(1) : std::string();
        sHanded.clear();
    }
    if (!sFollowed.empty()) {
        char resolved[PATH_MAX];
        const std::string target = ::realpath(sFollowed.c_str(), resolved) != nullptr ? resolved : sFollowed;
        const std::string handed = ":" + target;
        // Only ever replaced: TZ exists already, so the environment's table
        // is not reallocated under another thread's getenv.
        if (handed != value) {
            ::setenv("TZ", handed.c_str(), 1);
        }
        sHanded = handed;
    }
    ::tzset();
    const char* now = std::getenv("TZ");
    std::string identity = now != nullptr ? std::string("TZ=") + now : std::string("default");
    if (now == nullptr) {
        identity += "|" + fileIdentity("/etc/localtime");
    } else if (now[0] == ':' && now[1] == '/') {
        identity += "|" + fileIdentity(now + 1);
    }
    if (identity != sIdentity) {
        sIdentity = identity;
        sGeneration.fetch_add(1);
    }
}

std::uint64_t localZoneGeneration() { return sGeneration.load(); }

bool localTime(std::int64_t seconds, tm& local)
{
    refreshLocalZone();
    const time_t t = static_cast<time_t>(seconds);
    return ::localtime_r(&t, &local) != nullptr;
}

} // namespace oxtime
