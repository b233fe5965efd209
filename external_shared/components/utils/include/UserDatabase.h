#pragma once
// Lookups in the user and group databases (passwd and group, through the
// name service switch). The reentrant calls take a buffer for the strings of
// the entry; an entry that does not fit answers ERANGE, which is not "no
// such entry": a group with many members needs a large buffer. Every lookup
// here goes through withGrowingBuffer, which grows the buffer until the
// entry fits.

#include <QString>

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace userdb {

// The largest buffer a lookup is given (an entry of more than this is
// treated as a failed lookup, not as a missing one).
constexpr std::size_t kMaxBufferBytes = std::size_t(1) << 24;

// Calls lookup(buffer, size) with a buffer of at least startBytes bytes that
// doubles each time the lookup answers ERANGE, up to maxBytes. Returns the
// last answer: 0 or an error number (ERANGE when even maxBytes was too
// small). EINTR is asked again.
int withGrowingBuffer(std::size_t startBytes, const std::function<int(char* buffer, std::size_t size)>& lookup,
                      std::size_t maxBytes = kMaxBufferBytes);

enum class Lookup { Found, NotFound, Failed };

// The id of the group of that name. Failed leaves the error number in
// *error (when given): the database could not be read, or the entry is
// larger than kMaxBufferBytes.
Lookup groupId(const char* name, gid_t& gid, int* error = nullptr);

} // namespace userdb

// The name of the user with that uid; the decimal uid when the user database
// has no entry for it or cannot be read.
QString unixUserName(uid_t uid);
