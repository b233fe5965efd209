#pragma once
// The zero-crossing record that the spectrum module returns to the RMS
// module (its output Rms1_2_sync, eight words of an Itq): a ring position,
// one word passed through, and the offsets from that position of the next
// zero crossings of U1N, U2N, U3N, U12, U23 and U31.

#include "Xtq.h"

#include <cstdint>

template <typename T>
struct ContentTypeRms1_2_Sync
{
    static constexpr unsigned int kWords = 8;
    static constexpr unsigned int kZeroCrossings = 6;

    T mRingPosition {};
    T mPassThrough {};
    T mZeroCrossingOffset[kZeroCrossings] {};

    // Takes the words of a record; false (and nothing changed) when the
    // record is missing or shorter than eight words.
    bool fromXtq(const Xtq<T, Quality>* record)
    {
        if (record == nullptr || record->getNumberOfValues() < kWords) {
            return false;
        }
        mRingPosition = record->getValue(0);
        mPassThrough = record->getValue(1);
        for (unsigned int i = 0; i < kZeroCrossings; ++i) {
            mZeroCrossingOffset[i] = record->getValue(2 + i);
        }
        return true;
    }
};
