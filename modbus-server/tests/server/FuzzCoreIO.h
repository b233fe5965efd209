#pragma once
// The state of the fuzz target's stand-in of the process-image client.
#include "MbCharacteristics.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace fuzzcoreio {
extern const unsigned char* gImage;  // what piData() answers when connected
extern bool gConnected;
// Whether the client has seen the owner go: until it has, the state as last
// seen (connectedAsKnown) still answers connected; isConnected and piLock
// see the truth.
extern bool gLossSeen;
extern int gLockDepth;               // 0 between requests
extern std::map<std::string, std::uint32_t> gWriteKeys;  // key -> MbValueType
extern std::set<std::string> gRefused;                   // setters answering 1
extern unsigned long gSetterCalls;
[[noreturn]] void fault(const std::string& what);
}  // namespace fuzzcoreio
