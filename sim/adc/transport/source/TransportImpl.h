/*
 * Two openers hand the caller an owned transport for a path.
 */
#pragma once

#include "AdcTransport.h"

namespace oxadc::detail {

std::unique_ptr<AdcTransport> openCharDevice(const std::string& path, int* error);
std::unique_ptr<AdcTransport> openSimulatorSocket(const std::string& path, int* error);

} // namespace oxadc::detail
