#pragma once
// The measured values of the PROFINET device as flat nodes: for each value
// of the gateway's read-register table (gMbRegGroupsR, value numbers 5001 to
// 5999) the PROFINET parameter, the element and the address of the value in
// the attached process image. Built once the image is attached.

#include "ParamStore.h"
#include "TrackObject.h"

#include <cstdint>
#include <vector>

struct DeviceNode
{
    const PARAM_DATA_T* paramDef;
    std::uint16_t elementIndex;
    const void* valueAddress;
};

class DeviceNodes : public TrackObject
{
public:
    // Parameter id of the value number n.
    static constexpr std::uint32_t kValueIdBase = 0x40016C78u;

    DeviceNodes();
    ~DeviceNodes() override;

    // Builds the nodes for an image attached at base; false (and no nodes)
    // when a value has no parameter definition or base is null. A data
    // type or element count that contradicts the table stops the program.
    bool initialize(const void* base);

    // The definition with that id in param_user_aptParamList, or null.
    const PARAM_DATA_T* getUserParamDef(std::uint32_t id);

    const std::vector<DeviceNode>& nodes() const { return mNodes; }

private:
    std::vector<DeviceNode> mNodes;
};
