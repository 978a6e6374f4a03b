// Start-up tables, status texts, error table and the character-class tests.
#include <string>

#include "http_test_support.h"

extern "C" {
#include <tav/http/statistics.h>
#include <tav/http/strutil.h>
}

namespace {

tav_byte_cursor C(const char *s) {
    return tav_byte_cursor_from_c_str(s);
}

// The lookups read tables filled by tav_http_library_init, which the global test environment in
// http_test_support.cc calls before the first test runs.
TEST(HttpTables, MethodsHeadersAndVersions) {
    EXPECT_EQ(tav_http_str_to_method(C("GET")), TAV_HTTP_METHOD_GET);
    EXPECT_EQ(tav_http_str_to_method(C("CONNECT")), TAV_HTTP_METHOD_CONNECT);
    // Method matching is case sensitive, so "get" is not GET. POST is a real method but has no
    // entry of its own, and also comes back as unknown.
    EXPECT_EQ(tav_http_str_to_method(C("get")), TAV_HTTP_METHOD_UNKNOWN);
    EXPECT_EQ(tav_http_str_to_method(C("POST")), TAV_HTTP_METHOD_UNKNOWN);
    EXPECT_EQ(tav_http_str_to_header_name(C("Content-Length")), 7);
    EXPECT_EQ(tav_http_str_to_header_name(C("PROXY-CONNECTION")), TAV_HTTP_HEADER_PROXY_CONNECTION);
    // This lookup does not fold case: the caller must pass a name already in lower case, or gets
    // 0. The general lookup above accepts any case, as "PROXY-CONNECTION" shows.
    EXPECT_EQ(tav_http_lowercase_str_to_header_name(C("Content-Length")), 0);
    EXPECT_EQ(tav_http_lowercase_str_to_header_name(C("content-length")), 7);
    EXPECT_EQ(tav_http_str_to_header_name(C("x-custom")), TAV_HTTP_HEADER_UNKNOWN);
    // The cast makes a value outside the named versions, to show that the lookup falls back to a
    // text.
    tav_byte_cursor v = tav_http_version_to_str(static_cast<tav_http_version>(7));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(v.ptr), v.len), "Unknown");
    v = tav_http_version_to_str(TAV_HTTP_VERSION_1_1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(v.ptr), v.len), "HTTP/1.1");
    // A second start-up changes nothing.
    tav_http_library_init(tav_default_allocator());
    EXPECT_EQ(tav_http_str_to_method(C("HEAD")), TAV_HTTP_METHOD_HEAD);
}

TEST(HttpTables, StatusTextsAndErrors) {
    EXPECT_STREQ(tav_http_status_text(413), "Payload Too Large");
    EXPECT_STREQ(tav_http_status_text(416), "Range Not Satisfiable");
    // A code with no text gives an empty string and not null, both for 418 and for 99, which is
    // below the valid range.
    EXPECT_STREQ(tav_http_status_text(418), "");
    EXPECT_STREQ(tav_http_status_text(99), "");
    EXPECT_STREQ(
        tav_error_name(TAV_ERROR_HTTP_RESPONSE_FIRST_BYTE_TIMEOUT), "TAV_ERROR_HTTP_RESPONSE_FIRST_BYTE_TIMEOUT");
    // Pins the number itself, so an error code inserted ahead of this one in the list cannot shift
    // it unnoticed.
    EXPECT_EQ(TAV_ERROR_HTTP_RESPONSE_FIRST_BYTE_TIMEOUT, 2092);
    EXPECT_STREQ(
        tav_error_debug_str(TAV_ERROR_HTTP_UNKNOWN),
        "tav-c-http: TAV_ERROR_HTTP_UNKNOWN, Encountered an unknown error.");
    EXPECT_STREQ(tav_log_subject_name(TAV_LS_HTTP_PROXY_NEGOTIATION), "proxy-negotiation");
}

TEST(HttpTables, CharacterClasses) {
    // Each row gives one text and the expected answer of the five checks. Spaces are allowed
    // inside a field value but not at its ends, while a reason phrase takes them anywhere. The
    // empty text is a valid field value and reason phrase, but not a token or target. Byte 0x7f is
    // refused everywhere except in a request target.
    struct {
        const char *text;
        bool token, lowerToken, fieldValue, reason, target;
    } cases[] = {
        {"Content-Length", true, false, true, true, true},
        {"content-length", true, true, true, true, true},
        {"a:b", false, false, true, true, true},
        {"a b", false, false, true, true, false},
        {" a", false, false, false, true, false},
        {"a\t", false, false, false, true, false},
        {"", false, false, true, true, false},
        {"a\x7f", false, false, false, false, true},
        {"caf\xc3\xa9", false, false, true, true, true},
        {"/p%20q", false, false, true, true, true},
    };
    for (auto &c : cases) {
        EXPECT_EQ(tav_strutil_is_http_token(C(c.text)), c.token) << c.text;
        EXPECT_EQ(tav_strutil_is_lowercase_http_token(C(c.text)), c.lowerToken) << c.text;
        EXPECT_EQ(tav_strutil_is_http_field_value(C(c.text)), c.fieldValue) << c.text;
        EXPECT_EQ(tav_strutil_is_http_reason_phrase(C(c.text)), c.reason) << c.text;
        EXPECT_EQ(tav_strutil_is_http_request_target(C(c.text)), c.target) << c.text;
    }
    std::string input = "  a b\t";
    tav_byte_cursor trimmed = tav_strutil_trim_http_whitespace(tav_byte_cursor_from_array(input.data(), input.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(trimmed.ptr), trimmed.len), "a b");
    std::string blank = " \t ";
    trimmed = tav_strutil_trim_http_whitespace(tav_byte_cursor_from_array(blank.data(), blank.size()));
    EXPECT_EQ(trimmed.len, 0u);
    // Trimming three blank bytes leaves an empty cursor at data() + 3, the end of the input, and
    // not a null pointer.
    EXPECT_EQ(trimmed.ptr, reinterpret_cast<const uint8_t *>(blank.data()) + blank.size());
}

TEST(HttpTables, StatisticsRecords) {
    tav_crt_statistics_http1_channel h1;
    tav_crt_statistics_http1_channel_init(&h1);
    h1.pending_incoming_stream_ms = 5;
    h1.current_incoming_stream_id = 3;
    // Reset clears the measured values but must keep the category, which init sets and which
    // identifies the kind of record.
    tav_crt_statistics_http1_channel_reset(&h1);
    EXPECT_EQ(h1.category, 512u);
    EXPECT_EQ(h1.pending_incoming_stream_ms, 0u);
    EXPECT_EQ(h1.current_incoming_stream_id, 0u);
    tav_crt_statistics_http2_channel h2;
    tav_crt_statistics_http2_channel_init(&h2);
    h2.was_inactive = true;
    tav_crt_statistics_http2_channel_reset(&h2);
    EXPECT_EQ(h2.category, 513u);
    EXPECT_FALSE(h2.was_inactive);
}

} // namespace
