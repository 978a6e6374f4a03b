// The sign-in tests' guard against secrets in the logs: with the driver log at TRACE and the SDK's
// own log routed into it, no password, assertion, token or key that a sign-in handled may appear in
// any log file, in any of the forms it travels in.
#ifndef QUARRY_TESTS_E2E_LOG_SECRETS_SUPPORT_H
#define QUARRY_TESTS_E2E_LOG_SECRETS_SUPPORT_H

#include <string>
#include <vector>

namespace quarry_e2e {

// For the life of the object the SDK's log goes into the driver log: UseTavLogger=1 in the
// driver-wide section of DefaultIni() (0 again afterwards). The SDK reads the setting when it
// starts, at the first connection after none was open, so make one before any connection.
class SdkLogInDriverLog {
public:
    SdkLogInDriverLog();
    ~SdkLogInDriverLog();
    SdkLogInDriverLog(const SdkLogInDriverLog&) = delete;
    SdkLogInDriverLog& operator=(const SdkLogInDriverLog&) = delete;
};

struct LogSecrets {
    // Passwords, keys, tokens, codes: looked for as they are and percent-encoded ('/' kept too, or
    // '+' and the other sub-delimiters as a path's encoder keeps them),
    // form-encoded, XML/HTML-escaped, as XML character references (decimal and hex) and JSON-escaped.
    std::vector<std::string> values;
    // Texts that every secret document holds (a SAML assertion's issuer element, say): looked for as
    // they are and inside any Base64 or Base64url text of the document, plain or percent-encoded,
    // whatever the text's offset in it.
    std::vector<std::string> documentTexts;
};

// Every find in every file of `dir`, as "<file>: <what was found> (<secret>)".
std::vector<std::string> FindSecretsInLogs(const std::string& dir, const LogSecrets& secrets);

// Expects no find in DefaultIni().LogDir(), and that the SDK's own lines did reach the log there (so
// that the scan covered them).
void ExpectNoSecretsInLogs(const LogSecrets& secrets);

}  // namespace quarry_e2e

#endif
