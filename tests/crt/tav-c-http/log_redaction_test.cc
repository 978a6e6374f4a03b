// What never reaches a log: secret header values and the signature, credential and token values of
// a signed query, by the rules themselves and in the HTTP/1.1 connection's trace of a real exchange.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "http_test_support.h"
#include "support/log_capture.h"

extern "C" {
#include <tav/common/logging.h>
#include <tav/http/log_redaction.h>
}

using namespace HttpTest;

namespace {

tav_byte_cursor C(const char *s) {
    return tav_byte_cursor_from_c_str(s);
}

std::string Redacted(const std::string &text) {
    tav_byte_buf out;
    tav_byte_buf_init(&out, tav_default_allocator(), 1);
    const tav_byte_cursor in = {text.size(), reinterpret_cast<uint8_t *>(const_cast<char *>(text.data()))};
    EXPECT_EQ(tav_http_append_redacted_target(&out, in), 0);
    std::string result(reinterpret_cast<const char *>(out.buffer), out.len);
    tav_byte_buf_clean_up(&out);
    return result;
}

TEST(LogRedaction, SecretHeadersByNameInAnyCase) {
    for (const char *name :
         {"Authorization",
          "proxy-authorization",
          "X-Crv-Security-Token",
          "x-crv-casksession-token",
          "x-crv-portico_bearer_token",
          "X-Tav-Drover-Metadata-Token",
          "Cookie",
          "SET-COOKIE",
          "x-crv-server-side-encryption-customer-key",
          "x-crv-copy-source-server-side-encryption-customer-key"}) {
        EXPECT_TRUE(tav_http_header_is_secret(C(name))) << name;
    }
    for (const char *name :
         {"content-type",
          "x-crv-server-side-encryption-customer-key-md5",
          "authorizations",
          "",
          "x-crv-date",
          "x-crv-content-sha256"}) {
        EXPECT_FALSE(tav_http_header_is_secret(C(name))) << name;
    }
}

TEST(LogRedaction, SignedQueryValuesAreReplacedAndTheRestIsKept) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"/plain/path", "/plain/path"},
        {"", ""},
        {"/k?a=1&b", "/k?a=1&b"},
        {"/k?X-Crv-Signature=abc123", "/k?X-Crv-Signature=<redacted>"},
        {"/k?x-crv-credential=AKID%2F20240101%2Fus-east-1&list-type=2&X-Crv-Security-Token=tok%2Fx&X-Crv-Casksession-"
         "Token=s",
         "/k?x-crv-credential=<redacted>&list-type=2&X-Crv-Security-Token=<redacted>&X-Crv-Casksession-Token=<"
         "redacted>"},
        {"/k?X-Crv-Signature=&X-Crv-Signature", "/k?X-Crv-Signature=<redacted>&X-Crv-Signature"},
        {"/k?&&X-Crv-Signature=s&", "/k?&&X-Crv-Signature=<redacted>&"},
        {"GET /k?X-Crv-Signature=s&v=1 HTTP/1.1", "GET /k?X-Crv-Signature=<redacted>&v=1 HTTP/1.1"},
        {"https://h.example:8443/k?X-Crv-Credential=c", "https://h.example:8443/k?X-Crv-Credential=<redacted>"},
        {"/k?X-Crv-SignatureX=kept", "/k?X-Crv-SignatureX=kept"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Redacted(c.in), c.out) << c.in;
    }
}

using quarry_test::LogCapture; // every line of the runtime's log, from every thread, at TRACE

TEST(LogRedaction, Http1TraceShowsNoSecretOfARequestOrItsResponse) {
    LogCapture log;
    {
        Loopback loopback;
        TestServer server(loopback, [](const ServerRequest &) {
            ServerReply reply;
            reply.headers = {
                {"Set-Cookie", "session=cookie-secret-1"},
                {"X-Crv-Security-Token", "reply-token-secret-2"},
                {"X-Shown", "plain-reply-header"}};
            reply.body = "ok";
            return reply;
        });
        ASSERT_NE(server.Port(), 0);
        ClientConnection client(loopback, server.Port());
        ASSERT_TRUE(client.Ok()) << client.setupError;
        Request get(
            "GET",
            "/bucket/key?X-Crv-Credential=QUARRYTESTKEYID%2Fcredential-secret-3"
            "&X-Crv-Signature=signature-secret-4"
            "&X-Crv-Security-Token=query-token-secret-5&part=plain-query",
            {{"Host", "127.0.0.1"},
             {"Authorization", "Bearer bearer-secret-6"},
             {"Cookie", "c=cookie-secret-7"},
             {"X-Crv-Casksession-Token", "session-secret-8"}});
        const Response response = client.Send(get.message);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.Header("X-Crv-Security-Token"), "reply-token-secret-2"); // only the log is redacted
    }
    const std::string text = log.Text();
    // The lines are there, with what is not secret.
    EXPECT_NE(text.find("Created client request on connection="), std::string::npos);
    EXPECT_NE(text.find("Incoming request: method=GET uri=/bucket/key?X-Crv-Credential=<redacted>"), std::string::npos);
    EXPECT_NE(text.find("&part=plain-query HTTP/1.1"), std::string::npos) << text;
    EXPECT_NE(text.find("Incoming header: X-Shown: plain-reply-header"), std::string::npos);
    EXPECT_NE(text.find("Incoming header: Authorization: <redacted>"), std::string::npos);
    EXPECT_NE(text.find("Incoming header: Set-Cookie: <redacted>"), std::string::npos);
    for (const char *secret :
         {"cookie-secret-1",
          "reply-token-secret-2",
          "credential-secret-3",
          "signature-secret-4",
          "query-token-secret-5",
          "bearer-secret-6",
          "cookie-secret-7",
          "session-secret-8"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

} // namespace
