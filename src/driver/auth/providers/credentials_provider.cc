/*
 * Gives credential providers what they share: reuse of temporary credentials, HTTP exchanges with
 * identity providers, hash keys over settings, a JSON form of credentials, XML attribute lookup
 * and AES-GCM encryption. GetCredentialsRefreshing guards the stored credentials with a mutex and
 * runs the given sign-in only when they are empty or close to expiry. ExtractCredentialsFromFile
 * reads back the fields that TavCredsToJsonString writes and applies the same expiry margin.
 * EncryptedContent carries the key, IV and tag along with the ciphertext, because DecryptString
 * needs all four.
 */
#include "auth/providers/credentials_provider.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <tav/core/http/http_client_factory.h>
#include <tav/core/utils/crypto/cipher.h>
#include <tav/core/utils/crypto/crypto_stream.h>
#include <tav/core/utils/crypto/factories.h>
#include <tav/core/utils/date_time.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/stream/response_stream.h>

#include "logger.h"
#include "sql_exception.h"
#include "text_utils.h"

namespace {
// Two minutes of margin, shared by IsExpiresSoon and ExtractCredentialsFromFile so that both draw
// the line at the same point.
constexpr int64_t kExpiresSoonMs = 120000;
constexpr size_t kCipherBufferSize = 1024;

}  // namespace

CredentialsProvider::CredentialsProvider(const ConnectionSettings& settings) : settings_(settings) {
    settingsSecrets_.HoldOnly(SecretValuesOf(settings));
}

CredentialsProvider::~CredentialsProvider() = default;

SecretKeepingCredentialsProvider::SecretKeepingCredentialsProvider(
    std::shared_ptr<Tav::Auth::TAVCredentialsProvider> inner)
    : inner_(std::move(inner)) {}

Tav::Auth::TAVCredentials SecretKeepingCredentialsProvider::GetTAVCredentials() {
    Tav::Auth::TAVCredentials credentials = inner_->GetTAVCredentials();
    // Those of the request before stay the latest but one: a value held already only moves up.
    yielded_.Keep(credentials.GetSecretKey());
    yielded_.Keep(credentials.GetSessionToken());
    return credentials;
}

std::shared_ptr<Tav::Auth::TAVCredentialsProvider> KeepingSecrets(
    std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider) {
    // A null provider stays null instead of being wrapped, so callers can still test the result; a
    // wrapper around null would fail only at its first request.
    if (!provider) return provider;
    return std::make_shared<SecretKeepingCredentialsProvider>(std::move(provider));
}

Tav::Auth::TAVCredentials CredentialsProvider::GetCredentialsRefreshing(
    const std::function<Tav::Auth::TAVCredentials()>& signIn) {
    // The lock stays held through signIn, so threads that arrive meanwhile wait and then reuse the
    // new credentials. signIn must therefore not call this method on the same object: std::mutex
    // is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    // If signIn throws, the assignment does not happen: the old credentials stay stored and the
    // next call tries again.
    if (IsCredentialsEmpty(credentials_) || IsExpiresSoon(credentials_)) credentials_ = signIn();
    return credentials_;
}

bool IsCredentialsEmpty(const Tav::Auth::TAVCredentials& credentials) {
    return credentials.GetAccessKeyId().empty() || credentials.GetSecretKey().empty();
}

bool IsExpiresSoon(const Tav::Auth::TAVCredentials& credentials) {
    // Credentials already expired give a negative difference and also count. With 90 seconds left,
    // 90000 is below 120000 and the answer is true; with exactly 120000 left it is false.
    return (credentials.GetExpiration() - Tav::Utils::DateTime::Now()).count() < kExpiresSoonMs;
}

void InitializePylonEndpoint(ConnectionSettings& settings, Tav::Client::ClientConfiguration& configuration) {
    if (settings.IsParamMissing("PylonEndpointOverride")) return;
    const std::string endpoint = settings.GetParameter("PylonEndpointOverride");
    LOG_TRACE("[AUTH] Using custom PYLON endpoint:", endpoint);
    configuration.endpointOverride = endpoint;
}

void InitializeCBEndpoint(ConnectionSettings& settings, Tav::Client::ClientConfiguration& configuration) {
    if (settings.IsParamMissing("CorbelEndpointOverride")) return;
    const std::string endpoint = settings.GetParameter("CorbelEndpointOverride");
    LOG_TRACE("[AUTH] Using custom CB endpoint:", endpoint);
    configuration.endpointOverride = endpoint;
}

std::shared_ptr<Tav::Http::HttpRequest> CreateHttpRequest(Tav::Http::HttpMethod method, const std::string& url,
                                                          const std::unordered_map<std::string, std::string>& headers,
                                                          const std::string& body) {
    std::shared_ptr<Tav::Http::HttpRequest> request =
        Tav::Http::CreateHttpRequest(url, method, Tav::Utils::Stream::DefaultResponseStreamFactoryMethod);
    if (!request) throw std::runtime_error("Failed to create the HTTP request.");
    // Identity-provider pages, forms and token replies carry passwords, assertions and tokens: whichever
    // HTTP client sends the request, its trace shows the bodies' sizes only.
    request->SetSensitiveBody(true);
    for (const auto& [name, value] : headers) request->SetHeaderValue(name, value);
    if (method == Tav::Http::HttpMethod::HTTP_POST) {
        auto stream = std::make_shared<std::stringstream>();
        *stream << body;
        request->AddContentBody(stream);
    }
    return request;
}

std::shared_ptr<Tav::Http::HttpResponse> SendHttpRequest(std::shared_ptr<Tav::Http::HttpClient> client,
                                                         const std::shared_ptr<Tav::Http::HttpRequest>& request) {
    LOG_DEBUG("[AUTH] Sending HTTP request to authentication provider");
    std::shared_ptr<Tav::Http::HttpResponse> response = client->MakeRequest(request, nullptr, nullptr);
    if (response->HasClientError()) {
        LOG_ERROR("[AUTH] HTTP client error: " + response->GetClientErrorMessage());
        throw std::runtime_error(response->GetClientErrorMessage());
    }
    const int code = static_cast<int>(response->GetResponseCode());
    // Only these two codes count as success; a 204, or a redirect that reaches this point, ends in
    // the general error at the bottom.
    if (code == 200 || code == 202) {
        LOG_DEBUG("[AUTH] HTTP request completed successfully");
        return response;
    }
    // Refused sign-ins are raised as an SQL error with state HY000, unlike the std::runtime_error
    // of the other failures here.
    if (code == 401 || code == 403) {
        LOG_ERROR("[AUTH] Authentication failed - unauthorized response from server");
        THROW_SQL_EXCEPTION("Could not authenticate the user", "HY000", -1);
    }
    LOG_ERROR("[AUTH] HTTP request failed with response code: " + std::to_string(code));
    throw std::runtime_error("Request failed. Please check connection settings.");
}

std::string GetRequestBodyAsString(std::iostream& stream) {
    std::ostringstream text;
    // Reads from the current position to the end, so a second call on the same stream returns an
    // empty string unless it is rewound.
    text << stream.rdbuf();
    return text.str();
}

Tav::Utils::Json::JsonValue GetResponseBodyAsJsonOrThrow(const std::shared_ptr<Tav::Http::HttpResponse>& response) {
    Tav::Utils::Json::JsonValue value(response->GetResponseBody());
    if (!value.WasParseSuccessful()) THROW_SQL_EXCEPTION(value.GetErrorMessage(), "HY000", -1);
    return value;
}

std::string CreateJsonRequestBody(const std::unordered_map<std::string, std::string>& values) {
    // Every value is a string: a password or code that looks like a number or a literal stays text.
    Tav::Utils::Json::JsonValue body;
    for (const auto& [key, value] : values) body.WithString(key, value);
    return body.View().WriteCompact(true);
}

uint64_t HashCombine(uint64_t& seed, const std::string& value) {
    const uint64_t h = static_cast<uint64_t>(std::hash<std::string>()(value));
    // The shifts mix in the earlier seed, which makes the result depend on the order of the
    // values. From a seed of 0 both shifts are 0, and the first step is just the hash plus the
    // constant.
    seed ^= h + 0x9e3779b9ULL + (seed << 6) + (seed >> 2);
    return seed;
}

uint64_t GetHashKeyFromParams(std::vector<std::string> keys, const ConnectionSettings& settings) {
    uint64_t seed = 0;
    // Only the values are hashed, not the key names, so the keys must come in the same order to
    // give the same result. An empty list gives 0.
    for (const std::string& key : keys) HashCombine(seed, settings.GetParameter(key));
    return seed;
}

uint64_t GetHashKeyFromParams(std::vector<std::string> keys, const ConnectionSettings& settings,
                              const std::vector<std::string>& extraValues) {
    // Continuing from this seed makes the result equal to one pass: keys {a, b} with the extra
    // value x fold in a's value, b's value and then x.
    uint64_t seed = GetHashKeyFromParams(std::move(keys), settings);
    for (const std::string& value : extraValues) HashCombine(seed, value);
    return seed;
}

std::string TavCredsToJsonString(const Tav::Auth::TAVCredentials& credentials) {
    // The field names and the ISO 8601 date must match what ExtractCredentialsFromFile looks for.
    const std::pair<const char*, std::string> fields[] = {
        {"AccessKeyId", credentials.GetAccessKeyId()},
        {"SecretAccessKey", credentials.GetSecretKey()},
        {"SessionToken", credentials.GetSessionToken()},
        {"Expiration", credentials.GetExpiration().ToGmtString(Tav::Utils::DateFormat::ISO_8601)},
    };
    std::string text = "{";
    for (const auto& [key, value] : fields) text += std::string("\n\t\"") + key + "\" : \"" + JsonEscape(value) + "\",";
    // Each field ends in a comma and the array is never empty, so this removes the last comma and
    // not the opening brace.
    text.pop_back();
    return text + "\n}";
}

std::pair<bool, Tav::Auth::TAVCredentials> ExtractCredentialsFromFile(const std::string& jsonText) {
    LOG_DEBUG("[AUTH] Extracting TAV credentials from cached file");
    const Tav::Utils::Json::JsonValue value(jsonText);
    if (!value.WasParseSuccessful()) {
        LOG_ERROR("[AUTH] Failed to parse cached credentials JSON file");
        return {false, Tav::Auth::TAVCredentials()};
    }
    const Tav::Utils::Json::JsonView view = value.View();
    // Presence is required, not content: an empty SessionToken passes this loop, a missing one
    // does not.
    for (const char* key : {"AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration"}) {
        if (!view.KeyExists(key)) {
            LOG_ERROR(std::string("[AUTH] Missing required credential parameter: ") + key);
            return {false, Tav::Auth::TAVCredentials()};
        }
    }
    const std::string expirationText = view.GetString("Expiration");
    const Tav::Utils::DateTime expiration(expirationText, Tav::Utils::DateFormat::ISO_8601);
    if (!expiration.WasParseSuccessful()) {
        LOG_ERROR("[AUTH] Failed to parse credential expiration date: " + expirationText);
        return {false, Tav::Auth::TAVCredentials()};
    }
    // More than 119999 is the same as at least 120000, the exact opposite of IsExpiresSoon, so
    // credentials accepted here are not already due for a refresh.
    if ((expiration - Tav::Utils::DateTime::Now()).count() > kExpiresSoonMs - 1) {
        return {true, Tav::Auth::TAVCredentials(view.GetString("AccessKeyId"), view.GetString("SecretAccessKey"),
                                                view.GetString("SessionToken"), expiration)};
    }
    LOG_DEBUG("[AUTH] Cached credentials have expired: " + expirationText);
    return {false, Tav::Auth::TAVCredentials()};
}

void getXmlAttributeValues(const Tav::Utils::Xml::XmlNode& node, const std::string& elementName,
                           const std::string& attributeName, const std::string& attributeValue,
                           std::vector<std::string>& out, bool ignorePrefix) {
    // Iterative over siblings, recursive into children: long sibling lists cost no stack.
    Tav::Utils::Xml::XmlNode current = node;
    // Siblings before the starting node are not visited, and matches are appended to out without
    // clearing it.
    while (!current.IsNull()) {
        std::string name = current.GetName();
        if (ignorePrefix) {
            // saml:Attribute becomes Attribute, so elementName has to be given without a prefix in
            // this mode.
            const size_t colon = name.rfind(':');
            if (colon != std::string::npos) name.erase(0, colon + 1);
        }
        if (current.HasChildren()) {
            if (name == elementName && current.GetAttributeValue(attributeName) == attributeValue) {
                Tav::Utils::Xml::XmlNode child = current.FirstChild();
                while (!child.IsNull()) {
                    out.push_back(child.GetText());
                    if (!child.HasNextNode()) break;
                    child = child.NextNode();
                }
            }
            // Runs for matching elements too, so a match nested in a match is also collected,
            // after the outer one's values.
            getXmlAttributeValues(current.FirstChild(), elementName, attributeName, attributeValue, out, ignorePrefix);
        }
        if (!current.HasNextNode()) break;
        current = current.NextNode();
    }
}

EncryptedContent::EncryptedContent(const Tav::Utils::CryptoBuffer& keyBytes, const Tav::Utils::CryptoBuffer& ivBytes,
                                   const Tav::Utils::CryptoBuffer& tagBytes, const std::string& text)
    : key(keyBytes), iv(ivBytes), tag(tagBytes), ciphertext(text) {}

// The strings differ in encoding: the key is hexadecimal text, while the IV and the tag are raw
// bytes taken as they are.
EncryptedContent::EncryptedContent(const std::string& keyHex, const std::string& ivBytes, const std::string& tagBytes,
                                   const std::string& text)
    : key(Tav::Utils::HashingUtils::HexDecode(keyHex)),
      iv(reinterpret_cast<const unsigned char*>(ivBytes.data()), ivBytes.size()),
      tag(reinterpret_cast<const unsigned char*>(tagBytes.data()), tagBytes.size()),
      ciphertext(text) {}

EncryptedContent EncryptString(const std::string& plaintext, const std::string& keyHex) {
    LOG_TRACE();
    Tav::Utils::CryptoBuffer key(Tav::Utils::HashingUtils::HexDecode(keyHex));
    std::shared_ptr<Tav::Utils::Crypto::SymmetricCipher> cipher = Tav::Utils::Crypto::CreateAES_GCMImplementation(key);
    // No cipher outside the SDK's lifetime: nothing is encrypted then.
    if (!cipher) return EncryptedContent(key, Tav::Utils::CryptoBuffer(), Tav::Utils::CryptoBuffer(), std::string());
    std::ostringstream sink;
    {
        Tav::Utils::Crypto::SymmetricCryptoStream stream(sink, Tav::Utils::Crypto::CipherMode::Encrypt, *cipher,
                                                         kCipherBufferSize, 0);
        stream << plaintext;
        // Finalize completes the encryption, so the tag is read only after it; the inner scope
        // ends the stream before sink is read.
        stream.Finalize();
    }
    // A failed cipher yields an empty IV, tag and text rather than an exception, so callers have
    // to check. Empty plaintext also gives empty ciphertext, but with an IV and a tag.
    if (!*cipher) return EncryptedContent(key, Tav::Utils::CryptoBuffer(), Tav::Utils::CryptoBuffer(), std::string());
    EncryptedContent content(key, cipher->GetIV(), cipher->GetTag(), sink.str());
    // The key is wiped only after content has been built from it; wiped earlier, content would
    // receive zeros.
    key.Zero();
    return content;
}

std::string DecryptString(const EncryptedContent& content) {
    LOG_TRACE();
    std::shared_ptr<Tav::Utils::Crypto::SymmetricCipher> cipher = Tav::Utils::Crypto::CreateAES_GCMImplementation(
        content.key, content.iv, content.tag, Tav::Utils::CryptoBuffer(0));
    if (!cipher) throw std::runtime_error("Decryption failed: no cipher is available.");
    std::ostringstream sink;
    {
        Tav::Utils::Crypto::SymmetricCryptoStream stream(sink, Tav::Utils::Crypto::CipherMode::Decrypt, *cipher,
                                                         kCipherBufferSize, 0);
        stream << content.ciphertext;
        // The tag can be verified only once all the ciphertext is in, so the cipher's state is
        // conclusive after this call and not before.
        stream.Finalize();
    }
    // Bytes whose tag did not verify are not the stored content: nothing of them leaves here.
    if (!*cipher) throw std::runtime_error("Decryption failed: the content is not authentic.");
    return sink.str();
}
