/*
 * Copies the bytes of every listed parameter before a test and writes them back afterwards, so
 * tests may change the shared store freely. Copies and list are matched by position, so the list
 * must keep its order during a test. Helpers find a parameter by its id and read the code last
 * written to the event log.
 */
#pragma once
// Keeps the parameter store's values as they were before each test.

#include "NetxSystem.h"
#include "ParamStore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace paramtest {

// An element count of 0 means a single value: a 4-byte type with count 0 takes 4 bytes, a 1-byte
// type with count 6 takes 6.
inline uint32_t storageBytes(const PARAM_DATA_T* p)
{
    return PARAM_USER_GetDataTypeSize(p->ulDataType) * (p->usNumberOfElements ? p->usNumberOfElements : 1);
}

class ParamFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        NETX_SYSTEM_Init();
        for (const PARAM_DATA_T* p : param_user_aptParamList) {
            const uint8_t* v = static_cast<const uint8_t*>(p->pvValue);
            mSaved.emplace_back(v, v + storageBytes(p));
        }
    }
    void TearDown() override
    {
        for (size_t i = 0; i < mSaved.size(); ++i)
            std::memcpy(param_user_aptParamList[i]->pvValue, mSaved[i].data(), mSaved[i].size());
    }
    static const PARAM_DATA_T* byId(uint32_t id)
    {
        for (const PARAM_DATA_T* p : param_user_aptParamList)
            if (p->ulId == id)
                return p;
        return nullptr;
    }
    static uint32_t lastLoggedCode()
    {
        const auto& st = netX_system_tEventLogStatus;
        if (!st.ulErrors && !st.ulWarnings && !st.ulInformations)
            return 0;
        // Looks at the entry updated last, which need not be the newest one.
        return netx_get_u32(netX_system_tEventLog[st.ulLastUpdated].abEntry + NETX_LOG_CODE);
    }

private:
    std::vector<std::vector<uint8_t>> mSaved;
};

} // namespace paramtest
