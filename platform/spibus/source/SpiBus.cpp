#include "SpiBus.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

namespace spibus {
namespace {

struct State
{
    bool loaded = false;
    bool ft4222h = false;
    bool cp2130 = false;
    std::map<std::string, std::pair<int32_t, int>> failures;
    Peer peer;
};

State& state()
{
    static State s;
    if (!s.loaded) {
        s.loaded = true;
        if (const char* chips = std::getenv("OX_USBSPI_CHIPS")) {
            std::stringstream in(chips);
            std::string item;
            while (std::getline(in, item, ',')) {
                if (item == "ft4222h")
                    s.ft4222h = true;
                else if (item == "cp2130")
                    s.cp2130 = true;
            }
        }
        if (const char* fail = std::getenv("OX_USBSPI_FAIL")) {
            std::stringstream in(fail);
            std::string item;
            while (std::getline(in, item, ',')) {
                const auto eq = item.find('=');
                if (eq == std::string::npos)
                    continue;
                s.failures[item.substr(0, eq)] = {
                    static_cast<int32_t>(std::strtol(item.c_str() + eq + 1, nullptr, 0)), -1};
            }
        }
    }
    return s;
}

} // namespace

void reset()
{
    state() = State();
}

void setAttached(Chip chip, bool on)
{
    (chip == Chip::FT4222H ? state().ft4222h : state().cp2130) = on;
}

bool attached(Chip chip)
{
    return chip == Chip::FT4222H ? state().ft4222h : state().cp2130;
}

void setFailure(const std::string& call, int32_t status, int times)
{
    if (status == 0 || times == 0)
        state().failures.erase(call);
    else
        state().failures[call] = {status, times};
}

int32_t failure(const std::string& call)
{
    auto& failures = state().failures;
    const auto it = failures.find(call);
    if (it == failures.end())
        return 0;
    const int32_t status = it->second.first;
    if (it->second.second > 0 && --it->second.second == 0)
        failures.erase(it);
    return status;
}

void setPeer(Peer peer)
{
    state().peer = std::move(peer);
}

void transfer(const uint8_t* tx, uint8_t* rx, uint32_t length)
{
    if (state().peer.transfer)
        state().peer.transfer(tx, rx, length);
    else
        std::memset(rx, 0, length);
}

void gpio(int line, bool level)
{
    if (state().peer.gpio)
        state().peer.gpio(line, level);
}

} // namespace spibus
