/*
 * Holds one empty test, which passes without exercising any code.
 */
#include <gtest/gtest.h>
TEST(RmsModule, Placeholder) {}
