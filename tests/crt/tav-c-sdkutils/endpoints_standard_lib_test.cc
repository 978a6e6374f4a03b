// The functions rule sets may call, as a table of cases run through real rule sets, plus the text
// tests, the region-shape mapping, partitions documents and resource names underneath them.
#include "sdkutils_test_support.h"

#include <tav/sdkutils/endpoints_rule_engine.h>
#include <tav/sdkutils/private/endpoints_types_impl.h>
#include <tav/sdkutils/resource_name.h>

#include <vector>

namespace {

using sdkutils_test::Cur;
using sdkutils_test::Str;

// Shared by every rule run through StandardLibTest::Run. eu-west-1 has no outputs of its own and
// takes those of its partition, while xx-local-1 replaces only dnsSuffix, so it resolves to name
// "tav" with suffix "local". The other two partitions list no regions and can be reached only by
// their id or by the shape of a region name.
const char *kPartitions = R"({"version": "1.0", "partitions": [
    {"id": "tav", "regionRegex": "ignored", "outputs": {"name": "tav", "dnsSuffix": "sfx", "supportsFIPS": true},
     "regions": {"eu-west-1": {"description": "Europe"}, "xx-local-1": {"description": "x", "dnsSuffix": "local"}}},
    {"id": "tav-cn", "outputs": {"name": "tav-cn", "dnsSuffix": "cn.sfx"}},
    {"id": "tav-us-gov", "outputs": {"name": "tav-us-gov", "dnsSuffix": "gov.sfx"}}]})";

// Turns one function call into a complete rule set, resolves it and reduces the outcome to a
// string that a table can compare. Run is public because RunTable, a free function, calls it.
class StandardLibTest : public sdkutils_test::SdkutilsTest {
  public:
    // Runs `call` as the single condition of a rule that assigns its value to "r" and answers `url`
    // (a template that may read r); a second rule answers "<false>" when the value is false or none.
    // Answers the resolved URL, or "<failed>".
    std::string Run(const std::string &call, const std::string &url) {
        std::string assigned = call;
        // Puts the assignment just before the last closing brace, which belongs to the outermost
        // call even when an argument is itself a call. For example {"fn": "not", "argv": [false]}
        // becomes {"fn": "not", "argv": [false], "assign": "r"}.
        assigned.insert(assigned.rfind('}'), R"(, "assign": "r")");
        // The url is pasted into a JSON string as it stands, so a case's template must not hold a
        // bare quote or backslash. The second rule has no conditions and therefore matches
        // whenever the first one doesn't.
        const std::string doc = R"({"version": "1.0", "parameters": {}, "rules": [
            {"type": "endpoint", "conditions": [)" +
                                assigned + R"(], "endpoint": {"url": ")" + url + R"("}},
            {"type": "endpoint", "conditions": [], "endpoint": {"url": "<false>"}}]})";
        tav_endpoints_ruleset *ruleset = tav_endpoints_ruleset_new_from_string(allocator(), Cur(doc));
        // An EXPECT with an explicit return, because the ASSERT macros can be used only in
        // functions that return void. "<unparsed>" equals no expected value in the tables, so the
        // case fails as well.
        EXPECT_NE(ruleset, nullptr) << doc;
        if (ruleset == nullptr) {
            return "<unparsed>";
        }
        tav_partitions_config *partitions = tav_partitions_config_new_from_string(allocator(), Cur(kPartitions));
        tav_endpoints_rule_engine *engine = tav_endpoints_rule_engine_new(allocator(), ruleset, partitions);
        // The engine is still used after these two releases, so it has to hold its own references
        // to the rule set and the partitions.
        tav_endpoints_ruleset_release(ruleset);
        tav_partitions_config_release(partitions);
        // Left empty, since the document declares no parameters. A reference to a name such as
        // "Unknown" therefore finds no value.
        tav_endpoints_request_context *context = tav_endpoints_request_context_new(allocator());
        // Starts as null so that the release at the end has a defined argument when resolving
        // fails.
        tav_endpoints_resolved_endpoint *resolved = nullptr;
        // Differs from "<false>": there the call was evaluated and the second rule answered, here
        // an error in the call stopped the resolve before any rule could answer.
        std::string answer = "<failed>";
        if (tav_endpoints_rule_engine_resolve(engine, context, &resolved) == 0) {
            tav_byte_cursor cursor{};
            tav_endpoints_resolved_endpoint_get_url(resolved, &cursor);
            // The cursor only views the resolved endpoint's URL, so the text is copied into the
            // answer before the endpoint is released.
            answer = Str(cursor);
        } else {
            EXPECT_EQ(tav_last_error(), TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED);
        }
        tav_endpoints_resolved_endpoint_release(resolved);
        tav_endpoints_request_context_release(context);
        tav_endpoints_rule_engine_release(engine);
        return answer;
    }
};

// One row of a table: the call as JSON, the URL template to answer with and the string Run should
// return.
struct FnCase {
    std::string call;
    // Use "{r}" to see a string value and "{r#name}" to see one attribute of an object. A plain
    // "true" shows only that the condition held, which is what the boolean functions need.
    std::string url;
    std::string expected;
};

// Takes the fixture by reference because each row needs its Run method. The trace carries the
// call, so a failing row can be found in the output.
void RunTable(StandardLibTest &test, const std::vector<FnCase> &cases) {
    for (const FnCase &c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(test.Run(c.call, c.url), c.expected);
    }
}

// The arguments are raw JSON, already separated by commas, and the caller quotes its own strings.
// Fn("not", "false") gives {"fn": "not", "argv": [false]}, and an empty args gives an empty argv
// list.
std::string Fn(const std::string &name, const std::string &args) {
    return R"({"fn": ")" + name + R"(", "argv": [)" + args + "]}";
}

TEST_F(StandardLibTest, SubstringCutsAsciiOnly) {
    // Start is included and stop is not. With the last argument true both count from the end: for
    // "abcdef", 2 and 4 become 6-4=2 and 6-2=4, which gives "cd". An empty or reversed range, a
    // stop beyond the length, or a non-ASCII character anywhere in the input, even outside the
    // range, gives no value. A missing or wrongly typed argument is an error instead.
    RunTable(
        *this,
        {
            {Fn("substring", R"("abcdef", 0, 3, false)"), "{r}", "abc"},
            {Fn("substring", R"("abcdef", 0, 3, true)"), "{r}", "def"},
            {Fn("substring", R"("abcdef", 1, 6, false)"), "{r}", "bcdef"},
            {Fn("substring", R"("abcdef", 2, 4, true)"), "{r}", "cd"},
            {Fn("substring", R"("abcdef", 3, 3, false)"), "{r}", "<false>"},
            {Fn("substring", R"("abcdef", 4, 3, false)"), "{r}", "<false>"},
            {Fn("substring", R"("abcdef", 0, 7, false)"), "{r}", "<false>"},
            {Fn("substring", R"("abc\u00e9f", 0, 2, false)"), "{r}", "<false>"},
            {Fn("substring", R"("abcdef", -1, 2, false)"), "{r}", "<false>"},
            {Fn("substring", R"("abcdef", 0, 3)"), "{r}", "<failed>"},
            {Fn("substring", R"("abcdef", "0", 3, false)"), "{r}", "<failed>"},
        });
}

TEST_F(StandardLibTest, UriEncodeKeepsOnlyUnreservedBytes) {
    RunTable(
        *this,
        {
            {Fn("uriEncode", R"("a-b.c_d~e")"), "{r}", "a-b.c_d~e"},
            {Fn("uriEncode", R"("a b/c?d=e&f+g%")"), "{r}", "a%20b%2Fc%3Fd%3De%26f%2Bg%25"},
            {Fn("uriEncode", R"("\u00e9")"), "{r}", "%C3%A9"},
            {Fn("uriEncode", R"("")"), "x{r}x", "xx"},
            {Fn("uriEncode", "true"), "{r}", "<failed>"},
        });
}

TEST_F(StandardLibTest, HostLabelsAndVirtualHostableBuckets) {
    // Exactly the longest label allowed. Rows that append one more "a" make 64 characters and must
    // be refused, and the row starting with "b." shows that the limit applies to each label and
    // not to the whole name.
    const std::string long_label(63, 'a');
    RunTable(
        *this,
        {
            {Fn("isValidHostLabel", R"("abc-1", false)"), "true", "true"},
            {Fn("isValidHostLabel", R"("a.b", false)"), "true", "<false>"},
            {Fn("isValidHostLabel", R"("a.b", true)"), "true", "true"},
            {Fn("isValidHostLabel", R"("a..b", true)"), "true", "<false>"},
            {Fn("isValidHostLabel", R"(".a", true)"), "true", "<false>"},
            {Fn("isValidHostLabel", R"("a.", true)"), "true", "<false>"},
            {Fn("isValidHostLabel", R"("-a", false)"), "true", "<false>"},
            {Fn("isValidHostLabel", R"("a-", false)"), "true", "<false>"},
            {Fn("isValidHostLabel", R"("a-.b", true)"), "true", "<false>"},
            {Fn("isValidHostLabel",
                R"("")"
                ", false"),
             "true",
             "<false>"},
            {Fn("isValidHostLabel", "\"" + long_label + "\", false"), "true", "true"},
            {Fn("isValidHostLabel", "\"" + long_label + "a\", false"), "true", "<false>"},
            {Fn("isValidHostLabel", "\"b." + long_label + "a\", true"), "true", "<false>"},
            {Fn("tav.isVirtualHostableCaskBucket", R"("abc", false)"), "true", "true"},
            {Fn("tav.isVirtualHostableCaskBucket", R"("ab", false)"), "true", "<false>"},
            {Fn("tav.isVirtualHostableCaskBucket", R"("aBc", false)"), "true", "<false>"},
            {Fn("tav.isVirtualHostableCaskBucket", R"("192.168.1.1", true)"), "true", "<false>"},
            {Fn("tav.isVirtualHostableCaskBucket", R"("my.bucket", true)"), "true", "true"},
            {Fn("tav.isVirtualHostableCaskBucket", R"("my.bucket", false)"), "true", "<false>"},
            {Fn("tav.isVirtualHostableCaskBucket", "\"" + long_label + "a\", false"), "true", "<false>"},
        });
}

TEST_F(StandardLibTest, BooleansAndStringEquality) {
    // Separates a false answer from a wrong call. Values of the right type that differ give
    // "<false>", while a wrong type or a wrong number of arguments gives "<failed>". isSet asks
    // whether there is a value at all, so the empty string is set and a reference to an unknown
    // name is not.
    RunTable(
        *this,
        {
            {Fn("stringEquals", R"("abc", "abc")"), "true", "true"},
            {Fn("stringEquals", R"("abc", "ABC")"), "true", "<false>"},
            {Fn("stringEquals", R"("", "")"), "true", "true"},
            {Fn("stringEquals", R"("abc", true)"), "true", "<failed>"},
            {Fn("booleanEquals", "true, true"), "true", "true"},
            {Fn("booleanEquals", "false, false"), "true", "true"},
            {Fn("booleanEquals", "true, false"), "true", "<false>"},
            {Fn("booleanEquals", R"(true, "true")"), "true", "<failed>"},
            {Fn("not", "false"), "true", "true"},
            {Fn("not", "true"), "true", "<false>"},
            {Fn("not", "true, true"), "true", "<failed>"},
            {Fn("isSet", R"("")"), "true", "true"},
            {Fn("isSet", R"({"ref": "Unknown"})"), "true", "<false>"},
            {Fn("isSet", ""), "true", "<failed>"},
        });
}

TEST_F(StandardLibTest, ParseUrl) {
    // The authority keeps its port, and normalizedPath begins and ends with a slash: "/a/b"
    // becomes "/a/b/", an empty path becomes "/", and "/a/" isn't given a second one. A query, a
    // scheme other than lowercase http or https, or text that is no URL gives no value. The isIp
    // row for example.com also answers "<false>", but there the URL did parse and the attribute
    // itself is false.
    RunTable(
        *this,
        {
            {Fn("parseURL", R"("https://example.com:8443/a/b")"),
             "{r#scheme}|{r#authority}|{r#path}|{r#normalizedPath}",
             "https|example.com:8443|/a/b|/a/b/"},
            {Fn("parseURL", R"("http://example.com")"), "{r#scheme}|{r#path}|{r#normalizedPath}", "http||/"},
            {Fn("parseURL", R"("http://example.com/a/")"), "{r#normalizedPath}", "/a/"},
            {Fn("getAttr", R"({"fn": "parseURL", "argv": ["http://10.0.0.1/x"]}, "isIp")"), "true", "true"},
            {Fn("getAttr", R"({"fn": "parseURL", "argv": ["http://[fe80::1%25en0]/x"]}, "isIp")"), "true", "true"},
            {Fn("getAttr", R"({"fn": "parseURL", "argv": ["http://example.com/x"]}, "isIp")"), "true", "<false>"},
            {Fn("parseURL", R"("https://example.com/a?b=c")"), "true", "<false>"},
            {Fn("parseURL", R"("ftp://example.com/a")"), "true", "<false>"},
            {Fn("parseURL", R"("HTTPS://example.com/a")"), "true", "<false>"},
            {Fn("parseURL", R"("not a url")"), "true", "<false>"},
        });
}

TEST_F(StandardLibTest, PartitionsByNameShapeAndFallback) {
    // Follows the order of the lookup. eu-west-1 and xx-local-1 are listed, and tav-us-gov is
    // found as a partition id. ap-south-9, cn-north-1 and us-gov-west-1 aren't listed and are
    // placed by the shape of their names. mars-1 fits no shape and falls back to "tav", so the
    // partitions document needs a partition with that id.
    RunTable(
        *this,
        {
            {Fn("tav.partition", R"("eu-west-1")"), "{r#name}.{r#dnsSuffix}", "tav.sfx"},
            {Fn("tav.partition", R"("xx-local-1")"), "{r#name}.{r#dnsSuffix}", "tav.local"},
            {Fn("tav.partition", R"("tav-us-gov")"), "{r#dnsSuffix}", "gov.sfx"},
            {Fn("tav.partition", R"("ap-south-9")"), "{r#name}", "tav"},
            {Fn("tav.partition", R"("cn-north-1")"), "{r#name}", "tav-cn"},
            {Fn("tav.partition", R"("us-gov-west-1")"), "{r#name}", "tav-us-gov"},
            {Fn("tav.partition", R"("mars-1")"), "{r#name}", "tav"},
            {Fn("getAttr", R"({"fn": "tav.partition", "argv": ["eu-west-1"]}, "supportsFIPS")"), "true", "true"},
        });
}

TEST_F(StandardLibTest, ParseLocusAndGetAttr) {
    // The resource part is split at both slash and colon, so "bucket/key:v" gives three pieces and
    // "x/" gives a second, empty one. Region and account may be empty; partition and resource may
    // not. An index past the end, such as [3] with one piece, gives no value, while an unknown
    // attribute, an index without brackets or a plain string as the source is an error.
    RunTable(
        *this,
        {
            {Fn("tav.parseLocus", R"("locus:tav:cask:us-east-1:123:bucket/key:v")"),
             "{r#partition}|{r#service}|{r#region}|{r#accountId}|{r#resourceId[0]}|{r#resourceId[1]}|{r#resourceId[2]}",
             "tav|cask|us-east-1|123|bucket|key|v"},
            {Fn("tav.parseLocus", R"("locus:tav:cask:::b")"), "[{r#region}][{r#accountId}]", "[][]"},
            {Fn("getAttr", R"({"fn": "tav.parseLocus", "argv": ["locus:p:s:r:a:x/y:z"]}, "resourceId[1]")"),
             "{r}",
             "y"},
            {Fn("getAttr", R"({"fn": "tav.parseLocus", "argv": ["locus:p:s:r:a:x/"]}, "resourceId[1]")"),
             "[{r}]",
             "[]"},
            {Fn("getAttr", R"({"fn": "tav.parseLocus", "argv": ["locus:p:s:r:a:x"]}, "resourceId[3]")"),
             "{r}",
             "<false>"},
            {Fn("getAttr", R"({"fn": "tav.parseLocus", "argv": ["locus:p:s:r:a:x"]}, "owner")"), "{r}", "<failed>"},
            {Fn("tav.parseLocus", R"("locus:tav:cask:r:a")"), "true", "<false>"},
            {Fn("tav.parseLocus", R"("locus::cask:r:a:x")"), "true", "<false>"},
            {Fn("tav.parseLocus", R"("locus:tav:cask:r:a:")"), "true", "<false>"},
            {Fn("tav.parseLocus", R"("Locus:tav:cask:r:a:x")"), "true", "<false>"},
            {Fn("getAttr", R"(["a", "b"], "[1]")"), "{r}", "b"},
            {Fn("getAttr", R"(["a", "b"], "1")"), "{r}", "<failed>"},
            {Fn("getAttr", R"("text", "x")"), "{r}", "<failed>"},
        });
}

// Calls the text tests directly, with no rule set around them, so this needs no fixture.
TEST(EndpointTextTests, Ipv4Ipv6AndRegionShapes) {
    struct Ip {
        const char *text;
        bool v4;
        bool v6_plain;
        // The form used inside a URL: brackets around the address, and the percent sign before the
        // zone written as %25. The same address never passes in both forms, since the plain one
        // takes neither the brackets nor the escape.
        bool v6_uri;
    };
    const Ip ips[] = {
        {"1.2.3.4", true, false, false},
        {"255.255.255.255", true, false, false},
        {"001.002.003.004", true, false, false},
        {"256.1.1.1", false, false, false},
        {"1.2.3.4x", false, false, false},
        {"1.2.3", false, false, false},
        {"1111.2.3.4", false, false, false},
        {"100.100.100.1000", false, false, false},
        {"fe80:0:0:0:0:0:0:1", false, true, false},
        {"fe80::1", false, true, false},
        {"::1", false, false, false},
        {"1::", false, false, false},
        {"fe80::1%en0", false, true, false},
        {"[fe80::1%25en0]", false, false, true},
        {"[fe80::1%en0]", false, false, false},
        {"[::1]", false, false, false},
        {"1:2:3:4:5:6:7", false, false, false},
        {"1::2::3", false, false, false},
        {"12345::1", false, false, false},
        {"", false, false, false},
    };
    for (const Ip &ip : ips) {
        SCOPED_TRACE(ip.text);
        EXPECT_EQ(tav_is_ipv4(Cur(ip.text)), ip.v4);
        EXPECT_EQ(tav_is_ipv6(Cur(ip.text), false), ip.v6_plain);
        EXPECT_EQ(tav_is_ipv6(Cur(ip.text), true), ip.v6_uri);
    }
    struct Region {
        std::string region;
        // Empty when the name fits no known shape.
        std::string partition;
    };
    // The number at the end must lie between 1 and 255, so us-east-0 and us-east-256 map to
    // nothing. Text after a complete match is tolerated: us-east-1-extra still maps to "tav". The
    // middle word can't be empty, and an unknown prefix such as "zz" gives no partition.
    const Region regions[] = {
        {"us-east-1", "tav"},
        {"il-central-1", "tav"},
        {"cn-northwest-1", "tav-cn"},
        {"us-gov-west-1", "tav-us-gov"},
        {"us-iso-east-1", "tav-iso"},
        {"us-isob-east-1", "tav-iso-b"},
        {"eu-isoe-west-1", "tav-iso-e"},
        {"us-isof-south-1", "tav-iso-f"},
        {"us-east-0", ""},
        {"us-east-256", ""},
        {"us--1", ""},
        {"zz-east-1", ""},
        {"us-east-1-extra", "tav"},
        {std::string(50, 'a'), ""},
    };
    for (const Region &r : regions) {
        SCOPED_TRACE(r.region);
        EXPECT_EQ(Str(tav_map_region_to_partition(Cur(r.region))), r.partition);
    }
}

TEST_F(StandardLibTest, PartitionsDocumentErrorsAndRepeatedIds) {
    struct Case {
        std::string doc;
        int error;
    };
    // Only the missing version gives the unsupported code. Broken JSON, a missing partitions list,
    // and a partition without its id or its outputs are parse failures.
    const Case cases[] = {
        {"[", TAV_ERROR_SDKUTILS_PARTITIONS_PARSE_FAILED},
        {R"({"partitions": []})", TAV_ERROR_SDKUTILS_PARTITIONS_UNSUPPORTED},
        {R"({"version": "1.0"})", TAV_ERROR_SDKUTILS_PARTITIONS_PARSE_FAILED},
        {R"({"version": "1.0", "partitions": [{"outputs": {}}]})", TAV_ERROR_SDKUTILS_PARTITIONS_PARSE_FAILED},
        {R"({"version": "1.0", "partitions": [{"id": "p"}]})", TAV_ERROR_SDKUTILS_PARTITIONS_PARSE_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(tav_partitions_config_new_from_string(allocator(), Cur(c.doc)), nullptr);
        EXPECT_EQ(tav_last_error(), c.error);
    }
    // A partition id given twice, and a region named like a partition id: the later record wins and
    // every record stays readable.
    tav_partitions_config *partitions = tav_partitions_config_new_from_string(allocator(), Cur(R"({"version": "1.0",
        "partitions": [{"id": "tav", "outputs": {"n": 1}, "regions": {"r1": {}, "tav": {}, "r2": {}}},
                       {"id": "tav", "outputs": {"n": 2}, "regions": {"r3": {}}}]})"));
    ASSERT_NE(partitions, nullptr);
    const std::pair<const char *, const char *> expected[] = {
        {"tav", R"({"n":2})"}, {"r1", R"({"n":1})"}, {"r2", R"({"n":1})"}, {"r3", R"({"n":2})"}};
    for (const auto &e : expected) {
        // Reset for every name, so a failed lookup shows up as null and can't pass on the element
        // found before.
        tav_hash_element *element = nullptr;
        tav_byte_cursor name = tav_byte_cursor_from_c_str(e.first);
        tav_hash_table_find(&partitions->region_to_partition_info, &name, &element);
        ASSERT_NE(element, nullptr) << e.first;
        // A region without settings of its own reads back its partition's outputs, kept as compact
        // JSON text.
        EXPECT_STREQ(tav_string_c_str(static_cast<tav_partition_info *>(element->value)->info), e.second) << e.first;
    }
    tav_partitions_config_release(partitions);
}

TEST(ResourceNames, ParseLengthAndAppend) {
    const std::string text = "locus:tav:cask:us-east-1:123456789012:bucket/key:with:colons";
    tav_byte_cursor input = Cur(text);
    // The pieces are cursors and the parse call is given no allocator, so the input text has to
    // outlive this struct.
    tav_resource_name name{};
    ASSERT_EQ(tav_resource_name_init_from_cur(&name, &input), 0);
    EXPECT_EQ(Str(name.partition), "tav");
    EXPECT_EQ(Str(name.region), "us-east-1");
    // Only the first five colons separate pieces. The rest of the text, further colons included,
    // is the resource id.
    EXPECT_EQ(Str(name.resource_id), "bucket/key:with:colons");

    // The length is the written form's, so a buffer of exactly that size takes it.
    size_t length = 0;
    ASSERT_EQ(tav_resource_name_length(&name, &length), 0);
    EXPECT_EQ(length, text.size());
    std::vector<uint8_t> storage(length);
    // An empty buffer with a capacity of exactly the computed length, 60 bytes for this text, so a
    // length that came out one too small would make the append fail.
    tav_byte_buf buf = tav_byte_buf_from_empty_array(storage.data(), storage.size());
    ASSERT_EQ(tav_byte_buf_append_resource_name(&buf, &name), 0);
    EXPECT_EQ(Str(tav_byte_cursor_from_buf(&buf)), text);
    // One byte short: refused, nothing written.
    tav_byte_buf short_buf = tav_byte_buf_from_empty_array(storage.data(), storage.size() - 1);
    EXPECT_EQ(tav_byte_buf_append_resource_name(&short_buf, &name), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_SHORT_BUFFER);
    EXPECT_EQ(short_buf.len, 0u);

    // Each string breaks a different rule: the first has four separators where five are needed,
    // the second has enough but the wrong prefix, and the last two are empty or stop at the
    // prefix.
    for (const char *bad : {"locus:a:b:c:d", "arn:a:b:c:d:e", "", "locus"}) {
        tav_byte_cursor bad_input = tav_byte_cursor_from_c_str(bad);
        EXPECT_EQ(tav_resource_name_init_from_cur(&name, &bad_input), -1) << bad;
        EXPECT_EQ(tav_last_error(), TAV_ERROR_MALFORMED_INPUT_STRING);
    }
    // This parser asks only for the prefix and the separators, so every piece may be empty. The
    // tav.parseLocus rule function is stricter and gives no value for an empty partition or
    // resource. The length is 5 for the prefix plus 5 colons, 10 in all.
    const std::string empty_pieces = "locus:::::";
    tav_byte_cursor empty_input = Cur(empty_pieces);
    ASSERT_EQ(tav_resource_name_init_from_cur(&name, &empty_input), 0);
    ASSERT_EQ(tav_resource_name_length(&name, &length), 0);
    EXPECT_EQ(length, empty_pieces.size());
}

} // namespace
