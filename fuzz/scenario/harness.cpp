// The sampling simulator's scenario files: any bytes are either a scenario
// or a refusal with a message, and a refusal leaves the target untouched.
#include "Scenario.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::int64_t kNow = 1798761000LL * 1000000000LL;
    oxsim::Scenario s;
    s.name = "untouched";
    std::string error;
    const QByteArray json(reinterpret_cast<const char*>(data), static_cast<int>(size));
    if (!oxsim::Scenario::parse(json, kNow, s, error)) {
        if (error.empty() || s.name != "untouched")
            std::abort();
    }
    return 0;
}
