// Object-layer credentials, provider factories and the signing configuration.
#include <tav/auth/http_message_access.h>
#include <tav/auth/private/sigv4_signing.h>
#include <tav/auth/signable.h>
#include <tav/auth/signing.h>
#include <tav/crt/api.h>
#include <tav/crt/auth/credentials.h>
#include <tav/crt/auth/sigv4_signing.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace Tav::Crt;
using namespace Tav::Crt::Auth;

// An empty cursor may carry a null pointer, as ByteCursor{0, nullptr} does below, and a
// std::string must not be built from that.
std::string Text(ByteCursor cursor) {
    return cursor.len == 0 ? std::string() : std::string(reinterpret_cast<const char *>(cursor.ptr), cursor.len);
}

class ObjectLayerAuthTest : public ::testing::Test {
  protected:
    // As a fixture member the handle is built before the test body and destroyed after the body's
    // locals, so providers and credentials are released while the runtime is still up.
    ApiHandle handle;
};

// Records what a provider reports. The callback captures this, so an Answer must stay in place
// until the provider has called back. There is no lock or wait: the tests read the fields right
// after GetCredentials, which works for providers that answer before the call returns. The error
// starts at -1, so a callback that did not run cannot pass for success, which is 0.
struct Answer {
    int calls = 0;
    int error = -1;
    std::shared_ptr<Credentials> credentials;
    OnCredentialsResolved Callback() {
        return [this](std::shared_ptr<Credentials> c, int e) {
            calls++;
            error = e;
            credentials = c;
        };
    }
};

TEST_F(ObjectLayerAuthTest, CredentialsAndStaticAnonymousChainFactories) {
    Credentials made(ByteCursorFromCString("AK"), ByteCursorFromCString("SK"), ByteCursorFromCString("ST"), 77);
    ASSERT_TRUE(made);
    EXPECT_EQ(Text(made.GetSessionToken()), "ST");
    EXPECT_EQ(made.GetExpirationTimepointInSeconds(), 77u);
    // The cast selects the constructor that wraps a runtime handle. A wrapper around null is
    // false, and its getters give empty or zero values instead of failing.
    Credentials none(static_cast<const tav_credentials *>(nullptr));
    EXPECT_FALSE(none);
    EXPECT_EQ(none.GetAccessKeyId().len, 0u);
    EXPECT_EQ(none.GetExpirationTimepointInSeconds(), 0u);
    Credentials anonymous;
    EXPECT_TRUE(tav_credentials_is_anonymous(anonymous.GetUnderlyingHandle()));

    CredentialsProviderStaticConfig config;
    config.AccessKeyId = ByteCursorFromCString("STATICKEY");
    config.SecretAccessKey = ByteCursorFromCString("STATICSECRET");
    auto fixed = CredentialsProvider::CreateCredentialsProviderStatic(config);
    ASSERT_TRUE(fixed);
    // An empty key id gives the environment provider nothing to offer, and the overwrite flag 1
    // replaces a value already set on the machine. Without this, a real key in the environment
    // could answer first.
    setenv("TAV_ACCESS_KEY_ID", "", 1);
    auto environment = CredentialsProvider::CreateCredentialsProviderEnvironment();
    CredentialsProviderChainConfig chain_config;
    // The order is the point: the environment provider is asked first and has no credentials, so
    // getting STATICKEY shows that the chain went on to its second provider.
    chain_config.Providers.push_back(environment);
    chain_config.Providers.push_back(fixed);
    auto chain = CredentialsProvider::CreateCredentialsProviderChain(chain_config);
    ASSERT_TRUE(chain);
    Answer answer;
    ASSERT_TRUE(chain->GetCredentials(answer.Callback()));
    // One answer reaches the caller although two providers were tried; the first one's failure
    // stays inside the chain.
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(Text(answer.credentials->GetAccessKeyId()), "STATICKEY");
    unsetenv("TAV_ACCESS_KEY_ID");
    // A chain without providers is refused with an empty pointer, so callers must test the result
    // before use.
    EXPECT_FALSE(CredentialsProvider::CreateCredentialsProviderChain(CredentialsProviderChainConfig()));

    CredentialsProviderCachedConfig cached_config;
    cached_config.Provider = fixed;
    cached_config.CachedCredentialTTL = std::chrono::milliseconds(1000);
    auto cached = CredentialsProvider::CreateCredentialsProviderCached(cached_config);
    Answer cached_answer;
    ASSERT_TRUE(cached->GetCredentials(cached_answer.Callback()));
    EXPECT_EQ(Text(cached_answer.credentials->GetSecretAccessKey()), "STATICSECRET");
}

TEST_F(ObjectLayerAuthTest, DelegateHandlerWithoutCredentialsFailsTheRequest) {
    CredentialsProviderDelegateConfig config;
    bool give = true;
    // The flag is captured by reference, so changing it alters what the same provider answers
    // next. It is declared before the provider and therefore outlives it.
    config.Handler = [&give]() -> std::shared_ptr<Credentials> {
        if (!give) {
            return nullptr;
        }
        return std::make_shared<Credentials>(
            ByteCursorFromCString("DK"), ByteCursorFromCString("DS"), ByteCursor{0, nullptr}, 1);
    };
    auto delegate = CredentialsProvider::CreateCredentialsProviderDelegate(config);
    ASSERT_TRUE(delegate);
    Answer good;
    ASSERT_TRUE(delegate->GetCredentials(good.Callback()));
    EXPECT_EQ(Text(good.credentials->GetAccessKeyId()), "DK");
    give = false;
    Answer empty;
    // The request itself is accepted, so the result is true; the handler's null is reported later
    // through the callback's error.
    ASSERT_TRUE(delegate->GetCredentials(empty.Callback()));
    EXPECT_EQ(empty.calls, 1);
    EXPECT_EQ(empty.error, TAV_AUTH_CREDENTIALS_PROVIDER_DELEGATE_FAILURE);
    // The callback still receives an object to dereference, but one that holds no credentials and
    // so converts to false.
    EXPECT_FALSE(*empty.credentials);
}

TEST_F(ObjectLayerAuthTest, RefusedRequestsReturnFalseAndLeaveNothingBehind) {
    tav_credentials_provider_delegate_options options = {};
    // A lambda without captures converts to the plain function pointer the C record needs. It
    // fails at once and leaves the callback uncalled, which is how a provider refuses a request.
    options.get_credentials = [](void *, tav_on_get_credentials_callback_fn, void *) {
        return tav_raise_error(TAV_ERROR_OOM);
    };
    auto refusing = MakeShared<CredentialsProvider>(
        ApiAllocator(), tav_credentials_provider_new_delegate(ApiAllocator(), &options));
    Answer answer;
    EXPECT_FALSE(refusing->GetCredentials(answer.Callback()));
    EXPECT_EQ(answer.calls, 0);
    // A count of one shows that the refused request gave back whatever reference to the provider
    // it had taken for the callback.
    EXPECT_EQ(refusing.use_count(), 1);

    CredentialsProviderPylonConfig pylon;
    EXPECT_FALSE(CredentialsProvider::CreateCredentialsProviderPylon(pylon));
    // Providers over HTTP are made over the runtime HTTP client and the default bootstrap.
    CredentialsProviderBeaconConfig beacon;
    EXPECT_TRUE(CredentialsProvider::CreateCredentialsProviderBeacon(beacon));
}

TEST_F(ObjectLayerAuthTest, SigningConfigurationDefaultsSettersAndEmptyPointers) {
    TavSigningConfig config;
    EXPECT_EQ(config.GetType(), TAV_SIGNING_CONFIG_TAV);
    EXPECT_TRUE(config.GetUseDoubleUriEncode());
    EXPECT_TRUE(config.GetShouldNormalizeUriPath());
    EXPECT_FALSE(config.GetOmitSessionToken());
    EXPECT_EQ(config.GetSigningAlgorithm(), SigningAlgorithm::SigV4);
    EXPECT_EQ(config.GetSignedBodyHeader(), SignedBodyHeaderType::None);

    // Builds 14 bytes: nine of region, a zero byte and "tail". The record keeps the text up to the
    // zero byte, so "us-west-2" is expected.
    String region("us-west-2", 9);
    region.push_back('\0');
    region += "tail";
    config.SetRegion(region);
    EXPECT_EQ(Text(config.GetUnderlyingHandle()->region), "us-west-2");
    config.SetSignedBodyValue(String(SignedBodyValue::UnsignedPayloadStr()));
    EXPECT_EQ(Text(config.GetUnderlyingHandle()->signed_body_value), "UNSIGNED-PAYLOAD");
    config.SetOmitSessionToken(true);
    config.SetUseDoubleUriEncode(false);
    // Compares the whole flag word, so a stray bit would fail too. Double encoding and path
    // normalization start on; clearing the first and adding the token flag leaves exactly these
    // two.
    EXPECT_EQ(
        config.GetUnderlyingHandle()->flags,
        static_cast<uint32_t>(TAV_SIGNING_FLAG_SHOULD_NORMALIZE_URI_PATH | TAV_SIGNING_FLAG_OMIT_SESSION_TOKEN));
    // The last three digits are milliseconds; a configuration that kept whole seconds would return
    // 1440938160000 here.
    config.SetSigningTimepoint(DateTime(static_cast<uint64_t>(1440938160123ULL)));
    EXPECT_EQ(config.GetSigningTimepoint().Millis(), 1440938160123ULL);

    auto credentials = std::make_shared<Credentials>(
        ByteCursorFromCString("AK"), ByteCursorFromCString("SK"), ByteCursor{0, nullptr}, UINT64_MAX);
    config.SetCredentials(credentials);
    EXPECT_EQ(config.GetUnderlyingHandle()->credentials, credentials->GetUnderlyingHandle());
    // Setting null must also clear the pointer in the runtime record, or the record would go on
    // pointing at credentials the configuration has let go.
    config.SetCredentials(nullptr);
    EXPECT_EQ(config.GetUnderlyingHandle()->credentials, nullptr);
    config.SetCredentialsProvider(nullptr);
    EXPECT_EQ(config.GetUnderlyingHandle()->credentials_provider, nullptr);

    // The runtime record signs as configured: a ready canonical request with the configured credentials.
    config.SetCredentials(credentials);
    config.SetService("quarry");
    config.SetSignatureType(SignatureType::CanonicalRequestViaHeaders);
    // The canonical form in order: method, path, an empty query line, the host header, a blank
    // line, the signed header names and the payload value. The line breaks are part of what is
    // signed.
    std::string canonical = "GET\n/\n\nhost:h\n\nhost\nUNSIGNED-PAYLOAD";
    tav_signable *signable = tav_signable_new_canonical_request(
        ApiAllocator(), ByteCursorFromArray(reinterpret_cast<const uint8_t *>(canonical.data()), canonical.size()));
    std::string authorization;
    // A plain function pointer cannot capture, so the output string travels through the user data
    // pointer. A missing property becomes an empty string, which then fails the prefix check
    // below.
    auto on_complete = [](tav_signing_result *result, int error, void *ud) {
        ASSERT_EQ(error, 0);
        TAV_STATIC_STRING_FROM_LITERAL(name, "Authorization");
        tav_string *value = nullptr;
        tav_signing_result_get_property_value_in_property_list(
            result, g_tav_http_headers_property_list_name, name, &value);
        *static_cast<std::string *>(ud) =
            value ? std::string(reinterpret_cast<const char *>(value->bytes), value->len) : "";
    };
    // The string is read straight after this call with no wait, so signing has to finish before
    // the call returns.
    ASSERT_EQ(
        tav_sign_request_tav(ApiAllocator(), signable, config.GetUnderlyingHandle(), on_complete, &authorization), 0);
    // rfind with position 0 can match at the start alone, which makes this a prefix test. The date
    // in the scope comes from the signing time, 30 August 2015; the signature value is left
    // unchecked.
    EXPECT_EQ(
        authorization.rfind(
            "TAV4-HMAC-SHA256 Credential=AK/20150830/us-west-2/quarry/tav4_request, SignedHeaders=host, Signature=", 0),
        0u);
    tav_signable_destroy(signable);
}

} // namespace

namespace SignerTest {

using Tav::Crt::Http::HttpRequest;

std::shared_ptr<HttpRequest> MakeRequest(const char *path) {
    auto request = std::make_shared<HttpRequest>();
    request->SetMethod(ByteCursorFromCString("GET"));
    request->SetPath(ByteCursorFromCString(path));
    tav_http_header host{};
    host.name = ByteCursorFromCString("Host");
    host.value = ByteCursorFromCString("example.test");
    request->AddHeader(host);
    return request;
}

// Names are compared with exact case and the first match wins. An absent header and one with an
// empty value both give an empty string.
std::string HeaderValue(const HttpRequest &request, const std::string &name) {
    for (size_t i = 0; i < request.GetHeaderCount(); ++i) {
        auto header = request.GetHeader(i);
        if (header && Text(header->name) == name) {
            return Text(header->value);
        }
    }
    return "";
}

// Works like Answer, for signing: the callback writes through this, so the object has to outlive
// the signing, and -1 marks a callback that did not run.
struct Signed {
    int calls = 0;
    int error = -1;
    std::shared_ptr<HttpRequest> request;
    OnHttpRequestSigningComplete Callback() {
        return [this](const std::shared_ptr<HttpRequest> &r, int e) {
            calls++;
            error = e;
            request = r;
        };
    }
};

// No pointer to the credentials is kept here, so the configuration has to keep them alive until
// signing is done.
void Configure(TavSigningConfig &config) {
    config.SetRegion("us-east-1");
    config.SetService("cask");
    config.SetSigningTimepoint(DateTime(static_cast<uint64_t>(1440938160000ULL)));
    config.SetCredentials(std::make_shared<Credentials>(
        ByteCursorFromCString("AKID"), ByteCursorFromCString("SECRET"), ByteCursor{0, nullptr}, UINT64_MAX));
}

} // namespace SignerTest

TEST_F(ObjectLayerAuthTest, SignerSignsHeadersAndQueryBeforeReturning) {
    using namespace SignerTest;
    Sigv4HttpRequestSigner signer;
    EXPECT_TRUE(signer.IsValid());

    TavSigningConfig config;
    Configure(config);
    auto request = MakeRequest("/bucket/key?list-type=2");
    Signed headers;
    ASSERT_TRUE(signer.SignRequest(request, config, headers.Callback()));
    ASSERT_EQ(headers.calls, 1);
    EXPECT_EQ(headers.error, 0);
    // The callback gets the caller's own request object: the signature is added in place, not to a
    // copy.
    EXPECT_EQ(headers.request, request);
    // The configured time, 1440938160000 milliseconds, is 2015-08-30 12:36:00 UTC, which gives
    // this text.
    EXPECT_EQ(HeaderValue(*request, "X-Crv-Date"), "20150830T123600Z");
    EXPECT_EQ(
        HeaderValue(*request, "Authorization")
            .rfind("TAV4-HMAC-SHA256 Credential=AKID/20150830/us-east-1/cask/tav4_request", 0),
        0u);
    // Signing through headers must leave the path and its query as they were.
    EXPECT_EQ(Text(*request->GetPath()), "/bucket/key?list-type=2");

    // The same configuration is used again with a new request, since the first request already
    // carries signature headers.
    config.SetSignatureType(SignatureType::HttpRequestViaQueryParams);
    config.SetExpirationInSeconds(60);
    auto presigned = MakeRequest("/bucket/key");
    Signed query;
    ASSERT_TRUE(signer.SignRequest(presigned, config, query.Callback()));
    ASSERT_EQ(query.calls, 1);
    EXPECT_EQ(query.error, 0);
    const std::string path = Text(*presigned->GetPath());
    EXPECT_NE(path.find("X-Crv-Signature="), std::string::npos) << path;
    EXPECT_NE(path.find("X-Crv-Expires=60"), std::string::npos) << path;
    // With query signing the signature goes into the path, so no Authorization header may appear.
    EXPECT_EQ(HeaderValue(*presigned, "Authorization"), "");
}

TEST_F(ObjectLayerAuthTest, SignerRefusesBadConfigurationsAndReportsFailedApplication) {
    using namespace SignerTest;
    Sigv4HttpRequestSigner signer;
    // No region, service or credentials are set, so the signer has to refuse before it starts.
    TavSigningConfig bare;
    auto request = MakeRequest("/");
    Signed refused;
    // Cleared first, so the error read below must come from this call.
    tav_reset_error();
    EXPECT_FALSE(signer.SignRequest(request, bare, refused.Callback()));
    EXPECT_EQ(tav_last_error(), TAV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(refused.calls, 0);
    // The signer shares ownership of the request while it works; after a refusal the test must be
    // the sole owner again.
    EXPECT_EQ(request.use_count(), 1);

    // A signature that cannot be added to the request is an error for the caller, not a success.
    TavSigningConfig config;
    Configure(config);
    // A copy of the current table with one entry replaced, so the other message functions work as
    // usual and the failure comes when a header is added.
    tav_signing_http_message_functions failing = *tav_signing_get_http_message_functions();
    ASSERT_TRUE(failing.available);
    failing.add_header = [](tav_http_message *, tav_byte_cursor, tav_byte_cursor) {
        return tav_raise_error(TAV_ERROR_OOM);
    };
    // This replaces a table shared by other signing in the process and points it at a local
    // variable. It must be put back before the variable goes out of scope. That is why the result
    // is stored and asserted after the restore: a failing ASSERT returns from the test at once.
    const tav_signing_http_message_functions *previous = tav_signing_set_http_message_functions(&failing);
    Signed failed;
    const bool started = signer.SignRequest(request, config, failed.Callback());
    tav_signing_set_http_message_functions(previous);
    ASSERT_TRUE(started);
    EXPECT_EQ(failed.calls, 1);
    // Signing did start, so the failure arrives through the callback and not through the return
    // value.
    EXPECT_EQ(failed.error, TAV_ERROR_OOM);
    EXPECT_EQ(HeaderValue(*request, "Authorization"), "");
}
