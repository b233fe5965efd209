// Reports whether the FRAM device was opened while the program was loaded.
// It calls no open itself.
#include "NonVolatileBase.h"

#include <cstdio>

int main()
{
    std::printf("open=%d path=%s\n", NonVolatileBase::isOpen() ? 1 : 0, NonVolatileBase::mData.path().c_str());
    return 0;
}
