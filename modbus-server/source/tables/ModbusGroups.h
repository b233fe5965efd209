#pragma once
// The loaded register tables, prepared once (absolute addresses, converter
// functions) and searched for every request: which group and which entries
// serve a register range. Lookups return 0 when one group serves the whole
// range and 1 (no such register) otherwise; they only read the tables.

#include "CharacteristicsLibrary.h"

#include <TrackObject.h>

#include <cstdint>
#include <vector>

class ModbusGroups : public TrackObject
{
public:
    explicit ModbusGroups(const CharacteristicsSymbols* symbols);
    ~ModbusGroups() override;

    // bases[0]: the process image; bases[k]: data start of free image k.
    // Once, before the stack is enabled. A null base is skipped (its image
    // failed); a free-image vector whose image has no base throws
    // std::out_of_range, as does an empty list.
    void rebase(const std::vector<void*>& bases);

    int findReadGroup(std::uint16_t address, std::uint16_t count, MbReadEntry*& entry, std::uint8_t& image) const;
    int findVariantReadGroup(std::uint16_t address, std::uint16_t count, MbVariantReadEntry*& entry,
                             std::uint8_t& image) const;
    int findCoilReadGroup(std::uint16_t address, std::uint16_t count, MbReadEntry*& entry, std::uint8_t& image) const;
    // Process image: writeEntry and firstRegister; free image: readEntry,
    // firstRegister and image.
    int findWriteGroup(std::uint16_t address, std::uint16_t count, MbWriteEntry*& writeEntry,
                       std::uint32_t& firstRegister, MbReadEntry*& readEntry, std::uint8_t& image) const;
    int findCoilWriteGroup(std::uint16_t address, std::uint16_t count, MbWriteEntry*& writeEntry,
                           MbReadEntry*& readEntry, std::uint8_t& image) const;

    // Registers per value of a write group, from its first entry's kind.
    static unsigned registersPerValue(std::uint32_t valueType);

private:
    void rebaseGroups(std::vector<MbReadGroupInfo>& groups, void* base);
    void rebaseVariantGroups(std::vector<MbVariantReadGroupInfo>& groups, void* base);

    const CharacteristicsSymbols* mSymbols;
};
