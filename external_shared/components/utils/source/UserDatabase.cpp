/*
 * Looks up Unix groups and users with the reentrant C library calls, which store their strings in
 * a buffer of the caller's. groupId and unixUserName each pass such a call to withGrowingBuffer,
 * which repeats it until the buffer is large enough.
 */
#include "UserDatabase.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

std::size_t startSize(int name)
{
    const long hint = sysconf(name);
    return hint > 0 ? static_cast<std::size_t>(hint) : 4096;
}

} // namespace

namespace userdb {

// Starting at 1000 with a maximum of 3000, the sizes are 1000, 2000 and 3000; an ERANGE at the
// maximum goes back to the caller. lookup may run several times, so it must bear repetition.
int withGrowingBuffer(std::size_t startBytes, const std::function<int(char*, std::size_t)>& lookup,
                      std::size_t maxBytes)
{
    std::vector<char> buffer(std::max<std::size_t>(std::min(startBytes, maxBytes), 1));
    for (;;) {
        const int rc = lookup(buffer.data(), buffer.size());
        if (rc == EINTR) {
            continue;
        }
        if (rc != ERANGE || buffer.size() >= maxBytes) {
            return rc;
        }
        buffer.resize(std::min(buffer.size() * 2, maxBytes));
    }
}

Lookup groupId(const char* name, gid_t& gid, int* error)
{
    bool found = false;
    const int rc = withGrowingBuffer(startSize(_SC_GETGR_R_SIZE_MAX), [&](char* buffer, std::size_t size) {
        group entry {};
        group* result = nullptr;
        const int r = getgrnam_r(name, &entry, buffer, size, &result);
        if (r == 0 && result != nullptr) {
            gid = result->gr_gid;
            found = true;
        }
        return r;
    });
    if (error != nullptr) {
        *error = rc;
    }
    // getgrnam_r answers 0 without an entry for a missing group; some
    // services answer ENOENT instead.
    if (rc == 0 || rc == ENOENT) {
        return found ? Lookup::Found : Lookup::NotFound;
    }
    return Lookup::Failed;
}

} // namespace userdb

QString unixUserName(uid_t uid)
{
    QString name;
    userdb::withGrowingBuffer(startSize(_SC_GETPW_R_SIZE_MAX), [&](char* buffer, std::size_t size) {
        passwd entry {};
        passwd* result = nullptr;
        const int r = getpwuid_r(uid, &entry, buffer, size, &result);
        if (r == 0 && result != nullptr && result->pw_name != nullptr) {
            name = QString::fromLocal8Bit(result->pw_name);
        }
        return r;
    });
    // An unknown user or a failed lookup yields the number as text, so callers get something to
    // show.
    return name.isEmpty() ? QString::number(uid) : name;
}
