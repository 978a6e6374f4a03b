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
// document is keyed by where it came from and how that exchange was checked (CacheTrust, a
// constructor argument, so that no cache can be keyed without it): the endpoint the exchange
// went to, "verified" only when it went over TLS ("https") with the server's certificate verified,
// and the trust anchors. A value fetched from one server never serves a connection that names
// another; one that came over a connection that checked nothing (certificate checks off, or plain
// "http") may have come from anyone on the way, so it never serves a connection that checks;
// connections that fetch alike still share. Keyed so: the discovery documents ("_oidc_config") and
// the identity provider's tokens ("_oidc_idp"), both by the discovery address with its scheme
// (also among their hashed connection keys), and the identity centre's tokens ("_oidc_vsb" and
// the entry in the driver's process-wide cache) by the Portico OIDC endpoint its client resolves
// ("PorticoOIDCEndpointOverride", or the default of "TavRegion").
#ifndef QUARRY_DRIVER_AUTH_CACHE_OIDC_CACHE_SERVICE_H
#define QUARRY_DRIVER_AUTH_CACHE_OIDC_CACHE_SERVICE_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// Where a cached value is fetched from and how that exchange is checked.
class CacheTrust {
public:
    // An exchange of the service clients with `endpoint` (the address their endpoint rules resolve):
    // certificates checked as "VerifySSL" says, against the connection's trust anchors.
    static CacheTrust ForServiceClient(const ConnectionSettings& settings, std::string endpoint);
    // An identity-provider request to `url`: certificates checked as "SSL_Insecure" says.
    static CacheTrust ForIdentityProvider(const ConnectionSettings& settings, std::string url);

    const std::string& Endpoint() const { return endpoint_; }
    // Whether the exchange authenticated its server: TLS ("https", in any letter case) with the
    // certificate verified. Plain "http" is never verified, whatever the settings say.
    bool Verified() const { return verified_; }
    // What a cache key folds in: the endpoint, "verified" or "unverified", the trust anchors file.
    std::vector<std::string> HashValues() const;

private:
    CacheTrust(std::string endpoint, bool verifyPeer, std::string anchors);

    std::string endpoint_;
    bool verified_;
    std::string anchors_;
};

class OidcCacheService {
public:
    // `hashParameters` is kept by reference and must outlive the object. The key folds in the values
    // of `hashParameters`, then `extraHashValues`, then the trust's values.
    OidcCacheService(const ConnectionSettings& settings, const std::vector<std::string>& hashParameters,
                     std::string fileSuffix, const CacheTrust& trust, std::vector<std::string> extraHashValues = {});

    // The key's hash: the decimal digits of the files' names; also the key of an entry of the same
    // flow kept in memory, so that both are keyed alike.
    uint64_t KeyHash() const;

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
    // Replaces the entries with the files' content when it decrypts to a JSON object. An empty cache
    // file (one never written: the first use makes the files empty) holds nothing: the entries are
    // kept and nothing is logged. Otherwise logs "Failed to parse json in cache" and keeps them.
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
    std::vector<std::string> extraHashValues_;  // the caller's values, then the trust's
};

// Whole seconds since the epoch of a decimal text, or false when the text is not one (optional
// sign, digits only, within range).
bool ParseEpochSeconds(const std::string& text, long long& seconds);

#endif
