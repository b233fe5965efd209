/*
 * Prepares the resolved register tables in place and then finds, for each request, the group and
 * entry that serve a register range. rebase must run first: it turns byte offsets into absolute
 * addresses and converter codes into functions, and the lookups hand out pointers to those same
 * entries. A lookup tries the process-image groups before the groups of the free images. The
 * tables are reached through mSymbols, which this class does not own.
 */
#include "ModbusGroups.h"

#include "TypeConverter.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The group of v that serves [address, address + count), or null.
template <class G>
G* search(std::vector<G>& v, std::uint32_t address, std::uint32_t count)
{
    // The groups must be sorted by firstRegister. upper_bound stops at the first group that starts
    // beyond address, so the one before it is the only candidate.
    auto it = std::upper_bound(v.begin(), v.end(), address,
                               [](std::uint32_t a, const G& g) { return a < g.firstRegister; });
    // begin() means address lies below the first group. end() means no group starts beyond it, so
    // a table needs a closing group after its last real one, such as {104, 0, ...} behind {100, 4,
    // ...}.
    if (it == v.begin() || it == v.end())
        return nullptr;
    G& g = *(it - 1);
    // The whole range must fit in one group. With first register 100 and 4 registers, address 102
    // with count 2 gives 2 + 2 = 4 and is served; count 3 gives 5 and is not.
    if (address - g.firstRegister + count > g.registerCount)
        return nullptr;
    return &g;
}

// Common body of the read lookups. Read tables hold one entry per register, so the offset in the
// group is the entry index. When nothing matches, entry and image keep the caller's values.
template <class G, class E>
int find(std::vector<G>& main, std::vector<std::vector<G>>* free, std::uint32_t address,
         std::uint32_t count, E*& entry, std::uint8_t& image)
{
    if (G* g = search(main, address, count)) {
        entry = g->entries + (address - g->firstRegister);
        image = 0;
        return 0;
    }
    if (free) {
        for (auto& inner : *free) {
            if (G* g = search(inner, address, count)) {
                entry = g->entries + (address - g->firstRegister);
                image = static_cast<std::uint8_t>(g->imageIndex & 0xFF);
                return 0;
            }
        }
    }
    return 1;
}

}  // namespace

ModbusGroups::ModbusGroups(const CharacteristicsSymbols* symbols)
    : TrackObject("ModbusGroups"), mSymbols(symbols)
{
}

ModbusGroups::~ModbusGroups() = default;

// The result is used as a divisor and is never 0; a kind not listed here counts as two registers.
unsigned ModbusGroups::registersPerValue(std::uint32_t valueType)
{
    switch (valueType) {
    case MbDtq:
        return 4;
    case MbBtq:
    case MbEtq:
        return 1;
    default:
        return 2;
    }
}

// Each address is computed from base and the unchanged byteOffset, not from the previous address.
void ModbusGroups::rebaseGroups(std::vector<MbReadGroupInfo>& groups, void* base)
{
    if (!base)
        return;
    for (MbReadGroupInfo& g : groups)
        for (std::uint32_t i = 0; i < g.registerCount; ++i)
            g.entries[i].address = static_cast<unsigned char*>(base) + g.entries[i].byteOffset;
}

void ModbusGroups::rebaseVariantGroups(std::vector<MbVariantReadGroupInfo>& groups, void* base)
{
    if (!base)
        return;
    for (MbVariantReadGroupInfo& g : groups) {
        for (std::uint32_t i = 0; i < g.registerCount; ++i) {
            MbVariantReadEntry& e = g.entries[i];
            e.address = static_cast<unsigned char*>(base) + e.byteOffset;
            // Taken out first, because the function assigned below replaces the code in the entry.
            const std::uintptr_t code = e.converter.code;
            ConverterFunction f = TypeConverter::byCode(code);
            if (!f) {
                // Not a converter: the register reads as a filler.
                TRACK_ERROR("Register " << g.firstRegister + i << ": converter code " << code
                                        << " is not one of 0-17; it reads as a filler");
                // Code 8 is the one-register filler. It ignores the address and writes 0xFFFF, so
                // the entry still gets a callable function.
                f = TypeConverter::byCode(8);
            }
            e.converter.function = f;
        }
    }
}

void ModbusGroups::rebase(const std::vector<void*>& bases)
{
    void* image = bases.at(0);
    rebaseGroups(*mSymbols->gMbRegGroupsR, image);
    rebaseVariantGroups(*mSymbols->gMbVariantRegGroupsR, image);
    rebaseGroups(*mSymbols->gMbCoilGroupsR, image);
    // With only the process image given, the free-image tables stay as they are and no index is
    // looked up.
    if (bases.size() < 2)
        return;
    // All groups of an inner vector belong to one image, and its first group names it: index 1
    // selects bases[1]. An inner vector therefore needs at least one group, or at(0) throws.
    for (auto& inner : *mSymbols->gMbFreeRegGroupsRW)
        rebaseGroups(inner, bases.at(inner.at(0).imageIndex));
    for (auto& inner : *mSymbols->gMbFreeVariantRegGroupsRW)
        rebaseVariantGroups(inner, bases.at(inner.at(0).imageIndex));
    for (auto& inner : *mSymbols->gMbFreeCoilGroupsRW)
        rebaseGroups(inner, bases.at(inner.at(0).imageIndex));
}

int ModbusGroups::findReadGroup(std::uint16_t address, std::uint16_t count, MbReadEntry*& entry,
                                std::uint8_t& image) const
{
    return find(*mSymbols->gMbRegGroupsR, mSymbols->gMbFreeRegGroupsRW, address, count, entry, image);
}

int ModbusGroups::findVariantReadGroup(std::uint16_t address, std::uint16_t count, MbVariantReadEntry*& entry,
                                       std::uint8_t& image) const
{
    return find(*mSymbols->gMbVariantRegGroupsR, mSymbols->gMbFreeVariantRegGroupsRW, address, count, entry,
                image);
}

int ModbusGroups::findCoilReadGroup(std::uint16_t address, std::uint16_t count, MbReadEntry*& entry,
                                    std::uint8_t& image) const
{
    return find(*mSymbols->gMbCoilGroupsR, mSymbols->gMbFreeCoilGroupsRW, address, count, entry, image);
}

// A process-image hit sets writeEntry, a free-image hit sets readEntry; the other pointer is left
// untouched, so the caller must know which of the two was filled.
int ModbusGroups::findWriteGroup(std::uint16_t address, std::uint16_t count, MbWriteEntry*& writeEntry,
                                 std::uint32_t& firstRegister, MbReadEntry*& readEntry,
                                 std::uint8_t& image) const
{
    if (MbWriteGroupInfo* g = search(*mSymbols->gMbRegGroupsW, address, count)) {
        const unsigned r = registersPerValue(g->entries[0].valueType);
        // Write tables hold one entry per value, and the first entry's kind sets the width for the
        // whole group. With four registers per value, an address 6 registers into the group gives
        // 6 / 4 = entry 1, though it points into the middle of that value.
        writeEntry = g->entries + (address - g->firstRegister) / r;
        firstRegister = g->firstRegister;
        image = 0;
        return 0;
    }
    // Free images are searched in their read tables, whose entries also locate the data to be
    // written.
    for (auto& inner : *mSymbols->gMbFreeRegGroupsRW) {
        if (MbReadGroupInfo* g = search(inner, address, count)) {
            readEntry = g->entries + (address - g->firstRegister);
            firstRegister = g->firstRegister;
            image = static_cast<std::uint8_t>(g->imageIndex & 0xFF);
            return 0;
        }
    }
    return 1;
}

int ModbusGroups::findCoilWriteGroup(std::uint16_t address, std::uint16_t count, MbWriteEntry*& writeEntry,
                                     MbReadEntry*& readEntry, std::uint8_t& image) const
{
    if (MbWriteGroupInfo* g = search(*mSymbols->gMbCoilGroupsW, address, count)) {
        // For MbBtq this is 1, so the coil's offset in the group is its entry index.
        const unsigned r = registersPerValue(g->entries[0].valueType);
        writeEntry = g->entries + (address - g->firstRegister) / r;
        image = 0;
        return 0;
    }
    for (auto& inner : *mSymbols->gMbFreeCoilGroupsRW) {
        if (MbReadGroupInfo* g = search(inner, address, count)) {
            readEntry = g->entries + (address - g->firstRegister);
            image = static_cast<std::uint8_t>(g->imageIndex & 0xFF);
            return 0;
        }
    }
    return 1;
}
