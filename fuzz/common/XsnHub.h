#pragma once
// The external-sensor hub harnesses' part: the radio link on the device
// paths of a private instrument root, with logging off and a ZeroMQ
// context for the hub's sockets, and the reference COBS decoder the
// frames on the radio line are checked against.
#include "DeviceInterface.h"

#include <QDir>
#include <QTemporaryDir>

#include <log4cxx/logger.h>

#include <zmq.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace xsnfuzz {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] inline void fault(const char* what)
{
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

struct HubLink
{
    QTemporaryDir root;
    zmq::context_t context{1};
    std::unique_ptr<DeviceInterface> link;
    HubLink()
    {
        setenv("OX_ROOT", root.path().toLocal8Bit().constData(), 1);
        QDir().mkpath(root.path() + "/etc/ox/config");
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
        link = std::make_unique<DeviceInterface>(root.path() + "/dev/ttyXSN", root.path() + "/dev/ttyXSN_DFU");
    }
};

// The frame bytes of one COBS line (without its delimiter); false for a
// line that is not COBS (a code 0, or one that runs past the line's end).
inline bool cobsDecode(const Bytes& line, Bytes& out)
{
    out.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        const unsigned code = line[i++];
        if (code == 0 || i - 1 + code > line.size())
            return false;
        for (unsigned k = 1; k < code; ++k)
            out.push_back(line[i++]);
        if (code != 0xFF && i != line.size())
            out.push_back(0);
    }
    return true;
}

} // namespace xsnfuzz
