#pragma once
// Builds the running module list from the parsed module records: the thread
// of every module, the module itself by class name, its configuration object
// when its type has one, and its channels.

#include "MetaData.h"

#include <TrackObject.h>

#include <vector>

class CoreSystemInterface;
class MoCaList;

class MetaInfo : public TrackObject
{
public:
    explicit MetaInfo(CoreSystemInterface* coreSystem);
    ~MetaInfo() override;

    // Clears list and fills it in record order. False when a module object
    // cannot be created; the modules built so far stay in the list.
    bool createModuleList(const std::vector<MetaModuleData>& modules, MoCaList& list);

private:
    CoreSystemInterface* mCoreSystem;
};
