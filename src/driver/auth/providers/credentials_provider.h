// The base of the driver's own credentials providers (the SAML, JWT, OIDC and device-flow sign-ins)
// and the helpers they share: the emptiness and expiry tests, the endpoint overrides of the token
// and role services, requests to identity providers, JSON bodies, a search of SAML
// attributes, a hash key over connection settings, the JSON form of credentials and the encryption
// of cached content.
//
// Secrets: every provider holds, for its life, the secret keys of the settings it was built with
// (SecretValuesOf: a profile's keys among them) and the latest kKeptSecrets secrets its sign-in
// obtained (KeepSecret: tokens, an assertion), so that a refusal that repeats one shows it as stars
// (secret_registry.h); the credentials a connection's provider yields are kept by
// SecretKeepingCredentialsProvider, which the connection wraps around it.
//
// Refresh rule of every provider: GetTAVCredentials holds the provider's mutex for the whole call;
// when the cached credentials are empty or expire in under 120000 ms it signs in again (on the
// caller's thread, network exchanges included) and keeps the result; an exception of the sign-in
// reaches the caller and leaves the previous credentials in place.
#ifndef QUARRY_DRIVER_AUTH_PROVIDERS_CREDENTIALS_PROVIDER_H
#define QUARRY_DRIVER_AUTH_PROVIDERS_CREDENTIALS_PROVIDER_H

#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tav/core/auth/tav_credentials.h>
#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/client/client_configuration.h>
#include <tav/core/http/http_client.h>
#include <tav/core/http/http_request.h>
#include <tav/core/http/http_response.h>
#include <tav/core/http/http_types.h>
#include <tav/core/utils/crypto/crypto_buf.h>
#include <tav/core/utils/json/json_serializer.h>
#include <tav/core/utils/xml/xml_serializer.h>

#include "connection_settings.h"
#include "secret_registry.h"

class CredentialsProvider : public Tav::Auth::TAVCredentialsProvider {
public:
    explicit CredentialsProvider(const ConnectionSettings& settings);
    ~CredentialsProvider() override;

    Tav::Auth::TAVCredentials GetTAVCredentials() override = 0;
    // Throws std::runtime_error with the validation message when a key the type needs is missing.
    virtual void ValidateConnectionParameters(const ConnectionSettings& settings) = 0;

protected:
    // The refresh rule for subclasses: under the mutex, `signIn` when the cached credentials are
    // empty or expiring, then a copy of the cache.
    Tav::Auth::TAVCredentials GetCredentialsRefreshing(const std::function<Tav::Auth::TAVCredentials()>& signIn);
    // Registers a secret the sign-in obtained (a token, an assertion) for as long as it is among the
    // provider's latest kKeptSecrets.
    void KeepSecret(const std::string& value) { obtained_.Keep(value); }

    ConnectionSettings settings_;
    Tav::Auth::TAVCredentials credentials_;
    std::mutex mutex_;

private:
    SecretHold settingsSecrets_;
    SecretHold obtained_{kKeptSecrets};
};

// The provider a connection uses, around the one its sign-in type built: the secret key and session
// token of the credentials it yields are registered (secret_registry.h) while they are among its
// latest kKeptSecrets values, so that a request signed with them, or with those of the refresh
// before, whose refusal repeats them shows them as stars. Everything else is the inner provider's.
class SecretKeepingCredentialsProvider : public Tav::Auth::TAVCredentialsProvider {
public:
    explicit SecretKeepingCredentialsProvider(std::shared_ptr<Tav::Auth::TAVCredentialsProvider> inner);

    Tav::Auth::TAVCredentials GetTAVCredentials() override;
    bool IsTimeToRefresh(int64_t reloadFrequencyMs) override { return inner_->IsTimeToRefresh(reloadFrequencyMs); }
    void Reload() override { inner_->Reload(); }

private:
    const std::shared_ptr<Tav::Auth::TAVCredentialsProvider> inner_;
    SecretHold yielded_{kKeptSecrets};
};

// `provider` inside a SecretKeepingCredentialsProvider; a null provider stays null.
std::shared_ptr<Tav::Auth::TAVCredentialsProvider> KeepingSecrets(
    std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider);

// Empty access key id or empty secret key (the session token is not looked at).
bool IsCredentialsEmpty(const Tav::Auth::TAVCredentials& credentials);
// Less than 120000 ms left (expired credentials included).
bool IsExpiresSoon(const Tav::Auth::TAVCredentials& credentials);

// "PylonEndpointOverride" / "CorbelEndpointOverride", when set, become the configuration's
// endpoint override.
void InitializePylonEndpoint(ConnectionSettings& settings, Tav::Client::ClientConfiguration& configuration);
void InitializeCBEndpoint(ConnectionSettings& settings, Tav::Client::ClientConfiguration& configuration);

// The text of a failed call of a sign-in to one of the services behind it (`service`, as the user
// knows it: "the token service", "the role service", "the sign-on portal", ...): when the
// service answered, "<exception>: <message> (HTTP response code: <status>)"; when no answer came
// (no status: the connection was refused, the host unknown, the wait too long), "Could not reach
// <service> (<the transport's reason>)", such as "Could not reach the token service (curlCode: 7,
// Couldn't connect to server)".
template <typename Error>
std::string ServiceCallErrorText(const Error& error, const std::string& service) {
    if (error.GetResponseCode() == Tav::Http::HttpResponseCode::REQUEST_NOT_MADE) {
        return "Could not reach " + service + " (" + error.GetMessage() + ")";
    }
    return error.GetExceptionName() + ": " + error.GetMessage() +
           " (HTTP response code: " + std::to_string(static_cast<int>(error.GetResponseCode())) + ")";
}

// A request with the given headers; the body is attached for POST only. Marked sensitive: an HTTP
// trace never shows its body or its reply's.
std::shared_ptr<Tav::Http::HttpRequest> CreateHttpRequest(Tav::Http::HttpMethod method, const std::string& url,
                                                          const std::unordered_map<std::string, std::string>& headers,
                                                          const std::string& body);
// The response of a 200 or 202 exchange. Transport failure: std::runtime_error with the client's
// message; 401/403: SqlException "Could not authenticate the user" (HY000); any other status:
// std::runtime_error "Request failed. Please check connection settings.".
std::shared_ptr<Tav::Http::HttpResponse> SendHttpRequest(std::shared_ptr<Tav::Http::HttpClient> client,
                                                         const std::shared_ptr<Tav::Http::HttpRequest>& request);
// Everything still readable from the stream.
std::string GetRequestBodyAsString(std::iostream& stream);
// The body as JSON, or SqlException (HY000) with the parser's message.
Tav::Utils::Json::JsonValue GetResponseBodyAsJsonOrThrow(const std::shared_ptr<Tav::Http::HttpResponse>& response);
// A compact JSON object of the entries, every value a JSON string ("12345" stays a string).
std::string CreateJsonRequestBody(const std::unordered_map<std::string, std::string>& values);

// seed ^= hash(s) + 0x9e3779b9 + (seed << 6) + (seed >> 2), with the standard library's string hash.
uint64_t HashCombine(uint64_t& seed, const std::string& value);
uint64_t GetHashKeyFromParams(std::vector<std::string> keys, const ConnectionSettings& settings);
uint64_t GetHashKeyFromParams(std::vector<std::string> keys, const ConnectionSettings& settings,
                              const std::vector<std::string>& extraValues);

// {"AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration"} as a small JSON document.
std::string TavCredsToJsonString(const Tav::Auth::TAVCredentials& credentials);
// The credentials of such a document when complete and valid for at least 120000 ms more.
std::pair<bool, Tav::Auth::TAVCredentials> ExtractCredentialsFromFile(const std::string& jsonText);

// Appends the texts of the child elements of every element named `elementName` whose attribute
// `attributeName` equals `attributeValue`, depth first; with `ignorePrefix` a namespace prefix of
// the element name is disregarded.
void getXmlAttributeValues(const Tav::Utils::Xml::XmlNode& node, const std::string& elementName,
                           const std::string& attributeName, const std::string& attributeValue,
                           std::vector<std::string>& out, bool ignorePrefix);

// AES-256-GCM content of the token caches: key, 12-byte IV, 16-byte tag and the ciphertext.
struct EncryptedContent {
    EncryptedContent(const Tav::Utils::CryptoBuffer& key, const Tav::Utils::CryptoBuffer& iv,
                     const Tav::Utils::CryptoBuffer& tag, const std::string& ciphertext);
    // As read back from cache files: the key as 64 hexadecimal digits, IV and tag as raw bytes.
    EncryptedContent(const std::string& keyHex, const std::string& ivBytes, const std::string& tagBytes,
                     const std::string& ciphertext);

    Tav::Utils::CryptoBuffer key;
    Tav::Utils::CryptoBuffer iv;
    Tav::Utils::CryptoBuffer tag;
    std::string ciphertext;
};

// Encrypts with a key of 64 hexadecimal digits and a fresh random IV. A key of another length gives
// a record without ciphertext.
EncryptedContent EncryptString(const std::string& plaintext, const std::string& keyHex);
// The plaintext; throws std::runtime_error "Decryption failed: the content is not authentic." when
// the key, IV or tag do not verify (no bytes of a failed decryption are returned).
std::string DecryptString(const EncryptedContent& content);

#endif
