/*
 * Checks two independent parts of request building: the user agent string and gzip compression of
 * bodies. The user agent tests set the environment variables first and then compare the whole
 * string, so both the token order and the filtering are fixed. The compression tests send data
 * through compress and uncompress as streams, first for a round trip at several sizes and then for
 * inputs that must end in a failed outcome with a log line.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include <tav/core/client/client_configuration.h>
#include <tav/core/client/request_compression.h>
#include <tav/core/client/user_agent.h>
#include <tav/core/platform/os_version_info.h>
#include <tav/core/version.h>

#include "../utils/test_support.h"
#include "support/scoped_env.h"

namespace {

using namespace Tav::Client;

TEST(UserAgent, TokensInOrder) {
  quarry_test::ScopedEnv env;
  // A null value unsets the variable, so settings of the machine running the test cannot add
  // tokens to the expected string.
  env.Set("TAV_EXECUTION_ENV", nullptr).Set("TAV_SDK_UA_APP_ID", nullptr);
  // The operating system string passes through the token filter, as it does in the real result;
  // the other parts are expected as they are.
  const std::string expectedPrefix = std::string("tavkit/1.11.245 ua/2.0 md/tav-crt#0.24.11 os/") +
                                     FilterUserAgentToken(Tav::OSVersionInfo::ComputeOSVersionString().c_str()) +
                                     " md/arch#" + Tav::OSVersionInfo::ComputeOSVersionArch() + " lang/c++#" +
                                     Tav::Version::GetLanguageStandard() + " md/" +
                                     Tav::Version::GetCompilerVersionString();
  // Without a configuration there is no retry mode to report, so the string ends after the
  // compiler token.
  EXPECT_EQ(expectedPrefix, ComputeUserAgentString(nullptr));

  // The execution environment is filtered, with the space becoming an underscore and the
  // parentheses hyphens. The application id is lower-cased and keeps its space.
  env.Set("TAV_EXECUTION_ENV", "Managed (v2)").Set("TAV_SDK_UA_APP_ID", "My App");
  const ClientConfiguration config(true, "legacy", true);
  EXPECT_EQ(expectedPrefix + " cfg/retry-mode#default exec-env/Managed_-v2- app/my app",
            ComputeUserAgentString(&config));

  ClientConfiguration custom(true, "legacy", true);
  // A custom agent replaces the entire string without filtering, even though both environment
  // variables are still set.
  custom.userAgent = "custom agent (x)";
  EXPECT_EQ("custom agent (x)", ComputeUserAgentString(&custom));
}

TEST(UserAgent, TokenFilter) {
  EXPECT_EQ("", FilterUserAgentToken(nullptr));
  EXPECT_EQ("Linux/6.1.0-13-amd64", FilterUserAgentToken("Linux/6.1.0-13-amd64"));
  // A space becomes an underscore; parentheses and the non-ASCII byte each become a hyphen.
  // Slashes, dots and hyphens pass, as the line above shows, and the last check cuts 300
  // characters to 256.
  EXPECT_EQ("a_b-c-d-", FilterUserAgentToken("a b(c)d\xc3"));
  EXPECT_EQ(256u, FilterUserAgentToken(std::string(300, 'x').c_str()).size());
}

std::string Drain(std::iostream& stream) {
  std::ostringstream out;
  // Inserting an empty stream buffer sets the fail bit, but only on the local out, so an empty
  // body still comes back as an empty string.
  out << stream.rdbuf();
  return out.str();
}

TEST(RequestCompression, GzipRoundTripAtBufferBoundaries) {
  const RequestCompression compression;
  // The sizes cover no data, less than one buffer, exactly one full buffer, and a second partial
  // read of 7 bytes.
  for (const size_t size :
       {size_t(0), size_t(5), RequestCompression::BUFFER_SIZE, RequestCompression::BUFFER_SIZE + 7}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) % 251);
    auto input = std::make_shared<std::stringstream>(data);
    const CompressionOutcome compressed = compression.compress(input, CompressionAlgorithm::GZIP);
    ASSERT_TRUE(compressed.IsSuccess());
    const std::string gz = Drain(*compressed.GetResult());
    // A gzip header takes 10 bytes and the trailer 8, so even empty input yields at least 18.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ('\x1f', gz[0]);  // the gzip wrapper
    EXPECT_EQ('\x8b', gz[1]);
    const CompressionOutcome restored =
        compression.uncompress(std::make_shared<std::stringstream>(gz), CompressionAlgorithm::GZIP);
    ASSERT_TRUE(restored.IsSuccess());
    EXPECT_EQ(data, Drain(*restored.GetResult()));
  }
}

TEST(RequestCompression, FailuresAreReportedNotThrown) {
  const RequestCompression compression;
  TavTest::ScopedCapture log;
  EXPECT_FALSE(compression.compress(std::make_shared<std::stringstream>("x"), CompressionAlgorithm::NONE).IsSuccess());
  EXPECT_TRUE(log->Contains("Compress request requested in runtime without support: "));
  EXPECT_FALSE(
      compression.uncompress(std::make_shared<std::stringstream>("not gzip at all"), CompressionAlgorithm::GZIP)
          .IsSuccess());
  EXPECT_TRUE(log->Contains("Compressed request failed to inflate with code: Z_DATA_ERROR"));
  // A truncated stream ends in a failure instead of feeding the decompressor forever.
  auto gz =
      compression.compress(std::make_shared<std::stringstream>(std::string(1000, 'a')), CompressionAlgorithm::GZIP);
  // Cutting the data in half removes the trailer, so the decompressor runs out of input before it
  // sees the end of the stream.
  std::string truncated = Drain(*gz.GetResult());
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(
      compression.uncompress(std::make_shared<std::stringstream>(truncated), CompressionAlgorithm::GZIP).IsSuccess());
  EXPECT_EQ("", GetCompressionAlgorithmId(CompressionAlgorithm::NONE));
  EXPECT_EQ("gzip", GetCompressionAlgorithmId(CompressionAlgorithm::GZIP));
}

}  // namespace
