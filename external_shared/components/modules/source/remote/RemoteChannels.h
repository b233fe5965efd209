#pragma once
// The remote-value inputs: one channel class per value kind. A remote
// channel has no inputs and one output; outside front ends set its value
// through the command-services server, which calls the channel's setter in
// its own (the main) thread. Every call emits one record marked
// ValueManipulated, time-stamped now, and, when the channel's ".logenabled"
// was non-zero at initialisation, writes an operator event.

#include "ChannelBaseRemoteBTQ.h"
#include "ChannelBaseRemoteDTQ.h"
#include "ChannelBaseRemoteETQ.h"
#include "ChannelBaseRemoteITQ.h"
#include "ChannelBaseRemoteVTQ.h"
#include "DBUSUserInfo.h"
#include "RemoteBase.h"

class ChannelRemoteBTQ : public ChannelBaseRemoteBTQ, public RemoteBase
{
    Q_OBJECT

public:
    explicit ChannelRemoteBTQ(QObject* parent = nullptr);
    bool initialize() override;
    void applyNewConfiguration() override;
    void setState(bool state, DBUSUserInfo& caller);
};

class ChannelRemoteDTQ : public ChannelBaseRemoteDTQ, public RemoteBase
{
    Q_OBJECT

public:
    explicit ChannelRemoteDTQ(QObject* parent = nullptr);
    bool initialize() override;
    void applyNewConfiguration() override;
    void setValue(double value, DBUSUserInfo& caller);
};

class ChannelRemoteETQ : public ChannelBaseRemoteETQ, public RemoteBase
{
    Q_OBJECT

public:
    explicit ChannelRemoteETQ(QObject* parent = nullptr);
    bool initialize() override;
    void applyNewConfiguration() override;
    void setEvent(DBUSUserInfo& caller);
};

class ChannelRemoteITQ : public ChannelBaseRemoteITQ, public RemoteBase
{
    Q_OBJECT

public:
    explicit ChannelRemoteITQ(QObject* parent = nullptr);
    bool initialize() override;
    void applyNewConfiguration() override;
    void setValue(quint32 value, DBUSUserInfo& caller);
};

class ChannelRemoteVTQ : public ChannelBaseRemoteVTQ, public RemoteBase
{
    Q_OBJECT

public:
    explicit ChannelRemoteVTQ(QObject* parent = nullptr);
    bool initialize() override;
    void applyNewConfiguration() override;
    void setValue(float value, DBUSUserInfo& caller);
};
