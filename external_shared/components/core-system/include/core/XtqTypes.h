#pragma once
// The shared-pointer types in which records travel between channels, and
// their registration with Qt's meta-type system (queued connections between
// module threads carry them). Each pointer type is registered under exactly
// its own name: the names are the argument types of the signal and slot
// signatures that connections are made by.

#include "Xtq.h"

#include <QMetaType>

#include <memory>

class ScopeBuffer;
class Rms1_2Xtq;

typedef std::shared_ptr<XtqBase> XtqPointer;
typedef std::shared_ptr<XtqBase const> XtqConstPointer;

typedef std::shared_ptr<Vtq> VtqPointer;
typedef std::shared_ptr<Btq> BtqPointer;
typedef std::shared_ptr<Itq> ItqPointer;
typedef std::shared_ptr<Stq> StqPointer;
typedef std::shared_ptr<Ctq> CtqPointer;
typedef std::shared_ptr<Dtq> DtqPointer;
typedef std::shared_ptr<Ltq> LtqPointer;
typedef std::shared_ptr<Etq> EtqPointer;
typedef std::shared_ptr<VtqExt> VtqExtPointer;
typedef std::shared_ptr<RmsXtq> RmsXtqPointer;
typedef std::shared_ptr<SampleXtq> SampleXtqPointer;
typedef std::shared_ptr<DigitalXtq> DigitalXtqPointer;
typedef std::shared_ptr<ScopeBuffer> ScopePointer;
typedef std::shared_ptr<Rms1_2Xtq> Rms1_2XtqPointer;

typedef std::shared_ptr<Vtq const> VtqConstPointer;
typedef std::shared_ptr<Itq const> ItqConstPointer;
typedef std::shared_ptr<VtqExt const> VtqExtConstPointer;
typedef std::shared_ptr<Ctq const> CtqConstPointer;

Q_DECLARE_METATYPE(BtqPointer)
Q_DECLARE_METATYPE(DtqPointer)
Q_DECLARE_METATYPE(EtqPointer)
Q_DECLARE_METATYPE(ItqPointer)
Q_DECLARE_METATYPE(StqPointer)
Q_DECLARE_METATYPE(CtqPointer)
Q_DECLARE_METATYPE(VtqPointer)
Q_DECLARE_METATYPE(LtqPointer)
Q_DECLARE_METATYPE(VtqExtPointer)
Q_DECLARE_METATYPE(ScopePointer)
Q_DECLARE_METATYPE(Rms1_2XtqPointer)
Q_DECLARE_METATYPE(RmsXtqPointer)
Q_DECLARE_METATYPE(SampleXtqPointer)
Q_DECLARE_METATYPE(DigitalXtqPointer)
Q_DECLARE_METATYPE(XtqConstPointer)
Q_DECLARE_METATYPE(VtqConstPointer)
Q_DECLARE_METATYPE(ItqConstPointer)
Q_DECLARE_METATYPE(VtqExtConstPointer)
Q_DECLARE_METATYPE(CtqConstPointer)

// The registrations. The library makes them during its static
// initialisation, before any module exists; calling them again is harmless
// and gives the same identifiers.
//   the plain kinds, in this order: BtqPointer, DtqPointer, EtqPointer,
//   ItqPointer, StqPointer, CtqPointer, VtqPointer, LtqPointer, VtqExtPointer
void registerXtqMetaTypes();
//   ScopePointer
void registerScopeBufferMetaType();
//   Rms1_2XtqPointer
void registerRms1_2XtqMetaType();
//   RmsXtqPointer, SampleXtqPointer, DigitalXtqPointer
void registerEventRecordMetaTypes();
