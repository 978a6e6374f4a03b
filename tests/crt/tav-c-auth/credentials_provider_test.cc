// Credentials, the providers without network, credentials documents and retry classification.
#include "auth_test_support.h"

#include <tav/auth/credentials.h>
#include <tav/cal/ecc.h>
#include <tav/common/error.h>
#include <tav/io/io.h>
#include <tav/io/retry_strategy.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct tav_allocator *Alloc() {
    return tav_default_allocator();
}

// A source whose answers a test scripts: at once, later (Complete) or refused at once.
struct FakeSource {
    // Counts refused and deferred requests as well, so tests can tell a cache hit from a new
    // query.
    int asked = 0;
    bool defer = false;
    bool refuse = false;
    // Handed to the callback together with answer; a test that wants a failure sets this and
    // leaves answer null.
    int error_code = 0;
    // Holds one reference of its own, replaced by Answer() and dropped in the destructor.
    struct tav_credentials *answer = nullptr;
    // Callbacks of deferred requests with their user data, in order of arrival.
    std::vector<std::pair<tav_on_get_credentials_callback_fn *, void *>> waiting;
    struct tav_credentials_provider *provider = nullptr;

    FakeSource() {
        struct tav_credentials_provider_delegate_options options = {};
        options.get_credentials = GetCredentials;
        // The provider keeps this address, so the object must stay where it is for as long as
        // anything can still query the provider.
        options.delegate_user_data = this;
        provider = tav_credentials_provider_new_delegate(Alloc(), &options);
    }
    ~FakeSource() {
        tav_credentials_provider_release(provider);
        tav_credentials_release(answer);
    }
    // Replaces the scripted answer. The secret is fixed and there is no session token, so tests
    // tell answers apart by access key; expiration is in seconds since the epoch.
    void Answer(const char *access_key, uint64_t expiration) {
        tav_credentials_release(answer);
        answer = tav_credentials_new(
            Alloc(), tav_byte_cursor_from_c_str(access_key), tav_byte_cursor_from_c_str("secret"), {}, expiration);
    }
    void Complete() {
        // Works on a copy and empties the list first, because a callback may lead to another
        // request, and an append during the loop would invalidate its iterators.
        auto pending = waiting;
        waiting.clear();
        for (auto &entry : pending) {
            entry.first(answer, error_code, entry.second);
        }
    }
    static int GetCredentials(void *self_ptr, tav_on_get_credentials_callback_fn callback, void *user_data) {
        auto *self = static_cast<FakeSource *>(self_ptr);
        self->asked++;
        if (self->refuse) {
            // A refusal is an error return without a callback, unlike error_code, which is
            // delivered through the callback. Providers wrapped around this source have to cope
            // with both.
            return tav_raise_error(TAV_ERROR_OOM);
        }
        if (self->defer) {
            self->waiting.emplace_back(callback, user_data);
        } else {
            // Calls back before returning, so a caller sees its answer already recorded when the
            // request call returns.
            callback(self->answer, self->error_code, user_data);
        }
        return 0;
    }
};

TEST(CredentialsTest, ErrorTableIsRegisteredWithTheLibraryName) {
    EXPECT_EQ(TAV_AUTH_SIGNING_UNSUPPORTED_ALGORITHM, 6144);
    EXPECT_EQ(TAV_AUTH_BEACON_CLIENT_SOURCE_FAILURE, 6172);
    // The strings are compared letter by letter, spelling included, so any edit to the library's
    // message must be repeated here.
    EXPECT_STREQ(
        tav_error_debug_str(TAV_AUTH_SIGNING_UNSUPPORTED_SIGNATURE_TYPE),
        "tav-c-auth: TAV_AUTH_SIGNING_UNSUPPORTED_SIGNATURE_TYPE, Attempt to sign using an unusupported signature "
        "type");
    EXPECT_STREQ(tav_error_str(TAV_AUTH_BEACON_CLIENT_SOURCE_FAILURE), "Failed to source the Beacon resource");
}

TEST(CredentialsTest, ConstructionRulesAndGettersByKind) {
    // An empty session token is accepted and reads back with length zero, just like a token that
    // was not given.
    struct tav_credentials *no_token = tav_credentials_new(
        Alloc(), tav_byte_cursor_from_c_str("AKID"), tav_byte_cursor_from_c_str("SECRET"), Cursor(""), 42);
    ASSERT_NE(no_token, nullptr);
    EXPECT_EQ(tav_credentials_get_session_token(no_token).len, 0u);
    EXPECT_EQ(tav_credentials_get_expiration_timepoint_seconds(no_token), 42u);
    EXPECT_FALSE(tav_credentials_is_anonymous(no_token));

    EXPECT_EQ(tav_credentials_new(Alloc(), tav_byte_cursor_from_c_str("AKID"), Cursor(""), {}, 1), nullptr);
    // Read straight after the failing constructor, because the next failure would overwrite the
    // last error.
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(tav_credentials_new_token(Alloc(), Cursor(""), 1), nullptr);

    // The derived credentials keep the access key id and the expiration of 42, but carry a key
    // pair where the secret was, so the secret getter comes back empty.
    struct tav_credentials *ecc = tav_credentials_new_ecc_from_tav_credentials(Alloc(), no_token);
    ASSERT_NE(ecc, nullptr);
    EXPECT_EQ(CursorText(tav_credentials_get_access_key_id(ecc)), "AKID");
    EXPECT_EQ(tav_credentials_get_secret_access_key(ecc).len, 0u);
    EXPECT_NE(tav_credentials_get_ecc_key_pair(ecc), nullptr);
    EXPECT_EQ(tav_credentials_get_expiration_timepoint_seconds(ecc), 42u);

    struct tav_credentials *anonymous = tav_credentials_new_anonymous(Alloc());
    EXPECT_TRUE(tav_credentials_is_anonymous(anonymous));
    // UINT64_MAX is how credentials without an expiration report it; the cache and document tests
    // below rely on the same value.
    EXPECT_EQ(tav_credentials_get_expiration_timepoint_seconds(anonymous), UINT64_MAX);
    EXPECT_EQ(tav_credentials_get_access_key_id(anonymous).len, 0u);

    struct tav_credentials *token = tav_credentials_new_token(Alloc(), Cursor("bearer"), 7);
    EXPECT_EQ(CursorText(tav_credentials_get_token(token)), "bearer");
    // Getters that do not fit the kind of credentials return an empty cursor instead of failing.
    EXPECT_EQ(tav_credentials_get_access_key_id(token).len, 0u);

    tav_credentials_release(token);
    tav_credentials_release(anonymous);
    tav_credentials_release(ecc);
    tav_credentials_release(no_token);
}

// Shared by tests through a plain callback without user data, so a test using it must reset it
// first.
int s_shutdowns = 0;
void CountShutdown(void *) {
    s_shutdowns++;
}

TEST(CredentialsProviderTest, StaticAndAnonymousAnswerAtOnceAndShutDownOnce) {
    s_shutdowns = 0;
    struct tav_credentials_provider_static_options options = {};
    options.shutdown_options.shutdown_callback = CountShutdown;
    options.access_key_id = tav_byte_cursor_from_c_str("AKID");
    options.secret_access_key = tav_byte_cursor_from_c_str("SECRET");
    options.session_token = tav_byte_cursor_from_c_str("TOKEN");
    struct tav_credentials_provider *provider = tav_credentials_provider_new_static(Alloc(), &options);
    ASSERT_NE(provider, nullptr);
    CredentialsRecorder recorder;
    ASSERT_EQ(tav_credentials_provider_get_credentials(provider, CredentialsRecorder::OnCredentials, &recorder), 0);
    // Checked straight after the request with no waiting, which shows that the callback ran inside
    // the call.
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_EQ(recorder.error_code, 0);
    EXPECT_EQ(recorder.SessionToken(), "TOKEN");
    EXPECT_EQ(tav_credentials_get_expiration_timepoint_seconds(recorder.credentials), UINT64_MAX);
    tav_credentials_provider_release(provider);
    // Releasing the last reference runs the shutdown callback before the release returns.
    EXPECT_EQ(s_shutdowns, 1);

    options.secret_access_key = Cursor("");
    EXPECT_EQ(tav_credentials_provider_new_static(Alloc(), &options), nullptr);
    // A failed construction must not report a shutdown: options still holds the callback, yet the
    // count stays at 1.
    EXPECT_EQ(s_shutdowns, 1);

    struct tav_credentials_provider *anonymous = tav_credentials_provider_new_anonymous(Alloc(), nullptr);
    CredentialsRecorder anonymous_recorder;
    tav_credentials_provider_get_credentials(anonymous, CredentialsRecorder::OnCredentials, &anonymous_recorder);
    EXPECT_TRUE(tav_credentials_is_anonymous(anonymous_recorder.credentials));
    tav_credentials_provider_release(anonymous);
}

// One set of variables and its outcome. A null expected_token marks a case that must give no
// credentials, while "" means credentials with an empty token.
struct EnvironmentCase {
    const char *access_key;
    const char *secret;
    const char *token;
    int expected_error;
    const char *expected_token;
};

TEST(CredentialsProviderTest, EnvironmentIsReadOnEveryRequest) {
    const EnvironmentCase cases[] = {
        {"AKID", "SECRET", "TOKEN", 0, "TOKEN"},
        {"AKID", "SECRET", "", 0, ""},
        {"AKID", "SECRET", nullptr, 0, ""},
        {"AKID", "", "TOKEN", TAV_AUTH_CREDENTIALS_PROVIDER_INVALID_ENVIRONMENT, nullptr},
        {nullptr, "SECRET", nullptr, TAV_AUTH_CREDENTIALS_PROVIDER_INVALID_ENVIRONMENT, nullptr},
    };
    // Created once, before any case sets its variables; the differing results therefore show that
    // the values are read per request and not kept from construction.
    struct tav_credentials_provider *provider = tav_credentials_provider_new_environment(Alloc(), nullptr);
    ASSERT_NE(provider, nullptr);
    for (const auto &c : cases) {
        // The three guards live for one pass of the loop, so the variables of one case do not
        // reach the next.
        ScopedEnv a("TAV_ACCESS_KEY_ID", c.access_key);
        ScopedEnv s("TAV_SECRET_ACCESS_KEY", c.secret);
        ScopedEnv t("TAV_SESSION_TOKEN", c.token);
        CredentialsRecorder recorder;
        // Returns 0 even for the invalid cases: a missing or empty key is reported through the
        // callback's error code.
        ASSERT_EQ(tav_credentials_provider_get_credentials(provider, CredentialsRecorder::OnCredentials, &recorder), 0);
        EXPECT_EQ(recorder.calls, 1);
        EXPECT_EQ(recorder.error_code, c.expected_error);
        if (c.expected_token != nullptr) {
            ASSERT_NE(recorder.credentials, nullptr);
            EXPECT_EQ(recorder.AccessKeyId(), "AKID");
            EXPECT_EQ(recorder.SessionToken(), c.expected_token);
        } else {
            EXPECT_EQ(recorder.credentials, nullptr);
        }
    }
    tav_credentials_provider_release(provider);
}

TEST(CredentialsProviderTest, ChainStopsAtTheFirstMemberWithCredentials) {
    FakeSource first, second, third;
    // The first member does call back, but with an error and null credentials, which makes the
    // chain move on.
    first.error_code = TAV_AUTH_CREDENTIALS_PROVIDER_INVALID_ENVIRONMENT;
    second.Answer("SECOND", UINT64_MAX);
    third.Answer("THIRD", UINT64_MAX);
    struct tav_credentials_provider *members[] = {first.provider, second.provider, third.provider};
    struct tav_credentials_provider_chain_options options = {};
    options.providers = members;
    options.provider_count = 3;
    struct tav_credentials_provider *chain = tav_credentials_provider_new_chain(Alloc(), &options);
    ASSERT_NE(chain, nullptr);

    CredentialsRecorder recorder;
    ASSERT_EQ(tav_credentials_provider_get_credentials(chain, CredentialsRecorder::OnCredentials, &recorder), 0);
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_EQ(recorder.AccessKeyId(), "SECOND");
    // Had the chain queried all its members and picked afterwards, this count would be 1.
    EXPECT_EQ(third.asked, 0);

    // A chain needs at least one member, so creation fails with a count of zero even though the
    // array is set.
    options.provider_count = 0;
    EXPECT_EQ(tav_credentials_provider_new_chain(Alloc(), &options), nullptr);
    tav_credentials_provider_release(chain);
}

TEST(CredentialsProviderTest, ChainOfFailuresReportsTheLastErrorEvenWhenAMemberRefusesAtOnce) {
    FakeSource first, second, last;
    first.refuse = true; // never calls back
    // Differs from the error of the two refusing members, so the final check can tell the last
    // member's error from the last one delivered by callback.
    second.error_code = TAV_AUTH_CREDENTIALS_PROVIDER_PROFILE_SOURCE_FAILURE;
    last.refuse = true;
    struct tav_credentials_provider *members[] = {first.provider, second.provider, last.provider};
    struct tav_credentials_provider_chain_options options = {};
    options.providers = members;
    options.provider_count = 3;
    struct tav_credentials_provider *chain = tav_credentials_provider_new_chain(Alloc(), &options);
    CredentialsRecorder recorder;
    // The chain accepts the request although two members refuse it; the failure arrives through a
    // single callback.
    ASSERT_EQ(tav_credentials_provider_get_credentials(chain, CredentialsRecorder::OnCredentials, &recorder), 0);
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_EQ(recorder.credentials, nullptr);
    // This is the error raised by the last member's refusal; the second member's profile error,
    // delivered just before it, is replaced.
    EXPECT_EQ(recorder.error_code, TAV_ERROR_OOM);
    EXPECT_EQ(second.asked, 1);
    EXPECT_EQ(last.asked, 1);
    tav_credentials_provider_release(chain);
}

// Injected clocks of the cached provider, in nanoseconds.
uint64_t s_high_res_now = 0;
// Wall clock, compared with credential expirations; the high-resolution clock above measures
// elapsed time. Both move only when a test changes them.
uint64_t s_system_now = 0;
int HighResClock(uint64_t *now) {
    *now = s_high_res_now;
    return 0;
}
int SystemClock(uint64_t *now) {
    *now = s_system_now;
    return 0;
}
// Nanoseconds in one second, the factor between the clocks and expiration times.
constexpr uint64_t kSecond = 1000000000ULL;

// Runs a cached provider over a scripted source on hand-driven clocks, so refresh times can be
// tested to the second without waiting.
class CachedProviderTest : public ::testing::Test {
  protected:
    // The clocks are globals and keep their values between tests, so each test starts by resetting
    // them. Their starting points lie far apart, which makes mixing up the two show as a wrong
    // refresh time.
    void SetUp() override {
        s_high_res_now = 5000 * kSecond;
        s_system_now = 1700000000ULL * kSecond;
    }
    // The caller owns the returned provider and must release it. A refresh_ms of 0 sets no
    // interval, leaving the expiration alone to decide.
    struct tav_credentials_provider *MakeCached(uint64_t refresh_ms) {
        struct tav_credentials_provider_cached_options options = {};
        options.source = source.provider;
        options.refresh_time_in_milliseconds = refresh_ms;
        options.high_res_clock_fn = HighResClock;
        options.system_clock_fn = SystemClock;
        return tav_credentials_provider_new_cached(Alloc(), &options);
    }
    int Ask(struct tav_credentials_provider *cached, CredentialsRecorder *recorder) {
        return tav_credentials_provider_get_credentials(cached, CredentialsRecorder::OnCredentials, recorder);
    }
    // Converts to the whole seconds in which expirations are given.
    uint64_t SystemSeconds() const { return s_system_now / kSecond; }
    FakeSource source;
};

TEST_F(CachedProviderTest, NeverExpiringCredentialsFollowTheRefreshInterval) {
    source.Answer("A", UINT64_MAX);
    struct tav_credentials_provider *cached = MakeCached(0);
    for (int i = 0; i < 3; ++i) {
        CredentialsRecorder recorder;
        Ask(cached, &recorder);
        EXPECT_EQ(recorder.AccessKeyId(), "A");
        // Moves 100000 seconds per pass, yet the source is asked once: with neither an expiration
        // nor an interval the entry does not go stale.
        s_high_res_now += 100000 * kSecond;
    }
    EXPECT_EQ(source.asked, 1);
    tav_credentials_provider_release(cached);

    // A second cache over the same source starts empty, so its first request raises the count from
    // 1 to 2. The interval of 900000 ms is 900 seconds.
    struct tav_credentials_provider *interval = MakeCached(900000);
    CredentialsRecorder first;
    Ask(interval, &first);
    // At 899 seconds the entry is still served and the count stays at 2; one second later, at
    // exactly 900, the source is asked again.
    s_high_res_now += 899 * kSecond;
    CredentialsRecorder cached_answer;
    Ask(interval, &cached_answer);
    EXPECT_EQ(source.asked, 2);
    s_high_res_now += 1 * kSecond;
    CredentialsRecorder refreshed;
    Ask(interval, &refreshed);
    EXPECT_EQ(source.asked, 3);
    tav_credentials_provider_release(interval);
}

TEST_F(CachedProviderTest, ExpirationTenSecondsAheadDrivesTheRefreshWhateverTheInterval) {
    // Refresh falls due 10 seconds before expiration, at 3600 - 10 = 3590 seconds. The interval of
    // 900 seconds would come much earlier but does not apply when the credentials have an
    // expiration.
    source.Answer("A", SystemSeconds() + 3600);
    struct tav_credentials_provider *cached = MakeCached(900000);
    CredentialsRecorder first;
    Ask(cached, &first);
    // Only the high-resolution clock moves: the time left was worked out from the system clock at
    // the fetch, and from then on elapsed time decides. 3589 is the last second served from the
    // cache, and 3590 triggers the refresh.
    s_high_res_now += 3589 * kSecond;
    CredentialsRecorder still_cached;
    Ask(cached, &still_cached);
    EXPECT_EQ(source.asked, 1);
    s_high_res_now += 1 * kSecond;
    CredentialsRecorder refreshed;
    Ask(cached, &refreshed);
    EXPECT_EQ(source.asked, 2);
    tav_credentials_provider_release(cached);
}

TEST_F(CachedProviderTest, CredentialsCloseToTheirExpirationAreNeverServedFromTheCache) {
    // Seconds until expiration. All three lie inside the 10-second margin, with 9 as its nearest
    // edge and 0 as already expired, so an entry is due for refresh as soon as it is stored.
    const uint64_t offsets[] = {5, 10 - 1, 0};
    for (uint64_t offset : offsets) {
        // A new source per offset keeps the count of 2 independent of the other passes.
        FakeSource local;
        local.Answer("SOON", SystemSeconds() + offset);
        struct tav_credentials_provider_cached_options options = {};
        options.source = local.provider;
        options.high_res_clock_fn = HighResClock;
        options.system_clock_fn = SystemClock;
        struct tav_credentials_provider *cached = tav_credentials_provider_new_cached(Alloc(), &options);
        CredentialsRecorder first, second;
        Ask(cached, &first);
        // The fetched credentials still go to the request that caused the fetch; the margin only
        // stops them from answering the next one.
        EXPECT_EQ(first.AccessKeyId(), "SOON");
        Ask(cached, &second);
        EXPECT_EQ(local.asked, 2) << "offset " << offset;
        tav_credentials_provider_release(cached);
    }
}

TEST_F(CachedProviderTest, ConcurrentRequestsShareOneRefreshAndFailuresReachEveryone) {
    // Deferring keeps the first query open while the other requests arrive, which stands in for
    // concurrency without any threads.
    source.defer = true;
    source.Answer("A", UINT64_MAX);
    struct tav_credentials_provider *cached = MakeCached(0);
    CredentialsRecorder r1, r2, r3;
    Ask(cached, &r1);
    Ask(cached, &r2);
    Ask(cached, &r3);
    // The second and third requests join the query in progress instead of starting their own.
    EXPECT_EQ(source.asked, 1);
    EXPECT_EQ(r1.calls + r2.calls + r3.calls, 0);
    source.Complete();
    EXPECT_EQ(r1.AccessKeyId(), "A");
    // Pointer equality shows that the waiting requests receive the same credentials object, not
    // equal copies.
    EXPECT_EQ(r3.credentials, r1.credentials);
    EXPECT_EQ(r2.calls, 1);

    // A failing refresh empties the cache and reaches every waiting request.
    FakeSource failing;
    // No Answer() call here, so Complete() delivers null credentials along with the error.
    failing.defer = true;
    failing.error_code = TAV_AUTH_CREDENTIALS_PROVIDER_HTTP_STATUS_FAILURE;
    struct tav_credentials_provider_cached_options options = {};
    options.source = failing.provider;
    options.high_res_clock_fn = HighResClock;
    options.system_clock_fn = SystemClock;
    struct tav_credentials_provider *failing_cache = tav_credentials_provider_new_cached(Alloc(), &options);
    CredentialsRecorder f1, f2;
    Ask(failing_cache, &f1);
    Ask(failing_cache, &f2);
    failing.Complete();
    EXPECT_EQ(f1.error_code, TAV_AUTH_CREDENTIALS_PROVIDER_HTTP_STATUS_FAILURE);
    EXPECT_EQ(f2.error_code, TAV_AUTH_CREDENTIALS_PROVIDER_HTTP_STATUS_FAILURE);
    EXPECT_EQ(f2.credentials, nullptr);
    CredentialsRecorder f3;
    // A failure is not cached: the next request goes back to the source, making the count 2.
    Ask(failing_cache, &f3);
    EXPECT_EQ(failing.asked, 2);
    // Finishes the third request before the cache is released, while its recorder still exists to
    // take the callback.
    failing.Complete();
    tav_credentials_provider_release(failing_cache);
    tav_credentials_provider_release(cached);
}

TEST_F(CachedProviderTest, ASourceThatRefusesAtOnceCompletesTheRequestAndLetsTheNextOneRetry) {
    source.refuse = true;
    struct tav_credentials_provider *cached = MakeCached(0);
    CredentialsRecorder refused;
    // The request itself succeeds although the source refused; the source's error reaches the
    // recorder through one callback.
    ASSERT_EQ(Ask(cached, &refused), 0);
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(refused.error_code, TAV_ERROR_OOM);
    source.refuse = false;
    source.Answer("LATER", UINT64_MAX);
    CredentialsRecorder later;
    // This works only if the refusal also ended the query in progress; otherwise the request would
    // join a query that no callback will finish, and the count would stay at 1.
    Ask(cached, &later);
    EXPECT_EQ(later.AccessKeyId(), "LATER");
    EXPECT_EQ(source.asked, 2);
    tav_credentials_provider_release(cached);
}

// One document with the parse options it is read under. expiration and token are compared only
// when succeeds is true, so failing cases fill them with 0 and null.
struct ParseCase {
    const char *name;
    const char *document;
    struct tav_credentials_json_parse_options options;
    bool succeeds;
    uint64_t expiration;
    const char *token;
};

// With both flags at the end set, a document lacking its token or its expiration is rejected, and
// so is one whose token is empty.
const struct tav_credentials_json_parse_options kContainer = {
    "AccessKeyId", "SecretAccessKey", "Token", "Expiration", nullptr, TAV_PCEF_STRING_ISO_8601_DATE, true, true};
// Here token and expiration are optional: a missing date, or one that cannot be parsed such as
// "tomorrow", gives UINT64_MAX instead of an error.
const struct tav_credentials_json_parse_options kProcess = {
    "AccessKeyId",
    "SecretAccessKey",
    "SessionToken",
    "Expiration",
    nullptr,
    TAV_PCEF_STRING_ISO_8601_DATE,
    false,
    false};
// Uses the member name "SecretKey" and expects the expiration as a JSON number of seconds; the
// same digits in quotes are rejected.
const struct tav_credentials_json_parse_options kIdentityPool = {
    "AccessKeyId", "SecretKey", "SessionToken", "Expiration", nullptr, TAV_PCEF_NUMBER_UNIX_EPOCH, true, true};
// Names no token member, so the token reads back empty. The expiration is in milliseconds and is
// cut to whole seconds: 1700000000999 gives 1700000000, and 999 gives 0.
const struct tav_credentials_json_parse_options kMillis = {
    "AccessKeyId", "SecretAccessKey", nullptr, "Expiration", nullptr, TAV_PCEF_NUMBER_UNIX_EPOCH_MS, false, true};

TEST(CredentialsDocumentTest, MembersFormatsAndRequiredParts) {
    // Cases under the same options differ by one feature where possible, so a failure points at
    // the rule that broke. Member names match without regard to case, and for duplicates the first
    // one counts: "accesskeyid" gives A although "ACCESSKEYID" follows with B. The date
    // 2020-01-01T00:00:00Z equals 1577836800 seconds.
    const ParseCase cases[] = {
        {"iso",
         R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T","Expiration":"2020-01-01T00:00:00Z"})",
         kContainer,
         true,
         1577836800ULL,
         "T"},
        {"case-insensitive names, first wins",
         R"({"accesskeyid":"A","ACCESSKEYID":"B","secretaccesskey":"S","token":"T","expiration":"2020-01-01T00:00:00Z"})",
         kContainer,
         true,
         1577836800ULL,
         "T"},
        {"container without expiration",
         R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T"})",
         kContainer,
         false,
         0,
         nullptr},
        {"container without token",
         R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"2020-01-01T00:00:00Z"})",
         kContainer,
         false,
         0,
         nullptr},
        {"container empty token",
         R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"","Expiration":"2020-01-01T00:00:00Z"})",
         kContainer,
         false,
         0,
         nullptr},
        {"process without expiration or token",
         R"({"Version":2,"AccessKeyId":"A","SecretAccessKey":"S"})",
         kProcess,
         true,
         UINT64_MAX,
         ""},
        {"process bad date",
         R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":"tomorrow"})",
         kProcess,
         true,
         UINT64_MAX,
         ""},
        {"identity pool seconds",
         R"({"AccessKeyId":"A","SecretKey":"S","SessionToken":"T","Expiration":1700000000})",
         kIdentityPool,
         true,
         1700000000ULL,
         "T"},
        {"identity pool string expiration",
         R"({"AccessKeyId":"A","SecretKey":"S","SessionToken":"T","Expiration":"1700000000"})",
         kIdentityPool,
         false,
         0,
         nullptr},
        {"milliseconds",
         R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":1700000000999})",
         kMillis,
         true,
         1700000000ULL,
         ""},
        {"milliseconds below one second",
         R"({"AccessKeyId":"A","SecretAccessKey":"S","Expiration":999})",
         kMillis,
         true,
         0,
         ""},
        {"empty key", R"({"AccessKeyId":"","SecretAccessKey":"S"})", kProcess, false, 0, nullptr},
        {"key not a string", R"({"AccessKeyId":1,"SecretAccessKey":"S"})", kProcess, false, 0, nullptr},
        {"not json", R"(AccessKeyId=A)", kProcess, false, 0, nullptr},
    };
    for (const auto &c : cases) {
        struct tav_credentials *credentials =
            tav_parse_credentials_from_json_document(Alloc(), tav_byte_cursor_from_c_str(c.document), &c.options);
        if (!c.succeeds) {
            EXPECT_EQ(credentials, nullptr) << c.name;
            // Text that is not JSON, a missing member and a member of the wrong type all end in
            // this one error, so callers cannot tell them apart by code.
            EXPECT_EQ(tav_last_error(), TAV_AUTH_PROVIDER_PARSER_UNEXPECTED_RESPONSE) << c.name;
            continue;
        }
        ASSERT_NE(credentials, nullptr) << c.name;
        EXPECT_EQ(CursorText(tav_credentials_get_access_key_id(credentials)), "A") << c.name;
        EXPECT_EQ(tav_credentials_get_expiration_timepoint_seconds(credentials), c.expiration) << c.name;
        EXPECT_EQ(CursorText(tav_credentials_get_session_token(credentials)), c.token) << c.name;
        tav_credentials_release(credentials);
    }

    struct tav_credentials_json_parse_options nested = kProcess;
    // With a name set here, the members are looked up inside that object instead of at the top
    // level. Its name also matches without regard to case, since the document spells it
    // "credentials"; a document without it yields null.
    nested.top_level_object_name = "Credentials";
    struct tav_credentials *inner = tav_parse_credentials_from_json_document(
        Alloc(), tav_byte_cursor_from_c_str(R"({"credentials":{"AccessKeyId":"A","SecretAccessKey":"S"}})"), &nested);
    EXPECT_NE(inner, nullptr);
    tav_credentials_release(inner);
    EXPECT_EQ(
        tav_parse_credentials_from_json_document(Alloc(), tav_byte_cursor_from_c_str(R"({"Other":{}})"), &nested),
        nullptr);
}

TEST(RetryClassificationTest, StatusAndTransferErrors) {
    // Status and error are weighed together. 429 means throttling even with a socket timeout, but
    // 403 with a closed connection is transient, although 404 alone is a client error. 408 is
    // transient despite being in the 400 range, and an error that is not a transfer problem, with
    // no status, counts as a server error.
    const struct {
        int status;
        int error;
        int expected;
    } cases[] = {
        {503, 0, TAV_RETRY_ERROR_TYPE_SERVER_ERROR},
        {404, 0, TAV_RETRY_ERROR_TYPE_CLIENT_ERROR},
        {429, TAV_IO_SOCKET_TIMEOUT, TAV_RETRY_ERROR_TYPE_THROTTLING},
        {0, TAV_IO_SOCKET_TIMEOUT, TAV_RETRY_ERROR_TYPE_TRANSIENT},
        {403, 2058 /* HTTP connection closed */, TAV_RETRY_ERROR_TYPE_TRANSIENT},
        {0, TAV_IO_DNS_NO_ADDRESS_FOR_HOST, TAV_RETRY_ERROR_TYPE_TRANSIENT},
        {408, 0, TAV_RETRY_ERROR_TYPE_TRANSIENT},
        {0, TAV_ERROR_OOM, TAV_RETRY_ERROR_TYPE_SERVER_ERROR},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tav_credentials_provider_compute_retry_error_type(c.status, c.error), c.expected)
            << c.status << " " << c.error;
    }
}

} // namespace
