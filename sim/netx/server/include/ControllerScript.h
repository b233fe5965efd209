#pragma once
// The script of the netX simulator program's PROFINET controller: a JSON
// file, strictly checked (an unknown key, a value of the wrong type or out
// of range, a missing key refuse the whole file with a message naming the
// place):
//
// {
//   "remanent": {"station": "ox-device", "ip": "192.168.0.10",
//                "netmask": "255.255.255.0", "gateway": "192.168.0.1"},
//   "steps": [
//     {"step": "waitConfigured"},
//     {"step": "wait", "ms": 100},
//     {"step": "arCheck", "handle": 257, "station": "plc-one", "ip": "192.168.0.1"},
//     {"step": "check", "slot": 1, "subslot": 1, "module": 65537, "submodule": 1},
//     {"step": "connectDone", "handle": 257},
//     {"step": "paramEnd", "handle": 257},
//     {"step": "inData", "handle": 257},
//     {"step": "blink", "on": true},
//     {"step": "abort", "handle": 257}
//   ]
// }
//
// Steps, in order, each begun when the one before is done:
//   wait            "ms": waits that long
//   waitRegistered  until the host registered its PROFINET application
//                   ("count": that many registrations, default 1; a
//                   restarted host registers again)
//   waitConfigured  the same, and a whole stack configuration arrived
//   arCheck         "handle", "station", "ip"; "nameLength" (default: the
//                   station's length) is the length the indication claims
//   check           "slot", "subslot", "module", "submodule";
//                   "moduleState", "submoduleState" (default 0)
//   connectDone, paramEnd, inData, abort   "handle"
//   apduStatus      "handle", "status"
//   blink           "on" (DCP start or stop blinking), "handle" (default 0)
//   stationName     "name"; "length" (default: the name's length)
//   ipSettings      "ip", "netmask", "gateway"
//   resetCode       "code"
//   freezeWatchdog  the firmware hangs: the netX watchdog stops counting
//                   until the host resets the chip (done at once)
//   answered        "to" (arCheck or connectDone), "handle": until the host
//                   has answered that indication of that AR (at any time
//                   since the start)
// The controller's steps are indications on communication channel 0; each
// is done when the host answered it (an AR check or a connect request done:
// with its AR's handle), or at once once sent with "await": false (another
// AR's indication may then come before the answer).
//
// "remanent" (optional, every member optional) is the netX's stored station
// name and addresses, the file "PNSREM.DAT" on channel 0 (266 bytes: 14 of
// the firmware's own, the 240-byte station name, then the IPv4 address, net
// mask and gateway, each a little-endian u32).

#include "PnController.h"

#include <cstdint>
#include <string>
#include <vector>

namespace netxsim {

struct ScriptStep
{
    enum class Kind { Wait, WaitRegistered, WaitConfigured, Controller, FreezeWatchdog, Answered };
    Kind kind = Kind::Wait;
    std::string name; // the step's kind as the script names it
    uint32_t ms = 0;
    uint32_t count = 1;
    uint32_t command = 0; // Answered: the indication's
    uint32_t handle = 0;
    PnController::Step indication;
};

struct ControllerScript
{
    std::vector<ScriptStep> steps;
    std::vector<uint8_t> remanent; // the contents of "PNSREM.DAT"

    // The script without steps and with the default remanent data.
    ControllerScript();
    static std::vector<uint8_t> remanentData(const std::string& station, uint32_t ip, uint32_t mask,
                                             uint32_t gateway);
    // False with the reason; out is then unchanged.
    static bool parse(const std::string& text, ControllerScript& out, std::string& error);
    static bool load(const std::string& path, ControllerScript& out, std::string& error);
};

} // namespace netxsim
