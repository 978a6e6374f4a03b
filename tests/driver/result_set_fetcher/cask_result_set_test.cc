// The output location of a result file: bucket up to the first "/" after the scheme, the key with its
// prefix path kept, and the shapes that are refused.
#include "result_set_fetcher/cask_result_set.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CaskResultSetTest, OutputLocationSplitsAtTheFirstSlashAfterTheScheme) {
    struct Case {
        const char* location;
        const char* bucket;  // nullptr: refused
        const char* key;
    } cases[] = {
        {"cask://b/r.csv", "b", "r.csv"},
        {"cask://b/x/y/r.csv", "b", "x/y/r.csv"},
        {"cask://query-results/prefix/2026/q-1.csv", "query-results", "prefix/2026/q-1.csv"},
        {"cask://b//r.csv", "b", "/r.csv"},
        {"cask://b", nullptr, nullptr},
        {"cask://b/", nullptr, nullptr},
        {"cask:///r.csv", nullptr, nullptr},
        {"store://b/r.csv", nullptr, nullptr},
        {"CASK://b/r.csv", nullptr, nullptr},
        {"b/r.csv", nullptr, nullptr},
        {"cask:/", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        std::string bucket = "unchanged";
        std::string key = "unchanged";
        const bool ok = SplitCaskLocation(c.location, bucket, key);
        EXPECT_EQ(ok, c.bucket != nullptr) << c.location;
        if (!ok) continue;
        EXPECT_EQ(bucket, c.bucket) << c.location;
        EXPECT_EQ(key, c.key) << c.location;
    }
}

}  // namespace
