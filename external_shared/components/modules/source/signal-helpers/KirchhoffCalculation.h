#pragma once
// Window RMS of the sample-wise sum of four current streams. The three
// phase currents and the neutral current of a healthy installation sum to
// zero, so the result is the residual current.

#include "BaseCalculation.h"

class KirchhoffCalculation : public BaseCalculation
{
public:
    void setPointers(RB_ReadPointer<float>* first, RB_ReadPointer<float>* second, RB_ReadPointer<float>* third,
                     RB_ReadPointer<float>* fourth)
    {
        mPointers[0] = first;
        mPointers[1] = second;
        mPointers[2] = third;
        mPointers[3] = fourth;
    }
    // Sum of squares of the sum of the four blocks.
    void calcSubSum(unsigned int n) override;
    // Square root.
    void scale(float& value) override;

private:
    RB_ReadPointer<float>* mPointers[4] = {nullptr, nullptr, nullptr, nullptr};
};
