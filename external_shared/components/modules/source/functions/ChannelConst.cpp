/*
 * Emits one zero record for each of six value kinds whenever the channel's thread starts. The
 * initialisation only makes the connection, so it has to run before the thread is started; a start
 * that came earlier is not made up for.
 */
#include "ChannelConst.h"

#include <QThread>

ChannelConst::ChannelConst(QObject* parent) : ChannelBaseConst(parent) {}

ChannelConst::~ChannelConst() = default;

bool ChannelConst::initialize()
{
    ChannelBaseConst::initialize();
    QThread* own = thread();
    if (own == nullptr) {
        return false;
    }
    return static_cast<bool>(connect(own, &QThread::started, this, &ChannelConst::setValues));
}

void ChannelConst::setValues()
{
    BtqPointer btq = Btq::create(1u, 0, 0, QualityFlags::Ok);
    btq->setValue(false, 0);
    ItqPointer itq = Itq::create(1u, 0, 0, QualityFlags::Ok);
    itq->setValue(0u, 0);
    StqPointer stq = Stq::create(1u, 0, 0, QualityFlags::Ok);
    stq->setValue(0u, 0);
    VtqPointer vtq = Vtq::create(1u, 0, 0, QualityFlags::Ok);
    vtq->setValue(0.0f, 0);
    DtqPointer dtq = Dtq::create(1u, 0, 0, QualityFlags::Ok);
    dtq->setValue(0.0, 0);
    // This record is created with a value count of 0, so no setValue follows.
    EtqPointer etq = Etq::create(0u, 0, 0, QualityFlags::Ok);
    emit signalZero_btq(btq);
    emit signalZero_itq(itq);
    emit signalZero_stq(stq);
    emit signalZero_vtq(vtq);
    emit signalZero_dtq(dtq);
    emit signalZero_etq(etq);
}
