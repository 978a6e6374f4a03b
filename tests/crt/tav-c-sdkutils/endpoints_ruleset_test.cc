// Rule-set parser: accepted documents and what they hold, and every refused document with its error
// code and log line.
#include "sdkutils_test_support.h"

#include <tav/sdkutils/endpoints_rule_engine.h>
#include <tav/sdkutils/private/endpoints_types_impl.h>

namespace {

using sdkutils_test::Cur;
using sdkutils_test::Str;

// Fixture for every test here. The base class supplies the allocator and the log capture that the
// refusal test reads back through log().
class RulesetTest : public sdkutils_test::SdkutilsTest {
  protected:
    // Gives the caller a reference to release, or null when the document is refused. The text may
    // be a temporary: RepeatedParameterReplacesTheEarlierOne reads its rule set after the string
    // it was parsed from is gone.
    tav_endpoints_ruleset *Parse(const std::string &text) {
        return tav_endpoints_ruleset_new_from_string(allocator(), Cur(text));
    }
};

// Looks a parameter up in the rule set's own table, whose keys are byte cursors, so the name is
// wrapped in one and passed by address. A missing name leaves element null and gives null here.
// The parameter belongs to the rule set, so use it only while a reference to the rule set is held.
const tav_endpoints_parameter *Param(tav_endpoints_ruleset *ruleset, const std::string &name) {
    tav_hash_element *element = nullptr;
    tav_byte_cursor key = Cur(name);
    tav_hash_table_find(tav_endpoints_ruleset_get_parameters(ruleset), &key, &element);
    return element ? static_cast<const tav_endpoints_parameter *>(element->value) : nullptr;
}

TEST_F(RulesetTest, AcceptedDocumentKeepsItsParametersAndRules) {
    // The odd spellings are deliberate inputs. "VERSION", "Rules", "STRING", "ENDPOINT" and "Tree"
    // show that document keys and type words match in any case, and "unknown" shows that an extra
    // key is skipped rather than refused. Old and Older differ only in what their "deprecated"
    // object holds.
    const std::string doc = R"({
        "VERSION": "2.0", "serviceId": "quarry", "unknown": [1, 2],
        "parameters": {
            "Region": {"type": "STRING", "builtIn": "Tav::Region", "required": true, "default": "r1",
                       "documentation": "the region"},
            "UseFIPS": {"type": "Boolean", "default": true},
            "Old": {"type": "string", "deprecated": {}},
            "Older": {"type": "string", "deprecated": {"message": "gone", "since": "1.1"}}
        },
        "Rules": [
            {"type": "ENDPOINT", "conditions": [], "endpoint": {"properties": {"a": [1]}}},
            {"type": "Tree", "conditions": [{"fn": "not", "argv": []}], "documentation": "d",
             "rules": [{"type": "error", "conditions": [], "error": {"ref": "Region"}}]}
        ]})";
    tav_endpoints_ruleset *ruleset = Parse(doc);
    ASSERT_NE(ruleset, nullptr);
    // The version is kept as written. "2.0" is accepted although the supported version read near
    // the end of this test is "1.0", so parsing alone doesn't compare the two.
    EXPECT_EQ(Str(tav_endpoints_ruleset_get_version(ruleset)), "2.0");
    EXPECT_EQ(Str(tav_endpoints_ruleset_get_service_id(ruleset)), "quarry");

    const tav_endpoints_parameter *region = Param(ruleset, "Region");
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(tav_endpoints_parameter_get_type(region), TAV_ENDPOINTS_PARAMETER_STRING);
    EXPECT_TRUE(tav_endpoints_parameters_get_is_required(region));
    EXPECT_EQ(Str(tav_endpoints_parameter_get_built_in(region)), "Tav::Region");
    EXPECT_EQ(Str(tav_endpoints_parameter_get_documentation(region)), "the region");
    tav_byte_cursor def{};
    ASSERT_EQ(tav_endpoints_parameter_get_default_string(region, &def), 0);
    EXPECT_EQ(Str(def), "r1");
    // The default comes back as a pointer to the value, so null can mean that nothing was handed
    // out. Asking a string parameter for a boolean default must fail with an invalid argument
    // error and leave this pointer untouched.
    const bool *flag = nullptr;
    EXPECT_EQ(tav_endpoints_parameter_get_default_boolean(region, &flag), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(flag, nullptr);

    const tav_endpoints_parameter *fips = Param(ruleset, "UseFIPS");
    ASSERT_NE(fips, nullptr);
    // Region's failed call left flag null, so only a successful call here makes the dereference
    // below valid.
    ASSERT_EQ(tav_endpoints_parameter_get_default_boolean(fips, &flag), 0);
    EXPECT_TRUE(*flag);
    // UseFIPS has no "required" key, and a missing key reads as not required.
    EXPECT_FALSE(tav_endpoints_parameters_get_is_required(fips));
    // The reverse mismatch: a boolean parameter has no string default to give, even though it does
    // have a default.
    EXPECT_EQ(tav_endpoints_parameter_get_default_string(fips, &def), -1);

    // An empty "deprecated" object is enough to mark the parameter; message and since are optional
    // details.
    EXPECT_TRUE(tav_endpoints_parameters_get_is_deprecated(Param(ruleset, "Old")));
    const tav_endpoints_parameter *older = Param(ruleset, "Older");
    EXPECT_EQ(Str(tav_endpoints_parameter_get_deprecated_message(older)), "gone");
    EXPECT_EQ(Str(tav_endpoints_parameter_get_deprecated_since(older)), "1.1");
    // Parameter names are compared exactly.
    EXPECT_EQ(Param(ruleset, "region"), nullptr);

    // The rules in document order: an endpoint without "url" (the empty string), properties kept as
    // compact JSON, and a tree whose "not" with an empty argv list parses.
    ASSERT_EQ(tav_array_list_length(&ruleset->rules), 2u);
    // Receives the address of the element inside the list, not a copy, so it's good only until the
    // rule set is released. The same variable is pointed at the second rule further down.
    tav_endpoints_rule *rule = nullptr;
    tav_array_list_get_at_ptr(&ruleset->rules, reinterpret_cast<void **>(&rule), 0);
    // The type is checked first because it says which member of rule_data is the one to read:
    // endpoint here, tree for the second rule.
    EXPECT_EQ(rule->type, TAV_ENDPOINTS_RULE_ENDPOINT);
    EXPECT_EQ(rule->rule_data.endpoint.url.type, TAV_ENDPOINTS_EXPR_STRING);
    EXPECT_EQ(Str(rule->rule_data.endpoint.url.e.string), "");
    // The source text has a space after the colon in "a": [1], and the kept form has none, so the
    // properties are written out again from the parsed JSON and not cut from the document.
    EXPECT_EQ(Str(tav_byte_cursor_from_buf(&rule->rule_data.endpoint.properties)), R"({"a":[1]})");
    tav_array_list_get_at_ptr(&ruleset->rules, reinterpret_cast<void **>(&rule), 1);
    EXPECT_EQ(rule->type, TAV_ENDPOINTS_RULE_TREE);
    EXPECT_EQ(Str(rule->documentation), "d");
    // Only the tree's direct children are counted. The nested error rule lives in this inner list,
    // which is why the outer list above has two entries and not three.
    EXPECT_EQ(tav_array_list_length(&rule->rule_data.tree.rules), 1u);

    EXPECT_EQ(Str(tav_endpoints_get_supported_ruleset_version()), "1.0");
    // Acquire returns the same pointer and adds a reference. Parse gave one and this makes two, so
    // the two releases below take the count to one and then to zero. Releasing null after that
    // must do nothing.
    EXPECT_EQ(tav_endpoints_ruleset_acquire(ruleset), ruleset);
    tav_endpoints_ruleset_release(ruleset);
    tav_endpoints_ruleset_release(ruleset);
    tav_endpoints_ruleset_release(nullptr);
}

// Each case is one document with one fault. It has to give a null rule set, set the expected error
// code and log the line that names the fault.
TEST_F(RulesetTest, RefusedDocumentsRaiseTheirCodeAndLogWhy) {
    struct Case {
        const char *name;
        std::string doc;
        // Faults in version or serviceId give the unsupported rule set code; the other cases,
        // broken JSON included, give the parse failed code.
        int error;
        // Searched for among the captured lines, so a case still passes when the parser logs
        // further lines for the same fault.
        std::string line;
    };
    // Wraps a rules value in a document that is otherwise valid, so that the refusal can come only
    // from the rules.
    auto with_rules = [](const std::string &rules) {
        return R"({"version": "1.0", "parameters": {}, "rules": )" + rules + "}";
    };
    // The counterpart for parameters: the version is valid and the rules list is empty, which
    // leaves the parameter as the only possible fault.
    auto with_params = [](const std::string &params) {
        return R"({"version": "1.0", "rules": [], "parameters": )" + params + "}";
    };
    // A valid endpoint body for the cases whose fault lies in the conditions. Without it those
    // rules would have a second fault, the missing endpoint, and the case would no longer show
    // which one was caught.
    const std::string endpoint = R"("endpoint": {"url": "x"})";
    const Case cases[] = {
        {"not json",
         "{\"version\": ",
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Failed to parse provided string as json."},
        {"version number",
         R"({"version": 2.0, "parameters": {}, "rules": []})",
         TAV_ERROR_SDKUTILS_ENDPOINTS_UNSUPPORTED_RULESET,
         "Failed to extract version."},
        {"no version",
         R"({"parameters": {}, "rules": []})",
         TAV_ERROR_SDKUTILS_ENDPOINTS_UNSUPPORTED_RULESET,
         "Failed to extract version."},
        {"service id number",
         R"({"version": "1.0", "serviceId": 3, "parameters": {}, "rules": []})",
         TAV_ERROR_SDKUTILS_ENDPOINTS_UNSUPPORTED_RULESET,
         "Failed to extract serviceId."},
        {"no parameters",
         R"({"version": "1.0", "rules": []})",
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Failed to extract parameters."},
        {"parameter without type",
         with_params(R"({"A": {}})"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Failed to extract parameter type."},
        {"parameter of unknown type",
         with_params(R"({"A": {"type": "int"}})"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Unexpected type for parameter."},
        {"string parameter with boolean default",
         with_params(R"({"A": {"type": "string", "default": true}})"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Unexpected type for default parameter value."},
        {"boolean parameter with string default",
         with_params(R"({"A": {"type": "boolean", "default": "x"}})"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Unexpected type for default parameter value."},
        {"required not boolean",
         with_params(R"({"A": {"type": "string", "required": "yes"}})"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Unexpected type for required parameter field."},
        {"builtIn not string",
         with_params(R"({"A": {"type": "string", "builtIn": 1}})"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Unexpected type for built-in parameter field."},
        {"deprecated message not string",
         with_params(R"({"A": {"type": "string", "deprecated": {"message": 1}}})"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Unexpected value for deprecated message."},
        {"rules not array",
         R"({"version": "1.0", "parameters": {}, "rules": {}})",
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Unexpected type for rules node."},
        {"unknown rule type",
         with_rules(R"([{"type": "redirect", "conditions": []}])"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Unexpected rule type."},
        {"rule without conditions",
         with_rules(R"([{"type": "endpoint", )" + endpoint + "}]"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Conditions node missing."},
        {"function names are exact",
         with_rules(R"([{"type": "endpoint", "conditions": [{"fn": "IsSet", "argv": [1]}], )" + endpoint + "}]"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Could not map function name to function type: IsSet"},
        {"function without argv",
         with_rules(R"([{"type": "endpoint", "conditions": [{"fn": "isSet"}], )" + endpoint + "}]"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "No argv or unexpected type."},
        {"null expression",
         with_rules(R"([{"type": "endpoint", "conditions": [{"fn": "isSet", "argv": [null]}], )" + endpoint + "}]"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Node is not a function."},
        {"assign not string",
         with_rules(
             R"([{"type": "endpoint", "conditions": [{"fn": "isSet", "argv": [1], "assign": 2}], )" + endpoint + "}]"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Unexpected value for assign."},
        {"header value not array",
         with_rules(R"([{"type": "endpoint", "conditions": [], "endpoint": {"url": "x", "headers": {"h": "v"}}}])"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Unexpected format for header value."},
        {"endpoint rule without endpoint",
         with_rules(R"([{"type": "endpoint", "conditions": []}])"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Failed to extract endpoint rule data."},
        {"error rule without error",
         with_rules(R"([{"type": "error", "conditions": []}])"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Failed to extract error rule data."},
        {"error rule with a number",
         with_rules(R"([{"type": "error", "conditions": [], "error": 5}])"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Failed to parse error rule."},
        {"tree without rules",
         with_rules(R"([{"type": "tree", "conditions": []}])"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Rules node is missing or unexpected type."},
        {"bad rule deep inside a tree",
         with_rules(R"([{"type": "tree", "conditions": [], "rules": [{"type": "tree", "conditions": [],
                       "rules": [{"type": "error", "conditions": [], "error": {"ref": 1}}]}]}])"),
         TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED,
         "Failed to parse reference."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Neighbouring cases can expect the same line: "version number" and "no version" both look
        // for "Failed to extract version." Without clearing, the line from the first would satisfy
        // the second.
        log().Clear();
        // Most cases share one code, so an error left from the case before would hide a parser
        // that returned null without raising anything.
        tav_reset_error();
        // The expected result is null, so there is no reference to release in this loop.
        EXPECT_EQ(Parse(c.doc), nullptr);
        EXPECT_EQ(tav_last_error(), c.error);
        EXPECT_TRUE(log().Contains(c.line)) << "missing log line: " << c.line;
        // Goes over everything the case logged, not only the expected line: each one must be at
        // error level and under the parsing subject.
        for (const auto &line : log().Lines()) {
            EXPECT_EQ(line.level, TAV_LL_ERROR);
            EXPECT_EQ(line.subject, static_cast<tav_log_subject_t>(TAV_LS_SDKUTILS_ENDPOINTS_PARSING));
        }
    }
}

// A JSON object that gives the same key twice isn't an error. The two entries differ in type, so
// the type read back tells which one was kept: string would mean the first, boolean means the
// second.
TEST_F(RulesetTest, RepeatedParameterReplacesTheEarlierOne) {
    tav_endpoints_ruleset *ruleset = Parse(R"({"version": "1.0", "rules": [],
        "parameters": {"A": {"type": "string"}, "A": {"type": "boolean"}}})");
    ASSERT_NE(ruleset, nullptr);
    // One entry, so the second "A" took the place of the first in the table.
    EXPECT_EQ(tav_hash_table_get_entry_count(tav_endpoints_ruleset_get_parameters(ruleset)), 1u);
    EXPECT_EQ(tav_endpoints_parameter_get_type(Param(ruleset, "A")), TAV_ENDPOINTS_PARAMETER_BOOLEAN);
    tav_endpoints_ruleset_release(ruleset);
}

TEST_F(RulesetTest, LibraryRegistersItsErrorsAndSubjects) {
    EXPECT_STREQ(
        tav_error_str(TAV_ERROR_SDKUTILS_ENDPOINTS_RULESET_EXHAUSTED),
        "Ruleset was exhausted before finding a matching rule");
    // The debug text is the library name, the code's own name and the plain message joined
    // together, so a change to any of the three shows up here.
    EXPECT_STREQ(
        tav_error_debug_str(TAV_ERROR_SDKUTILS_PARTITIONS_PARSE_FAILED),
        "tav-c-sdkutils: TAV_ERROR_SDKUTILS_PARTITIONS_PARSE_FAILED, Partitions parsing failed.");
    // The values are written as literals on purpose. Code outside may hold the numbers, and adding
    // an entry between these two codes would move the second away from 15370, ten above the first.
    EXPECT_EQ(TAV_ERROR_SDKUTILS_GENERAL, 15360);
    EXPECT_EQ(TAV_ERROR_SDKUTILS_PARTITIONS_PARSE_FAILED, 15370);
    EXPECT_STREQ(tav_log_subject_name(TAV_LS_SDKUTILS_PROFILE), "TAVProfile");
    // Start-up counts: a second init and one clean-up leave the library running.
    tav_sdkutils_library_init(allocator());
    tav_sdkutils_library_clean_up();
    // The text can be looked up only while the library's errors are registered, so a correct
    // answer shows that the clean-up above undid just the second init.
    EXPECT_STREQ(tav_error_str(TAV_ERROR_SDKUTILS_GENERAL), "General error in SDK Utility library");
}

} // namespace
