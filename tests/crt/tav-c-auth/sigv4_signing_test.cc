// SigV4 signing compared with an independent recomputation, SigV4a verified with the openssl command
// line, and the error and safety paths of signing.
#include "auth_test_support.h"
#include "sigv4_reference_support.h"

#include <tav/auth/credentials.h>
#include <tav/auth/private/key_derivation.h>
#include <tav/auth/private/sigv4_signing.h>
#include <tav/auth/signable.h>
#include <tav/auth/signing.h>
#include <tav/cal/ecc.h>
#include <tav/common/date_time.h>
#include <tav/common/logging.h>
#include <tav/io/stream.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

struct tav_allocator *Alloc() {
    return tav_default_allocator();
}

// Everything one signing needs, built from the same description the reference script reads.
struct SigningFixture {
    // Inside the body, request is the parameter and this->request is the member copy. The cursors
    // kept in config and body_cursor are taken from the copy, because the caller's object may be
    // gone by the time the request is signed. They point into this object, so a fixture must not
    // be copied or moved.
    explicit SigningFixture(const ReferenceRequest &request) : request(request) {
        message.method = request.method;
        message.path = request.path;
        message.headers = request.headers;
        body_cursor = Cursor(this->request.payload);
        message.body = tav_input_stream_new_from_cursor(Alloc(), &body_cursor);
        credentials = tav_credentials_new(
            Alloc(), Cursor(request.access_key_id), Cursor(request.secret), Cursor(request.session_token), UINT64_MAX);
        // The message has its method, path, headers and body by now, so the signable is built from
        // a complete request.
        signable = tav_signable_new_http_request(Alloc(), message.AsMessage());

        config.config_type = TAV_SIGNING_CONFIG_TAV;
        config.algorithm = TAV_SIGNING_ALGORITHM_V4;
        config.signature_type = request.query_signing ? TAV_ST_HTTP_REQUEST_QUERY_PARAMS : TAV_ST_HTTP_REQUEST_HEADERS;
        config.region = Cursor(this->request.region);
        config.service = Cursor(this->request.service);
        // The library gets a parsed date while the script uses the text as it stands. The library
        // must therefore format it back to the same characters, such as 20150830T123600Z, or every
        // text that contains the date would differ.
        struct tav_byte_cursor date = Cursor(this->request.date);
        tav_date_time_init_from_str_cursor(&config.date, &date, TAV_DATE_FORMAT_ISO_8601_BASIC);
        // The script reads the same three booleans, so both sides sign under the same options. A
        // default request sets double encoding and normalisation and keeps the session token in
        // the signature.
        config.flags = (request.double_encode ? TAV_SIGNING_FLAG_USE_DOUBLE_URI_ENCODE : 0) |
                       (request.normalize ? TAV_SIGNING_FLAG_SHOULD_NORMALIZE_URI_PATH : 0) |
                       (request.omit_session_token ? TAV_SIGNING_FLAG_OMIT_SESSION_TOKEN : 0);
        config.signed_body_value = Cursor(this->request.signed_body_value);
        config.signed_body_header = request.content_sha256_header ? TAV_SBHT_X_CRV_CONTENT_SHA256 : TAV_SBHT_NONE;
        config.credentials = credentials;
        config.expiration_in_seconds = request.expiration;
    }
    // The signable holds a reference to the message, so it is destroyed here, while the message
    // member still exists; members are destroyed after this body has run.
    ~SigningFixture() {
        tav_signable_destroy(signable);
        tav_credentials_release(credentials);
        tav_input_stream_release(message.body);
    }

    // Runs the three stages and keeps their texts.
    bool RunStages() {
        // No completion callback is passed, because the stages are called by hand below and their
        // texts are read straight from the state.
        struct tav_signing_state_tav *state = tav_signing_state_new(Alloc(), &config, signable, nullptr, nullptr);
        if (state == nullptr) {
            return false;
        }
        // The order is fixed: the string to sign contains the hash of the canonical request, and
        // the signature is computed over the string to sign. The && chain stops at the first stage
        // that fails.
        bool ok = tav_signing_build_canonical_request(state) == 0 && tav_signing_build_string_to_sign(state) == 0 &&
                  tav_signing_build_authorization_value(state) == 0;
        // The three texts are copied out before the state, which owns the buffers, is destroyed.
        // After a failure they hold whatever the stages had produced, so callers check the return
        // value first.
        canonical_request =
            std::string(reinterpret_cast<char *>(state->canonical_request.buffer), state->canonical_request.len);
        string_to_sign = std::string(reinterpret_cast<char *>(state->string_to_sign.buffer), state->string_to_sign.len);
        signature = std::string(reinterpret_cast<char *>(state->signature.buffer), state->signature.len);
        tav_signing_state_destroy(state);
        return ok;
    }

    // Signs through the public entry point and applies the result to the message.
    int SignAndApply() {
        // Stays -1 if the callback does not run, so a lost completion cannot pass for success.
        int error = -1;
        struct Context {
            SigningFixture *self;
            int *error;
            int calls;
        } context{this, &error, 0};
        // The lambda captures nothing, which lets it convert to a plain C function pointer; its
        // state travels through user_data. That state lives on this stack frame, so the method
        // suits signings that complete before tav_sign_request_tav returns, as with credentials
        // set directly in the config.
        auto on_complete = [](struct tav_signing_result *result, int error_code, void *user_data) {
            auto *ctx = static_cast<Context *>(user_data);
            ctx->calls++;
            *ctx->error = error_code;
            // A failed signing may come without a result. In that case nothing is applied and the
            // message keeps its headers and path.
            if (result != nullptr) {
                struct tav_string *signature_value = nullptr;
                tav_signing_result_get_property(result, g_tav_signature_property_name, &signature_value);
                if (signature_value != nullptr) {
                    ctx->self->result_signature = CursorText(tav_byte_cursor_from_string(signature_value));
                }
                // A failure to apply the result replaces the signing's own code, so a caller sees
                // 0 only if both steps worked.
                if (tav_apply_signing_result_to_http_request(ctx->self->message.AsMessage(), Alloc(), result) != 0) {
                    *ctx->error = tav_last_error();
                }
            }
        };
        // A failure reported by the call itself comes back in the same form as one reported
        // through the callback, so tests can compare one error code without knowing which way it
        // came.
        if (tav_sign_request_tav(Alloc(), signable, &config, on_complete, &context) != 0) {
            return tav_last_error();
        }
        // One call is expected; a second would mean a double completion, and none a signing still
        // pending.
        EXPECT_EQ(context.calls, 1);
        return error;
    }

    ReferenceRequest request;
    // Has to be in place before the signable is created, which fails without it. As a member it is
    // constructed before the constructor body runs, and being declared before message it is
    // destroyed after it.
    FakeMessageTable table;
    FakeHttpMessage message;
    struct tav_byte_cursor body_cursor;
    struct tav_credentials *credentials = nullptr;
    struct tav_signable *signable = nullptr;
    struct tav_signing_config_tav config = {};
    // The first three are filled by RunStages, result_signature by SignAndApply; a test reads
    // those that belong to the method it called.
    std::string canonical_request, string_to_sign, signature, result_signature;
};

// The setup function edits a default ReferenceRequest, so a case states just what differs from a
// plain GET of "/". The name labels failures.
struct SigV4Case {
    const char *name;
    std::function<void(ReferenceRequest &)> setup;
};

// Canonical request, string to sign and signature are compared separately because an error in one
// spreads to the next. The first mismatch reported for a case therefore names the stage to look
// at.
TEST(SigV4Test, MatchesAnIndependentRecomputation) {
    // In the query case the script decodes, re-encodes and sorts the parameters:
    // a=1&a=3&b=2&flag=&sp=%20%2B&x=a%2Fb&y=a%2Fb&z=%E2%82%AC. The bare flag gains an equals sign,
    // the empty piece between the two ampersands is dropped, a plus stays a plus instead of
    // turning into a space, and a/b and a%2Fb end up alike.
    const std::vector<SigV4Case> cases = {
        {"plain get", [](ReferenceRequest &) {}},
        {"query strings, repeated and unsorted, encoded and raw",
         [](ReferenceRequest &r) { r.path = "/a/b?b=2&a=3&a=1&x=a%2Fb&y=a/b&flag&&sp=%20+&z=%E2%82%AC"; }},
        {"repeated and unsorted headers with folded white space",
         [](ReferenceRequest &r) {
             // Names are lower-cased, repeated ones joined in their original order and white space
             // folded, which gives host:a,b and x-zeta:a b c. User-Agent, connection and expect
             // are left out of the signature, so the signed names are
             // content-type;host;x-crv-date;x-zeta.
             r.headers = {
                 {"Host", "a"},
                 {"X-Zeta", "  a   b\tc  "},
                 {"host", "b"},
                 {"Content-Type", "text/plain"},
                 {"User-Agent", "skipped"},
                 {"connection", "close"},
                 {"expect", "100-continue"}};
         }},
        {"empty payload hashed", [](ReferenceRequest &r) { r.method = "POST"; }},
        {"payload hashed from the body stream",
         [](ReferenceRequest &r) {
             r.method = "PUT";
             // The payload is 9004 bytes with a distinct end, so a hash that stops before the end
             // of the stream or loses a part gives a different value.
             r.payload = std::string(9000, 'x') + "tail";
             r.headers = {{"Host", "example.com"}};
             r.content_sha256_header = true;
         }},
        {"unsigned payload",
         [](ReferenceRequest &r) {
             // The literal takes the place of the payload hash, both in the canonical request and
             // in the x-crv-content-sha256 header. The payload text must have no influence on the
             // signature.
             r.signed_body_value = "UNSIGNED-PAYLOAD";
             r.payload = "ignored";
             r.content_sha256_header = true;
         }},
        {"session token signed in the headers",
         [](ReferenceRequest &r) {
             // The characters +, / and = must stay as they are in a header value; percent-encoding
             // belongs to the query form.
             r.session_token = "QtmpSessionTokenHB+token/with=chars";
             r.headers = {{"Host", "example.com"}};
         }},
        {"session token omitted from signing",
         [](ReferenceRequest &r) {
             // The token is present in the credentials but must not appear in the canonical
             // request on either side.
             r.session_token = "token";
             r.omit_session_token = true;
         }},
        {"presigned query parameters with token and expiration",
         [](ReferenceRequest &r) {
             // The signing fields become query parameters here and take part in the canonical
             // query. The token tok/en= is encoded as tok%2Fen%3D, and the raw space in the path
             // as %20.
             r.query_signing = true;
             r.path = "/bucket/key name.csv?response-content-type=text%2Fcsv";
             r.headers = {{"Host", "cask.example.com"}};
             r.session_token = "tok/en=";
             r.expiration = 3600;
             r.signed_body_value = "UNSIGNED-PAYLOAD";
         }},
        {"presigned query without expiration",
         [](ReferenceRequest &r) {
             // The expiration stays 0, which must leave X-Crv-Expires out altogether instead of
             // sending a zero.
             r.query_signing = true;
             r.headers = {{"Host", "h"}};
         }},
        {"normalised and double-encoded path", [](ReferenceRequest &r) { r.path = "/a/./b/../c%20d/"; }},
        {"raw path kept",
         [](ReferenceRequest &r) {
             // With both options off, the path enters the canonical request exactly as written.
             // The case before this one shows the opposite: /a/./b/../c%20d/ is normalised to
             // /a/c%20d/, keeping its final slash, and then encoded again to /a/c%2520d/.
             r.path = "/a/./b/../c%20d";
             r.double_encode = false;
             r.normalize = false;
         }},
    };
    // Cases, requests and results share one index, so the requests are built in case order and
    // sent in a single Python run.
    std::vector<ReferenceRequest> requests;
    for (const auto &c : cases) {
        requests.emplace_back();
        c.setup(requests.back());
    }
    std::vector<ReferenceResult> results = ComputeReferenceSigV4Batch(requests);
    ASSERT_EQ(results.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        const ReferenceRequest &request = requests[i];
        const ReferenceResult &expected = results[i];
        ASSERT_TRUE(expected.ok) << c.name << ": " << expected.error;
        // A new fixture per case keeps the body stream, the signable and the stage texts of one
        // case out of the next.
        SigningFixture fixture(request);
        ASSERT_NE(fixture.signable, nullptr) << c.name;
        ASSERT_TRUE(fixture.RunStages()) << c.name << ": " << tav_error_name(tav_last_error());
        EXPECT_EQ(fixture.canonical_request, expected.canonical_request) << c.name;
        EXPECT_EQ(fixture.string_to_sign, expected.string_to_sign) << c.name;
        EXPECT_EQ(fixture.signature, expected.signature) << c.name;
    }
}

// Checks the visible outcome of header signing. The fields are appended after the caller's own
// headers as token, date, content hash and Authorization, while SignedHeaders lists the names in
// sorted order.
TEST(SigV4Test, SignedRequestCarriesTheHeadersInOrder) {
    ReferenceRequest request;
    request.headers = {{"Host", "example.com"}};
    request.session_token = "TOKEN";
    request.content_sha256_header = true;
    ReferenceResult expected = ComputeReferenceSigV4(request);
    ASSERT_TRUE(expected.ok) << expected.error;
    SigningFixture fixture(request);
    ASSERT_EQ(fixture.SignAndApply(), 0);
    const auto &headers = fixture.message.headers;
    // One header from the caller plus four added by signing. This is an ASSERT because the lines
    // below index up to 4.
    ASSERT_EQ(headers.size(), 5u);
    EXPECT_EQ(headers[1].first, "X-Crv-Security-Token");
    EXPECT_EQ(headers[1].second, "TOKEN");
    EXPECT_EQ(headers[2], std::make_pair(std::string("X-Crv-Date"), std::string("20150830T123600Z")));
    EXPECT_EQ(headers[3].first, "x-crv-content-sha256");
    EXPECT_EQ(headers[4].first, "Authorization");
    EXPECT_EQ(
        headers[4].second,
        "TAV4-HMAC-SHA256 Credential=QUARRYTESTKEYID/20150830/us-east-1/quarry/tav4_request, "
        "SignedHeaders=host;x-crv-content-sha256;x-crv-date;x-crv-security-token, Signature=" +
            expected.signature);
    // The signature is also available as a property of the result, and must be the same value as
    // in the Authorization header.
    EXPECT_EQ(fixture.result_signature, expected.signature);
    // Header signing leaves the path alone.
    EXPECT_EQ(fixture.message.path, "/");
}

// The presigned form puts the whole signature in the URL. The parameters are appended in a fixed
// order, not sorted, although the canonical query that gets signed is sorted. X-Crv-Signature
// comes last, since it is computed over the others.
TEST(SigV4Test, PresignedRequestGetsItsParametersAppendedToTheQuery) {
    ReferenceRequest request;
    request.query_signing = true;
    request.path = "/a?flag";
    request.headers = {{"Host", "h"}};
    request.session_token = "t/k";
    request.expiration = 60;
    ReferenceResult expected = ComputeReferenceSigV4(request);
    ASSERT_TRUE(expected.ok);
    SigningFixture fixture(request);
    ASSERT_EQ(fixture.SignAndApply(), 0);
    // The existing query is rebuilt, not just extended: flag becomes flag=. Slashes in the
    // credential scope and the token are written as %2F.
    EXPECT_EQ(
        fixture.message.path,
        "/a?flag=&X-Crv-Algorithm=TAV4-HMAC-SHA256&X-Crv-Credential=QUARRYTESTKEYID%2F20150830%2Fus-east-1%2Fquarry%"
        "2Ftav4_request"
        "&X-Crv-Date=20150830T123600Z&X-Crv-SignedHeaders=host&X-Crv-Expires=60&X-Crv-Security-Token=t%2Fk"
        "&X-Crv-Signature=" +
            expected.signature);
    // Still just Host: no date, token or Authorization header is added in this mode.
    EXPECT_EQ(fixture.message.headers.size(), 1u);
}

// Fields that signing itself adds may not be in the request beforehand. Matching ignores case and
// happens after percent-decoding, so X%2DCrv%2DSignature counts as X-Crv-Signature. The escape %zz
// has no hex digits and is reported as malformed input, a different error from a forbidden name.
TEST(SigV4Test, RequestsCarryingSigningFieldsAreRefused) {
    const struct {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string path;
        int error;
    } cases[] = {
        {{{"x-crv-date", "1"}}, "/", TAV_AUTH_SIGNING_ILLEGAL_REQUEST_HEADER},
        {{{"AUTHORIZATION", "x"}}, "/", TAV_AUTH_SIGNING_ILLEGAL_REQUEST_HEADER},
        {{}, "/?x-crv-date=1", TAV_AUTH_SIGNING_ILLEGAL_REQUEST_QUERY_PARAM},
        {{}, "/?X%2DCrv%2DSignature=1", TAV_AUTH_SIGNING_ILLEGAL_REQUEST_QUERY_PARAM},
        {{}, "/?a=%zz", TAV_ERROR_MALFORMED_INPUT_STRING},
    };
    for (const auto &c : cases) {
        ReferenceRequest request;
        request.headers = c.headers;
        request.path = c.path;
        SigningFixture fixture(request);
        EXPECT_EQ(fixture.SignAndApply(), c.error) << c.path;
        // A refused request must come back unchanged, with no partly added headers or parameters.
        EXPECT_EQ(fixture.message.headers.size(), c.headers.size());
        EXPECT_EQ(fixture.message.path, c.path);
    }
}

// Anonymous credentials are a success without a signature: the error is 0 and not even a date
// header is added.
TEST(SigV4Test, AnonymousCredentialsLeaveTheRequestUnsigned) {
    ReferenceRequest request;
    SigningFixture fixture(request);
    struct tav_credentials *anonymous = tav_credentials_new_anonymous(Alloc());
    // Only the config is redirected. The fixture still releases the credentials it created through
    // its own member, so the anonymous ones are released by hand below.
    fixture.config.credentials = anonymous;
    EXPECT_EQ(fixture.SignAndApply(), 0);
    EXPECT_TRUE(fixture.message.headers.empty());
    tav_credentials_release(anonymous);
}

// A provider that answers later, on demand, like a network provider.
struct DeferredProvider {
    // Null until the signing asks for credentials, which is how a test can tell that the request
    // reached the provider.
    tav_on_get_credentials_callback_fn *callback = nullptr;
    void *user_data = nullptr;
    struct tav_credentials_provider *provider = nullptr;
    // The provider gets the address of this object as its user data, so the object has to stay in
    // place while the provider is in use.
    DeferredProvider() {
        struct tav_credentials_provider_delegate_options options = {};
        options.delegate_user_data = this;
        // Stores the callback and returns 0 without calling it, which means the request was
        // accepted and the answer will follow. The test then plays the part of the network by
        // calling the stored callback.
        options.get_credentials = [](void *self, tav_on_get_credentials_callback_fn cb, void *ud) {
            static_cast<DeferredProvider *>(self)->callback = cb;
            static_cast<DeferredProvider *>(self)->user_data = ud;
            return 0;
        };
        provider = tav_credentials_provider_new_delegate(Alloc(), &options);
    }
    ~DeferredProvider() { tav_credentials_provider_release(provider); }
};

// Covers the asynchronous path in two rounds, one where the provider delivers credentials and one
// where it fails. The callback has to run once in both.
TEST(SigV4Test, ProviderAnswersContinueTheSigningAndFailuresReachTheCallback) {
    ReferenceRequest request;
    request.headers = {{"Host", "h"}};
    ReferenceResult expected = ComputeReferenceSigV4(request);
    for (bool provider_fails : {false, true}) {
        SigningFixture fixture(request);
        DeferredProvider deferred;
        // With no credentials in the config, signing has to go through the provider.
        fixture.config.credentials = nullptr;
        fixture.config.credentials_provider = deferred.provider;
        // Declared outside the callback's reach in time: it lives until the end of the loop round,
        // so the late answer below still finds it.
        struct Outcome {
            int calls = 0;
            int error = -1;
            std::string authorization;
        } outcome;
        auto on_complete = [](struct tav_signing_result *result, int error_code, void *ud) {
            auto *o = static_cast<Outcome *>(ud);
            o->calls++;
            o->error = error_code;
            if (result != nullptr) {
                struct tav_string *value = nullptr;
                // The lookup uses the lower-case name although the header is written as
                // Authorization, because property list lookups ignore case.
                TAV_STATIC_STRING_FROM_LITERAL(authorization, "authorization");
                tav_signing_result_get_property_value_in_property_list(
                    result, g_tav_http_headers_property_list_name, authorization, &value);
                o->authorization = value ? CursorText(tav_byte_cursor_from_string(value)) : "";
            }
        };
        ASSERT_EQ(tav_sign_request_tav(Alloc(), fixture.signable, &fixture.config, on_complete, &outcome), 0);
        // The call has succeeded, yet the callback must not have run, as the provider has not
        // answered.
        EXPECT_EQ(outcome.calls, 0);
        ASSERT_NE(deferred.callback, nullptr);
        if (provider_fails) {
            // The provider's own error is not passed on: the signing callback receives
            // TAV_AUTH_SIGNING_NO_CREDENTIALS instead of the HTTP status failure given here.
            deferred.callback(nullptr, TAV_AUTH_CREDENTIALS_PROVIDER_HTTP_STATUS_FAILURE, deferred.user_data);
            EXPECT_EQ(outcome.error, TAV_AUTH_SIGNING_NO_CREDENTIALS);
        } else {
            // The fixture's credentials hold the same keys the script signed with, so the delayed
            // signature must equal the expected one.
            deferred.callback(fixture.credentials, 0, deferred.user_data);
            EXPECT_EQ(outcome.error, 0);
            EXPECT_NE(outcome.authorization.find("Signature=" + expected.signature), std::string::npos);
        }
        EXPECT_EQ(outcome.calls, 1);
    }
}

TEST(SigningConfigTest, ValidationTable) {
    struct tav_credentials *keys = tav_credentials_new(Alloc(), Cursor("A"), Cursor("S"), {}, UINT64_MAX);
    struct tav_credentials *anonymous = tav_credentials_new_anonymous(Alloc());
    struct tav_credentials *with_token =
        tav_credentials_new(Alloc(), Cursor("A"), Cursor("S"), Cursor("T"), UINT64_MAX);
    // An error of 0 marks a configuration that must be accepted. Anonymous credentials pass for
    // plain V4 but not for V4_CASK_EXPRESS, which also turns down keys without a session token. An
    // empty region, absent credentials and event signing with the asymmetric algorithm are
    // configuration errors.
    struct Case {
        tav_signing_algorithm algorithm;
        tav_signature_type type;
        const struct tav_credentials *credentials;
        const char *region;
        int error;
    } cases[] = {
        {TAV_SIGNING_ALGORITHM_V4, TAV_ST_HTTP_REQUEST_HEADERS, anonymous, "r", 0},
        {TAV_SIGNING_ALGORITHM_V4, TAV_ST_HTTP_REQUEST_HEADERS, keys, "", TAV_AUTH_SIGNING_INVALID_CONFIGURATION},
        {TAV_SIGNING_ALGORITHM_V4, TAV_ST_HTTP_REQUEST_HEADERS, nullptr, "r", TAV_AUTH_SIGNING_INVALID_CONFIGURATION},
        {TAV_SIGNING_ALGORITHM_V4_CASK_EXPRESS,
         TAV_ST_HTTP_REQUEST_HEADERS,
         anonymous,
         "r",
         TAV_AUTH_SIGNING_INVALID_CREDENTIALS},
        {TAV_SIGNING_ALGORITHM_V4_CASK_EXPRESS,
         TAV_ST_HTTP_REQUEST_HEADERS,
         keys,
         "r",
         TAV_AUTH_SIGNING_INVALID_CREDENTIALS},
        {TAV_SIGNING_ALGORITHM_V4_CASK_EXPRESS, TAV_ST_HTTP_REQUEST_HEADERS, with_token, "r", 0},
        {TAV_SIGNING_ALGORITHM_V4_ASYMMETRIC,
         TAV_ST_HTTP_REQUEST_EVENT,
         keys,
         "r",
         TAV_AUTH_SIGNING_INVALID_CONFIGURATION},
        {TAV_SIGNING_ALGORITHM_V4, TAV_ST_HTTP_REQUEST_CHUNK, nullptr, "r", TAV_AUTH_SIGNING_INVALID_CONFIGURATION},
    };
    for (const auto &c : cases) {
        struct tav_signing_config_tav config = {};
        config.config_type = TAV_SIGNING_CONFIG_TAV;
        config.algorithm = c.algorithm;
        config.signature_type = c.type;
        config.region = tav_byte_cursor_from_c_str(c.region);
        config.service = Cursor("s");
        config.credentials = c.credentials;
        int result = tav_validate_tav_signing_config_tav(&config);
        // The last error is read only after a failure, because a successful call does not have to
        // reset it and an earlier row's code could still be there.
        EXPECT_EQ(result == 0 ? 0 : tav_last_error(), c.error) << c.algorithm << "/" << c.type;
    }
    EXPECT_STREQ(tav_signing_algorithm_to_string(TAV_SIGNING_ALGORITHM_V4_ASYMMETRIC), "SigV4Asymmetric");
    tav_credentials_release(keys);
    tav_credentials_release(anonymous);
    tav_credentials_release(with_token);
}

// Signs once with headers and once with query parameters while logging to a file, then searches
// the file for the token and for both signatures.
TEST(SigV4Test, LogsNeverCarryTheSessionTokenOrTheSignature) {
    TempDir dir;
    struct tav_logger logger;
    std::string path = dir.Path("sign.log");
    // Trace is the most detailed level, so the messages that print the canonical request are
    // written too.
    struct tav_logger_standard_options options = {TAV_LL_TRACE, path.c_str(), nullptr};
    ASSERT_EQ(tav_logger_init_standard(&logger, Alloc(), &options), 0);
    tav_logger_set(&logger);
    std::vector<ReferenceRequest> requests(2);
    for (size_t i = 0; i < requests.size(); ++i) {
        // The token shows up under a different spelling in each form, lower-case as a header and
        // mixed-case as a parameter, and both must be redacted.
        requests[i].query_signing = i == 1;
        requests[i].session_token = "SECRET-SESSION-TOKEN";
        requests[i].headers = {{"Host", "h"}};
    }
    std::vector<ReferenceResult> expected = ComputeReferenceSigV4Batch(requests);
    for (const auto &request : requests) {
        SigningFixture fixture(request);
        ASSERT_EQ(fixture.SignAndApply(), 0);
    }
    // The logger is detached before it is cleaned up, so later log calls cannot reach a logger
    // that is gone.
    tav_logger_set(nullptr);
    tav_logger_clean_up(&logger);
    std::string log = dir.Read("sign.log");
    // These matches prove that the canonical requests were logged. Without them the checks for
    // absent text would also pass on an empty log.
    EXPECT_NE(log.find("successfully built canonical request"), std::string::npos);
    EXPECT_NE(log.find("x-crv-security-token:<redacted>"), std::string::npos);
    EXPECT_NE(log.find("X-Crv-Security-Token=<redacted>"), std::string::npos);
    EXPECT_EQ(log.find("SECRET-SESSION-TOKEN"), std::string::npos);
    for (const auto &result : expected) {
        // A failed result has an empty signature, which find() locates in any text, so the run is
        // checked first.
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(log.find(result.signature), std::string::npos);
    }
}

TEST(SignableTest, CanonicalRequestKindAndHttpRequestSnapshot) {
    struct tav_signable *canonical =
        tav_signable_new_canonical_request(Alloc(), Cursor("GET\n/\n\nhost:h\n\nhost\nabc"));
    struct tav_byte_cursor value = {};
    ASSERT_EQ(tav_signable_get_property(canonical, g_tav_canonical_request_property_name, &value), 0);
    EXPECT_EQ(CursorText(value), "GET\n/\n\nhost:h\n\nhost\nabc");
    // Starts as a non-null junk pointer to show that the failing call itself sets it to null.
    struct tav_array_list *list = reinterpret_cast<struct tav_array_list *>(1);
    EXPECT_EQ(tav_signable_get_property_list(canonical, g_tav_http_headers_property_list_name, &list), -1);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_UNSUPPORTED_OPERATION);
    EXPECT_EQ(list, nullptr);
    tav_signable_destroy(canonical);

    {
        // The table lives in this block only, so that the end of the test runs without it.
        FakeMessageTable table;
        FakeHttpMessage message;
        message.method = "GET";
        message.path = "/";
        struct tav_signable *signable = tav_signable_new_http_request(Alloc(), message.AsMessage());
        // One reference belongs to the message itself and one to the signable, which gives its own
        // back when destroyed.
        EXPECT_EQ(message.references, 2);
        // Clears the error left by the unsupported list call, so the check below can show that an
        // absent property returns -1 without raising an error.
        tav_reset_error();
        EXPECT_EQ(tav_signable_get_property(signable, g_tav_previous_signature_property_name, &value), -1);
        EXPECT_EQ(tav_last_error(), 0);
        // A request without headers still has a header list, which is empty; this differs from the
        // canonical request kind, which has no such list.
        ASSERT_EQ(tav_signable_get_property_list(signable, g_tav_http_headers_property_list_name, &list), 0);
        EXPECT_EQ(tav_array_list_length(list), 0u);
        tav_signable_destroy(signable);
        EXPECT_EQ(message.references, 1);
    }
    // Without the HTTP message library nothing can be signed or applied.
    FakeHttpMessage message;
    EXPECT_EQ(tav_signable_new_http_request(Alloc(), message.AsMessage()), nullptr);
    EXPECT_EQ(tav_last_error(), TAV_ERROR_UNSUPPORTED_OPERATION);
}

TEST(SigningResultTest, PropertiesListsAndApplication) {
    struct tav_signing_result result;
    ASSERT_EQ(tav_signing_result_init(&result, Alloc()), 0);
    TAV_STATIC_STRING_FROM_LITERAL(name, "signature");
    std::string one = "one", two = "two";
    struct tav_byte_cursor first = Cursor(one), second = Cursor(two);
    tav_signing_result_set_property(&result, name, &first);
    // Setting a property again replaces its value, so the lookup must give "two".
    tav_signing_result_set_property(&result, name, &second);
    struct tav_string *value = nullptr;
    tav_signing_result_get_property(&result, name, &value);
    EXPECT_EQ(CursorText(tav_byte_cursor_from_string(value)), "two");
    std::string date_text = "X-Crv-Date", d = "D";
    struct tav_byte_cursor date_name = Cursor(date_text), date_value = Cursor(d);
    tav_signing_result_append_property_list(&result, g_tav_http_headers_property_list_name, &date_name, &date_value);
    // Appending differs from setting: the second pair is kept beside the first, although both are
    // equal. Applying the result below therefore adds two headers.
    tav_signing_result_append_property_list(&result, g_tav_http_headers_property_list_name, &date_name, &date_value);
    TAV_STATIC_STRING_FROM_LITERAL(lower, "x-crv-date");
    tav_signing_result_get_property_value_in_property_list(
        &result, g_tav_http_headers_property_list_name, lower, &value);
    EXPECT_EQ(CursorText(tav_byte_cursor_from_string(value)), "D");

    FakeMessageTable table;
    FakeHttpMessage message;
    message.path = "/a/b?x=1";
    ASSERT_EQ(tav_apply_signing_result_to_http_request(message.AsMessage(), Alloc(), &result), 0);
    // With no query parameters in the result, the path must stay exactly as it was.
    EXPECT_EQ(message.path, "/a/b?x=1");
    EXPECT_EQ(message.headers.size(), 2u);

    std::string p_text = "P", v_text = "V";
    struct tav_byte_cursor p = Cursor(p_text), v = Cursor(v_text);
    tav_signing_result_append_property_list(&result, g_tav_http_query_params_property_list_name, &p, &v);
    message.headers.clear();
    // Makes adding headers fail in order to show the sequence: the path is updated first, so it
    // already carries &P=V when the call returns -1. A caller cannot count on an unchanged message
    // after this failure.
    message.fail_add_header = true;
    EXPECT_EQ(tav_apply_signing_result_to_http_request(message.AsMessage(), Alloc(), &result), -1);
    EXPECT_EQ(message.path, "/a/b?x=1&P=V");
    // This path has no query, so the first parameter must be joined with a question mark instead
    // of an ampersand.
    message.path = "/a/b";
    message.fail_add_header = false;
    tav_apply_signing_result_to_http_request(message.AsMessage(), Alloc(), &result);
    EXPECT_EQ(message.path, "/a/b?P=V");
    tav_signing_result_clean_up(&result);
}

} // namespace
