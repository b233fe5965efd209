#pragma once
// Description of one channel output: the Qt signal signature that emits its
// value records, its content type and the names of its values by index.

#include "MetaData.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <vector>

class SignalInfo
{
public:
    SignalInfo() = default;
    SignalInfo(const QByteArray& signature, const QByteArray& contentType);
    virtual ~SignalInfo();

    // Replaces the value names; a later record with the same index replaces
    // the name of an earlier one.
    void createXtqValueNames(const std::vector<MetaXtqValueName>& names);

    QByteArray getSignature() const { return mSignature; }
    QByteArray getContentType() const { return mContentType; }

    // The value name at index, "" when there is none.
    QString getName(int index) const;
    // The lowest index whose value name is name (case-sensitive), or -1. The
    // empty name yields 0 when index 0 has no name or an empty one.
    int getIndex(const QString& name) const;

private:
    QByteArray mSignature;
    QByteArray mContentType;
    std::map<int32_t, QByteArray> mValueNames;
};
