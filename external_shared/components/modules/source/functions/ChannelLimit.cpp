/*
 * Turns a float input into a boolean switch with separate on and off limits. Each input first
 * takes up a waiting configuration, then updates mState, and is published only when the state
 * changed, when it is the first output after initialisation or reconfiguration, or when no source
 * is configured.
 */
#include "ChannelLimit.h"

#include <cmath>

ChannelLimit::ChannelLimit(QObject* parent) : ChannelBaseLimit(parent) {}

ChannelLimit::~ChannelLimit() = default;

bool ChannelLimit::initialize()
{
    mFirstOutput = true;
    return ChannelBaseLimit::initialize();
}

void ChannelLimit::getNewConfiguration()
{
    if (mReceivingConfig.newConfigurationAvailable()) {
        mReceivingConfig.configure();
        configureChannel();
    }
}

void ChannelLimit::configureChannel()
{
    // Forces the next value out even if the state stays the same; mState itself is kept.
    mFirstOutput = true;
    mIndexReport.rearm();
}

bool ChannelLimit::calculateNewState(float x, bool* state)
{
    const float on = mReceivingConfig.mParams.onlimit;
    const float off = mReceivingConfig.mParams.offlimit;
    const bool before = mState;
    if (!std::isnan(x) && !std::isnan(on) && !std::isnan(off)) {
        // The order of the limits sets the direction. With on 10 and off 8, 11 switches on, 9
        // keeps the state and 7 switches off; with on 2 and off 5, 1 switches on, 3 keeps it and 6
        // switches off. A value equal to a limit changes nothing, nor does NaN in the value or a
        // limit.
        if (on < off) {
            if (x < on) {
                mState = true;
            } else if (x > off) {
                mState = false;
            }
        } else {
            if (x > on) {
                mState = true;
            } else if (x < off) {
                mState = false;
            }
        }
    }
    if (state != nullptr) {
        *state = mState;
    }
    return mState != before;
}

void ChannelLimit::calculateMeasuredvalue(const XtqInput<float, Quality>& input, XtqContainer& out)
{
    getNewConfiguration();
    BtqPointer record = out.getBtq();
    if (!record) {
        return;
    }
    const float x = functions::selectedValue(input, "measuredvalue", *this, mName, mIndexReport);
    Quality quality = input.mXtq ? input.mXtq->getQuality() : QualityFlags::Ok;
    record->setTimestamp(input.mXtq ? input.mXtq->getTimestamp() : timespec {0, 0});

    bool emitIt = false;
    if (!mReceivingConfig.mParams.measuredvalue_config.isEmpty()) {
        // Evaluated before the first-output test, so the first record already carries the state
        // for this value.
        const bool changed = calculateNewState(x, nullptr);
        if (mFirstOutput) {
            mFirstOutput = false;
            quality |= QualityFlags::ModuleReset;
            emitIt = true;
        } else {
            emitIt = changed;
        }
    } else {
        // Without a source the switch says false, on every value.
        mState = false;
        mFirstOutput = false;
        quality |= QualityFlags::ModuleReset;
        emitIt = true;
    }
    if (emitIt) {
        record->setValue(mState, 0);
        record->setQuality(quality);
        out.mSend = true;
    }
}
