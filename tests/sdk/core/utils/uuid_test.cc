// UUID text forms, version bits, and the enumeration overflow store.
#include <gtest/gtest.h>

#include <set>

#include <tav/core/utils/enum_parse_overflow_container.h>
#include <tav/core/utils/uuid.h>

#include "test_support.h"

using Tav::Utils::UUID;

namespace {

// Parses and prints UUIDs, checks the form of random ones, and follows an overflow store from an
// unknown hash to a stored and then replaced name. The store test installs its log capture first,
// because several expectations read what the container logs.
TEST(UuidTest, TextForms) {
  EXPECT_EQ("01234567-89AB-CDEF-0123-456789ABCDEF", std::string(UUID("01234567-89ab-cdef-0123-456789abcdef")));
  EXPECT_EQ("01234567-89AB-CDEF-0123-456789ABCDEF", std::string(UUID("0123456789abcdef0123456789abcdef")));
  EXPECT_EQ("00000000-0000-0000-0000-000000000000", std::string(UUID("abc")));
  EXPECT_EQ("00000000-0000-0000-0000-000000000000", std::string(UUID("")));
  // Short text fills the leading bytes, here AB and CD, and the other fourteen stay zero.
  EXPECT_EQ("ABCD0000-0000-0000-0000-000000000000", std::string(UUID("abcd")));
  // Longer text never writes past the 16 bytes.
  EXPECT_EQ("01234567-89AB-CDEF-0123-456789ABCDEF",
            std::string(UUID("0123456789abcdef0123456789abcdef0123456789abcdef")));
}

TEST(UuidTest, RandomFormsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    for (const std::string& text : {std::string(UUID::RandomUUID()), std::string(UUID::PseudoRandomUUID())}) {
      // 32 digits and 4 hyphens. This is an assertion because the next checks index into the text.
      ASSERT_EQ(36u, text.size());
      EXPECT_EQ('4', text[14]) << text;
      // Index 19 opens the fourth group; its top two bits are 10, which leaves 8, 9, A or B.
      EXPECT_NE(std::string::npos, std::string("89AB").find(text[19])) << text;
      EXPECT_TRUE(seen.insert(text).second) << text;
    }
  }
}

TEST(EnumOverflowTest, StoreAndRetrieve) {
  TavTest::ScopedCapture log;
  Tav::Utils::EnumParseOverflowContainer container;
  EXPECT_EQ("", container.RetrieveOverflow(42));
  EXPECT_TRUE(log->Contains(
      "Could not find a previously stored overflow value for hash 42. This will likely break some requests."));
  container.StoreOverflow(42, "NEW_VALUE");
  EXPECT_TRUE(log->Contains("Encountered enum member NEW_VALUE which is not modeled in your clients."));
  // Held as a reference, so the second store has to change this string in place for the last check
  // to hold.
  const std::string& stored = container.RetrieveOverflow(42);
  EXPECT_EQ("NEW_VALUE", stored);
  EXPECT_TRUE(log->Contains("Found value NEW_VALUE for hash 42 from enum overflow container."));
  container.StoreOverflow(42, "OTHER");
  EXPECT_EQ("OTHER", stored);  // the same string, overwritten
}

}  // namespace
