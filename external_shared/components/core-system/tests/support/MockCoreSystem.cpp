/*
 * Instantiates the mock's NiceMock and StrictMock wrappers once for linking.
 */
#include "MockCoreSystem.h"

MockCoreSystem::MockCoreSystem() = default;
MockCoreSystem::~MockCoreSystem() = default;

template class ::testing::NiceMock<MockCoreSystem>;
template class ::testing::StrictMock<MockCoreSystem>;
