// The object-layer rule engine: building engines, resolving a small rule set of its own, reading
// outcomes, moving them, and many threads resolving on one engine.
#include <tav/crt/endpoints/rule_engine.h>
#include <tav/sdkutils/sdkutils.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Tav::Crt;
using namespace Tav::Crt::Endpoints;

// Feeds JSON rule sets and partitions to RuleEngine and checks what Resolve makes of different
// request parameters. An engine is built once from both documents; each Resolve then takes a
// RequestContext and gives an optional outcome that holds either an endpoint or an error. Rules
// are tried in order and the first match wins, so an Endpoint override comes before the partition
// lookup, and the forbidden region before the FIPS and plain endpoints. Where a failure is
// expected, LastError is read straight after the call, before another call can replace it.
const char *kRuleset = R"({
  "version": "1.0", "serviceId": "quarry",
  "parameters": {
    "Region": {"type": "string", "builtIn": "Tav::Region", "required": true, "default": "us-east-1"},
    "UseFIPS": {"type": "boolean", "required": true, "default": false},
    "Endpoint": {"type": "string"}
  },
  "rules": [
    {"type": "endpoint", "conditions": [{"fn": "isSet", "argv": [{"ref": "Endpoint"}]}],
     "endpoint": {"url": {"ref": "Endpoint"}}},
    {"type": "tree", "conditions": [{"fn": "tav.partition", "argv": [{"ref": "Region"}], "assign": "P"}],
     "rules": [
       {"type": "error", "conditions": [{"fn": "stringEquals", "argv": [{"ref": "Region"}, "forbidden-1"]}],
        "error": "Region {Region} is not allowed"},
       {"type": "endpoint", "conditions": [{"fn": "booleanEquals", "argv": [{"ref": "UseFIPS"}, true]}],
        "endpoint": {"url": "https://quarry-fips.{Region}.{P#dnsSuffix}",
                     "properties": {"authSchemes": [{"name": "sigv4", "signingRegion": "{Region}"}]},
                     "headers": {"x-fips": ["on", "{P#name}"]}}},
       {"type": "endpoint", "conditions": [], "endpoint": {"url": "https://quarry.{Region}.{P#dnsSuffix}"}}
     ]}
  ]})";

// Only us-east-1 is listed, yet the tests resolve regions such as eu-west-1 and expect the same
// suffix, so they also rely on unlisted regions getting this partition's outputs.
const char *kPartitions = R"({"version": "1.0", "partitions": [
  {"id": "tav", "outputs": {"name": "tav", "dnsSuffix": "corvane.test"}, "regions": {"us-east-1": {}}}]})";

// Brackets each test with the library's start and clean-up. Engines, contexts and outcomes are
// locals of the test body, so they are gone before TearDown runs.
class RuleEngineTest : public ::testing::Test {
  protected:
    void SetUp() override { tav_sdkutils_library_init(ApiAllocator()); }
    void TearDown() override { tav_sdkutils_library_clean_up(); }
};

// Callers pass literals or the constants above, whose storage lasts for the whole program, so the
// cursor cannot outlive its text.
ByteCursor Cur(const char *text) {
    return ByteCursorFromCString(text);
}

TEST_F(RuleEngineTest, ResolvesEndpointsAndErrors) {
    RuleEngine engine(Cur(kRuleset), Cur(kPartitions), ApiAllocator());
    ASSERT_TRUE(engine);

    RequestContext plain(ApiAllocator());
    auto outcome = engine.Resolve(plain);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->IsEndpoint());
    EXPECT_FALSE(outcome->IsError());
    EXPECT_EQ(*outcome->GetUrl(), "https://quarry.us-east-1.corvane.test");
    ASSERT_TRUE(outcome->GetProperties());
    EXPECT_EQ(*outcome->GetProperties(), "");
    // An endpoint outcome has a header map even when its rule names no headers. A missing map, as
    // checked further down, is the mark of an error outcome.
    ASSERT_TRUE(outcome->GetHeaders());
    EXPECT_TRUE(outcome->GetHeaders()->empty());
    EXPECT_FALSE(outcome->GetError());

    RequestContext fips(ApiAllocator());
    // Region replaces the default and appears in both the host name and signingRegion. The second
    // x-fips value is the template {P#name}, which becomes the partition's name, tav.
    EXPECT_TRUE(fips.AddString(Cur("Region"), Cur("eu-west-1")));
    EXPECT_TRUE(fips.AddBoolean(Cur("UseFIPS"), true));
    outcome = engine.Resolve(fips);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome->GetUrl(), "https://quarry-fips.eu-west-1.corvane.test");
    EXPECT_EQ(*outcome->GetProperties(), R"({"authSchemes":[{"name":"sigv4","signingRegion":"eu-west-1"}]})");
    auto headers = outcome->GetHeaders();
    ASSERT_TRUE(headers);
    ASSERT_EQ(headers->size(), 1u);
    const auto &values = headers->at("x-fips");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], "on");
    EXPECT_EQ(values[1], "tav");

    RequestContext forbidden(ApiAllocator());
    // The error rule comes before both endpoint rules in the tree, so this region never gets a
    // URL. {Region} in the message is filled in just as in a URL.
    forbidden.AddString(Cur("Region"), Cur("forbidden-1"));
    outcome = engine.Resolve(forbidden);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->IsError());
    EXPECT_EQ(*outcome->GetError(), "Region forbidden-1 is not allowed");
    EXPECT_FALSE(outcome->GetUrl());
    EXPECT_FALSE(outcome->GetProperties());
    EXPECT_FALSE(outcome->GetHeaders());

    RequestContext overridden(ApiAllocator());
    // Endpoint satisfies the first rule, so its text is returned as the URL, with no region or
    // suffix added.
    overridden.AddString(Cur("Endpoint"), Cur("http://127.0.0.1:1234"));
    outcome = engine.Resolve(overridden);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome->GetUrl(), "http://127.0.0.1:1234");
}

TEST_F(RuleEngineTest, FailedResolutionLeavesTheRuntimeCode) {
    // R is required and has no default. The document itself is valid, so the engine builds, and
    // the failure appears only when an empty context is resolved.
    RuleEngine engine(
        Cur(R"({"version": "1.0", "parameters": {"R": {"type": "string", "required": true}},
        "rules": [{"type": "endpoint", "conditions": [], "endpoint": {"url": "x"}}]})"),
        Cur(kPartitions));
    ASSERT_TRUE(engine);
    RequestContext context;
    // Clears the last error first, so the code checked below can only come from Resolve.
    tav_restore_error(0);
    EXPECT_FALSE(engine.Resolve(context));
    EXPECT_EQ(LastError(), TAV_ERROR_SDKUTILS_ENDPOINTS_RESOLVE_INIT_FAILED);
}

TEST_F(RuleEngineTest, InvalidDocumentsGiveAnInvalidEngine) {
    {
        RuleEngine engine(Cur("not json"), Cur(kPartitions));
        EXPECT_FALSE(engine);
        EXPECT_EQ(LastError(), TAV_ERROR_SDKUTILS_ENDPOINTS_PARSE_FAILED);
        RequestContext context;
        // Resolving on an invalid engine replaces the parse error with TAV_ERROR_INVALID_STATE,
        // which is why the parse code is checked first.
        EXPECT_FALSE(engine.Resolve(context));
        EXPECT_EQ(LastError(), TAV_ERROR_INVALID_STATE);
    }
    {
        // The parsed rule set is released again (the sanitizer build reports any leak).
        RuleEngine engine(Cur(kRuleset), Cur("{"));
        EXPECT_FALSE(engine);
        // The rule set is valid here, so the code must name the partitions document as the one
        // that failed.
        EXPECT_EQ(LastError(), TAV_ERROR_SDKUTILS_PARTITIONS_PARSE_FAILED);
    }
}

TEST_F(RuleEngineTest, MovingOutcomesReleasesEachResultOnce) {
    RuleEngine engine(Cur(kRuleset), Cur(kPartitions));
    RequestContext a;
    a.AddString(Cur("Region"), Cur("a-region-1"));
    RequestContext b;
    b.AddString(Cur("Region"), Cur("b-region-1"));
    auto first = engine.Resolve(a);
    auto second = engine.Resolve(b);
    ASSERT_TRUE(first && second);
    // Assigning over an outcome that holds a result releases that result exactly once.
    *first = std::move(*second);
    EXPECT_EQ(*first->GetUrl(), "https://quarry.b-region-1.corvane.test");
    // Moving the contents does not empty the optional itself, so second can still be dereferenced.
    // The outcome inside is neither endpoint nor error.
    EXPECT_FALSE(second->IsEndpoint());
    EXPECT_FALSE(second->IsError());
    EXPECT_FALSE(second->GetUrl());
    ResolutionOutcome moved(std::move(*first));
    EXPECT_EQ(*moved.GetUrl(), "https://quarry.b-region-1.corvane.test");
    EXPECT_FALSE(first->GetUrl());
}

TEST_F(RuleEngineTest, ManyThreadsResolveOnOneEngine) {
    // All threads share this one const engine, while each round makes its own context and outcome.
    const RuleEngine engine(Cur(kRuleset), Cur(kPartitions));
    ASSERT_TRUE(engine);
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    // Worker threads only count differences; the single check is made on the test thread after the
    // joins.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&engine, &mismatches, t] {
            for (int i = 0; i < kRounds; ++i) {
                // The region carries the thread number, so a result that leaked from another
                // thread would show in the URL. For t = 3 and i = 10 it is r3-west-2, since 10 % 9
                // + 1 = 2, and the even round selects the FIPS host.
                std::string region = "r" + std::to_string(t) + "-west-" + std::to_string(i % 9 + 1);
                bool fips = (i % 2) == 0;
                RequestContext context;
                context.AddString(
                    ByteCursorFromArray(reinterpret_cast<const uint8_t *>("Region"), 6),
                    ByteCursorFromArray(reinterpret_cast<const uint8_t *>(region.data()), region.size()));
                context.AddBoolean(Cur("UseFIPS"), fips);
                auto outcome = engine.Resolve(context);
                std::string expected =
                    std::string(fips ? "https://quarry-fips." : "https://quarry.") + region + ".corvane.test";
                // The tests run left to right, so a failed resolution counts as a mismatch and is
                // not dereferenced.
                if (!outcome || !outcome->GetUrl() || std::string(*outcome->GetUrl()) != expected) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto &thread : threads) {
        // The threads hold references to engine and mismatches, so all must finish before the
        // count is read and those locals go away.
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
