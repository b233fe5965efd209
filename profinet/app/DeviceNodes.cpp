/*
 * Flattens the read-register groups into one list of parameter, element index and image address,
 * so that a reader can walk it without any lookup. initialize() selects the groups by register
 * number, finds each definition by its id and derives the element count from the data type's
 * width.
 */
#include "DeviceNodes.h"

#include "MbCharacteristics.h"
#include "OxAssert.h"

#include <iomanip>

DeviceNodes::DeviceNodes() : TrackObject("DeviceNodes") {}

DeviceNodes::~DeviceNodes() = default;

const PARAM_DATA_T* DeviceNodes::getUserParamDef(std::uint32_t id)
{
    for (const PARAM_DATA_T* p : param_user_aptParamList) {
        if (p != nullptr && p->ulId == id)
            return p;
    }
    TRACK_ERROR("getUserParamDef" << "(): Missing 'User Parameter Definition' with id 0x" << std::hex
                                  << std::uppercase << id);
    return nullptr;
}

bool DeviceNodes::initialize(const void* base)
{
    // Cleared before any check, and refilled only by the swap at the end, so a failed call leaves
    // neither old addresses nor a partial list.
    mNodes.clear();
    if (base == nullptr)
        return false;
    const auto* image = static_cast<const unsigned char*>(base);
    std::vector<DeviceNode> nodes;
    nodes.reserve(gMbRegGroupsR.size());
    for (const MbReadGroupInfo& group : gMbRegGroupsR) {
        if (group.entries == nullptr || group.firstRegister < 5000u || group.firstRegister > 5999u)
            continue;
        // The id is the base plus the register number: 5001 (0x1389) gives 0x40018001.
        const PARAM_DATA_T* userParam = getUserParamDef(kValueIdBase + group.firstRegister);
        if (userParam == nullptr)
            return false;
        std::uint32_t registersPerElement = 0;
        switch (userParam->ulDataType) {
        case PARAM_DT_FLOAT:
            registersPerElement = 2;
            break;
        case PARAM_DT_DOUBLE:
            registersPerElement = 4;
            break;
        default:
            TRACK_ERROR("Data type " << std::dec << userParam->ulDataType << " (PARAM_DT_...) not yet supported");
            OX_REQUIRE(false);
        }
        // A float group of 12 registers has 12 / 2 = 6 elements.
        const auto maxNdx = static_cast<std::uint16_t>(group.registerCount / registersPerElement);
        if (maxNdx != userParam->usNumberOfElements) {
            TRACK_ERROR("Mismatch between parameter data definition '" << userParam->pszName
                                                                       << "' and definition from map-XML");
        }
        OX_REQUIRE(maxNdx == userParam->usNumberOfElements);
        for (std::uint16_t i = 0; i < maxNdx; ++i) {
            // Only the entry of an element's first register is used: element 3 of a double group
            // takes entries[12]. The pointer leads into the image itself, so it is valid only
            // while the image stays attached at this base.
            nodes.push_back({userParam, i, image + group.entries[i * registersPerElement].byteOffset});
        }
    }
    mNodes.swap(nodes);
    return true;
}
