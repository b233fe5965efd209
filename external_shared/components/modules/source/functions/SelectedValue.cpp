/*
 * Writes the error line for a value index beyond its record; the limit of one line per
 * configuration is kept by selectedValue(), not here.
 */
#include "SelectedValue.h"

namespace functions {

void reportOutOfRange(const TrackObject& owner, const QByteArray& channelName, const char* port, int index,
                      quint32 count)
{
    TRACK_LOG_ERROR(owner.getLogger(), channelName.constData()
                                           << ": input " << port << " selects value " << index << " of a record of "
                                           << count << " values; it reads 0 until the configuration changes");
}

} // namespace functions
