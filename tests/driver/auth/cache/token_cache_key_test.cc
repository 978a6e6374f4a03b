// The token-cache key: a private directory and key file, the same key on every call, a new one when
// the file holds none, and a different key for another directory.
#include "auth/cache/token_cache_key.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

TEST(TokenCacheKey, PrivateRandomAndStable) {
    char base[] = "/tmp/quarry-cache-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string dir = std::string(base) + "/.quarry-odbc";
    const std::string key = LoadOrCreateTokenCacheKey(dir);
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir + "/.cache_key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(LoadOrCreateTokenCacheKey(dir), key);

    std::ofstream(dir + "/.cache_key") << "short";
    const std::string replaced = LoadOrCreateTokenCacheKey(dir);
    EXPECT_NE(replaced, key);
    EXPECT_EQ(replaced.size(), 64u);

    char other[] = "/tmp/quarry-cache-XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    EXPECT_NE(LoadOrCreateTokenCacheKey(std::string(other) + "/c"), replaced);  // not derived from anything shared

    unlink((dir + "/.cache_key").c_str());
    rmdir(dir.c_str());
    rmdir(base);
    unlink((std::string(other) + "/c/.cache_key").c_str());
    rmdir((std::string(other) + "/c").c_str());
    rmdir(other);
}

}  // namespace
