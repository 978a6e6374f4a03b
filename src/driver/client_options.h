// Client options built from the connection settings (proxy, TLS and trust
// anchors), Base64 helpers for the sign-in flows, and the delivery of the
// output connection string of SQLDriverConnect / SQLBrowseConnect into the
// application's buffer.
//
// Two forms of options: service clients (proxy when UseProxy is "1";
// certificates verified unless VerifySSL is present and not "1") and
// identity-provider requests (proxy only when UseProxy and UseProxyForIdP are
// both "1"; certificates verified unless SSL_Insecure is "1"). Turning
// verification off logs a WARN line. Trust anchors: TrustedCerts when set,
// else "cacert.pem" beside the driver library when that file exists, else
// the system store (empty CA file).
//
// Stateless; each settings read takes the settings' mutex for that read.
#ifndef QUARRY_DRIVER_CLIENT_OPTIONS_H
#define QUARRY_DRIVER_CLIENT_OPTIONS_H

#include <sql.h>

#include <string>

#include <tav/core/client/client_configuration.h>
#include "odbc_requests.h"

class ConnectionSettings;

// Writes proxy host, password, user, port and the non-proxy hosts
// unconditionally. Throws std::invalid_argument for a ProxyPort that is not
// a whole number in range.
void InitializeProxyOptions(Tav::Client::ClientConfiguration& config, const ConnectionSettings& settings);
void InitializeProxyOptionsForClients(Tav::Client::ClientConfiguration& config, const ConnectionSettings& settings);
void InitializeProxyOptionsForIdP(Tav::Client::ClientConfiguration& config, const ConnectionSettings& settings);

// "<directory of the driver library>/cacert.pem"; "" when the library's
// path is unknown.
std::string GetDefaultCertificate();
void InitializeClientCertificate(Tav::Client::ClientConfiguration& config, const ConnectionSettings& settings);
void InitializeClientCertificateForIdP(Tav::Client::ClientConfiguration& config, const ConnectionSettings& settings);

// Standard alphabet with "=" padding. Decoding refuses malformed text (length
// not a multiple of four, characters outside the alphabet, misplaced
// padding) with an empty result.
std::string DecodeBase64EncodedString(const std::string& text);
std::string EncodeStringBase64(const std::string& bytes);

// Copies request.outputString into the application's buffer after a
// connect (CharT unsigned char: bytes; wchar_t: characters). Does nothing
// when rc is SQL_ERROR. Throws "HY090" for a negative length with a buffer,
// and "01004" "String data, right-truncated" when the text did not fit:
// return code SQL_NEED_DATA for a browse-connect that needs data, else
// SQL_SUCCESS_WITH_INFO.
template <typename CharT>
void HandleConnectReturnCode(SQLRETURN rc, const ConnectionRequest& request, CharT* buffer, SQLSMALLINT bufferLength,
                             SQLSMALLINT* lengthPtr);

#endif
