#pragma once
// Plain records of the process-image item table, shared by the generated
// table and the process image.

#include <QtGlobal>

#include <string>

// One entry of the item table: the number of values in the item's record and
// the byte offset of the record from the first byte of the image.
struct ProcessImageItem
{
    qint32 valueCount = 0;
    quint32 byteOffset = 0;
};

// One change condition of the image: the name of its shared-memory object
// and its index, the argument with which broadcastSync wakes it.
struct ConditionEntry
{
    std::string name;
    qint32 index = 0;
};

// The record kind an item carries; it fixes the width of one value.
enum class ProcessImageItemKind : quint8 { Vtq, Dtq, Btq, Itq, Etq, Stq, Ctq, Scope };

// One row of the generated table, in table order.
struct ProcessImageRow
{
    const char* name;            // module.channel.output
    ProcessImageItemKind kind;
    quint32 valueCount;
    quint32 byteOffset;
    quint32 areaSize;            // bytes from byteOffset up to the next item
    const char* slotSignature;   // "slotRmsRmsOut(VtqPointer)"
};
