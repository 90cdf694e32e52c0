/*
 * Checks that decoding the JSON text 1 yields a value.
 */
#include "PlumeoCore/JSONValue.hpp"
#include <gtest/gtest.h>
TEST(JSONValue, Smoke) { EXPECT_TRUE(plumeo::JSONValue::decode("1")); }
