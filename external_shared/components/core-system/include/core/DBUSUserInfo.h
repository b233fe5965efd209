#pragma once
// Who made a change over the system bus: the caller's user name, its address
// and a number the caller passes with the request.

#include <QMetaType>
#include <QString>

#include <cstdint>

struct DBUSUserInfo
{
    QString userName;
    QString address;
    std::int32_t number = 0;

    bool operator==(const DBUSUserInfo& o) const
    {
        return userName == o.userName && address == o.address && number == o.number;
    }
    bool operator!=(const DBUSUserInfo& o) const { return !(*this == o); }
};
Q_DECLARE_METATYPE(DBUSUserInfo)
