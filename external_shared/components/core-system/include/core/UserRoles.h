#pragma once
// The user roles known to the device, in this order.

namespace userroles {

constexpr const char* kRoleNames[] = {"admin", "anonymous", "localgui", "system"};
constexpr int kRoleCount = sizeof(kRoleNames) / sizeof(kRoleNames[0]);

} // namespace userroles
