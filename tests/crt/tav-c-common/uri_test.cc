/*
 * Checks the URI code in both directions: texts are parsed into their parts, texts are built from
 * options, query strings are collected into lists, and bytes are percent-encoded and decoded. The
 * parse table drives one parameterized test; the plain tests take failures, queries, the builder
 * and escaping. Cur turns strings into the cursors the library reads, and Str turns the cursors
 * that come out into strings to compare. A failing call is expected to return -1 and leave its
 * reason for tav_last_error. A record that was parsed or built has to be cleaned up before it is
 * filled again or dropped.
 */
#include <tav/common/uri.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tav/common/common.h>
#include <tav/common/error.h>

namespace {

// A zero length returns early without looking at ptr, so a part that is absent compares equal to
// "" even when its pointer is null.
std::string Str(const tav_byte_cursor &c) {
    return c.len ? std::string(reinterpret_cast<const char *>(c.ptr), c.len) : std::string();
}

// Callers keep the string in a named variable for as long as the cursor is in use; a temporary
// would be gone before the library reads it.
tav_byte_cursor Cur(const std::string &s) {
    return tav_byte_cursor_from_array(s.data(), s.size());
}

struct ParseCase {
    const char *text;
    const char *scheme;
    const char *authority;
    const char *user;
    const char *password;
    const char *host;
    uint16_t port;
    const char *path;
    const char *query;
    const char *path_and_query;
};

class UriParseTest : public ::testing::TestWithParam<ParseCase> {};

// The ASSERT on the parse stops the test before the accessors touch a record that was not filled.
// The expected values are C strings, but Str returns std::string, so the comparisons go by content
// and not by address.
TEST_P(UriParseTest, SplitsIntoParts) {
    const ParseCase &c = GetParam();
    std::string text = c.text;
    tav_byte_cursor input = Cur(text);
    tav_uri uri;
    ASSERT_EQ(0, tav_uri_init_parse(&uri, tav_default_allocator(), &input)) << c.text;
    EXPECT_EQ(c.scheme, Str(*tav_uri_scheme(&uri)));
    EXPECT_EQ(c.authority, Str(*tav_uri_authority(&uri)));
    EXPECT_EQ(c.user, Str(uri.user));
    EXPECT_EQ(c.password, Str(uri.password));
    EXPECT_EQ(c.host, Str(*tav_uri_host_name(&uri)));
    EXPECT_EQ(c.port, tav_uri_port(&uri));
    EXPECT_EQ(c.path, Str(*tav_uri_path(&uri)));
    EXPECT_EQ(c.query, Str(*tav_uri_query_string(&uri)));
    EXPECT_EQ(c.path_and_query, Str(*tav_uri_path_and_query(&uri)));
    tav_uri_clean_up(&uri);
}

INSTANTIATE_TEST_SUITE_P(
    Texts,
    UriParseTest,
    ::testing::Values(
        ParseCase{"ab://u:p@h:8443/a/b?x=1&y", "ab", "u:p@h:8443", "u", "p", "h", 8443, "/a/b", "x=1&y", "/a/b?x=1&y"},
        ParseCase{"h:443", "", "h:443", "", "", "h", 443, "", "", ""},
        ParseCase{"ab://[::1]:80/", "ab", "[::1]:80", "", "", "[::1]", 80, "/", "", "/"},
        ParseCase{"ab://h:/p", "ab", "h:", "", "", "h", 0, "/p", "", "/p"},
        ParseCase{"ab://h?a=/b", "ab", "h?a=", "", "", "h?a=", 0, "/b", "", "/b"},
        ParseCase{"ab://h?q", "ab", "h", "", "", "h", 0, "", "q", "?q"},
        ParseCase{"ab://user@host", "ab", "user@host", "user", "", "host", 0, "", "", ""}));

TEST(UriTest, MalformedTextsFailWithAZeroedRecord) {
    tav_common_library_init(tav_default_allocator());
    // The port texts fail for different reasons: 65536 is one above the largest uint16_t, 123456
    // has six digits, and 8x holds a character that is not a digit.
    for (const char *text : {"ab:/x", "ab://", "", "ab://[::1", "ab://h:65536/", "ab://h:123456/", "ab://h:8x/"}) {
        std::string s = text;
        tav_byte_cursor input = Cur(s);
        // The record is left uninitialized on purpose, so the null pointers checked below must
        // have been written by the failing call.
        tav_uri uri;
        // Every text expects the same error code, so without this reset a code left by the
        // previous text could satisfy the check.
        tav_reset_error();
        EXPECT_EQ(-1, tav_uri_init_parse(&uri, tav_default_allocator(), &input)) << text;
        EXPECT_EQ(TAV_ERROR_MALFORMED_INPUT_STRING, tav_last_error()) << text;
        EXPECT_EQ(nullptr, uri.uri_str.buffer);
        EXPECT_EQ(nullptr, uri.allocator);
    }
}

// Splitting at "&" gives x=1, an empty piece, y, z= and =v. The empty piece is dropped, which
// leaves four parameters: "y" and "z=" both get an empty value, and "=v" keeps its empty key.
TEST(UriTest, QueryParametersIterateAndCollect) {
    std::string text = "ab://h/p?x=1&&y&z=&=v";
    tav_byte_cursor input = Cur(text);
    tav_uri uri;
    ASSERT_EQ(0, tav_uri_init_parse(&uri, tav_default_allocator(), &input));

    tav_array_list params;
    // Room for two parameters at first, so collecting four makes the list grow.
    ASSERT_EQ(0, tav_array_list_init_dynamic(&params, tav_default_allocator(), 2, sizeof(tav_uri_param)));
    ASSERT_EQ(0, tav_uri_query_string_params(&uri, &params));
    std::vector<std::pair<std::string, std::string>> expected = {{"x", "1"}, {"y", ""}, {"z", ""}, {"", "v"}};
    ASSERT_EQ(expected.size(), tav_array_list_length(&params));
    for (size_t i = 0; i < expected.size(); ++i) {
        tav_uri_param p;
        tav_array_list_get_at(&params, &p, i);
        EXPECT_EQ(expected[i].first, Str(p.key));
        EXPECT_EQ(expected[i].second, Str(p.value));
    }

    /* A full static list reports that it cannot take more. */
    tav_uri_param storage[2];
    tav_array_list fixed;
    tav_array_list_init_static(&fixed, storage, 2, sizeof(tav_uri_param));
    // The same four parameters meet storage for two, and a static list has no allocator to grow
    // with.
    EXPECT_EQ(-1, tav_uri_query_string_params(&uri, &fixed));
    EXPECT_EQ(TAV_ERROR_LIST_EXCEEDS_MAX_SIZE, tav_last_error());

    tav_array_list_clean_up(&params);
    tav_uri_clean_up(&uri);
}

TEST(UriTest, BuilderWritesAndParses) {
    tav_uri_param raw[] = {
        {tav_byte_cursor_from_c_str("k"), tav_byte_cursor_from_c_str("w")},
        {tav_byte_cursor_from_c_str("q"), tav_byte_cursor_from_c_str("z")}};
    tav_array_list params;
    // This call yields a list that already holds the two entries of raw, whereas
    // tav_array_list_init_static further down starts at length zero.
    tav_array_list_init_static_from_initialized(&params, raw, 2, sizeof(tav_uri_param));

    tav_uri_builder_options options = {};
    options.scheme = tav_byte_cursor_from_c_str("ab");
    options.host_name = tav_byte_cursor_from_c_str("h");
    options.path = tav_byte_cursor_from_c_str("/p");
    options.query_params = &params;

    tav_uri uri;
    ASSERT_EQ(0, tav_uri_init_from_builder_options(&uri, tav_default_allocator(), &options));
    EXPECT_EQ("ab://h/p?k=w&q=z", Str(tav_byte_cursor_from_buf(&uri.uri_str)));
    EXPECT_EQ("k=w&q=z", Str(uri.query_string));
    tav_uri_clean_up(&uri);

    options.port = 65535;
    // The builder takes either a list or a ready-made query string. The list is cleared before the
    // string is set, because giving both is the error checked at the end of this test.
    options.query_params = nullptr;
    options.query_string = tav_byte_cursor_from_c_str("a=b");
    ASSERT_EQ(0, tav_uri_init_from_builder_options(&uri, tav_default_allocator(), &options));
    EXPECT_EQ("ab://h:65535/p?a=b", Str(tav_byte_cursor_from_buf(&uri.uri_str)));
    EXPECT_EQ(65535, tav_uri_port(&uri));
    tav_uri_clean_up(&uri);

    /* An empty parameter list adds no "?". */
    tav_array_list empty;
    tav_array_list_init_static(&empty, raw, 2, sizeof(tav_uri_param));
    // Port 0 leaves out the colon and the number, just as in the first build.
    options.port = 0;
    options.query_string = {};
    options.query_params = &empty;
    ASSERT_EQ(0, tav_uri_init_from_builder_options(&uri, tav_default_allocator(), &options));
    EXPECT_EQ("ab://h/p", Str(tav_byte_cursor_from_buf(&uri.uri_str)));
    tav_uri_clean_up(&uri);

    options.query_params = &params;
    options.query_string = tav_byte_cursor_from_c_str("a=b");
    EXPECT_EQ(-1, tav_uri_init_from_builder_options(&uri, tav_default_allocator(), &options));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
}

// Both encoders work byte by byte, so the lone byte 0xE9 becomes "%E9" although it is not valid
// UTF-8. Letters, digits and "-._~" pass unchanged. They differ on "/": the path form keeps it,
// the parameter form writes "%2F".
TEST(UriTest, PercentEncodingAndDecoding) {
    struct Case {
        std::string input;
        std::string path;
        std::string param;
    };
    const Case cases[] = {
        {"a/b c", "a/b%20c", "a%2Fb%20c"},
        {"\xE9", "%E9", "%E9"},
        {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
        {"+=&?", "%2B%3D%26%3F", "%2B%3D%26%3F"},
    };
    for (const Case &c : cases) {
        tav_byte_cursor in = Cur(c.input);
        tav_byte_buf path, param;
        // Starting capacities of 0 and 1 are too small for the results, so the appends have to
        // enlarge the buffers.
        tav_byte_buf_init(&path, tav_default_allocator(), 0);
        tav_byte_buf_init(&param, tav_default_allocator(), 1);
        ASSERT_EQ(0, tav_byte_buf_append_encoding_uri_path(&path, &in));
        ASSERT_EQ(0, tav_byte_buf_append_encoding_uri_param(&param, &in));
        EXPECT_EQ(c.path, Str(tav_byte_cursor_from_buf(&path)));
        EXPECT_EQ(c.param, Str(tav_byte_cursor_from_buf(&param)));

        /* Decoding the encoded text gives the input back. */
        tav_byte_buf decoded;
        tav_byte_buf_init(&decoded, tav_default_allocator(), 0);
        tav_byte_cursor encoded = tav_byte_cursor_from_buf(&param);
        ASSERT_EQ(0, tav_byte_buf_append_decoding_uri(&decoded, &encoded));
        EXPECT_EQ(c.input, Str(tav_byte_cursor_from_buf(&decoded)));
        tav_byte_buf_clean_up(&decoded);
        tav_byte_buf_clean_up(&path);
        tav_byte_buf_clean_up(&param);
    }

    // Lowercase hex digits are accepted, and "+" stays a plus sign instead of turning into a space
    // as it would in form data.
    const std::pair<std::string, std::string> decodes[] = {{"a%2fb", "a/b"}, {"a+b", "a+b"}};
    for (const auto &d : decodes) {
        tav_byte_buf out;
        tav_byte_buf_init(&out, tav_default_allocator(), 0);
        tav_byte_cursor in = Cur(d.first);
        ASSERT_EQ(0, tav_byte_buf_append_decoding_uri(&out, &in));
        EXPECT_EQ(d.second, Str(tav_byte_cursor_from_buf(&out)));
        tav_byte_buf_clean_up(&out);
    }

    // An escape needs two hex digits after "%": here there are none, then one, then two characters
    // that are not hex.
    for (const char *bad : {"abc%", "abc%4", "%zz"}) {
        tav_byte_buf out;
        tav_byte_buf_init(&out, tav_default_allocator(), 0);
        std::string s = bad;
        tav_byte_cursor in = Cur(s);
        EXPECT_EQ(-1, tav_byte_buf_append_decoding_uri(&out, &in)) << bad;
        EXPECT_EQ(TAV_ERROR_MALFORMED_INPUT_STRING, tav_last_error());
        tav_byte_buf_clean_up(&out);
    }

    /* The fixed buffer of a foreign array cannot grow. */
    uint8_t storage[4];
    tav_byte_buf fixed = tav_byte_buf_from_empty_array(storage, sizeof(storage));
    tav_byte_cursor in = tav_byte_cursor_from_c_str("a b");
    // "a b" encodes to "a%20b", five bytes for the four available.
    EXPECT_EQ(-1, tav_byte_buf_append_encoding_uri_param(&fixed, &in));
}

} // namespace
