/*
 * Instantiates the Xtq template for a fixed list of value and quality pairs, so its member code is
 * generated here. During static initialisation it also registers the pointer types with Qt's
 * meta-type system.
 */
#include "XtqTypes.h"

template class Xtq<float, Quality>;
template class Xtq<bool, Quality>;
template class Xtq<unsigned int, Quality>;
template class Xtq<unsigned short, Quality>;
template class Xtq<std::complex<float>, ExtendedQuality>;
template class Xtq<double, Quality>;
template class Xtq<unsigned long long, Quality>;
template class Xtq<EtqFake, Quality>;
template class Xtq<float, ExtendedQuality>;
template class Xtq<DataXtq<float>, Quality>;
template class Xtq<DataSamplesBase<float, int>, Quality>;
template class Xtq<DataXtq<unsigned int>, Quality>;

void registerXtqMetaTypes()
{
    // Queued connections look argument types up by name, so each string has to match the spelling
    // used in signal and slot signatures.
    qRegisterMetaType<BtqPointer>("BtqPointer");
    qRegisterMetaType<DtqPointer>("DtqPointer");
    qRegisterMetaType<EtqPointer>("EtqPointer");
    qRegisterMetaType<ItqPointer>("ItqPointer");
    qRegisterMetaType<StqPointer>("StqPointer");
    qRegisterMetaType<CtqPointer>("CtqPointer");
    qRegisterMetaType<VtqPointer>("VtqPointer");
    qRegisterMetaType<LtqPointer>("LtqPointer");
    qRegisterMetaType<VtqExtPointer>("VtqExtPointer");
}

namespace {
// Before any module is created, every connection by name can find the types.
const bool gXtqMetaTypesRegistered = (registerXtqMetaTypes(), true);
} // namespace
