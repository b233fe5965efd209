#pragma once
// Security audit log: one entry per call, written to the system log with the
// authorization facility. When OX_SECLOG_FILE names a file, the entry is also
// appended to it as one JSON line {"level":..,"host":..,"user":..,"text":..}.
// Returns 0, or -1 when an argument is missing.

#include <cstddef>

int seclog(int level, const char* host, std::size_t hostLength, const char* user, std::size_t userLength,
           const char* text, std::size_t textLength);
