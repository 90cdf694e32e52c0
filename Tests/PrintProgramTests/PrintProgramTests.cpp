#include <gtest/gtest.h>
TEST(PrintProgram, Smoke) {}
