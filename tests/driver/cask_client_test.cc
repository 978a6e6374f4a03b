// The driver's object-store client: its configuration from the connection keys, the inclusive
// range it sends, and the failure report of GetObject and HeadObject, against the scriptable
// loopback fake.
#include "cask_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/utils/stream/response_stream.h>

#include "connection_settings.h"
#include "loopback_support.h"
#include "sql_exception.h"
#include "support/sdk_scope.h"

namespace {

using TavTest::FakeResponse;
using TavTest::HttpFake;

// Clients made here talk to the loopback fake: Settings aims the endpoint key at the fake's port,
// Context names a fixed object, and provider_ signs with a fixed key id that a test can look for
// in the request.
class CaskClientTest : public QuarryTest::SdkSuite {
protected:
    static ConnectionSettings Settings(int port) {
        ConnectionSettings settings;
        settings.SetDefaultValues();
        settings.SetParameter("TavRegion", "us-east-1");
        settings.SetParameter("CaskEndpointOverride", "http://127.0.0.1:" + std::to_string(port));
        return settings;
    }
    // blockSize is added to offset to get the last byte sent, and that byte is included: offset
    // 100 with blockSize 9 asks for bytes 100 to 109, which is ten bytes, not nine.
    static CaskContext Context(uint64_t offset, uint64_t blockSize) {
        CaskContext context;
        context.bucket = "results";
        context.key = "prefix/q1.csv";
        context.offset = offset;
        context.blockSize = blockSize;
        return context;
    }

    std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider_ =
        std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(Tav::Auth::TAVCredentials("AKIDCASK", "secret"));
};

// No request is sent here. Each row's keys go over the defaults, a client is built from them, and
// the configuration it would hand to the SDK is compared field by field.
TEST_F(CaskClientTest, ConfigurationFromTheConnectionKeys) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> keys;
        const char* region;
        const char* endpoint;
        // Held in 64 bits because a negative 32-bit setting comes out as its unsigned value: -1
        // becomes 4294967295 and -2147483648 becomes 2147483648, and neither fits a signed 32-bit
        // integer.
        int64_t connectMs;
        int64_t requestMs;
    } cases[] = {
        {"defaults", {}, "", "", 0, 10000},
        {"all given",
         {{"TavRegion", "eu-west-1"},
          {"CaskEndpointOverride", "https://store.example:8443"},
          {"ConnectionTimeout", "1500"},
          {"RequestTimeout", "20000"}},
         "eu-west-1",
         "https://store.example:8443",
         1500,
         20000},
        {"empty values",
         {{"ConnectionTimeout", ""}, {"RequestTimeout", ""}, {"CaskEndpointOverride", ""}},
         "",
         "",
         0,
         10000},
        {"largest", {{"ConnectionTimeout", "2147483647"}, {"RequestTimeout", "0"}}, "", "", 2147483647LL, 0},
        // Unsigned milliseconds: -1 is the longest wait, as data sources write it.
        {"minus one", {{"ConnectionTimeout", "-1"}, {"RequestTimeout", "-1"}}, "", "", 4294967295LL, 4294967295LL},
        {"lowest", {{"ConnectionTimeout", "-2147483648"}}, "", "", 2147483648LL, 10000},
    };
    for (const Case& c : cases) {
        ConnectionSettings settings;
        settings.SetDefaultValues();
        // Set after the defaults so that a row's value replaces them. An empty RequestTimeout
        // still ends as 10000, while an explicit "0" stays 0, so empty and zero must not be
        // treated alike.
        for (const auto& [key, value] : c.keys) settings.SetParameter(key, value);
        CaskClient client(settings, provider_);
        const Tav::Client::ClientConfiguration config = client.BuildCaskConfiguration();
        EXPECT_EQ(config.region, c.region) << c.what;
        EXPECT_EQ(config.endpointOverride, c.endpoint) << c.what;
        EXPECT_EQ(config.connectTimeoutMs, c.connectMs) << c.what;
        EXPECT_EQ(config.requestTimeoutMs, c.requestMs) << c.what;
        // The connection limit and the receive buffer size are the same in every row, as no key in
        // this table changes them.
        EXPECT_EQ(config.maxConnections, 25u) << c.what;
        EXPECT_EQ(config.receiveBufferBytes, CaskClient::kReceiveBufferBytes) << c.what;
    }
    // Not a word, nor a number beyond the 32-bit range.
    for (const auto& [key, value] :
         {std::pair<const char*, const char*>{"ConnectionTimeout", "soon"}, {"RequestTimeout", "4294967295"}}) {
        ConnectionSettings bad;
        bad.SetDefaultValues();
        bad.SetParameter(key, value);
        // The constructor itself throws, before any configuration is asked for. The text
        // 4294967295 is refused although "-1" yields that same number, because the text is read as
        // a signed 32-bit integer first.
        EXPECT_THROW({ CaskClient client(bad, provider_); }, std::invalid_argument) << key << "=" << value;
    }
}

TEST_F(CaskClientTest, RangesAreInclusiveAndBodiesGoToTheCallersStream) {
    HttpFake fake;
    fake.SetDefault(FakeResponse{206, {}, "0123456789", ""});
    const ConnectionSettings settings = Settings(fake.Port());
    CaskClient client(settings, provider_);
    // Remembers the stream the factory hands out, so the test can show that the result's body is
    // that very object and not a copy of it.
    std::stringstream* made = nullptr;
    auto outcome = client.FetchCaskResultBlock(Context(100, 9), [&made]() -> std::iostream* {
        made = Tav::New<std::stringstream>("test");
        return made;
    });
    ASSERT_TRUE(outcome.IsSuccess());
    EXPECT_EQ(&outcome.GetResult().GetBody(), made);
    EXPECT_EQ(made->str(), "0123456789");
    EXPECT_EQ(outcome.GetResult().GetContentLength(), 10);
    const auto requests = fake.Requests();
    // One block costs exactly one request: no length is asked for beforehand and nothing is
    // retried.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/results/prefix/q1.csv");
    EXPECT_EQ(requests[0].Header("range"), "bytes=100-109");
    EXPECT_NE(requests[0].Header("authorization").find("AKIDCASK"), std::string::npos);
}

// A HEAD reply carries no body, so its error kind can come from the status alone: 403 gives
// AccessDenied and 404 gives "unknown". For a GET the XML body supplies both the name and the
// message.
TEST_F(CaskClientTest, FailuresAreReportedWithTheirKind) {
    HttpFake fake;
    const ConnectionSettings settings = Settings(fake.Port());
    CaskClient client(settings, provider_);
    const std::string denied =
        "<Error><Code>AccessDenied</Code><Message>Access Denied</Message><RequestId>R1</RequestId></Error>";
    const std::string noKey = "<Error><Code>NoSuchKey</Code><Message></Message></Error>";
    struct Case {
        const char* what;
        bool head;
        FakeResponse reply;
        const char* reason;  // HeadObject's word; GetObject's is always empty
        // Null where the full text is not compared; such rows are still held to the three-part
        // layout checked at the end of the loop.
        const char* message;
    } cases[] = {
        {"head denied", true, FakeResponse{403, {}, "", ""}, "AccessDenied", nullptr},
        {"head missing", true, FakeResponse{404, {}, "", ""}, "unknown", nullptr},
        {"get denied", false, FakeResponse{403, {{"Content-Type", "application/xml"}}, denied, ""}, "",
         "[CorvaneQuarry][CaskClientError]: ExceptionName: AccessDenied, ErrorType: 15, ExceptionMessage: Access "
         "Denied"},
        {"get missing, empty message", false, FakeResponse{404, {{"Content-Type", "application/xml"}}, noKey, ""}, "",
         "[CorvaneQuarry][CaskClientError]: ExceptionName: NoSuchKey, ErrorType: 133, ExceptionMessage: "},
    };
    for (const Case& c : cases) {
        fake.Clear();
        fake.SetDefault(c.reply);
        try {
            if (c.head) {
                // The length comes from a HEAD request, so the zero offset and block size only
                // fill the context.
                client.FetchCaskFileLength(Context(0, 0));
            } else {
                client.FetchCaskResultBlock(Context(0, 10), Tav::Utils::Stream::DefaultResponseStreamFactoryMethod);
            }
            // Reached when the call returns normally. An exception of another type is not caught
            // below, so it fails the test as well.
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const SqlException& e) {
            EXPECT_EQ(e.getSqlState(), "HY000") << c.what;
            EXPECT_EQ(e.getReturnCode(), SQL_ERROR) << c.what;
            EXPECT_EQ(e.getReason(), c.reason) << c.what;
            if (c.message != nullptr) {
                EXPECT_EQ(std::string(e.what()), c.message) << c.what;
            }
            // A search with rfind from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(std::string(e.what()).rfind("[CorvaneQuarry][CaskClientError]: ExceptionName: ", 0), 0u)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(", ErrorType: "), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(", ExceptionMessage: "), std::string::npos) << e.what();
        }
    }

    fake.Clear();
    fake.SetDefault(FakeResponse{200, {{"Content-Length", "123456789012"}}, "", ""});
    // The same client still works after the failures above. The length is larger than 4294967295,
    // so it would come back wrong if any step held it in 32 bits.
    EXPECT_EQ(client.FetchCaskFileLength(Context(0, 0)), 123456789012);
}

}  // namespace
