/*
 * Checks the Base64 helpers in both directions against known pairs, then checks that malformed
 * text decodes to an empty string.
 */
#include "base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(Base64, PublishedVectorsAndMalformedInput) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(encoded, EncodeStringBase64(plain));
        EXPECT_EQ(plain, DecodeBase64EncodedString(encoded));
    }
    // Wrong length, misplaced padding, a foreign character and text after the padding all give "",
    // with no partial result.
    for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "Zg==Zg==", "=Zg="}) {
        EXPECT_EQ("", DecodeBase64EncodedString(bad)) << bad;
    }
}

}  // namespace
