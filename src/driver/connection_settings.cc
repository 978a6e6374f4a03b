/*
 * Turns connection text and data source entries into one case-insensitive map of settings and
 * answers typed reads from it. A connection string is parsed into pairs, the DSN it names is
 * looked up keyword by keyword, and the constructor lays both over the built-in defaults before
 * the legacy key is translated. Values stay text throughout, so numbers and switches are checked
 * when they are read, not when they are stored. Reads and writes of a settings object share its
 * one mutex, which the defaults and legacy steps do not take and which must not be held when
 * calling a member that locks. The way back to text quotes values by the same brace rules the
 * parser undoes, and one table of secret keys decides what the log masks.
 */
#include "connection_settings.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "driver.h"
#include "driver_overrides.h"
#include "logger.h"
#include "text_utils.h"

namespace {

// Works on unsigned bytes so that the subtraction in CompareNoCase and the equality test in
// ContainsNoCase see values from 0 to 255, whatever the sign of plain char.
unsigned char FoldAscii(unsigned char c) {
    return static_cast<unsigned char>(ToAsciiLower(static_cast<char>(c)));
}

// strcasecmp over ASCII only, whatever locale the application set.
int CompareNoCase(const char* a, const char* b) {
    // Without the unsigned view a byte such as 0xE9 could count as -23 and sort before the ASCII
    // letters; here it counts as 233 and sorts after them.
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        const int d = FoldAscii(*x) - FoldAscii(*y);
        // Testing only *x for the end is enough: when d is 0 and *x is NUL, *y is NUL too. For
        // "UID" against "uidx" three pairs match, then 0 - 'x' gives -120, so the shorter text
        // sorts first.
        if (d != 0 || *x == 0) return d;
    }
}

// Passing c_str() makes the comparison end at the first NUL byte, the same rule the key order of
// KeyMap follows.
bool EqualsNoCase(const std::string& a, const char* b) {
    return CompareNoCase(a.c_str(), b) == 0;
}

// The number keys with a narrower range than the 32-bit one, as what takes them reads them
// unsigned: the proxy's port, which libcurl takes only from 0 to 65535, and the column sizes,
// reported as unsigned lengths. The clients' time-outs are not among them: a negative one widens
// without sign (-1 is 4294967295 ms, about 49.7 days, in effect no limit), and data sources carry
// -1 for that.
struct IntegerRange {
    // Matched without regard to case by GetAsInteger; both bounds are inclusive.
    const char* key;
    int32_t minimum;
    int32_t maximum;
};
constexpr int32_t kLargest = std::numeric_limits<int32_t>::max();
// GetAsInteger consults this table after its own 32-bit check, so a key without a row is held to
// the 32-bit range alone. With kLargest as maximum, a row narrows only the lower end.
constexpr IntegerRange kIntegerRanges[] = {
    {"ProxyPort", 0, 65535},
    {"StringColumnLength", 0, kLargest},
    {"ComplexTypeColumnLength", 0, kLargest},
};

// Both sides are folded, so the needle may be given in any case; "pwd" is found in "ProxyPWD".
bool ContainsNoCase(const std::string& text, std::string_view needle) {
    auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
        return FoldAscii(static_cast<unsigned char>(a)) == FoldAscii(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

// The key decides whether the value is masked, so a pair must be logged under its real key. The
// parser and the data source loader both log through here.
void LogConnectionAttributes(const std::string& key, const std::string& value) {
    if (IsSecretConnectionKey(key)) {
        LOG_INFO("Set attribute:", key, "to value: *****");
    } else {
        LOG_INFO("Set attribute:", key, "to value:", value);
    }
}

// Decides whether a parsed pair is dropped: a repeated key, or DSN together
// with FILEDSN or DRIVER. Every check runs and writes its own line.
bool IsDuplicated(const KeyMap& map, const std::string& key) {
    bool drop = false;
    // The lookup folds case, so "uid" after "UID" counts as repeated. The caller drops the later
    // pair, which means the first one in the string wins.
    if (map.find(key) != map.end()) {
        LOG_TRACE("key:", key, "is duplicated in the connection string.");
        drop = true;
    }
    const bool isDsn = EqualsNoCase(key, "DSN");
    // The conflict is tested from both sides because either key may come first: "FILEDSN=f;DSN=d"
    // keeps FILEDSN, and "DSN=d;FILEDSN=f" keeps DSN. DRIVER and DSN below follow the same rule.
    if ((isDsn && map.count("FILEDSN")) || (EqualsNoCase(key, "FILEDSN") && map.count("DSN"))) {
        LOG_TRACE("DSN_NAME and DSN_FILE are included in the connection string.");
        drop = true;
    }
    if ((isDsn && map.count("DRIVER")) || (EqualsNoCase(key, "DRIVER") && map.count("DSN"))) {
        LOG_TRACE("DSN_NAME and DRV_NAME are included in the connection string.");
        drop = true;
    }
    return drop;
}

// Covers what the parser would otherwise read differently: an unbraced value ends at ';', a
// leading '{' opens a quoted value, and outer blanks are trimmed. The emptiness test must come
// before front() and back(), which are undefined on an empty string.
bool NeedsBraces(const std::string& value) {
    if (value.find_first_of(";{}=") != std::string::npos) return true;
    return !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()));
}

// The data source keys in read order: a constant array, trivially
// destructible, since a connect still running while the process exits reads
// it (driver.h, "Process exit").
constexpr std::string_view kKeywordList[] = {"UID",
                                             "PWD",
                                             "SessionToken",
                                             "Catalog",
                                             "Schema",
                                             "Workgroup",
                                             "TavRegion",
                                             "EndpointOverride",
                                             "StreamingEndpointOverride",
                                             "PylonEndpointOverride",
                                             "CorbelEndpointOverride",
                                             "CaskEndpointOverride",
                                             "PorticoEndpointOverride",
                                             "PorticoOIDCEndpointOverride",
                                             "PorticoAdminEndpointOverride",
                                             "UseMultipleCaskThreads",
                                             "QueryExternalCatalogs",
                                             "UseSingleCatalogAndSchema",
                                             "CaskOutputLocation",
                                             "ResultFetcher",
                                             "UseResultsetStreaming",
                                             "EnableCaskFetcher",
                                             "RowsToFetchPerBlock",
                                             "Description",
                                             "CaskOutputEncOption",
                                             "CaskOutputEncKeywardKey",
                                             "AuthenticationType",
                                             "MinQueryExecutionPollingInterval",
                                             "MaxQueryExecutionPollingInterval",
                                             "QueryExecutionPollingIntervalMultiplier",
                                             "MaxPollDuration",
                                             "preferred_role",
                                             "duration",
                                             "TavProfile",
                                             "idp_tenant",
                                             "client_id",
                                             "client_secret",
                                             "login_url",
                                             "IdpWellKnownConfigurationUrl",
                                             "listen_port",
                                             "timeout",
                                             "ProxyHost",
                                             "ProxyPort",
                                             "ProxyUID",
                                             "ProxyPWD",
                                             "NonProxyHost",
                                             "UseProxy",
                                             "UseProxyForIdP",
                                             "CorbelEnabled",
                                             "idp_host",
                                             "idp_port",
                                             "app_id",
                                             "app_name",
                                             "web_identity_token",
                                             "role_session_name",
                                             "partner_spid",
                                             "ping_uri_param",
                                             "LoginToRP",
                                             "EnableResultReuse",
                                             "ReusedResultMaxAgeInMinutes",
                                             "portico_oidc_region",
                                             "portico_oidc_start_url",
                                             "portico_oidc_timeout",
                                             "portico_oidc_account_id",
                                             "portico_oidc_role_name",
                                             "portico_oidc_scopes",
                                             "portico_oidc_cache",
                                             "browser_azure_cache",
                                             "okta_cache",
                                             "VerifySSL",
                                             "SSL_Insecure",
                                             "TrustedCerts",
                                             "ConnectionTimeout",
                                             "RequestTimeout",
                                             "okta_mfa_wait_time",
                                             "okta_mfa_type",
                                             "okta_mfa_phone_number",
                                             "CaskResultBlockSize",
                                             "ExecutablePath",
                                             "ArgumentList",
                                             "StringColumnLength",
                                             "ComplexTypeColumnLength",
                                             "UseQueryToListTables",
                                             "UseWCharForStringTypes",
                                             "ApplicationRoleLocus",
                                             "WorkgroupLocus",
                                             "CustomerVsbApplicationLocus",
                                             "AccessRoleLocus",
                                             "JwtTipFileCache",
                                             "Scope",
                                             "IdpResponseTimeout"};

}  // namespace

KeyList Keywords() {
    return KeyList(kKeywordList);
}

// Two keys that differ only in letter case are neither less than the other, so the map treats them
// as one entry. Every lookup in a KeyMap gets its case folding from this.
bool CaseInsensitiveComp::operator()(const std::string& a, const std::string& b) const {
    return CompareNoCase(a.c_str(), b.c_str()) < 0;
}

namespace {

// The keys whose values the log never shows (IsSecretConnectionKey), and of them those that hold a
// secret a service's reply may repeat, whose values are registered (SecretValuesOf).
struct SecretKey {
    const char* key;
    // False means the value is masked in the log but left out of SecretValuesOf.
    bool registered;
};
// UID, client_id and CaskOutputEncKeywardKey contain none of the fragments IsSecretConnectionKey
// searches for, so only their rows here keep them masked.
constexpr SecretKey kSecretKeys[] = {
    {"PWD", true},      {"SessionToken", true}, {"client_secret", true}, {"web_identity_token", true},
    {"ProxyPWD", true}, {"UID", false},         {"client_id", false},    {"CaskOutputEncKeywardKey", false},
};

}  // namespace

bool IsSecretConnectionKey(const std::string& key) {
    for (const SecretKey& secret : kSecretKeys) {
        if (EqualsNoCase(key, secret.key)) return true;
    }
    // The fragments also catch keys the table does not know, since a connection string may carry
    // any key. The test leans towards masking: a key named "TokenCount" would be hidden as well.
    return ContainsNoCase(key, "pwd") || ContainsNoCase(key, "secret") || ContainsNoCase(key, "token");
}

// Each value is read under its own short lock, so a change made by another thread in between can
// show up in part of the list.
std::vector<std::string> SecretValuesOf(const ConnectionSettings& settings) {
    std::vector<std::string> values;
    for (const SecretKey& secret : kSecretKeys) {
        if (!secret.registered) continue;
        std::string value = settings.GetParameter(secret.key);
        if (!value.empty()) values.push_back(std::move(value));
    }
    return values;
}

// ---------------------------------------------------------------------------
// ConnectionSettings

ConnectionSettings::ConnectionSettings() = default;

// Order decides the result: with the default Workgroup "primary", "w1" in the data source and "w2"
// in the connection string, "w2" remains. An empty value in the connection string replaces too, so
// "Schema=" leaves Schema missing instead of "default".
ConnectionSettings::ConnectionSettings(const KeyMap& connectionString, const KeyMap& dataSource) {
    SetDefaultValues();
    for (const auto& [key, value] : dataSource) SetParameter(key, value);
    for (const auto& [key, value] : connectionString) SetParameter(key, value);
    ReplaceLegacyConnectionParameters();
}

// Only the source needs locking, as no other thread can see the new object yet. The mutex itself
// cannot be copied, so this object starts with its own, and a new data member has to be added here
// by hand.
ConnectionSettings::ConnectionSettings(const ConnectionSettings& other) {
    std::lock_guard<std::mutex> lock(other.mutex_);
    parameters_ = other.parameters_;
    engineVersion_ = other.engineVersion_;
    odbcVersion_ = other.odbcVersion_;
}

ConnectionSettings::~ConnectionSettings() = default;

// Uses find, not operator[], so that a read never inserts an entry. The result is a copy made
// under the lock and stays valid when another thread changes the setting.
std::string ConnectionSettings::GetParameter(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = parameters_.find(key);
    return it == parameters_.end() ? std::string() : it->second;
}

bool ConnectionSettings::GetAsBool(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = parameters_.find(key);
    // The comparison is exact: "true" and " 1" both read false.
    return it != parameters_.end() && it->second == "1";
}

bool ConnectionSettings::IsSwitchedOff(const std::string& key) const {
    std::string value;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = parameters_.find(key);
        if (it == parameters_.end()) return false;
        // The value is copied out so that the trimming and comparing below run without the mutex.
        value = it->second;
    }
    // A value such as " Off " becomes "Off" and then matches "off" without regard to case.
    value = TrimBlanks(value);
    for (const char* word : {"0", "false", "no", "off"}) {
        if (EqualsNoCase(value, word)) return true;
    }
    return false;
}

// Parses by hand in 64 bits, so that overflow and trailing text are both seen. The value is copied
// out first, and the logging and throwing happen with the mutex released.
int32_t ConnectionSettings::GetAsInteger(const std::string& key) const {
    std::string value;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = parameters_.find(key);
        // An empty value gives 0 at once, before the range table is consulted. A value of blanks
        // alone is not empty and fails below for lack of digits.
        if (it == parameters_.end() || it->second.empty()) return 0;
        value = it->second;
    }
    // Leading white space and a sign, then digits to the end of the text.
    size_t pos = 0;
    while (pos < value.size() && IsBlank(value[pos])) ++pos;
    bool negative = false;
    // The increment steps past the sign whichever it is; only '-' sets the flag. A second sign is
    // not consumed, so "--5" has no digits at this point and is refused.
    if (pos < value.size() && (value[pos] == '+' || value[pos] == '-')) negative = value[pos++] == '-';
    const size_t digitsStart = pos;
    int64_t magnitude = 0;
    bool inRange = true;
    for (; pos < value.size() && IsAsciiDigit(value[pos]); ++pos) {
        magnitude = magnitude * 10 + (value[pos] - '0');
        // The limit is one above the largest int32_t because the sign is not applied yet:
        // 2147483648 must pass here for "-2147483648" to be accepted. The same digits without a
        // minus are refused by the comparison after the loop.
        if (magnitude > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) {
            inRange = false;
            // Pinning the value just above the limit keeps the next multiplication near
            // 21474836490, far inside 64 bits, so a digit string of any length cannot overflow.
            magnitude = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 2;
        }
    }
    const int64_t number = negative ? -magnitude : magnitude;
    // No digits ("abc", "-"), text after the digits ("12x", "12 ") and numbers outside 32 bits all
    // end here.
    if (pos == digitsStart || pos != value.size() || !inRange || number > std::numeric_limits<int32_t>::max() ||
        number < std::numeric_limits<int32_t>::min()) {
        LOG_ERROR("Can't convert string to integer:", value);
        throw std::invalid_argument("Invalid value for connection parameter " + key + ": " + value +
                                    " is not a whole number in the 32-bit range");
    }
    for (const IntegerRange& range : kIntegerRanges) {
        // Skips rows for other keys and rows whose bounds hold. "70000" for ProxyPort passes the
        // 32-bit check above and is refused here.
        if (!EqualsNoCase(key, range.key) || (number >= range.minimum && number <= range.maximum)) continue;
        LOG_ERROR("Connection parameter out of its range:", key, value);
        throw std::invalid_argument("Invalid value for connection parameter " + key + ": " + value +
                                    " is not a whole number from " + std::to_string(range.minimum) + " to " +
                                    std::to_string(range.maximum));
    }
    // Loses nothing, as the number has been proved to fit in 32 bits.
    return static_cast<int32_t>(number);
}

// Takes the lock once and leaves the test to the NoLock form. A caller that already holds
// GetMutex() must use that form directly, because the mutex is not recursive.
bool ConnectionSettings::IsParamMissing(const char* key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null key is looked up as the empty key, since std::string must not be built from a null
    // pointer.
    return IsParamMissingNoLock(std::string(key ? key : ""));
}

bool ConnectionSettings::IsParamMissing(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return IsParamMissingNoLock(std::string(key));
}

bool ConnectionSettings::IsParamMissingNoLock(const std::string& key) const {
    auto it = parameters_.find(key);
    return it == parameters_.end() || it->second.empty();
}

void ConnectionSettings::SetParameter(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Assigning through operator[] replaces the value but keeps the spelling of the key first
    // stored: setting "uid" after "UID" leaves the key as "UID".
    parameters_[key] = value;
}

void ConnectionSettings::SetParameterNoLock(const std::string& key, const std::string& value) {
    parameters_[key] = value;
}

void ConnectionSettings::ClearParameters() {
    std::lock_guard<std::mutex> lock(mutex_);
    parameters_.clear();
}

KeyMap ConnectionSettings::GetParameters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parameters_;
}

void ConnectionSettings::Merge(const ConnectionSettings& other) {
    // Merging an object into itself would lock the same non-recursive mutex twice; it would change
    // nothing anyway.
    if (this == &other) return;
    std::lock_guard<std::mutex> lock(mutex_);
    KeyMap copy;
    {
        std::lock_guard<std::mutex> otherLock(other.mutex_);
        // Copying first means the other object's mutex is released before the logging and writing
        // begin.
        copy = other.parameters_;
    }
    for (const auto& [key, value] : copy) {
        // Logs the key alone, so no value needs masking here.
        LOG_TRACE("Override parameter", key);
        parameters_[key] = value;
    }
}

void ConnectionSettings::SetDefaultValues() {
    // The array size must equal the number of rows. Too many rows do not compile, but too few
    // leave null pointers at the end, from which the loop below would build strings.
    static const std::array<std::pair<const char*, const char*>, 25> kDefaults = {{
        {"AuthenticationType", "Warden Credentials"},
        {"CaskOutputEncOption", "NOT_SET"},
        {"Catalog", "TavDataCatalog"},
        {"Schema", "default"},
        {"Workgroup", "primary"},
        {"RowsToFetchPerBlock", "10000"},
        {"CaskResultBlockSize", "67108864"},
        {"UseMultipleCaskThreads", "0"},
        {"timeout", "120"},
        {"portico_oidc_timeout", "120"},
        {"ReusedResultMaxAgeInMinutes", "60"},
        {"MinQueryExecutionPollingInterval", "100"},
        {"ConnectionTimeout", "0"},
        {"RequestTimeout", "10000"},
        {"MaxQueryExecutionPollingInterval", "60000"},
        {"QueryExecutionPollingIntervalMultiplier", "2"},
        {"MaxPollDuration", "1800000"},
        {"VerifySSL", "1"},
        {"UseSingleCatalogAndSchema", "0"},
        {"okta_cache", "0"},
        {"StringColumnLength", "255"},
        {"ComplexTypeColumnLength", "65535"},
        {"UseQueryToListTables", "1"},
        {"UseWCharForStringTypes", "0"},
        {"JwtTipFileCache", "0"},
    }};
    // Overwrites what is there, so this has to run before user settings are applied; run later, it
    // would put "primary" back over a chosen Workgroup.
    for (const auto& [key, value] : kDefaults) parameters_[key] = value;
}

void ConnectionSettings::ReplaceLegacyConnectionParameters() {
    // The missing test comes first so that operator[] in the second test finds an existing entry
    // and does not insert an empty one.
    if (!IsParamMissingNoLock("MetadataRetrievalMethod") &&
        EqualsNoCase(parameters_["MetadataRetrievalMethod"], "ProxyAPI")) {
        // Overrides even an explicit QueryExternalCatalogs=0, which is why the constructor calls
        // this after both sources are applied.
        parameters_["QueryExternalCatalogs"] = "1";
    }
}

// Takes the mutex anew for each read and for the final write, so it must be called without the
// mutex held, and the steps together are not atomic. An explicit ResultFetcher ends it at once and
// the deprecated keys are then ignored.
void ConnectionSettings::UpgradeParameters() {
    const std::string resultFetcher = GetParameter("ResultFetcher");
    if (!resultFetcher.empty()) return;
    const std::string streaming = GetParameter("UseResultsetStreaming");
    const std::string cask = GetParameter("EnableCaskFetcher");
    std::string fetcher;
    // Both keys must be "0" in so many words. EnableCaskFetcher=0 with the streaming key missing
    // does not match and ends in "auto".
    if (cask == "0" && streaming == "0") {
        LOG_WARN(
            "Deprecated parameters EnableCaskFetcher and UseResultsetStreaming both set to 0, this "
            "will be interpreted as ResultFetcher=GetQueryResults.");
        fetcher = "GetQueryResults";
    } else if (cask == "1") {
        LOG_WARN(
            "Deprecated parameter EnableCaskFetcher used, this will be interpreted as "
            "ResultFetcher=Cask.");
        fetcher = "Cask";
    } else if (streaming == "1") {
        LOG_WARN(
            "Deprecated parameter UseResultsetStreaming used, this will be interpreted as "
            "ResultFetcher=GetQueryResultsStream.");
        fetcher = "GetQueryResultsStream";
    } else {
        // Reached when neither key is "1" and they are not both "0"; a value such as "true" counts
        // as neither.
        LOG_INFO("auto result fetcher used.");
        fetcher = "auto";
    }
    SetParameter("ResultFetcher", fetcher);
}

std::string ConnectionSettings::GetEngineVersion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return engineVersion_;
}

void ConnectionSettings::SetEngineVersion(const std::string& version) {
    std::lock_guard<std::mutex> lock(mutex_);
    engineVersion_ = version;
}

int64_t ConnectionSettings::GetOdbcVersion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return odbcVersion_;
}

void ConnectionSettings::SetOdbcVersion(int64_t version) {
    std::lock_guard<std::mutex> lock(mutex_);
    odbcVersion_ = version;
}

// ---------------------------------------------------------------------------
// Connection strings

KeyMap CreateAttrFromString(const std::string& connectionString) {
    // The string itself stays out of the log, as it may hold a password; each accepted pair is
    // logged later with secrets masked.
    LOG_DEBUG("Parsing connection string attributes from connection string");
    const std::string& s = connectionString;
    const size_t n = s.size();
    KeyMap map;
    size_t pos = 0;
    // Each round reads one key=value pair, and pos only moves forward. A round ends on the ';'
    // after the value or at the end of the text, and the next one skips any run of semicolons.
    while (pos < n) {
        while (pos < n && s[pos] == ';') ++pos;
        if (pos >= n) break;
        while (pos < n && IsBlank(s[pos])) ++pos;
        if (pos >= n) break;

        const size_t keyStart = pos;
        while (pos < n && s[pos] != '=' && s[pos] != ';') ++pos;
        // Meeting ';' or the end before '=' is an error, so "UID;PWD=x" throws instead of treating
        // UID as an empty setting.
        if (pos >= n || s[pos] != '=') throw std::runtime_error("Parsing error: key couldn't be found!");
        // Blanks before '=' are dropped here and those before the key were skipped above, so " UID
        // = me" gives the key "UID".
        const std::string key = TrimRightBlanks(s.substr(keyStart, pos - keyStart));
        ++pos;

        std::string value;
        while (pos < n && IsBlank(s[pos])) ++pos;
        // Braces quote only when '{' is the first non-blank character of the value; further in, it
        // is ordinary text.
        if (pos < n && s[pos] == '{') {
            ++pos;
            bool closed = false;
            while (pos < n) {
                if (s[pos] == '}') {
                    // A doubled brace must be checked before a closing one. "{a}}b}" is read as a,
                    // then "}}" adds one '}', then b, and the last '}' closes: the value is "a}b".
                    if (pos + 1 < n && s[pos + 1] == '}') {
                        value += '}';
                        pos += 2;
                        continue;
                    }
                    closed = true;
                    ++pos;
                    break;
                }
                value += s[pos++];
            }
            // The text ran out inside the braces. Semicolons there belong to the value, so one
            // unclosed brace swallows all later pairs.
            if (!closed) throw std::runtime_error("Parsing error: brace couldn't be found!");
            while (pos < n && IsBlank(s[pos])) ++pos;
            // Only blanks may stand between the closing brace and the next ';', so "{a}b" is
            // refused.
            if (pos < n && s[pos] != ';') throw std::runtime_error("Parsing error: semicolon couldn't be found!");
        } else {
            const size_t valueStart = pos;
            while (pos < n && s[pos] != ';') ++pos;
            // An unbraced value runs to the next ';' and may contain '=': "k=a=b" gives "a=b".
            // With nothing before the ';' the value is empty and the key is still stored.
            value = TrimRightBlanks(s.substr(valueStart, pos - valueStart));
        }

        // The check comes after the value has been parsed, so a dropped pair must still be well
        // formed, and a dropped pair's value is not logged.
        if (!IsDuplicated(map, key)) {
            LogConnectionAttributes(key, value);
            map.emplace(key, value);
        }
    }
    return map;
}

ConnectionSettings BuildConnectionSettingsFromString(const std::string& connectionString) {
    LOG_INFO("Building connection settings from connection string");
    const KeyMap parsed = CreateAttrFromString(connectionString);
    KeyMap dataSource;
    auto dsn = parsed.find("DSN");
    // The parser keeps DSN only if no DRIVER or FILEDSN came before it, so "DRIVER=x;DSN=y" loads
    // no data source entry.
    if (dsn != parsed.end()) dataSource = CreateAttrFromDSN(dsn->second);
    return ConnectionSettings(parsed, dataSource);
}

// Adds the doubling but not the outer braces, which the caller writes. '{' stays single because
// the parser takes it literally inside braces.
std::string BraceValue(const std::string& value) {
    std::string out;
    out.reserve(value.size() + 2);
    for (char c : value) {
        out += c;
        if (c == '}') out += '}';
    }
    return out;
}

// Works on a snapshot, so the settings may change meanwhile. With UID "me" and PWD "a;b}" the
// result is "PWD={a;b}}};UID=me;". Secret values appear in clear, so the result must not be
// written to the log as it stands.
std::string BuildConnectionOutputString(const ConnectionSettings& settings) {
    const KeyMap map = settings.GetParameters();
    std::string out;
    for (const auto& [key, value] : map) {
        if (value.empty()) continue;
        out += key;
        out += '=';
        if (NeedsBraces(value)) {
            out += '{';
            out += BraceValue(value);
            out += '}';
        } else {
            out += value;
        }
        out += ';';
    }
    return out;
}

// ---------------------------------------------------------------------------
// Data source entries and driver-wide settings

KeyMap CreateAttrFromDSN(const std::string& dsn) {
    LOG_DEBUG("Loading connection attributes from DSN:", dsn);
    LOG_TRACE("Retrieving information from DSN:", dsn);
    KeyMap map;
    for (std::string_view key : Keywords()) {
        std::string value = GetAttributeValue(dsn, key);
        // An absent or empty entry leaves no key in the map, so a data source cannot blank out a
        // default the way a connection string can.
        if (value.empty()) continue;
        LogConnectionAttributes(std::string(key), value);
        // The move comes after the logging because it leaves the value's content unspecified. The
        // stored key takes the spelling of the keyword list.
        map[std::string(key)] = std::move(value);
    }
    return map;
}

void ReadSettingsFromDsn(ConnectionSettings& settings, const std::string& dsn) {
    // Replaces only keys for which the entry has a value; other settings keep theirs. Each key is
    // written under its own lock, so a reader may see a half-applied entry.
    for (const auto& [key, value] : CreateAttrFromDSN(dsn)) settings.SetParameter(key, value);
}

namespace {
// Shared by the read and the write below, so a key added here takes part in both.
const char* const kDriverWideKeys[] = {"LogPath", "LogLevel", "UseTavLogger"};
}

void ReadDriverSettingsFromReg(ConnectionSettings& settings) {
    LOG_DEBUG("Reading driver settings from registry");
    // Stores whatever the lookup returns without testing it, so an earlier value in the settings
    // is replaced each time.
    for (const char* key : kDriverWideKeys) settings.SetParameter(key, GetDriverAttributeFromReg(key));
}

void WriteDriverSettingsToReg(ConnectionSettings& settings) {
    LOG_INFO("Writing driver settings to registry");
    for (const char* key : kDriverWideKeys) {
        if (!settings.IsParamMissing(key)) {
            // This call throws, so the first key with a value ends the function with the exception
            // passed on to the caller.
            SetDriverAttributeInReg(key, settings.GetParameter(key));
        }
    }
    // Reached only when all of the driver-wide keys are missing or empty.
    DriverLogger().RefreshSettings();
}

void SetDriverAttributeInReg(const std::string&, const std::string&) {
    throw std::runtime_error("We could not set the value in .ini file!");
}

AuthenticationType StringToAuthenticationType(const std::string& name) {
    // A null pointer means no row matched the name.
    if (const SignInType* row = FindSignInType(name)) return row->type;
    LOG_ERROR("Valid authentication type is not found.");
    // The fallback is returned, not thrown, so a caller cannot tell an unknown name from a real
    // match by the result; the error line in the log is the only sign.
    return AuthenticationType::WARDEN_CREDENTIALS;
}
