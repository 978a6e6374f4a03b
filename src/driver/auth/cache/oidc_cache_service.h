// The encrypted token cache of the OIDC sign-ins: a small key-to-value map kept between connections
// and processes in three files under "$HOME/.quarry-odbc": <hash><suffix>.cache (AES-256-GCM
// ciphertext), .iv (12 bytes) and .tag (16 bytes). <hash> is the decimal hash of the values of the
// flow's connection keys and extra values, so each configuration has its own files. The key is
// the user's random token-cache key (token_cache_key.h), never anything derived from settings or
// names; the directory is private to the user (0700) and every file is created with mode 0600.
//
// One object serves one sign-in on one thread. Save and Load take exclusive advisory locks on the
// three files (".cache", ".iv", ".tag", in that order) for the call, so processes never see a
// half-written set. Neither ever throws: a failure is logged at ERROR and the map is left as it
// was, so the sign-in goes on as with an empty cache.
//
// The rule of every sign-in cache, in files or in memory: a cache of a credential or a fetched
// document is keyed by the trust it was fetched under (TrustHashValues among the key's extra
// values: whether the server's certificate was verified, and the trust anchors). What came over a
// connection that checked nothing may have come from anyone on the way, so it never serves a
// connection that checks; connections that trust alike still share. Keyed so: the discovery
// documents ("_oidc_config"), the identity provider's tokens ("_oidc_idp") and the identity
// centre's tokens ("_oidc_vsb" and the entry in the driver's process-wide cache).
#ifndef QUARRY_DRIVER_AUTH_CACHE_OIDC_CACHE_SERVICE_H
#define QUARRY_DRIVER_AUTH_CACHE_OIDC_CACHE_SERVICE_H

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tav/core/client/client_configuration.h>

#include "connection_settings.h"
#include "driver.h"

extern const char CACHE_PATH_RELATIVE[];  // ".quarry-odbc"

// An identity token with its refresh token (may be empty) and its expiry.
class TokenCacheEntry : public CacheEntry {
public:
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
    TokenCacheEntry(std::string idToken, std::string refreshToken, TimePoint expiration)
        : idToken(std::move(idToken)), refreshToken(std::move(refreshToken)), expiration(expiration) {}

    std::string idToken;
    std::string refreshToken;
    TimePoint expiration;
};

class OidcCacheService {
public:
    // `hashParameters` is kept by reference and must outlive the object.
    OidcCacheService(const ConnectionSettings& settings, const std::vector<std::string>& hashParameters,
                     std::string fileSuffix, std::vector<std::string> extraHashValues);

    void Set(const std::string& key, const std::string& value);
    // "" when absent (nothing is inserted).
    std::string Get(const std::string& key) const;
    bool Has(const std::string& key) const;
    void Remove(const std::string& key);
    void Clear();

    // The encryption key (64 hexadecimal digits) and the files' base path; creates the directory.
    // Throws std::runtime_error ("HOME environment variable not set", a directory or key-file error).
    std::pair<std::string, std::string> GetCacheFileInfo() const;

    // Writes every entry (a fresh IV each time).
    void Save();
    // Replaces the entries with the files' content when it decrypts to a JSON object; otherwise logs
    // "Failed to parse json in cache" and keeps them.
    void Load();

    // Load, then the entry of "id_token", "refresh_token" and "expiration"; empty when the cache
    // holds no identity token, or holds one whose expiration is not a decimal number of seconds
    // (a malformed entry is a miss, logged at ERROR, and the sign-in writes a good one).
    std::shared_ptr<TokenCacheEntry> LoadTokenEntry();
    // Sets the three entries (expiration in whole seconds) and saves; an empty pointer does nothing.
    void SaveTokenEntry(const std::shared_ptr<TokenCacheEntry>& entry);

    // The plaintext layout of the ".cache" file: "{", entries as "\n\t\"key\" : \"value\"" joined by
    // ",", then "\n}".
    static std::string Serialize(const std::map<std::string, std::string>& entries);

private:
    std::map<std::string, std::string> entries_;
    const ConnectionSettings& settings_;
    const std::vector<std::string>& hashParameters_;
    std::string fileSuffix_;
    std::vector<std::string> extraHashValues_;
};

// The trust of a request as extra values of a cache key: "verified" or "unverified", the CA path,
// the CA file, from a configuration set up by InitializeClientCertificate (service clients) or
// InitializeClientCertificateForIdP (identity-provider requests). Every cache entry is keyed by it,
// so that what one trust fetched serves only connections that trust the same way.
std::vector<std::string> TrustHashValues(const Tav::Client::ClientConfiguration& configuration);

// Whole seconds since the epoch of a decimal text, or false when the text is not one (optional
// sign, digits only, within range).
bool ParseEpochSeconds(const std::string& text, long long& seconds);

#endif
