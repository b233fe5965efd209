#pragma once
// The constants (module type Const): one zero value of every value kind,
// published once each time the channel's thread starts, so that the items
// bound to its outputs hold defined zeros.

#include "ChannelBaseConst.h"

class ChannelConst : public ChannelBaseConst
{
    Q_OBJECT

public:
    explicit ChannelConst(QObject* parent = nullptr);
    ~ChannelConst() override;

    // Connects the start of the channel's thread to setValues(); false when
    // that cannot be done.
    bool initialize() override;

public slots:
    // The six zero records (time zero, quality Ok), in output order.
    void setValues();
};
