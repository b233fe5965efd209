/*
 * Emits the ring-buffer template code once for five element types and holds the shared registry
 * lock.
 */
#include "RingbufferList.h"

std::recursive_mutex& ringbufferRegistryMutex()
{
    // Recursive because createReadPointer holds it while CreateRingbuffer locks it again.
    static std::recursive_mutex mutex;
    return mutex;
}

template class Ringbuffer<float>;
template class Ringbuffer<strEQT>;
template class Ringbuffer<DataXtq<float>>;
template class Ringbuffer<DataXtq<unsigned int>>;
template class Ringbuffer<DataXtq<float[6]>>;
template class RingbufferList<float>;
template class RingbufferList<strEQT>;
template class RingbufferList<DataXtq<float>>;
template class RingbufferList<DataXtq<unsigned int>>;
template class RingbufferList<DataXtq<float[6]>>;
