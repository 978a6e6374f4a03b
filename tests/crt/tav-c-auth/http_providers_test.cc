// The providers over HTTP, through a fake of their HTTP seam: instance metadata (token flow, v1/v2
// fall-back, 401, retries), containers (token header, allowed hosts), the token service (signed
// AssumeRole with retries), web identity and the identity pool.
#include "auth_test_support.h"
#include "fake_http_support.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"
#include "support/python.h"

#include <tav/auth/beacon_client.h>
#include <tav/auth/credentials.h>
#include <tav/io/io.h>
#include <tav/io/tls_channel_handler.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct tav_allocator *Alloc() {
    return tav_default_allocator();
}

const char *kRoleCredentials =
    R"({"Code":"Success","AccessKeyId":"ROLEKEY","SecretAccessKey":"ROLESECRET","Token":"ROLETOKEN","Expiration":"2030-01-01T00:00:00Z"})";

// The table is static and says nothing about which fake it serves: the provider attaches to the
// FakeHttp constructed last. The parameter makes sure that one exists before the provider does.
struct tav_credentials_provider *NewBeacon(FakeHttp &http, bool fallback_disabled = false) {
    struct tav_credentials_provider_beacon_options options = {};
    options.bootstrap = TestBootstrap();
    options.beacon_v1_fallback_disabled = fallback_disabled;
    options.function_table = http.Table();
    return tav_credentials_provider_new_beacon(Alloc(), &options);
}

// Starts one query and blocks until its callback has come. A nonzero result means the query was
// not started, so there is nothing to wait for. Use a fresh AsyncCredentials for each call: its
// count stays above zero after the first callback, and a second wait on it would return at once.
int Ask(struct tav_credentials_provider *provider, AsyncCredentials *out) {
    int result = tav_credentials_provider_get_credentials(provider, AsyncCredentials::OnCredentials, out);
    if (result == 0) {
        EXPECT_TRUE(out->Wait());
    }
    return result;
}

TEST(BeaconProviderTest, TokenFlowThenRoleThenCredentials) {
    FakeHttp http;
    // The three answers are consumed in order: session token, role name, credentials document. The
    // token ends in a newline to show that it is trimmed before it is sent back as a header value.
    http.Script({{200, "token-abc\n"}, {200, "my-role"}, {200, kRoleCredentials}});
    struct tav_credentials_provider *provider = NewBeacon(http);
    ASSERT_NE(provider, nullptr);
    AsyncCredentials result;
    ASSERT_EQ(Ask(provider, &result), 0);
    EXPECT_EQ(result.error_code, 0);
    EXPECT_EQ(result.AccessKeyId(), "ROLEKEY");
    auto requests = http.Requests();
    // Must stop the test when it fails, because the lines below index the vector.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].path, "/latest/api/token");
    EXPECT_EQ(requests[0].Header("x-tav-drover-metadata-token-ttl-seconds"), "21600");
    EXPECT_EQ(requests[1].path, "/latest/meta-data/warden/security-credentials/");
    EXPECT_EQ(requests[1].Header("x-tav-drover-metadata-token"), "token-abc");
    // The role name from the second answer becomes the last segment of the third request's path.
    EXPECT_EQ(requests[2].path, "/latest/meta-data/warden/security-credentials/my-role");
    EXPECT_EQ(requests[2].Header("x-tav-drover-metadata-token"), "token-abc");
    EXPECT_EQ(requests[2].Header("User-Agent"), "tav-sdk-crt/tav-beacon-client");
    EXPECT_EQ(requests[2].response_limit, 65535u);
    EXPECT_EQ(http.Clients().front().host, "169.254.169.254");
    EXPECT_EQ(http.Clients().front().port, 80);
    tav_credentials_provider_release(provider);
}

TEST(BeaconProviderTest, TokenRefusalFallsBackToV1UnlessDisabledOr400) {
    // A 403 to the token request leads on to requests without a token, unless that fallback is
    // disabled. A 400 ends the query even with the fallback enabled.
    struct Case {
        int token_status;
        bool fallback_disabled;
        bool expect_success;
    } cases[] = {{403, false, true}, {403, true, false}, {400, false, false}};
    for (const auto &c : cases) {
        FakeHttp http;
        // The role and document answers are scripted for the failing rows too. A single recorded
        // request therefore shows that the provider stopped by itself, not that the script ran
        // dry.
        http.Script({{c.token_status, ""}, {200, "role"}, {200, kRoleCredentials}});
        struct tav_credentials_provider *provider = NewBeacon(http, c.fallback_disabled);
        AsyncCredentials result;
        ASSERT_EQ(Ask(provider, &result), 0);
        auto requests = http.Requests();
        if (c.expect_success) {
            EXPECT_EQ(result.AccessKeyId(), "ROLEKEY");
            ASSERT_EQ(requests.size(), 3u);
            // The missing token header is what marks the rest of the flow as v1.
            EXPECT_FALSE(requests[1].HasHeader("x-tav-drover-metadata-token"));
        } else {
            EXPECT_EQ(result.credentials, nullptr) << c.token_status;
            EXPECT_EQ(result.error_code, TAV_AUTH_CREDENTIALS_PROVIDER_BEACON_SOURCE_FAILURE);
            EXPECT_EQ(requests.size(), 1u);
        }
        tav_credentials_provider_release(provider);
    }
}

// The counterpart of AsyncCredentials for metadata client callbacks, which deliver a buffer
// instead of credentials. The text is copied inside the callback, so the test does not depend on
// how long the buffer lives. has_body tells a null buffer from an empty one, since both leave body
// empty.
struct TextResult {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int error_code = -1;
    std::string body;
    bool has_body = false;
    static void On(const struct tav_byte_buf *body, int error_code, void *user_data) {
        auto *self = static_cast<TextResult *>(user_data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->calls++;
        self->error_code = error_code;
        self->has_body = body != nullptr;
        self->body = body ? CursorText(tav_byte_cursor_from_buf(body)) : "";
        self->changed.notify_all();
    }
    // Reports no timeout itself. If the callback never comes, error_code stays -1 and body stays
    // empty, so the expectations that follow fail.
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, quarry_test::kWaitLimit, [this] { return calls > 0; });
    }
};

// The version decides how a client begins: V1 sends the resource request without a token, V2
// fetches a token first.
struct tav_beacon_client *NewClient(FakeHttp &http, enum tav_beacon_protocol_version version) {
    struct tav_beacon_client_options options = {};
    options.bootstrap = TestBootstrap();
    options.beacon_protocol_version = version;
    options.function_table = http.Table();
    return tav_beacon_client_new(Alloc(), &options);
}

TEST(BeaconClientTest, V1Answered401FetchesATokenAndRepeatsWithIt) {
    FakeHttp http;
    // The first call uses three answers: the 401, the token, and the repeated request. The last
    // one is left for the second call, which must reuse the token; fetching another would take
    // "t2.micro" as its token.
    http.Script({{401, ""}, {200, "fresh-token"}, {200, "i-123"}, {200, "t2.micro"}});
    struct tav_beacon_client *client = NewClient(http, TAV_BEACON_PROTOCOL_V1);
    TextResult first;
    ASSERT_EQ(tav_beacon_client_get_instance_id(client, TextResult::On, &first), 0);
    first.Wait();
    EXPECT_EQ(first.body, "i-123");
    TextResult second;
    ASSERT_EQ(tav_beacon_client_get_instance_type(client, TextResult::On, &second), 0);
    second.Wait();
    EXPECT_EQ(second.body, "t2.micro");
    auto requests = http.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[0].HasHeader("x-tav-drover-metadata-token"));
    EXPECT_EQ(requests[1].path, "/latest/api/token");
    EXPECT_EQ(requests[2].Header("x-tav-drover-metadata-token"), "fresh-token");
    EXPECT_EQ(requests[3].Header("x-tav-drover-metadata-token"), "fresh-token");
    tav_beacon_client_release(client);
}

TEST(BeaconClientTest, ConcurrentRequestsShareOneTokenQuery) {
    FakeHttp http;
    // Set before the first call so that the token request stays unanswered while all three calls
    // come in. Answered at once, the first call would already have its token when the second
    // began, and nothing would be shared.
    http.Defer(true);
    http.Script({{200, "shared-token\n"}, {200, "a"}, {200, "b"}, {200, "c"}});
    struct tav_beacon_client *client = NewClient(http, TAV_BEACON_PROTOCOL_V2);
    TextResult results[3];
    for (auto &result : results) {
        ASSERT_EQ(tav_beacon_client_get_instance_id(client, TextResult::On, &result), 0);
    }
    // One request at this point is the token query, on which all three calls depend.
    ASSERT_TRUE(http.WaitForRequests(1));
    http.Flush();
    // The count runs from the start of the test: one token query plus three resource requests.
    // Deferral is still on, so those three are held as well and need the second Flush.
    ASSERT_TRUE(http.WaitForRequests(4));
    http.Flush();
    for (auto &result : results) {
        result.Wait();
        EXPECT_EQ(result.error_code, 0);
    }
    auto requests = http.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, "/latest/api/token");
    // Which call got "a", "b" or "c" is not compared, only that each request was a GET carrying
    // the shared token.
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].Header("x-tav-drover-metadata-token"), "shared-token");
    }
    tav_beacon_client_release(client);
}

TEST(BeaconClientTest, SecondUnauthorizedEndsTheRequestAndStatusesReachTheCaller) {
    FakeHttp http;
    // The repeat with a new token is refused as well. The client must then give up rather than go
    // round again for another token.
    http.Script({{401, ""}, {200, "tok"}, {401, ""}});
    struct tav_beacon_client *client = NewClient(http, TAV_BEACON_PROTOCOL_V1);
    TextResult failed;
    ASSERT_EQ(tav_beacon_client_get_instance_id(client, TextResult::On, &failed), 0);
    failed.Wait();
    EXPECT_EQ(failed.error_code, TAV_AUTH_BEACON_CLIENT_SOURCE_FAILURE);
    EXPECT_FALSE(failed.has_body);

    // The token that was refused must not be kept: this call fetches "tok2" before asking for the
    // resource. Had it reused the old token, the text "tok2" would have come back as the body.
    http.Script({{200, "tok2"}, {404, "not here"}});
    TextResult missing;
    ASSERT_EQ(tav_beacon_client_get_instance_id(client, TextResult::On, &missing), 0);
    missing.Wait();
    // A 404 counts as an answer at this level, with its body passed on and no error. The provider
    // built on the same metadata paths treats a 404 for the role as a failure.
    EXPECT_EQ(missing.error_code, 0);
    EXPECT_EQ(missing.body, "not here");
    tav_beacon_client_release(client);
}

TEST(BeaconClientTest, TransferErrorsAreRetriedOnce) {
    FakeHttp http;
    // A status of 0 with an error code stands for a transfer that failed before any response. V1
    // keeps token requests out of the count.
    http.Script({{0, "", TAV_IO_SOCKET_TIMEOUT}, {200, "i-1"}});
    struct tav_beacon_client *client = NewClient(http, TAV_BEACON_PROTOCOL_V1);
    TextResult retried;
    ASSERT_EQ(tav_beacon_client_get_instance_id(client, TextResult::On, &retried), 0);
    retried.Wait();
    EXPECT_EQ(retried.body, "i-1");

    // The first attempt and its one retry use up both timeouts, so the "never" answer stays in the
    // queue.
    http.Script({{0, "", TAV_IO_SOCKET_TIMEOUT}, {0, "", TAV_IO_SOCKET_TIMEOUT}, {200, "never"}});
    TextResult exhausted;
    ASSERT_EQ(tav_beacon_client_get_instance_id(client, TextResult::On, &exhausted), 0);
    exhausted.Wait();
    EXPECT_EQ(exhausted.error_code, TAV_IO_SOCKET_TIMEOUT);
    // Two requests from the first call and two from the second.
    EXPECT_EQ(http.Requests().size(), 4u);
    tav_beacon_client_release(client);
}

TEST(BeaconProviderTest, RoleAnswersMustBeSuccessfulCleanSegmentsAndDocumentsMustParse) {
    // Two expected requests mean that the flow ended at the role answer; three mean that the role
    // was accepted and the document fetched. The role must be a single non-empty path segment,
    // because it is appended to the path of the next request: "a/b" or "../../user-data" would
    // point that request elsewhere.
    struct Case {
        FakeHttpResponse role;
        size_t expected_requests;
        int expected_error;
    } cases[] = {
        {{404, "NotFound"}, 2, TAV_AUTH_CREDENTIALS_PROVIDER_BEACON_SOURCE_FAILURE},
        {{200, "../../user-data"}, 2, TAV_AUTH_CREDENTIALS_PROVIDER_BEACON_SOURCE_FAILURE},
        {{200, "a/b"}, 2, TAV_AUTH_CREDENTIALS_PROVIDER_BEACON_SOURCE_FAILURE},
        {{200, ""}, 2, TAV_AUTH_CREDENTIALS_PROVIDER_BEACON_SOURCE_FAILURE},
        {{200, "role"}, 3, TAV_AUTH_PROVIDER_PARSER_UNEXPECTED_RESPONSE},
    };
    for (const auto &c : cases) {
        FakeHttp http;
        // The document has no "Token" field, so the row with a valid role gets as far as parsing
        // and fails there, with a different error from the other rows.
        http.Script(
            {{200, "tok"},
             c.role,
             {200, R"({"AccessKeyId":"K","SecretAccessKey":"S","Expiration":"2030-01-01T00:00:00Z"})"}});
        struct tav_credentials_provider *provider = NewBeacon(http);
        AsyncCredentials result;
        ASSERT_EQ(Ask(provider, &result), 0);
        EXPECT_EQ(result.credentials, nullptr) << c.role.body;
        EXPECT_EQ(result.error_code, c.expected_error) << c.role.body;
        EXPECT_EQ(http.Requests().size(), c.expected_requests) << c.role.body;
        tav_credentials_provider_release(provider);
    }
}

// The options are needed only while the context is being made and are cleaned up before returning.
// The caller owns the context and releases it.
struct tav_tls_ctx *NewTlsContext() {
    struct tav_tls_ctx_options options;
    tav_tls_ctx_options_init_default_client(&options, Alloc());
    struct tav_tls_ctx *ctx = tav_tls_client_ctx_new(Alloc(), &options);
    tav_tls_ctx_options_clean_up(&options);
    return ctx;
}

TEST(KeelProviderTest, TokenHeaderAndAllowedHosts) {
    struct tav_tls_ctx *tls = NewTlsContext();
    ASSERT_NE(tls, nullptr);
    struct Case {
        const char *host;
        bool tls;
        uint16_t port;
        bool allowed;
        uint16_t expected_port;
    } cases[] = {
        {"169.254.170.2", false, 0, true, 80},
        {"127.0.0.1", false, 8080, true, 8080},
        {"[::1]", false, 0, true, 80},
        {"localhost", false, 0, true, 80},
        {"creds.example.com", true, 0, true, 443},
        {"creds.example.com", false, 0, false, 0},
        {"10.0.0.5", false, 0, false, 0},
    };
    for (const auto &c : cases) {
        FakeHttp http;
        http.Script(
            {{200, R"({"AccessKeyId":"K","SecretAccessKey":"S","Token":"T","Expiration":"2030-01-01T00:00:00Z"})"}});
        struct tav_credentials_provider_keel_options options = {};
        options.bootstrap = TestBootstrap();
        options.host = tav_byte_cursor_from_c_str(c.host);
        options.path_and_query = tav_byte_cursor_from_c_str("/v2/creds?id=1");
        options.auth_token = tav_byte_cursor_from_c_str("Bearer secret-token");
        options.tls_ctx = c.tls ? tls : nullptr;
        options.port = c.port;
        options.function_table = http.Table();
        struct tav_credentials_provider *provider = tav_credentials_provider_new_keel(Alloc(), &options);
        // Refusal comes from the constructor itself, before any client is opened, so the token
        // cannot have been sent. The expected_port of such rows is not compared.
        if (!c.allowed) {
            EXPECT_EQ(provider, nullptr) << c.host;
            EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
            EXPECT_TRUE(http.Clients().empty());
            continue;
        }
        ASSERT_NE(provider, nullptr) << c.host;
        AsyncCredentials result;
        ASSERT_EQ(Ask(provider, &result), 0);
        EXPECT_EQ(result.AccessKeyId(), "K");
        auto request = http.Requests().at(0);
        EXPECT_EQ(request.path, "/v2/creds?id=1");
        EXPECT_EQ(request.Header("Authorization"), "Bearer secret-token");
        // The header carries the bare host, without the port even when that is 8080.
        EXPECT_EQ(request.Header("Host"), c.host);
        EXPECT_EQ(request.response_limit, 10000u);
        EXPECT_EQ(http.Clients().at(0).port, c.expected_port);
        EXPECT_EQ(http.Clients().at(0).tls, c.tls);
        tav_credentials_provider_release(provider);
        // Releasing the provider must also release its client. The fake keeps the record, so the
        // flag can still be read afterwards.
        EXPECT_TRUE(http.Clients().at(0).released);
    }
    tav_tls_ctx_release(tls);
}

TEST(KeelProviderTest, NoTokenNoHeaderAndFailuresReported) {
    FakeHttp http;
    // Each answer serves one query. The 404 must not be retried, or the first query would use up
    // the answer meant for the second, which lacks "Expiration" and so does not parse.
    http.Script({{404, "{}"}, {200, R"({"AccessKeyId":"K","SecretAccessKey":"S","Token":"T"})"}});
    struct tav_credentials_provider_keel_options options = {};
    options.bootstrap = TestBootstrap();
    // The test above has this host refused without TLS. It is accepted here because no
    // authorization token is set, so there is none to expose.
    options.host = tav_byte_cursor_from_c_str("10.0.0.5");
    options.path_and_query = tav_byte_cursor_from_c_str("/creds");
    options.function_table = http.Table();
    struct tav_credentials_provider *provider = tav_credentials_provider_new_keel(Alloc(), &options);
    ASSERT_NE(provider, nullptr);
    // Two separate results, because a second wait on the same one would return without waiting.
    AsyncCredentials not_found, no_expiration;
    Ask(provider, &not_found);
    EXPECT_EQ(not_found.error_code, TAV_AUTH_CREDENTIALS_PROVIDER_HTTP_STATUS_FAILURE);
    Ask(provider, &no_expiration);
    EXPECT_EQ(no_expiration.error_code, TAV_AUTH_PROVIDER_PARSER_UNEXPECTED_RESPONSE);
    EXPECT_FALSE(http.Requests().at(0).HasHeader("Authorization"));
    tav_credentials_provider_release(provider);
}

// Nanoseconds since the epoch, held fixed so that an expected expiration can be computed exactly.
uint64_t s_system_now_ns = 1700000000ULL * 1000000000ULL;
int FixedSystemClock(uint64_t *now) {
    *now = s_system_now_ns;
    return 0;
}

// The Expiration in this answer lies long before the fixed clock. Credentials that took it over
// would not match the expiration the test computes from the clock and the requested duration.
const char *kAssumeRoleAnswer =
    "<AssumeRoleResponse xmlns=\"x\"><AssumeRoleResult><AssumedRoleUser><Arn>a</Arn></AssumedRoleUser>"
    "<Credentials><AccessKeyId>ASSUMED</AccessKeyId><SecretAccessKey>ASECRET</SecretAccessKey>"
    "<SessionToken>ATOKEN</SessionToken><Expiration>2001-01-01T00:00:00Z</Expiration></Credentials>"
    "</AssumeRoleResult></AssumeRoleResponse>";

// Owns everything one assume-role query needs. The FakeHttp member is built before the constructor
// body runs, so the provider opens its client on it, and it is destroyed after the destructor body
// has released the provider. The default role and the session name hold a colon, a slash and a
// space so that the request body shows how each is encoded.
struct PylonFixture {
    FakeHttp http;
    struct tav_tls_ctx *tls = NewTlsContext();
    struct tav_credentials_provider *source = nullptr;
    struct tav_credentials_provider *provider = nullptr;
    explicit PylonFixture(uint16_t duration, const char *role = "role:locus/x") {
        struct tav_credentials_provider_static_options static_options = {};
        static_options.access_key_id = tav_byte_cursor_from_c_str("SOURCEKEY");
        static_options.secret_access_key = tav_byte_cursor_from_c_str("SOURCESECRET");
        source = tav_credentials_provider_new_static(Alloc(), &static_options);
        struct tav_credentials_provider_pylon_options options = {};
        options.bootstrap = TestBootstrap();
        options.tls_ctx = tls;
        options.creds_provider = source;
        options.role_locus = tav_byte_cursor_from_c_str(role);
        options.session_name = tav_byte_cursor_from_c_str("session name");
        options.duration_seconds = duration;
        options.function_table = http.Table();
        options.system_clock_fn = FixedSystemClock;
        provider = tav_credentials_provider_new_pylon(Alloc(), &options);
    }
    // The provider goes first, then the source and TLS context it was given.
    ~PylonFixture() {
        tav_credentials_provider_release(provider);
        tav_credentials_provider_release(source);
        tav_tls_ctx_release(tls);
    }
};

TEST(PylonProviderTest, SignedAssumeRoleWithItsDurationAndExpiration) {
    // The duration has a floor of 900 seconds: 0 and 899 are both sent as 900, while 3600 is sent
    // unchanged.
    const struct {
        uint16_t duration;
        const char *sent;
    } cases[] = {{0, "900"}, {899, "900"}, {3600, "3600"}};
    for (const auto &c : cases) {
        PylonFixture fixture(c.duration);
        ASSERT_NE(fixture.provider, nullptr);
        fixture.http.Script({{200, kAssumeRoleAnswer}});
        AsyncCredentials result;
        ASSERT_EQ(Ask(fixture.provider, &result), 0);
        EXPECT_EQ(result.AccessKeyId(), "ASSUMED");
        EXPECT_EQ(result.SessionToken(), "ATOKEN");
        // The clock is divided down to seconds and the duration actually sent is added: for 3600
        // that is 1700000000 + 3600 = 1700003600. For 0 and 899 it is 1700000900, because the
        // raised value counts.
        EXPECT_EQ(
            tav_credentials_get_expiration_timepoint_seconds(result.credentials),
            s_system_now_ns / 1000000000ULL + std::stoull(c.sent));
        auto request = fixture.http.Requests().at(0);
        EXPECT_EQ(request.method, "POST");
        // The body is compared as a whole, so the order of the fields matters too. Colon and slash
        // become %3A and %2F, and the space becomes %20 rather than a plus sign.
        EXPECT_EQ(
            request.body,
            std::string("Version=2011-06-15&Action=AssumeRole&RoleLocus=role%3Alocus%2Fx&RoleSessionName=session%20name"
                        "&DurationSeconds=") +
                c.sent);
        EXPECT_EQ(request.Header("content-length"), std::to_string(request.body.size()));
        std::string authorization = request.Header("Authorization");
        // A result of 0 means that the header starts with this text. The part of the credential
        // between the key and the region is left unchecked.
        EXPECT_EQ(authorization.rfind("TAV4-HMAC-SHA256 Credential=SOURCEKEY/", 0), 0u) << authorization;
        EXPECT_NE(
            authorization.find(
                "/us-east-1/pylon/tav4_request, SignedHeaders=content-length;content-type;host;x-crv-date"),
            std::string::npos)
            << authorization;
        EXPECT_TRUE(request.HasHeader("X-Crv-Date"));
        EXPECT_EQ(request.response_limit, 10000u);
    }
}

TEST(PylonProviderTest, ServerErrorsAreRetriedAndClientErrorsAreNot) {
    {
        PylonFixture fixture(900);
        // Two server errors in a row are still within the retries allowed, and the third attempt
        // succeeds.
        fixture.http.Script({{500, "<Error/>"}, {503, ""}, {200, kAssumeRoleAnswer}});
        AsyncCredentials result;
        ASSERT_EQ(Ask(fixture.provider, &result), 0);
        EXPECT_EQ(result.AccessKeyId(), "ASSUMED");
        auto requests = fixture.http.Requests();
        ASSERT_EQ(requests.size(), 3u);
        // A retry must be signed like the first attempt.
        EXPECT_FALSE(requests[2].Header("Authorization").empty());
    }
    {
        PylonFixture fixture(900);
        // The second answer would succeed, so one recorded request together with the failure shows
        // that a 403 is not retried.
        fixture.http.Script({{403, "<Error/>"}, {200, kAssumeRoleAnswer}});
        AsyncCredentials result;
        ASSERT_EQ(Ask(fixture.provider, &result), 0);
        EXPECT_EQ(result.error_code, TAV_AUTH_CREDENTIALS_PROVIDER_HTTP_STATUS_FAILURE);
        EXPECT_EQ(fixture.http.Requests().size(), 1u);
    }
    {
        PylonFixture fixture(900);
        // A 200 is not enough by itself: these credentials have neither SessionToken nor
        // Expiration, and the query fails. The web identity test below accepts an answer with the
        // same two fields missing.
        fixture.http.Script(
            {{200,
              "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>S"
              "</SecretAccessKey></Credentials></AssumeRoleResult></AssumeRoleResponse>"}});
        AsyncCredentials result;
        ASSERT_EQ(Ask(fixture.provider, &result), 0);
        EXPECT_EQ(result.error_code, TAV_AUTH_CREDENTIALS_PROVIDER_PYLON_SOURCE_FAILURE);
    }
    {
        PylonFixture fixture(900);
        // One byte over the limit of 10000, so the fake reports a transfer error instead of
        // delivering the body. The provider retries that as it does a server error.
        fixture.http.Script({{200, std::string(10001, 'x')}, {200, kAssumeRoleAnswer}});
        AsyncCredentials result;
        ASSERT_EQ(Ask(fixture.provider, &result), 0);
        EXPECT_EQ(result.AccessKeyId(), "ASSUMED");
        EXPECT_EQ(fixture.http.Requests().size(), 2u);
    }
}

TEST(WebIdentityProviderTest, RetryableErrorCodesRepeatTheQueryWithTheTokenReadAgain) {
    // The options below name no role, region or token file; these come from the environment
    // variables and the file set up here. Both helpers must outlive the loop.
    TempDir dir;
    dir.Write("token", "jwt-1");
    ScopedEnv region("TAV_DEFAULT_REGION", "cn-north-1");
    ScopedEnv role("TAV_ROLE_LOCUS", "role/web");
    ScopedEnv session("TAV_ROLE_SESSION_NAME", nullptr);
    std::string token_path = dir.Path("token");
    ScopedEnv token_file("TAV_WEB_IDENTITY_TOKEN_FILE", token_path.c_str());
    struct tav_tls_ctx *tls = NewTlsContext();
    const char *invalid = "<Error><Code>InvalidIdentityToken</Code></Error>";
    const char *answer =
        "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>W</AccessKeyId>"
        "<SecretAccessKey>WS</SecretAccessKey></Credentials></AssumeRoleWithWebIdentityResult></"
        "AssumeRoleWithWebIdentityResponse>";
    for (const char *code : {"InvalidIdentityToken", "AccessDenied"}) {
        FakeHttp http;
        std::string error = std::string("<Error><Code>") + code + "</Code></Error>";
        // Both rows begin with status 400, so it is the error code in the body that decides.
        // InvalidIdentityToken is tried again, twice here, until the third answer succeeds;
        // AccessDenied ends the query after one request.
        http.Script({{400, error}, {400, invalid}, {200, answer}});
        struct tav_credentials_provider_pylon_web_identity_options options = {};
        options.bootstrap = TestBootstrap();
        options.tls_ctx = tls;
        options.function_table = http.Table();
        struct tav_credentials_provider *provider = tav_credentials_provider_new_pylon_web_identity(Alloc(), &options);
        ASSERT_NE(provider, nullptr);
        // The client's host is built from the region, and cn-north-1 brings the .com.cn ending
        // with it.
        EXPECT_EQ(http.Clients().at(0).host, "pylon.cn-north-1.tavcloud.com.cn");
        AsyncCredentials result;
        ASSERT_EQ(Ask(provider, &result), 0);
        auto requests = http.Requests();
        if (std::string(code) == "InvalidIdentityToken") {
            EXPECT_EQ(result.AccessKeyId(), "W");
            EXPECT_EQ(result.SessionToken(), "");
            // The answer holds no Expiration and no fixed clock is passed in, so only a lower
            // bound can be checked.
            EXPECT_EQ(tav_credentials_get_expiration_timepoint_seconds(result.credentials) > 1700000000ULL, true);
            ASSERT_EQ(requests.size(), 3u);
        } else {
            EXPECT_EQ(result.error_code, TAV_AUTH_CREDENTIALS_PROVIDER_PYLON_WEB_IDENTITY_SOURCE_FAILURE);
            ASSERT_EQ(requests.size(), 1u);
        }
        EXPECT_NE(requests[0].body.find("&WebIdentityToken=jwt-1"), std::string::npos);
        // The slash in the role is percent-encoded. The session name that follows is not compared.
        EXPECT_NE(requests[0].body.find("RoleLocus=role%2Fweb&RoleSessionName="), std::string::npos);
        EXPECT_EQ(requests[0].Header("host"), "pylon.tavcloud.com");
        dir.Write("token", "jwt-2");
        tav_credentials_provider_release(provider);
        dir.Write("token", "jwt-1");
    }
    tav_tls_ctx_release(tls);
}

TEST(WicketProviderTest, BodyRetriesAndRequiredOptions) {
    struct tav_tls_ctx *tls = NewTlsContext();
    // This service's document differs from the others: the secret is named "SecretKey" and the
    // expiration is a number of seconds, not a date text.
    const char *answer =
        R"({"IdentityId":"id","Credentials":{"AccessKeyId":"IK","SecretKey":"IS","SessionToken":"IT","Expiration":1900000000}})";
    struct tav_credentials_provider_wicket_login logins[] = {
        {tav_byte_cursor_from_c_str("idp.one"), tav_byte_cursor_from_c_str("t1")},
        {tav_byte_cursor_from_c_str("idp.two"), tav_byte_cursor_from_c_str("t2")},
    };
    FakeHttp http;
    // Two kinds of failure come before the good answer: a transfer error, and a 200 whose
    // credentials lack the session token and expiration. Both must be retried, which makes three
    // requests.
    http.Script(
        {{0, "", TAV_IO_SOCKET_TIMEOUT},
         {200, R"({"Credentials":{"AccessKeyId":"IK","SecretKey":"IS"}})"},
         {200, answer}});
    struct tav_credentials_provider_wicket_options options = {};
    options.endpoint = tav_byte_cursor_from_c_str("wicket.example.com");
    options.identity = tav_byte_cursor_from_c_str("us-east-1:abc");
    options.logins = logins;
    options.login_count = 2;
    options.bootstrap = TestBootstrap();
    options.tls_ctx = tls;
    options.function_table = http.Table();
    struct tav_credentials_provider *provider = tav_credentials_provider_new_wicket(Alloc(), &options);
    ASSERT_NE(provider, nullptr);
    AsyncCredentials result;
    ASSERT_EQ(Ask(provider, &result), 0);
    EXPECT_EQ(result.AccessKeyId(), "IK");
    EXPECT_EQ(tav_credentials_get_expiration_timepoint_seconds(result.credentials), 1900000000u);
    auto requests = http.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // The logins become one JSON object, in the order of the array.
    EXPECT_EQ(requests[0].body, R"({"IdentityId":"us-east-1:abc","Logins":{"idp.one":"t1","idp.two":"t2"}})");
    EXPECT_EQ(requests[0].Header("X-Crv-Target"), "TAVWicketIdentityService.GetCredentialsForIdentity");
    EXPECT_EQ(requests[0].response_limit, 10000u);
    tav_credentials_provider_release(provider);

    // The same fake is used again, so its three earlier requests still count. A total of four
    // below shows that the 400 was not retried.
    http.Script({{400, "{}"}, {200, answer}});
    options.logins = nullptr;
    options.login_count = 0;
    provider = tav_credentials_provider_new_wicket(Alloc(), &options);
    AsyncCredentials refused;
    ASSERT_EQ(Ask(provider, &refused), 0);
    EXPECT_EQ(refused.error_code, TAV_AUTH_CREDENTIALS_PROVIDER_HTTP_STATUS_FAILURE);
    // Without logins the "Logins" member is left out altogether rather than sent empty.
    EXPECT_EQ(http.Requests().back().body, R"({"IdentityId":"us-east-1:abc"})");
    EXPECT_EQ(http.Requests().size(), 4u);
    tav_credentials_provider_release(provider);

    // The other options are the ones that worked just before, so the refusal can only come from
    // the missing TLS context.
    options.tls_ctx = nullptr;
    EXPECT_EQ(tav_credentials_provider_new_wicket(Alloc(), &options), nullptr);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
    tav_tls_ctx_release(tls);
}

// The scriptable loopback server of tests/fakes, driven one JSON line at a time.
class LoopbackFake {
  public:
    LoopbackFake() {
        // If the process does not start, port_ stays 0, which the test checks before it sends a
        // command.
        if (process_.Start({quarry_test::PythonInterpreter(), std::string(QUARRY_FAKES_DIR) + "/http_fake.py"})) {
            port_ = process_.ReadPort();
        }
    }
    // Closing its input stops the fake.
    ~LoopbackFake() { process_.Stop(); }
    int Port() const { return port_; }
    // The fake's one-line answer to the command `json`.
    std::string Command(const std::string &json) {
        // One line out, one line back: `json` must not contain a newline, or the answers would
        // fall out of step with the commands.
        process_.WriteLine(json);
        return process_.ReadLine();
    }

  private:
    quarry_test::ChildProcess process_;
    int port_ = 0;
};

// Unlike the tests above, this one sends real requests over a loopback socket, to check that the
// built-in HTTP functions keep the same rules as the fake.
TEST(HttpSeamTest, DefaultTableCarriesContainerRequestsOverTheRuntimeClient) {
    LoopbackFake fake;
    ASSERT_NE(fake.Port(), 0);
    // Larger than the 10000-byte response limit that this provider sets.
    const std::string big(12000, 'x');
    // One answer for each of the three queries below, in order: good credentials, a body that is
    // too large, and a server error. They are queued under the path alone, while the provider's
    // requests add "?id=7" to it.
    fake.Command(
        std::string(R"({"cmd":"queue","path":"/v2/creds","responses":[)") +
        R"({"status":200,"body":"{\"AccessKeyId\":\"LK\",\"SecretAccessKey\":\"LS\",\"Token\":\"LT\",\"Expiration\":\"2030-01-01T00:00:00Z\"}"},)" +
        R"({"status":200,"body":")" + big + R"("},)" + R"({"status":500,"body":"down"}]})");
    // function_table is left unset, and that selects the default table.
    struct tav_credentials_provider_keel_options options = {};
    options.bootstrap = TestBootstrap();
    // A loopback address is needed because the query carries a token without TLS.
    options.host = tav_byte_cursor_from_c_str("127.0.0.1");
    options.port = static_cast<uint16_t>(fake.Port());
    options.path_and_query = tav_byte_cursor_from_c_str("/v2/creds?id=7");
    options.auth_token = tav_byte_cursor_from_c_str("Bearer loopback-token");
    struct tav_credentials_provider *provider = tav_credentials_provider_new_keel(Alloc(), &options);
    ASSERT_NE(provider, nullptr);
    AsyncCredentials good, oversized, failed;
    ASSERT_EQ(Ask(provider, &good), 0);
    EXPECT_EQ(good.error_code, 0);
    EXPECT_EQ(good.AccessKeyId(), "LK");
    EXPECT_EQ(good.SessionToken(), "LT");
    // A body past the provider's limit fails the request instead of being read.
    ASSERT_EQ(Ask(provider, &oversized), 0);
    // Only that there is an error is checked, not which one the runtime client reports.
    EXPECT_NE(oversized.error_code, 0);
    EXPECT_EQ(oversized.credentials, nullptr);
    // Gets the 500 only if the oversized answer was not retried, since a retry would have used it
    // up.
    ASSERT_EQ(Ask(provider, &failed), 0);
    EXPECT_EQ(failed.error_code, TAV_AUTH_CREDENTIALS_PROVIDER_HTTP_STATUS_FAILURE);
    tav_credentials_provider_release(provider);

    const std::string requests = fake.Command(R"({"cmd":"requests"})");
    // The fake replies with JSON that has a space after each colon and comma, and the search texts
    // must match that spacing exactly.
    EXPECT_NE(requests.find(R"("target": "/v2/creds?id=7")"), std::string::npos) << requests;
    EXPECT_NE(requests.find(R"(["Authorization", "Bearer loopback-token"])"), std::string::npos) << requests;
    // The Host value has no port, although the server listens on one of its own.
    EXPECT_NE(requests.find(R"(["Host", "127.0.0.1"])"), std::string::npos) << requests;
}

} // namespace
