#pragma once
// A scripted PROFINET controller behind the simulated stack: it sends the
// indications of an AR (and any other) on communication channel 0, one step
// at a time, waiting for the host's answer where a step says so, and records
// every answer.

#include "NetxChip.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace netxsim {

class PnController
{
public:
    explicit PnController(NetxChip& chip);
    ~PnController();

    struct Step
    {
        std::vector<uint8_t> packet;
        bool awaitAnswer = true;
        // The answer awaited carries the indication's first word (its AR
        // handle): another AR's answer does not end the wait.
        bool sameHandle = false;
    };
    // Appends steps; the first is sent at once when nothing waits.
    void run(const std::vector<Step>& steps);
    bool done() const { return mNext >= mSteps.size() && !mWaiting; }
    // Every answer the host sent, whole packets, in order.
    std::vector<std::vector<uint8_t>> answers;
    // The last answer to an indication with this command (empty: none).
    std::vector<uint8_t> answerTo(uint32_t command) const;
    // Whether the host answered an indication with this command and first
    // word (an AR handle) since the start.
    bool answered(uint32_t command, uint32_t firstWord) const;

    // Indications, data after the 40-byte header as the stack lays it out.
    static Step arCheck(uint32_t handle, uint32_t ip, const std::string& station);
    static Step check(uint32_t slot, uint32_t subslot, uint32_t module, uint32_t submodule, uint16_t moduleState,
                      uint16_t submoduleState, bool awaitAnswer = true);
    static Step withHandle(uint32_t command, uint32_t handle, uint32_t word1 = 0, uint32_t length = 8);
    static Step stationName(const std::string& name, uint16_t length);
    static Step ipSettings(uint32_t ip, uint32_t mask, uint32_t gateway);
    static Step resetCode(uint16_t code);
    static Step readRecord(uint32_t handle, uint32_t slot, uint32_t subslot, uint32_t index, uint32_t length);
    static Step raw(uint32_t command, const std::vector<uint8_t>& data);

private:
    void sendNext();
    void onAnswer(const std::vector<uint8_t>& answer);

    NetxChip& mChip;
    std::vector<Step> mSteps;
    size_t mNext = 0;
    bool mWaiting = false;
    uint32_t mAwaited = 0;
    bool mAwaitedSameHandle = false;
    uint32_t mAwaitedHandle = 0;
    std::set<std::pair<uint32_t, uint32_t>> mAnswered; // command answered, first word
};

} // namespace netxsim
