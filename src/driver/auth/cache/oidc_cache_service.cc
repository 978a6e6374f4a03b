/*
 * Keeps a sign-in's tokens or documents as a text map in encrypted files that later connections
 * and processes can reuse. The constructor joins the caller's extra values with those of a
 * CacheTrust, and the hash over them and the connection keys names the files. Save serialises and
 * encrypts the map under three file locks; Load takes the same locks, decrypts and replaces the
 * map only when the content proves good. LoadTokenEntry and SaveTokenEntry put a token entry on
 * top of these, with its expiry as decimal seconds.
 */
#include "auth/cache/oidc_cache_service.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <tav/core/utils/json/json_serializer.h>

#include "auth/providers/credentials_provider.h"
#include "auth/cache/unix_file_lock.h"
#include "auth/cache/token_cache_key.h"
#include "client_options.h"
#include "logger.h"
#include "text_utils.h"

// A namespace-scope const would be local to this file; the extern declaration in the header is
// what makes it visible elsewhere.
const char CACHE_PATH_RELATIVE[] = ".quarry-odbc";

namespace {

// Passed to each of the three locks separately, not shared among them.
constexpr int kLockTimeoutSeconds = 120;

std::string JsonString(const std::string& text) {
    return "\"" + JsonEscape(text) + "\"";
}

}  // namespace

namespace {

bool IsTls(const std::string& endpoint) {
    static const char kScheme[] = "https://";
    const size_t length = sizeof kScheme - 1;
    if (endpoint.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
        if (ToAsciiLower(endpoint[i]) != kScheme[i]) return false;
    }
    return true;
}

}  // namespace

// IsTls reads the member, not the parameter, which has been moved from by then. This relies on
// endpoint_ being declared before verified_, since members are initialised in declaration order.
CacheTrust::CacheTrust(std::string endpoint, bool verifyPeer, std::string anchors)
    : endpoint_(std::move(endpoint)), verified_(verifyPeer && IsTls(endpoint_)), anchors_(std::move(anchors)) {}

CacheTrust CacheTrust::ForServiceClient(const ConnectionSettings& settings, std::string endpoint) {
    return CacheTrust(std::move(endpoint), ServiceClientsVerifyPeer(settings), TrustAnchorFile(settings));
}

CacheTrust CacheTrust::ForIdentityProvider(const ConnectionSettings& settings, std::string url) {
    return CacheTrust(std::move(url), IdentityProviderVerifiesPeer(settings), TrustAnchorFile(settings));
}

// These texts and their order feed the file-name hash. Changing either makes existing caches
// unreachable under their old names.
std::vector<std::string> CacheTrust::HashValues() const {
    return {endpoint_, verified_ ? "verified" : "unverified", anchors_};
}

bool ParseEpochSeconds(const std::string& text, long long& seconds) {
    if (text.empty()) return false;
    size_t start = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (start == text.size()) return false;
    // Checked by hand because strtoll would skip leading blanks and stop quietly at a trailing
    // letter: " 12" and "12a" are both refused here.
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number. "9223372036854775808", one above the 64-bit maximum, is refused this
    // way, and seconds stays untouched.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end != text.c_str() + text.size()) return false;
    seconds = value;
    return true;
}

OidcCacheService::OidcCacheService(const ConnectionSettings& settings, const std::vector<std::string>& hashParameters,
                                   std::string fileSuffix, const CacheTrust& trust,
                                   std::vector<std::string> extraHashValues)
    : settings_(settings),
      hashParameters_(hashParameters),
      fileSuffix_(std::move(fileSuffix)),
      extraHashValues_(std::move(extraHashValues)) {
    // Appended after the caller's values, so the trust is part of every key this object computes.
    const std::vector<std::string> trustValues = trust.HashValues();
    extraHashValues_.insert(extraHashValues_.end(), trustValues.begin(), trustValues.end());
}

uint64_t OidcCacheService::KeyHash() const {
    return GetHashKeyFromParams(hashParameters_, settings_, extraHashValues_);
}

void OidcCacheService::Set(const std::string& key, const std::string& value) {
    entries_[key] = value;
}

// An absent key and an empty value look alike here; use Has to tell them apart.
std::string OidcCacheService::Get(const std::string& key) const {
    const auto found = entries_.find(key);
    return found == entries_.end() ? std::string() : found->second;
}

bool OidcCacheService::Has(const std::string& key) const {
    return entries_.count(key) != 0;
}

void OidcCacheService::Remove(const std::string& key) {
    entries_.erase(key);
}

void OidcCacheService::Clear() {
    entries_.clear();
}

std::pair<std::string, std::string> OidcCacheService::GetCacheFileInfo() const {
    const uint64_t hash = KeyHash();
    const char* home = std::getenv("HOME");
    if (home == nullptr) throw std::runtime_error("HOME environment variable not set");
    const std::string directory = std::string(home) + "/" + CACHE_PATH_RELATIVE;
    std::string key;
    // Logs and rethrows, so Save and Load add a second line of their own. The missing HOME is
    // thrown before this block and gets only theirs.
    try {
        key = LoadOrCreateTokenCacheKey(directory);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Failed to create cache directory: ") + e.what());
        throw;
    }
    return {key, directory + "/" + std::to_string(hash) + fileSuffix_};
}

// The map iterates in key order, so equal maps give equal text, with "expiration" ahead of
// "id_token". An empty map gives just the two braces on separate lines.
std::string OidcCacheService::Serialize(const std::map<std::string, std::string>& entries) {
    std::string text = "{";
    bool first = true;
    for (const auto& [key, value] : entries) {
        if (!first) text += ",";
        first = false;
        text += "\n\t" + JsonString(key) + " : " + JsonString(value);
    }
    return text + "\n}";
}

void OidcCacheService::Save() {
    try {
        const auto [key, base] = GetCacheFileInfo();
        // Load takes the locks in this same order; a different order in one of them could leave
        // two processes each waiting for the other.
        UnixFileLock cacheFile(base + ".cache", kLockTimeoutSeconds);
        UnixFileLock ivFile(base + ".iv", kLockTimeoutSeconds);
        UnixFileLock tagFile(base + ".tag", kLockTimeoutSeconds);
        const EncryptedContent content = EncryptString(Serialize(entries_), key);
        // Runs before the first write, so a failed encryption leaves the files' old content in
        // place.
        if (content.iv.GetLength() == 0) throw std::runtime_error("Failed to encrypt the cache content");
        // The length is passed explicitly because the bytes are binary and may contain zeros.
        ivFile.SetFileContent(
            std::string(reinterpret_cast<const char*>(content.iv.GetUnderlyingData()), content.iv.GetLength()));
        tagFile.SetFileContent(
            std::string(reinterpret_cast<const char*>(content.tag.GetUnderlyingData()), content.tag.GetLength()));
        // Written last: if a first save fails before this point, the ciphertext is still empty and
        // Load treats it as a plain miss.
        cacheFile.SetFileContent(content.ciphertext);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Failed to save cache: ") + e.what());
    }
}

void OidcCacheService::Load() {
    try {
        const auto [key, base] = GetCacheFileInfo();
        UnixFileLock cacheFile(base + ".cache", kLockTimeoutSeconds);
        UnixFileLock ivFile(base + ".iv", kLockTimeoutSeconds);
        UnixFileLock tagFile(base + ".tag", kLockTimeoutSeconds);
        const std::string ciphertext = cacheFile.GetFileContent();
        const std::string iv = ivFile.GetFileContent();
        const std::string tag = tagFile.GetFileContent();
        // A cache that was never written (its files made empty by the locks above) holds nothing: a
        // miss, no error.
        if (ciphertext.empty()) return;
        // Declared outside the inner try so that a failed decryption goes on to the JSON check
        // below, which logs it and keeps the map.
        std::string plaintext;
        try {
            plaintext = DecryptString(EncryptedContent(key, iv, tag, ciphertext));
        } catch (const std::exception&) {
            plaintext.clear();  // not authentic (changed, truncated, another key): nothing of it is used
        }
        const Tav::Utils::Json::JsonValue json(plaintext);
        if (!json.WasParseSuccessful() || !json.View().IsObject()) {
            LOG_ERROR("Failed to parse json in cache");
            return;
        }
        // Cleared only now, after every check has passed; entries are replaced, not merged.
        entries_.clear();
        for (const auto& [name, value] : json.View().GetAllObjects()) {
            // A value that is not a string is kept as empty text. An expiration stored as a bare
            // number therefore passes Has but fails ParseEpochSeconds, and the token entry is
            // ignored.
            entries_[name] = value.IsString() ? value.AsString() : std::string();
        }
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Failed to load cache: ") + e.what());
    }
}

// Does not compare the expiry with the clock: an expired entry is returned too, and the caller
// must check it. Since a failed Load keeps the map, values set earlier on this object can still be
// served.
std::shared_ptr<TokenCacheEntry> OidcCacheService::LoadTokenEntry() {
    Load();
    if (!Has("id_token") || !Has("expiration")) return nullptr;
    long long seconds = 0;
    if (!ParseEpochSeconds(Get("expiration"), seconds)) {
        LOG_ERROR("Cached token entry has no valid expiration; it is ignored");
        return nullptr;
    }
    return std::make_shared<TokenCacheEntry>(
        Get("id_token"), Get("refresh_token"),
        TokenCacheEntry::TimePoint(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(seconds))));
}

void OidcCacheService::SaveTokenEntry(const std::shared_ptr<TokenCacheEntry>& entry) {
    if (!entry) return;
    Set("id_token", entry->idToken);
    Set("refresh_token", entry->refreshToken);
    // The cast drops the fraction: 1700000000.9 seconds is stored as "1700000000", so a cached
    // token expires slightly early rather than late.
    Set("expiration",
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(entry->expiration.time_since_epoch()).count()));
    Save();
}
