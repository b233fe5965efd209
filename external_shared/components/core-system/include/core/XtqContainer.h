#pragma once
// One output while a calculation builds it: the record, its kind tag and the
// send flag. The channel base prepares a container per output, the
// calculation fills the record and sets mSend, and the base emits the record
// of every container whose mSend is set.

#include "ScopeBuffer.h"
#include "Rms1_2Xtq.h"
#include "XtqTypes.h"

#include <memory>

// The kind tag of a container. These numbers are not the content-type
// numbers of the meta data.
enum XtqType
{
    XtqTypeNone = 0,
    XtqTypeUnused = 1,
    XtqTypeVtq = 2,
    XtqTypeBtq = 3,
    XtqTypeItq = 4,
    XtqTypeStq = 5,
    XtqTypeCtq = 6,
    XtqTypeDtq = 7,
    XtqTypeLtq = 8,
    XtqTypeEtq = 9,
    XtqTypeVtqExt = 10,
    XtqTypeScopeBuffer = 11,
    XtqTypeRmsXtq = 12,
    XtqTypeSampleXtq = 13,
    XtqTypeDigitalXtq = 14,
    XtqTypeRms1_2Xtq = 15,
};

class XtqContainer
{
public:
    explicit XtqContainer(std::shared_ptr<XtqBase> record = nullptr, XtqType type = XtqTypeNone)
        : mXtq(std::move(record)), mType(type)
    {
    }
    virtual ~XtqContainer() = default;

    XtqContainer(const XtqContainer&) = default;
    XtqContainer& operator=(const XtqContainer&) = default;

    // The tag alone decides, not whether a record is held.
    bool isEmpty() const { return mType == XtqTypeNone; }
    XtqType getType() const { return mType; }
    const std::shared_ptr<XtqBase>& getXtq() const { return mXtq; }

    // The held record as the kind's pointer: empty when nothing is held or
    // the record is of another class. The tag is not consulted.
    VtqPointer getVtq() const { return as<Vtq>(); }
    BtqPointer getBtq() const { return as<Btq>(); }
    ItqPointer getItq() const { return as<Itq>(); }
    StqPointer getStq() const { return as<Stq>(); }
    CtqPointer getCtq() const { return as<Ctq>(); }
    DtqPointer getDtq() const { return as<Dtq>(); }
    LtqPointer getLtq() const { return as<Ltq>(); }
    EtqPointer getEtq() const { return as<Etq>(); }
    VtqExtPointer getVtqExt() const { return as<VtqExt>(); }
    ScopePointer getScopeBuffer() const { return as<ScopeBuffer>(); }
    RmsXtqPointer getRmsXtq() const { return as<RmsXtq>(); }
    SampleXtqPointer getSampleXtq() const { return as<SampleXtq>(); }
    DigitalXtqPointer getDigitalXtq() const { return as<DigitalXtq>(); }
    Rms1_2XtqPointer getRms1_2Xtq() const { return as<Rms1_2Xtq>(); }

    // Sets the kind's tag, then holds the given record (an empty pointer
    // leaves the tag and no record).
    void setVtq(VtqPointer record) { set(XtqTypeVtq, std::move(record)); }
    void setBtq(BtqPointer record) { set(XtqTypeBtq, std::move(record)); }
    void setItq(ItqPointer record) { set(XtqTypeItq, std::move(record)); }
    void setStq(StqPointer record) { set(XtqTypeStq, std::move(record)); }
    void setCtq(CtqPointer record) { set(XtqTypeCtq, std::move(record)); }
    void setDtq(DtqPointer record) { set(XtqTypeDtq, std::move(record)); }
    void setLtq(LtqPointer record) { set(XtqTypeLtq, std::move(record)); }
    void setEtq(EtqPointer record) { set(XtqTypeEtq, std::move(record)); }
    void setVtqExt(VtqExtPointer record) { set(XtqTypeVtqExt, std::move(record)); }
    void setScopeBuffer(ScopePointer record) { set(XtqTypeScopeBuffer, std::move(record)); }
    void setRmsXtq(RmsXtqPointer record) { set(XtqTypeRmsXtq, std::move(record)); }
    void setSampleXtq(SampleXtqPointer record) { set(XtqTypeSampleXtq, std::move(record)); }
    void setDigitalXtq(DigitalXtqPointer record) { set(XtqTypeDigitalXtq, std::move(record)); }
    void setRms1_2Xtq(Rms1_2XtqPointer record) { set(XtqTypeRms1_2Xtq, std::move(record)); }

    void enableWriteProtection()
    {
        if (mXtq) {
            mXtq->enableWriteProtection();
        }
    }

    // Set by the calculation when the record is to be emitted.
    bool mSend = false;

private:
    template <typename Record>
    std::shared_ptr<Record> as() const
    {
        return std::dynamic_pointer_cast<Record>(mXtq);
    }
    void set(XtqType type, std::shared_ptr<XtqBase> record)
    {
        mType = type;
        mXtq = std::move(record);
    }

    std::shared_ptr<XtqBase> mXtq;
    XtqType mType;
};
