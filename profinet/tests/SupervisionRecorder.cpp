// Records the application's supervision reports and hands each one on to
// the real stack entry (linked with --wrap=NETX_USER_SetSupervision).
#include "PnsFixture.h"

extern "C" NETX_RESULT __real_NETX_USER_SetSupervision(uint32_t flag, void* token, uint32_t source);

extern "C" NETX_RESULT __wrap_NETX_USER_SetSupervision(uint32_t flag, void* token, uint32_t source)
{
    pnstest::gSupervisionCalls.push_back({flag, source});
    return __real_NETX_USER_SetSupervision(flag, token, source);
}
