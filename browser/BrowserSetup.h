#pragma once
// What the browser decides before it shows anything: the keyboard it takes,
// the page background and the address of the local web interface.

#include <QString>

#include <log4cxx/logger.h>

#include <functional>

namespace browser {

// The first of /dev/input/event0 .. event9 whose input-device name is
// "ox-event0" (the display service's virtual keyboard), or "" for none.
QString findVirtualKeyboard();

// True for the dark background: unless the device-tree node
// /proc/device-tree/chosen/ox-tkv can be read and holds "2600" or "2601".
bool darkBackground();

// "http://127.0.0.1", with ":" and the port when /etc/ox/server_http_port
// holds a number from 1 to 65535 (up to its first NUL byte, trimmed).
QString defaultUrl();

// Polls whether the configuration store is loaded, up to 30 times with the
// pause between two polls; logs the outcome. True when it was loaded.
bool waitForStore(const log4cxx::LoggerPtr& logger, const std::function<bool()>& isLoaded,
                  const std::function<void()>& pause);

} // namespace browser
