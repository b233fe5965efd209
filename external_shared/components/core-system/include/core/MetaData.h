#pragma once
// Records of the parsed meta data: the modules with their channels and ports,
// and the definitions of named input values. Texts are kept as the bytes of
// the document (UTF-8).

#include <QByteArray>

#include <cstdint>
#include <vector>

// Value kind of an input value definition ("type" attribute). 12 is unused.
enum MetaValueType : int32_t {
    MetaTypeUnknown = 0,
    MetaTypeVtq = 1,
    MetaTypeDtq = 2,
    MetaTypeItq = 3,
    MetaTypeStq = 4,
    MetaTypeCtq = 5,
    MetaTypeLtq = 6,
    MetaTypeBtq = 7,
    MetaTypeEtq = 8,
    MetaTypeUtq = 9,
    MetaTypeVtqExt = 10,
    MetaTypeScopeBuffer = 11,
    MetaTypeSampleXtq = 13,
    MetaTypeDigitalXtq = 14,
    MetaTypeRms1_2Xtq = 15,
};

// The name of one value of a multi-value port and its index in the record.
struct MetaXtqValueName
{
    QByteArray name;
    int32_t index = 0;

    bool operator==(const MetaXtqValueName& o) const { return name == o.name && index == o.index; }
    bool operator!=(const MetaXtqValueName& o) const { return !(*this == o); }
};

// One input or output port of a channel. An output has a signal signature,
// an input a slot signature.
struct MetaSignalData
{
    QByteArray contentType;
    QByteArray name;
    QByteArray signalSignature;
    QByteArray slotSignature;
    std::vector<MetaXtqValueName> xtqValueNames;

    bool operator==(const MetaSignalData& o) const
    {
        return contentType == o.contentType && name == o.name && signalSignature == o.signalSignature &&
               slotSignature == o.slotSignature && xtqValueNames == o.xtqValueNames;
    }
    bool operator!=(const MetaSignalData& o) const { return !(*this == o); }
};

// One channel: its class is "Channel" followed by type. Policy and priority
// are -1 when the meta data does not give both.
struct MetaChannelData
{
    QByteArray name;
    QByteArray type;
    QByteArray thread;
    int32_t schedPolicy = -1;
    int32_t schedPriority = -1;
    std::vector<MetaSignalData> signalData;

    bool operator==(const MetaChannelData& o) const
    {
        return name == o.name && type == o.type && thread == o.thread && schedPolicy == o.schedPolicy &&
               schedPriority == o.schedPriority && signalData == o.signalData;
    }
    bool operator!=(const MetaChannelData& o) const { return !(*this == o); }
};

struct MetaModuleData
{
    QByteArray name;
    QByteArray type;
    QByteArray thread;
    int32_t schedPolicy = -1;
    int32_t schedPriority = -1;
    std::vector<MetaChannelData> channelData;

    bool operator==(const MetaModuleData& o) const
    {
        return name == o.name && type == o.type && thread == o.thread && schedPolicy == o.schedPolicy &&
               schedPriority == o.schedPriority && channelData == o.channelData;
    }
    bool operator!=(const MetaModuleData& o) const { return !(*this == o); }
};

// One definition of a named input value: its identifier and value kind.
struct MetaTypeData
{
    QByteArray id;
    int32_t type = MetaTypeUnknown;

    bool operator==(const MetaTypeData& o) const { return id == o.id && type == o.type; }
    bool operator!=(const MetaTypeData& o) const { return !(*this == o); }
};
