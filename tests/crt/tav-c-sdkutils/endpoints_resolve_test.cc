// Rule evaluation: defaults, assignments and their scope, trees, truth of values, templates in plain
// and JSON mode, headers, error results and every failure code.
#include "sdkutils_test_support.h"

#include <tav/common/string.h>
#include <tav/sdkutils/endpoints_rule_engine.h>
#include <tav/sdkutils/private/endpoints_types_impl.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <variant>

namespace {

using sdkutils_test::Cur;
using sdkutils_test::Str;

// Runs small JSON rule sets through the endpoint rule engine and checks the URL, headers,
// properties, error message or failure code that comes out. Doc, EndpointRule and ErrorRule
// assemble the text, Resolve turns it into an engine and a request context, and the accessors read
// the result from m_resolved. The engine stays in m_engine between calls, so a test must release
// it before switching to another document. The partitions below serve every engine built here;
// eu-west-1 has no dnsSuffix of its own and shows the sfx of its partition.
const char *kPartitions = R"({"version": "1.0", "partitions": [
    {"id": "tav", "outputs": {"name": "tav", "dnsSuffix": "sfx", "supportsFIPS": true},
     "regions": {"eu-west-1": {"description": "x"}, "xx-local-1": {"dnsSuffix": "local", "description": "y"}}},
    {"id": "tav-us-gov", "outputs": {"name": "tav-us-gov", "dnsSuffix": "gov.sfx", "supportsFIPS": true}}]})";

using Param = std::variant<std::string, bool>;

class ResolveTest : public sdkutils_test::SdkutilsTest {
  protected:
    // Both objects were made with the fixture's allocator, so they go before the base is torn
    // down. After a failed resolve m_resolved is null here.
    void TearDown() override {
        tav_endpoints_resolved_endpoint_release(m_resolved);
        tav_endpoints_rule_engine_release(m_engine);
        sdkutils_test::SdkutilsTest::TearDown();
    }

    // Parses the rule set (with the test partitions) and resolves the parameters; the result, if any,
    // stays in m_resolved.
    int Resolve(const std::string &ruleset_text, const std::map<std::string, Param> &params) {
        // Only a null m_engine leads to a build. Otherwise ruleset_text is ignored, and a new
        // document would silently be resolved against the old rules.
        if (m_engine == nullptr) {
            tav_endpoints_ruleset *ruleset = tav_endpoints_ruleset_new_from_string(allocator(), Cur(ruleset_text));
            EXPECT_NE(ruleset, nullptr) << ruleset_text;
            tav_partitions_config *partitions = tav_partitions_config_new_from_string(allocator(), Cur(kPartitions));
            EXPECT_NE(partitions, nullptr);
            m_engine = tav_endpoints_rule_engine_new(allocator(), ruleset, partitions);
            // The engine is used long after these two releases, so it must not rely on the local
            // references.
            tav_endpoints_ruleset_release(ruleset);
            tav_partitions_config_release(partitions);
        }
        tav_endpoints_request_context *context = tav_endpoints_request_context_new(allocator());
        for (const auto &p : params) {
            if (const auto *s = std::get_if<std::string>(&p.second)) {
                EXPECT_EQ(tav_endpoints_request_context_add_string(allocator(), context, Cur(p.first), Cur(*s)), 0);
            } else {
                EXPECT_EQ(
                    tav_endpoints_request_context_add_boolean(
                        allocator(), context, Cur(p.first), std::get<bool>(p.second)),
                    0);
            }
        }
        // Drops the previous result before the pointer is reused as output. Storing the return
        // value clears m_resolved, which the failure test checks after a failed call.
        m_resolved = tav_endpoints_resolved_endpoint_release(m_resolved);
        // Comes after the context is filled, so that a code left by the set-up calls is not
        // mistaken for one from the resolve.
        tav_reset_error();
        int result = tav_endpoints_rule_engine_resolve(m_engine, context, &m_resolved);
        tav_endpoints_request_context_release(context);
        // With SDKUTILS_TEST_DUMP set in the environment, a failed resolve prints the captured
        // log, even when the test expects the failure.
        if (result != 0 && getenv("SDKUTILS_TEST_DUMP")) {
            for (const auto &line : log().Lines()) {
                fprintf(stderr, "log: %s\n", line.text.c_str());
            }
        }
        return result;
    }

    // Fits endpoint results only: for an error result the getter returns -1 and the expectation
    // fails. The returned string is a copy that outlives m_resolved.
    std::string Url() {
        tav_byte_cursor url{};
        EXPECT_EQ(tav_endpoints_resolved_endpoint_get_url(m_resolved, &url), 0);
        return Str(url);
    }
    std::string Error() {
        tav_byte_cursor error{};
        EXPECT_EQ(tav_endpoints_resolved_endpoint_get_error(m_resolved, &error), 0);
        return Str(error);
    }
    std::string Properties() {
        tav_byte_cursor properties{};
        EXPECT_EQ(tav_endpoints_resolved_endpoint_get_properties(m_resolved, &properties), 0);
        return Str(properties);
    }

    tav_endpoints_rule_engine *m_engine = nullptr;
    tav_endpoints_resolved_endpoint *m_resolved = nullptr;
};

// Both arguments are pasted in as raw JSON without outer brackets: params is a comma-separated
// list of members, rules a comma-separated list of objects.
std::string Doc(const std::string &params, const std::string &rules) {
    return R"({"version": "1.0", "parameters": {)" + params + R"(}, "rules": [)" + rules + "]}";
}

// Conditions go in as JSON, but the URL lands between quotes, so it must already be escaped and
// cannot be a reference; cases that need one write the rule by hand. A rule with no conditions
// matches whenever it is reached.
std::string EndpointRule(const std::string &conditions, const std::string &url) {
    return R"({"type": "endpoint", "conditions": [)" + conditions + R"(], "endpoint": {"url": ")" + url + R"("}})";
}

std::string ErrorRule(const std::string &conditions, const std::string &message) {
    return R"({"type": "error", "conditions": [)" + conditions + R"(], "error": ")" + message + R"("})";
}

TEST_F(ResolveTest, RequiredParametersTakeTheirDefaultsAndUnsetOptionalOnesStayUnset) {
    // Rules are tried in order and the first match wins. Endpoint has a default but is not
    // required, so the default is not applied, isSet is false and the first rule is passed over.
    const std::string doc = Doc(
        R"("Region": {"type": "string", "required": true, "default": "us-east-1"},
           "UseFIPS": {"type": "boolean", "required": true, "default": true},
           "Endpoint": {"type": "string", "default": "http://never"})",
        EndpointRule(R"({"fn": "isSet", "argv": [{"ref": "Endpoint"}]})", "{Endpoint}") + "," +
            EndpointRule(
                R"({"fn": "booleanEquals", "argv": [{"ref": "UseFIPS"}, true]})", "https://svc-fips.{Region}") +
            "," + EndpointRule("", "https://svc.{Region}"));
    ASSERT_EQ(Resolve(doc, {}), 0);
    EXPECT_EQ(tav_endpoints_resolved_endpoint_get_type(m_resolved), TAV_ENDPOINTS_RESOLVED_ENDPOINT);
    EXPECT_EQ(Url(), "https://svc-fips.us-east-1");
    // Passed values beat the defaults, so UseFIPS false skips the second rule. Keep std::string
    // around literals given as Param: in older std::variant implementations a bare char pointer
    // picks the bool alternative.
    ASSERT_EQ(Resolve(doc, {{"Region", std::string("eu-west-1")}, {"UseFIPS", false}}), 0);
    EXPECT_EQ(Url(), "https://svc.eu-west-1");
    ASSERT_EQ(Resolve(doc, {{"Endpoint", std::string("http://override")}}), 0);
    EXPECT_EQ(Url(), "http://override");
    // Resolving the same parameters twice gives equal, independent results.
    ASSERT_EQ(Resolve(doc, {{"Region", std::string("r")}}), 0);
    // The extra reference keeps the first result alive when Resolve releases m_resolved. Without
    // it the new result could reuse the same address, and reading the first URL would touch freed
    // memory.
    tav_endpoints_resolved_endpoint *first = tav_endpoints_resolved_endpoint_acquire(m_resolved);
    ASSERT_EQ(Resolve(doc, {{"Region", std::string("r")}}), 0);
    EXPECT_NE(first, m_resolved);
    tav_byte_cursor a{}, b{};
    tav_endpoints_resolved_endpoint_get_url(first, &a);
    tav_endpoints_resolved_endpoint_get_url(m_resolved, &b);
    EXPECT_EQ(Str(a), Str(b));
    tav_endpoints_resolved_endpoint_release(first);
}

TEST_F(ResolveTest, FailuresRaiseTheirOwnCode) {
    struct Case {
        const char *name;
        std::string doc;
        std::map<std::string, Param> params;
        int error;
        // Text the captured log must contain; when empty, the log is not checked.
        std::string line;
    };
    const std::string region = R"("Region": {"type": "string"})";
    // Each document parses and fails only when resolved. Trouble inside a rule shares the code
    // RESOLVE_FAILED, so there the log line tells the causes apart. The required parameter without
    // a value has its own code, although its rule has no conditions. In the last row the complaint
    // is about the path, not about the partition argument x.
    const Case cases[] = {
        {"empty rule list", Doc(region, ""), {}, TAV_ERROR_SDKUTILS_ENDPOINTS_EMPTY_RULESET, ""},
        {"required without default",
         Doc(R"("R": {"type": "string", "required": true})", EndpointRule("", "x")),
         {},
         TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_INIT_FAILED,
         "No value or default for required parameter."},
        {"no rule matches",
         Doc(region, EndpointRule(R"({"fn": "isSet", "argv": [{"ref": "Region"}]})", "x")),
         {},
         TAV_ERROR_SDKUTILS_ENDPOINTS_RULESET_EXHAUSTED,
         "All rules have been exhausted."},
        {"placeholder naming an unset value",
         Doc(region, EndpointRule("", "https://{Region}")),
         {},
         TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED,
         "Templated value does not exist: Region"},
        {"assignment shadowing a parameter",
         Doc(region,
             EndpointRule(R"({"fn": "stringEquals", "argv": [{"ref": "Region"}, "a"], "assign": "Region"})", "x")),
         {{"Region", std::string("a")}},
         TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED,
         "Assigned variable shadows existing one."},
        {"wrong argument kind",
         Doc(region, EndpointRule(R"({"fn": "not", "argv": ["text"]})", "x")),
         {},
         TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED,
         "Unexpected arg type actual: 2 expected 3."},
        {"wrong argument count",
         Doc(region, EndpointRule(R"({"fn": "not", "argv": []})", "x")),
         {},
         TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED,
         "Failed to resolve args for not."},
        {"lone closing brace",
         Doc(region, EndpointRule("", "a}b{Region}")),
         {{"Region", std::string("r")}},
         TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED,
         "Unmatched or unescaped closing curly."},
        {"unclosed placeholder",
         Doc(region, EndpointRule("", "a{Region")),
         {{"Region", std::string("r")}},
         TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED,
         "Unmatched closing curly."},
        // A URL that is not a string (a boolean reference) fails with a code of its own.
        {"url of another kind",
         Doc(R"("F": {"type": "boolean"})",
             R"({"type": "endpoint", "conditions": [], "endpoint": {"url": {"ref": "F"}}})"),
         {{"F", true}},
         TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED,
         "Failed to resolve templated url."},
        {"error message of another kind",
         Doc(R"("F": {"type": "boolean"})", R"({"type": "error", "conditions": [], "error": {"ref": "F"}})"),
         {{"F", true}},
         TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED,
         ""},
        {"unknown partition id",
         Doc(region,
             EndpointRule(R"({"fn": "getAttr", "argv": [{"fn": "tav.partition", "argv": ["x"]}, "missing"]})", "x")),
         {},
         TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_FAILED,
         "Invalid path. missing."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Forces the next Resolve to build an engine from this row's document.
        m_engine = tav_endpoints_rule_engine_release(m_engine);
        // A line logged by an earlier row could otherwise satisfy this row's check.
        log().Clear();
        // A stale success code must not survive: every failure raises its own.
        tav_restore_error(0);
        EXPECT_EQ(Resolve(c.doc, c.params), -1);
        EXPECT_EQ(m_resolved, nullptr);
        EXPECT_EQ(tav_last_error(), c.error);
        if (!c.line.empty()) {
            EXPECT_TRUE(log().Contains(c.line)) << "missing log line: " << c.line;
        }
    }
}

TEST_F(ResolveTest, AssignmentsVanishWithTheirRuleButTreeAssignmentsStay) {
    // If P outlived the first rule, the second would answer "leaked". Inside the tree the first
    // rule fails because Region is not "stop", and the second still sees P.
    const std::string doc =
        Doc(R"("Region": {"type": "string", "required": true, "default": "r1"})",
            // Rule 1 assigns P, then fails: P must be gone for rule 2.
            EndpointRule(
                R"({"fn": "tav.partition", "argv": [{"ref": "Region"}], "assign": "P"},
                        {"fn": "booleanEquals", "argv": [true, false]})",
                "never") +
                "," + EndpointRule(R"({"fn": "isSet", "argv": [{"ref": "P"}]})", "leaked") + "," +
                // A tree's assignment stays visible inside it; once inside, the outer list is never reached.
                R"({"type": "tree", "conditions": [{"fn": "tav.partition", "argv": [{"ref": "Region"}], "assign": "P"}],
            "rules": [)" +
                EndpointRule(R"({"fn": "stringEquals", "argv": [{"ref": "Region"}, "stop"]})", "inner") + "," +
                EndpointRule(R"({"fn": "isSet", "argv": [{"ref": "P"}]})", "https://svc.{Region}.{P#dnsSuffix}") +
                R"(]},)" + EndpointRule("", "outer"));
    ASSERT_EQ(Resolve(doc, {{"Region", std::string("eu-west-1")}}), 0);
    EXPECT_EQ(Url(), "https://svc.eu-west-1.sfx");

    // The tree has no conditions, so it is entered, and its one rule fails because Region is
    // unset. The outer rule would match but is not tried, so the rules count as exhausted.
    const std::string exhausted =
        Doc(R"("Region": {"type": "string"})",
            R"({"type": "tree", "conditions": [], "rules": [)" +
                EndpointRule(R"({"fn": "isSet", "argv": [{"ref": "Region"}]})", "inner") + R"(]},)" +
                EndpointRule("", "outer"));
    m_engine = tav_endpoints_rule_engine_release(m_engine);
    EXPECT_EQ(Resolve(exhausted, {}), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_SDKUTILS_ENDPOINTS_RULESET_EXHAUSTED);
}

TEST_F(ResolveTest, TruthOfConditionValues) {
    struct Case {
        const char *condition;
        // Whether the value lets its rule match. Strings count as true even when they hold 0 or
        // nothing, as with accountId and the empty region field. The number 0 is false but 0.5 is
        // true, so numbers are not cut to integers. An index past the end gives no value, which is
        // false and not a failure.
        bool truthy;
    };
    // getAttr on a parsed object yields numbers, strings and booleans from the document.
    const Case cases[] = {
        {R"({"fn": "getAttr", "argv": [{"fn": "tav.parseLocus", "argv": ["locus:p:s::0:r"]}, "accountId"]})", true},
        {R"({"fn": "getAttr", "argv": [{"fn": "tav.parseLocus", "argv": ["locus:p:s:::r"]}, "region"]})", true},
        {R"({"fn": "getAttr", "argv": [{"fn": "tav.partition", "argv": ["tav"]}, "supportsFIPS"]})", true},
        {R"({"fn": "getAttr", "argv": [{"fn": "tav.parseLocus", "argv": ["locus:p:s:::r"]}, "resourceId[5]"]})", false},
        {R"({"fn": "getAttr", "argv": [[0, 0.5], "[0]"]})", false},
        {R"({"fn": "getAttr", "argv": [[0, 0.5], "[1]"]})", true},
        {R"({"fn": "getAttr", "argv": [[0, 0.5], "[2]"]})", false},
        {R"({"fn": "getAttr", "argv": [["", 1], "[0]"]})", true},
        {R"({"fn": "not", "argv": [true]})", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.condition);
        m_engine = tav_endpoints_rule_engine_release(m_engine);
        // The second rule has no conditions and catches the false values. Resolve therefore
        // returns 0 either way, and -1 would mean that evaluating the condition itself failed.
        ASSERT_EQ(Resolve(Doc("", EndpointRule(c.condition, "yes") + "," + EndpointRule("", "no")), {}), 0);
        EXPECT_EQ(Url(), c.truthy ? "yes" : "no");
    }
}

TEST_F(ResolveTest, TemplatesInPlainMode) {
    struct Case {
        std::string url;
        std::string expected;
    };
    // A doubled brace stands for one, but a closing pair collapses only if an opening brace
    // follows later in the text. So {{literal}}/{Region} gives {literal}/eu-west-1, while
    // {{literal}} alone gives {literal}}. Closing braces with no opening brace after them are
    // copied as they are, which is why {Region}} yields eu-west-1} and no error.
    const Case cases[] = {
        {"https://{Region}.x", "https://eu-west-1.x"},
        {"{{literal}}/{Region}", "{literal}/eu-west-1"},
        {"{{literal}}", "{literal}}"},
        {"a}}b{Region}",
         "a}b"
         "eu-west-1"},
        {"no braces }} here }", "no braces }} here }"},
        {"{Region}}", "eu-west-1}"},
        {"{P#dnsSuffix}.{P#name}", "sfx.tav"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        m_engine = tav_endpoints_rule_engine_release(m_engine);
        // The condition is there for its assignment: it puts the partition of Region into P, so
        // that a row can read attributes with #.
        const std::string doc =
            Doc(R"("Region": {"type": "string"})",
                EndpointRule(R"({"fn": "tav.partition", "argv": [{"ref": "Region"}], "assign": "P"})", c.url));
        ASSERT_EQ(Resolve(doc, {{"Region", std::string("eu-west-1")}}), 0);
        EXPECT_EQ(Url(), c.expected);
    }
}

TEST_F(ResolveTest, PropertiesAreTemplatesInJsonModeAndSubstitutedValuesStayInsideTheirString) {
    // Structural braces and placeholders meet in one JSON text here; only braces inside string
    // literals are template syntax.
    const std::string doc =
        Doc(R"("Region": {"type": "string"}, "Bucket": {"type": "string"})",
            R"({"type": "endpoint", "conditions": [], "endpoint": {"url": "u",
            "properties": {"x": {"y": "{Region}", "z": ["{Bucket}", "{{lit}}"]}, "n": 1}}})");
    ASSERT_EQ(Resolve(doc, {{"Region", std::string("eu-west-1")}, {"Bucket", std::string("b")}}), 0);
    EXPECT_EQ(Properties(), R"({"x":{"y":"eu-west-1","z":["b","{lit}}"]},"n":1})");

    // A value holding quotes, backslashes or control characters cannot leave its string literal.
    ASSERT_EQ(Resolve(doc, {{"Region", std::string(R"(r","admin":true,"k":")")}, {"Bucket", std::string("a\\\n")}}), 0);
    // The quotes in the Region value come out escaped, so admin stays text inside y and does not
    // become a member.
    EXPECT_EQ(Properties(), R"({"x":{"y":"r\",\"admin\":true,\"k\":\"","z":["a\\\n","{lit}}"]},"n":1})");

    // A literal ending in a backslash does not throw the string tracking off for what follows it.
    m_engine = tav_endpoints_rule_engine_release(m_engine);
    // In the JSON text the two backslashes are one escaped backslash, and the quote after them
    // really closes the string. Taking that quote as escaped would flip inside and outside, and
    // {Region} would be read as structure.
    const std::string backslash =
        Doc(R"("Region": {"type": "string"})",
            R"({"type": "endpoint", "conditions": [], "endpoint": {"url": "u",
            "properties": {"path": "c:\\", "region": "{Region}"}}})");
    ASSERT_EQ(Resolve(backslash, {{"Region", std::string("r1")}}), 0);
    EXPECT_EQ(Properties(), R"({"path":"c:\\","region":"r1"})");

    // Closing braces of nested objects before a placeholder are structure, not template text.
    m_engine = tav_endpoints_rule_engine_release(m_engine);
    // The brace that closes x comes before {Region}, a layout that fails as a lone closing brace
    // in a plain template.
    const std::string nested =
        Doc(R"("Region": {"type": "string"})",
            R"({"type": "endpoint", "conditions": [], "endpoint": {"url": "u",
            "properties": {"x": {"a": "b"}, "y": "{Region}", "z": [{"k": 1}, "{Region}"]}}})");
    ASSERT_EQ(Resolve(nested, {{"Region", std::string("r1")}}), 0);
    EXPECT_EQ(Properties(), R"({"x":{"a":"b"},"y":"r1","z":[{"k":1},"r1"]})");

    // A rule without properties gives empty properties.
    m_engine = tav_endpoints_rule_engine_release(m_engine);
    ASSERT_EQ(Resolve(Doc("", EndpointRule("", "u")), {}), 0);
    EXPECT_EQ(Properties(), "");
}

TEST_F(ResolveTest, HeadersKeepTheOrderOfTheirExpressions) {
    const std::string doc =
        Doc(R"("Region": {"type": "string"})",
            R"({"type": "endpoint", "conditions": [], "endpoint": {"url": "u",
            "headers": {"x-two": ["first-{Region}", {"ref": "Region"}], "x-one": ["only"]}}})");
    ASSERT_EQ(Resolve(doc, {{"Region", std::string("r")}}), 0);
    const tav_hash_table *headers = nullptr;
    ASSERT_EQ(tav_endpoints_resolved_endpoint_get_headers(m_resolved, &headers), 0);
    EXPECT_EQ(tav_hash_table_get_entry_count(headers), 2u);
    // The key serves only the lookup, so it is destroyed before the element is read.
    tav_string *name = tav_string_new_from_c_str(allocator(), "x-two");
    tav_hash_element *element = nullptr;
    tav_hash_table_find(headers, name, &element);
    tav_string_destroy(name);
    ASSERT_NE(element, nullptr);
    auto *values = static_cast<tav_array_list *>(element->value);
    ASSERT_EQ(tav_array_list_length(values), 2u);
    tav_string *value = nullptr;
    // Copies the pointer stored in the list, not the string, so the test has nothing to destroy.
    tav_array_list_get_at(values, &value, 0);
    EXPECT_STREQ(tav_string_c_str(value), "first-r");
    tav_array_list_get_at(values, &value, 1);
    EXPECT_STREQ(tav_string_c_str(value), "r");
}

TEST_F(ResolveTest, ErrorResultsAnswerOnlyTheirMessage) {
    const std::string doc =
        Doc(R"("Region": {"type": "string"})",
            ErrorRule(R"({"fn": "isSet", "argv": [{"ref": "Region"}]})", "Invalid region: {Region}") + "," +
                EndpointRule("", "u"));
    // Matching an error rule is a successful resolve and returns 0; -1 means that the evaluation
    // failed.
    ASSERT_EQ(Resolve(doc, {{"Region", std::string("mars")}}), 0);
    EXPECT_EQ(tav_endpoints_resolved_endpoint_get_type(m_resolved), TAV_ENDPOINTS_RESOLVED_ERROR);
    EXPECT_EQ(Error(), "Invalid region: mars");
    tav_byte_cursor cursor{};
    const tav_hash_table *headers = nullptr;
    EXPECT_EQ(tav_endpoints_resolved_endpoint_get_url(m_resolved, &cursor), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(tav_endpoints_resolved_endpoint_get_properties(m_resolved, &cursor), -1);
    EXPECT_EQ(tav_endpoints_resolved_endpoint_get_headers(m_resolved, &headers), -1);

    // Without Region the error rule is passed over and the same engine gives an endpoint, so now
    // the error getter refuses.
    ASSERT_EQ(Resolve(doc, {}), 0);
    EXPECT_EQ(tav_endpoints_resolved_endpoint_get_error(m_resolved, &cursor), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
}

TEST_F(ResolveTest, ContextValuesReplaceEarlierOnesOfTheSameName) {
    // Built by hand, since the map that Resolve takes cannot hold one name twice.
    tav_endpoints_request_context *context = tav_endpoints_request_context_new(allocator());
    ASSERT_EQ(tav_endpoints_request_context_add_string(allocator(), context, Cur("Region"), Cur("a")), 0);
    ASSERT_EQ(tav_endpoints_request_context_add_string(allocator(), context, Cur("Region"), Cur("b")), 0);
    const std::string doc = Doc(R"("Region": {"type": "string"})", EndpointRule("", "{Region}"));
    // The call fails on the unset Region, but its engine stays in m_engine. It also leaves
    // m_resolved null, so the direct call below overwrites no live result.
    ASSERT_EQ(Resolve(doc, {}), -1); // builds the engine for this document
    ASSERT_EQ(tav_endpoints_rule_engine_resolve(m_engine, context, &m_resolved), 0);
    EXPECT_EQ(Url(), "b");
    tav_endpoints_request_context_release(context);
}

} // namespace
