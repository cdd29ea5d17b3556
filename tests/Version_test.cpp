/*
 * Checks that the string returned by CamlinkVersion begins with "camlink".
 */
#include <gtest/gtest.h>

#include <cstring>

const char* CamlinkVersion();

TEST(Version, NamesTheAgent) { EXPECT_EQ(0, std::strncmp(CamlinkVersion(), "camlink", 7)); }
