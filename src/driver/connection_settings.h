// Connection settings: the one place where a connection keeps its
// configuration, every connection key with its value as text.
//
// A settings object is filled from three sources, later ones replacing
// earlier ones key by key: the built-in defaults, the data source entry of
// the driver manager's "odbc.ini" (read through the installer interface
// SQLGetPrivateProfileString) and the application's connection string.
// Keys are matched without regard to ASCII letter case everywhere; a key
// counts as missing when it is absent or its value is empty.
//
// Thread safety: every ConnectionSettings has one non-recursive mutex. Each
// public getter and setter takes it for one operation; Merge holds this
// object's mutex throughout and the source's while copying (always in that
// order). The *NoLock members expect the caller to hold the mutex (or to work
// on an object no other thread can see yet). The free functions keep no
// state apart from the one-time key list of the data source loader.
#ifndef QUARRY_DRIVER_CONNECTION_SETTINGS_H
#define QUARRY_DRIVER_CONNECTION_SETTINGS_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "driver_attributes.h"
#include "odbc_handles/odbc_attributes.h"

// Key order of every key map: strcasecmp order (ASCII letters folded, byte
// comparison, stops at the first NUL byte).
struct CaseInsensitiveComp {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Connection key to value. A map keeps the letter case with which a key was
// first inserted.
using KeyMap = std::map<std::string, std::string, CaseInsensitiveComp>;

class ConnectionSettings {
public:
    // Empty map, empty engine version, ODBC version 0. The connection handle
    // follows up with SetDefaultValues.
    ConnectionSettings();
    // Defaults, then every data-source entry, then every connection-string
    // entry (each replacing), then the legacy-key replacement.
    ConnectionSettings(const KeyMap& connectionString, const KeyMap& dataSource);
    // Copies map, engine version and ODBC version under the source's mutex.
    ConnectionSettings(const ConnectionSettings& other);
    ConnectionSettings& operator=(const ConnectionSettings&) = delete;
    ~ConnectionSettings();

    // The value, or "" when the key is missing.
    std::string GetParameter(const std::string& key) const;
    // True exactly when the value is "1" (false when missing). For switches
    // that choose a feature.
    bool GetAsBool(const std::string& key) const;
    // For switches that guard a safety check, which stays on unless the user
    // clearly turns it off: true only when the value, without the blanks
    // around it, is "0", "false", "no" or "off" in any letter case. Missing,
    // empty and every other value (a typo, "2", "true") read false.
    bool IsSwitchedOff(const std::string& key) const;
    // 0 when missing. Otherwise the value must be a whole base-10 number
    // (leading white space and a sign allowed, nothing after the digits) in
    // the 32-bit signed range; anything else throws std::invalid_argument
    // with a message naming the key and the value ("... is not a whole
    // number in the 32-bit range"). Never wraps. A few keys have a narrower
    // range, refused the same way ("... is not a whole number from <lowest>
    // to <highest>"): StringColumnLength and ComplexTypeColumnLength from 0,
    // ProxyPort from 0 to 65535. ConnectionTimeout and RequestTimeout take
    // the whole 32-bit range: the clients widen them without sign.
    int32_t GetAsInteger(const std::string& key) const;

    bool IsParamMissing(const char* key) const;
    bool IsParamMissing(std::string_view key) const;
    bool IsParamMissingNoLock(const std::string& key) const;

    // Writes one key (replacing), under the mutex / without it.
    void SetParameter(const std::string& key, const std::string& value);
    void SetParameterNoLock(const std::string& key, const std::string& value);
    // Removes every key (engine version and ODBC version stay).
    void ClearParameters();
    // A copy of the whole key map, taken under the mutex.
    KeyMap GetParameters() const;

    // Copies other's map into this one, every key replacing (empty values
    // included). Engine version and ODBC version are not merged.
    void Merge(const ConnectionSettings& other);

    // The 25 built-in defaults, replacing existing values. No lock.
    void SetDefaultValues();
    // MetadataRetrievalMethod=ProxyAPI turns QueryExternalCatalogs on. No lock.
    void ReplaceLegacyConnectionParameters();
    // Derives ResultFetcher from the deprecated keys when it is missing.
    void UpgradeParameters();

    std::string GetEngineVersion() const;
    void SetEngineVersion(const std::string& version);
    int64_t GetOdbcVersion() const;
    void SetOdbcVersion(int64_t version);

    // The settings' mutex, for callers that must combine several NoLock
    // operations into one.
    std::mutex& GetMutex() const { return mutex_; }

private:
    mutable std::mutex mutex_;
    KeyMap parameters_;
    std::string engineVersion_;
    int64_t odbcVersion_ = 0;
};

// Parses an ODBC connection string into a key map. Throws std::runtime_error
// "Parsing error: key couldn't be found!", "Parsing error: brace couldn't be
// found!" or "Parsing error: semicolon couldn't be found!". Inside a braced
// value "}}" stands for one "}".
KeyMap CreateAttrFromString(const std::string& connectionString);

// Parses the string, loads the data source its DSN key names (if any) and
// returns ConnectionSettings(parsed, dataSource).
ConnectionSettings BuildConnectionSettingsFromString(const std::string& connectionString);

// `value` for use between braces in a connection string: every '}' doubled,
// so the value can never close the braces and add keys of its own.
std::string BraceValue(const std::string& value);

// Every non-empty setting as key=value; in key order. A value that holds
// ';', '{', '}', '=' or leading or trailing white space is written in braces
// with '}' doubled, so the text parses back to the same settings.
std::string BuildConnectionOutputString(const ConnectionSettings& settings);

// True for keys whose values never reach the log in clear.
bool IsSecretConnectionKey(const std::string& key);

// The values set for the keys that hold a connection's secrets: PWD, SessionToken, client_secret,
// web_identity_token and ProxyPWD. A connection registers them, and a sign-in those of the
// settings it was built with (a profile's keys among them), so that no record or log line shows
// them (secret_registry.h).
std::vector<std::string> SecretValuesOf(const ConnectionSettings& settings);

// The connection keys the driver reads: those a data source entry may carry,
// in read order (a connection string takes any key, and keeps the others
// unread). docs/using.md lists each; a test holds the two lists equal.
KeyList Keywords();

// Every known key of the data source entry that has a non-empty value.
KeyMap CreateAttrFromDSN(const std::string& dsn);
void ReadSettingsFromDsn(ConnectionSettings& settings, const std::string& dsn);

// Driver-wide settings (section QUARRY_WIDE_SETTINGS; one key: GetDriverAttributeFromReg).
void ReadDriverSettingsFromReg(ConnectionSettings& settings);
// Writing the configuration file is not supported: throws std::runtime_error
// "We could not set the value in .ini file!" when a value would be written.
void WriteDriverSettingsToReg(ConnectionSettings& settings);
void SetDriverAttributeInReg(const std::string& key, const std::string& value);

// strcasecmp match against the fifteen type names (SignInTypes(), auth.h);
// anything else logs ERROR "Valid authentication type is not found." and
// gives WARDEN_CREDENTIALS.
AuthenticationType StringToAuthenticationType(const std::string& name);

#endif
