#pragma once
// A switch between two thresholds with hysteresis and switching delays.
// With first < second the state turns true below the first threshold and
// false above the second; with first >= second the other way round (true
// above the first, false below the second). Between them it keeps its state.
// A change takes effect on the (delay + 1)-th consecutive step that wants it.

#include <cstdint>

class Limit
{
public:
    Limit() = default;
    virtual ~Limit();

    void config(float first, float second, unsigned int delayToTrue, unsigned int delayToFalse, bool enabled);
    void enable(bool enabled) { mEnabled = enabled; }
    bool isEnabled() const { return mEnabled; }

    // One step with the value x; the state, false while disabled.
    bool limit(float x);
    // Moves towards the wanted state, counting the delay down when delayed.
    void setState(bool wanted, bool delayed);
    bool getState() const { return mState; }

private:
    void reload();

    bool mEnabled = false;
    float mFirst = 0.0f;
    float mSecond = 0.0f;
    std::uint32_t mDelayToTrue = 0;
    std::uint32_t mDelayToFalse = 0;
    std::uint32_t mDelayCounter = 0;
    bool mState = false;
};
