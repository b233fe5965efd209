#pragma once
// Shared by the XSN module's tests.

namespace xsntest {

// A sensor number that names no sensor (an assignment left free).
constexpr unsigned int U = 0xFFFFFFFFu;

} // namespace xsntest
