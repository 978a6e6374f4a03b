/*
 * Signs HTTP requests with the V4 scheme, either through headers (SignRequest) or through query
 * parameters that make a URL usable by itself for a limited time (PresignRequest). Both fetch
 * credentials, build a canonical request, hash it, wrap the hash in a string to sign and sign that
 * with a key derived from the secret, day, region and service. The shorter overloads only fill in
 * defaults. With the asymmetric algorithm both hand over to SignRequestWithSigV4a early on. The
 * derived key is computed anew for each signature, so no key is shared between calls.
 */
#include <tav/core/auth/signer/tav_auth_v4_signer.h>

#include <tav/core/auth/auth_clock.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/memory/never_destroyed.h>
#include <tav/core/utils/string_utils.h>

#include "signer_log_redaction.h"

namespace Tav {
namespace Client {

using Auth::TAVAuthHelper;

namespace {
const char v4LogTag[] = "TAVAuthV4Signer";
// The Z is literal text, so a time must be rendered in GMT for this format to be true.
const char kDateFormat[] = "%Y%m%dT%H%M%SZ";
const char kChecksumHeaderPrefix[] = "x-crv-checksum-";

// Returns a reference, so the result must not outlive the request. Requests without parameters
// share one empty object, which is never destroyed so that it stays valid for signing that still
// runs while the process shuts down.
const Http::ServiceSpecificParameters& ParametersOf(const Http::HttpRequest& request) {
  static const Utils::NeverDestroyed<Http::ServiceSpecificParameters> kNone;
  const auto& parameters = request.GetServiceSpecificParameters();
  return parameters ? *parameters : *kNone;
}

Utils::ByteBuffer ToBuffer(const std::string& text) {
  return Utils::ByteBuffer(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}
}  // namespace

// serviceName must not be null, because it initialises a std::string. The names of unsigned
// headers must be in lower case to match the lookup in ShouldSignHeader; these two may be changed
// by intermediaries, which would break a signature covering them.
TAVAuthV4Signer::TAVAuthV4Signer(const std::shared_ptr<Auth::TAVCredentialsProvider>& credentialsProvider,
                                 const char* serviceName, const std::string& region, PayloadSigningPolicy signingPolicy,
                                 bool urlEscapePath, Auth::TAVSigningAlgorithm signingAlgorithm)
    : m_includeSha256HashHeader(true),
      m_signingAlgorithm(signingAlgorithm),
      m_credentialsProvider(credentialsProvider),
      m_serviceName(serviceName),
      m_region(region),
      m_hash(Tav::MakeUnique<Utils::Crypto::Sha256>(v4LogTag)),
      m_HMAC(Tav::MakeUnique<Utils::Crypto::Sha256HMAC>(v4LogTag)),
      m_unsignedHeaders({"user-agent", TAVAuthHelper::X_CRVN_TRACE_ID}),
      m_payloadSigningPolicy(signingPolicy),
      m_urlEscapePath(urlEscapePath) {
  // The provider's first load happens when the signer is built; the key itself is not kept.
  if (m_credentialsProvider) {
    const Auth::TAVCredentials credentials = m_credentialsProvider->GetTAVCredentials();
    ComputeHash(credentials.GetSecretKey(), Auth::Clock::Now().ToGmtString(TAVAuthHelper::SIMPLE_DATE_FORMAT_STR),
                m_region, m_serviceName);
  }
}

// The name follows the algorithm, so two signers of this class can stand in one provider's list
// and still be found separately.
const char* TAVAuthV4Signer::GetName() const {
  return m_signingAlgorithm == Auth::TAVSigningAlgorithm::AsymmetricV4 ? Auth::ASYMMETRIC_SIGV4_SIGNER
                                                                       : Auth::SIGV4_SIGNER;
}

// The parameters are not used here. Without a provider the result is empty credentials, which
// SignRequest and PresignRequest treat as a request to be left unsigned.
Auth::TAVCredentials TAVAuthV4Signer::GetCredentials(const Http::ServiceSpecificParameters&) const {
  return m_credentialsProvider ? m_credentialsProvider->GetTAVCredentials() : Auth::TAVCredentials();
}

// Decides what PresignRequest signs in place of a body hash. The names must match exactly,
// including case, and it is the service in effect for the call that is tested, not necessarily
// m_serviceName.
bool TAVAuthV4Signer::ServiceRequireUnsignedPayload(const std::string& serviceName) const {
  return serviceName == "cask" || serviceName == "cask-object-sprocket";
}

bool TAVAuthV4Signer::ShouldSignHeader(const std::string& header) const {
  return m_unsignedHeaders.count(Utils::StringUtils::ToLower(header.c_str())) == 0;
}

bool TAVAuthV4Signer::SignRequest(Http::HttpRequest& request) const {
  return SignRequest(request, m_region.c_str(), m_serviceName.c_str(), true);
}

bool TAVAuthV4Signer::SignRequest(Http::HttpRequest& request, bool signBody) const {
  return SignRequest(request, m_region.c_str(), m_serviceName.c_str(), signBody);
}

bool TAVAuthV4Signer::SignRequest(Http::HttpRequest& request, const char* region, bool signBody) const {
  return SignRequest(request, region, m_serviceName.c_str(), signBody);
}

// Appends to both strings, so callers must pass them empty. The sorted map gives the order the
// scheme requires, and the single loop makes sure that the names listed are exactly the headers in
// the block. For host and x-crv-date the list is "host;x-crv-date"; the check before pop_back
// covers the case where no header is signed.
void TAVAuthV4Signer::BuildCanonicalHeaders(const Http::HttpRequest& request, std::string& block,
                                            std::string& signedHeaders) const {
  for (const auto& header : TAVAuthHelper::CanonicalizeHeaders(request.GetHeaders())) {
    if (!ShouldSignHeader(header.first)) continue;
    block += header.first + ":" + header.second + TAVAuthHelper::NEWLINE;
    signedHeaders += header.first + ";";
  }
  if (!signedHeaders.empty()) signedHeaders.pop_back();
}

// Works in a fixed order: settle the payload hash, set the headers, canonicalize, hash, sign, and
// add the Authorization header last. A header set after BuildCanonicalHeaders is not covered by
// the signature. Null for the region or service selects the value from construction.
bool TAVAuthV4Signer::SignRequest(Http::HttpRequest& request, const char* region, const char* serviceName,
                                  bool signBody) const {
  const std::string signingRegion = region ? region : m_region;
  const std::string signingService = serviceName ? serviceName : m_serviceName;
  const Auth::TAVCredentials credentials = GetCredentials(ParametersOf(request));
  if (credentials.GetAccessKeyId().empty() || credentials.GetSecretKey().empty()) {
    // An incomplete key pair means an anonymous call: the request is left untouched and unsigned,
    // and that is reported as success.
    return true;
  }
  request.SetSigningAccessKey(credentials.GetAccessKeyId());
  request.SetSigningRegion(signingRegion);

  // This marker stays in effect only for a body that is not signed, is sent over HTTPS and has no
  // checksum waiting.
  std::string payloadHash = Auth::UNSIGNED_PAYLOAD;
  bool signBodyEffective = signBody;
  // Never and Always override the caller's argument; under any other policy signBody is used as
  // passed.
  if (m_payloadSigningPolicy == PayloadSigningPolicy::Never) signBodyEffective = false;
  if (m_payloadSigningPolicy == PayloadSigningPolicy::Always) signBodyEffective = true;

  // The asymmetric path leaves before the token, payload and date headers below are set. The 0 is
  // the expiration, which has a real value only when presigning.
  if (m_signingAlgorithm == Auth::TAVSigningAlgorithm::AsymmetricV4) {
    return SignRequestWithSigV4a(request, signingRegion.c_str(), signingService.c_str(), signBodyEffective, 0,
                                 Auth::SigV4aSignatureType::HttpRequestViaHeaders);
  }
  if (!credentials.GetSessionToken().empty()) {
    request.SetHeaderValue(Http::TAV_SECURITY_TOKEN, credentials.GetSessionToken());
  }

  const auto& checksum = request.GetRequestHash();
  // Without TLS nothing else protects the body from being changed on the way, so it is hashed even
  // if signing it was turned off. Policy Never with an HTTP request still ends up in this branch,
  // while with HTTPS it goes to the other one.
  if (signBodyEffective || request.GetUri().GetScheme() != Http::Scheme::HTTPS) {
    payloadHash = ComputePayloadHash(request);
    // Empty can only mean that hashing failed, because a request without a body gets the hash of
    // the empty string.
    if (payloadHash.empty()) return false;
    if (checksum.second) {
      std::string value;
      // The body's SHA-256 is already known from the payload hash, so it is not read a second
      // time. The header wants Base64 of the raw 32 bytes, hence the step back from hex before
      // encoding.
      if (checksum.first == "sha256") {
        value = Utils::HashingUtils::Base64Encode(Utils::HashingUtils::HexDecode(payloadHash));
      } else {
        const auto& body = request.GetContentBody();
        const Utils::Crypto::HashResult result =
            body ? checksum.second->Calculate(*body) : checksum.second->Calculate(std::string());
        if (result.IsSuccess()) value = Utils::HashingUtils::Base64Encode(result.GetResult());
      }
      request.SetHeaderValue(kChecksumHeaderPrefix + checksum.first, value);
      // The checksum has now been sent as a header, so the pending one is cleared. In the branch
      // below it stays on the request, because there only its trailer is announced and the value
      // is still to be computed.
      request.SetRequestHash("", nullptr);
    }
  } else {
    TAV_LOGSTREAM_DEBUG(v4LogTag, "Note: Http payloads are not being signed. signPayloads="
                                      << 0
                                      << " http scheme=" << Http::SchemeMapper::ToString(request.GetUri().GetScheme()));
    // The checksum will follow the body as a trailer, which requires chunked transfer. Chunk
    // framing makes the bytes on the wire more than the body itself, so Content-Length is removed
    // and its value moves to the decoded length header. A body of 1000 bytes keeps 1000 there.
    if (checksum.second) {
      payloadHash = Auth::STREAMING_UNSIGNED_PAYLOAD_TRAILER;
      request.SetHeaderValue(Http::TAV_TRAILER_HEADER, kChecksumHeaderPrefix + checksum.first);
      request.SetHeaderValue(Http::TRANSFER_ENCODING_HEADER, Http::CHUNKED_VALUE);
      request.SetHeaderValue(Http::CONTENT_ENCODING_HEADER, Http::TAV_CHUNKED_VALUE);
      if (request.HasHeader(Http::CONTENT_LENGTH_HEADER)) {
        request.SetHeaderValue(Http::DECODED_CONTENT_LENGTH_HEADER,
                               request.GetHeaderValue(Http::CONTENT_LENGTH_HEADER));
        request.DeleteHeader(Http::CONTENT_LENGTH_HEADER);
      }
    }
  }
  // Leaving this header out does not change what the canonical request ends with: payloadHash is
  // appended there in either case.
  if (m_includeSha256HashHeader) {
    request.SetHeaderValue(TAVAuthHelper::X_CRV_CONTENT_SHA256, payloadHash);
  }

  // The clock is read once, after the body has been hashed, and this value gives both the full
  // date and the day for the scope. A second reading just after midnight could name another day
  // than the header does.
  const Utils::DateTime now = GetSigningTimestamp();
  const std::string dateHeaderValue = now.ToGmtString(kDateFormat);
  request.SetHeaderValue(Http::TAV_DATE_HEADER, dateHeaderValue);

  std::string headerBlock;
  std::string signedHeaders;
  // From here on the signed headers are fixed, so new headers that need signing belong above this
  // line.
  BuildCanonicalHeaders(request, headerBlock, signedHeaders);
  const std::string& token = credentials.GetSessionToken();
  TAV_LOGSTREAM_DEBUG(v4LogTag, "Canonical Header String: " << Auth::Internal::WithoutSecret(headerBlock, token));
  TAV_LOGSTREAM_DEBUG(v4LogTag, "Signed Headers value:" << signedHeaders);

  std::string canonicalRequest = TAVAuthHelper::CanonicalizeRequestSigningString(request, m_urlEscapePath);
  // The block ends in a newline of its own, so the next NEWLINE creates the empty line before the
  // list of names. The payload hash comes last, with no newline after it.
  canonicalRequest += headerBlock + TAVAuthHelper::NEWLINE + signedHeaders + TAVAuthHelper::NEWLINE + payloadHash;
  TAV_LOGSTREAM_DEBUG(v4LogTag, "Canonical Request String: " << Auth::Internal::WithoutSecret(canonicalRequest, token));

  const Utils::Crypto::HashResult hashResult = m_hash->Calculate(canonicalRequest);
  if (!hashResult.IsSuccess()) {
    TAV_LOG_ERROR(v4LogTag, "Failed to hash (sha256) request string");
    TAV_LOGSTREAM_DEBUG(v4LogTag,
                        "The request string is: \"" << Auth::Internal::WithoutSecret(canonicalRequest, token) << "\"");
    return false;
  }
  const std::string simpleDate = now.ToGmtString(TAVAuthHelper::SIMPLE_DATE_FORMAT_STR);
  const std::string stringToSign =
      GenerateStringToSign(dateHeaderValue, simpleDate, Utils::HashingUtils::HexEncode(hashResult.GetResult()),
                           signingRegion, signingService);
  // Day, region and service must be the same here as in the string to sign and in the Credential
  // field, since the receiver derives its key from that field.
  const Utils::ByteBuffer key = ComputeHash(credentials.GetSecretKey(), simpleDate, signingRegion, signingService);
  const std::string signature = GenerateSignature(stringToSign, key);

  std::string authorization = std::string(TAVAuthHelper::TAV_HMAC_SHA256) + " " + TAVAuthHelper::CREDENTIAL +
                              TAVAuthHelper::EQ + credentials.GetAccessKeyId() + "/" + simpleDate + "/" +
                              signingRegion + "/" + signingService + "/" + TAVAuthHelper::TAV4_REQUEST + ", " +
                              TAVAuthHelper::SIGNED_HEADERS + TAVAuthHelper::EQ + signedHeaders + ", " +
                              Auth::SIGNATURE + TAVAuthHelper::EQ + signature;
  // The signature authorises the request for as long as it is valid: it is never shown in a log.
  TAV_LOGSTREAM_DEBUG(v4LogTag, "Signing request with: " << Auth::Internal::WithoutSecret(authorization, signature));
  request.SetHeaderValue(Http::AUTHORIZATION_HEADER, authorization);
  return true;
}

// Returns the hash in hex, or an empty string if hashing failed. A missing body is not a failure:
// it gets the known hash of empty input without any computation.
std::string TAVAuthV4Signer::ComputePayloadHash(Http::HttpRequest& request) const {
  const std::shared_ptr<std::iostream>& body = request.GetContentBody();
  if (!body) {
    TAV_LOGSTREAM_DEBUG(
        v4LogTag, "Using cached empty string sha256 " << Auth::EMPTY_STRING_SHA256 << " because payload is empty.");
    return Auth::EMPTY_STRING_SHA256;
  }
  const Utils::Crypto::HashResult result = m_hash->Calculate(*body);
  // Reading to the end leaves the stream with its end and fail flags set, and seekg does nothing
  // while the fail flag is on, so clear has to come first. Without the rewind the body would be
  // sent from its end. This is done before the result is checked, so a failed hash also leaves the
  // stream at its start.
  body->clear();
  body->seekg(0);
  if (!result.IsSuccess()) {
    TAV_LOG_ERROR(v4LogTag, "Unable to hash (sha256) request body");
    return std::string();
  }
  const std::string hex = Utils::HashingUtils::HexEncode(result.GetResult());
  TAV_LOGSTREAM_DEBUG(v4LogTag, "Calculated sha256 " << hex << " for payload.");
  return hex;
}

// Puts algorithm, full date, scope and request hash on four lines. The scope has the form
// day/region/service/tav4_request and binds a signature to one day, one region and one service.
std::string TAVAuthV4Signer::GenerateStringToSign(const std::string& dateValue, const std::string& simpleDate,
                                                  const std::string& canonicalRequestHash, const std::string& region,
                                                  const std::string& serviceName) const {
  return std::string(TAVAuthHelper::TAV_HMAC_SHA256) + TAVAuthHelper::NEWLINE + dateValue + TAVAuthHelper::NEWLINE +
         simpleDate + "/" + region + "/" + serviceName + "/" + TAVAuthHelper::TAV4_REQUEST + TAVAuthHelper::NEWLINE +
         canonicalRequestHash;
}

// Chains four HMACs, each using the previous result as its key: day, region, service, then the
// fixed terminator. The first key is the secret behind a prefix, so "abc" is used as "TAV4abc".
// The order is part of the scheme and must not change. A failure in any round returns an empty
// buffer, so no half-derived key gets out.
Utils::ByteBuffer TAVAuthV4Signer::ComputeHash(const std::string& secretKey, const std::string& simpleDate,
                                               const std::string& region, const std::string& serviceName) const {
  const std::string signingKey = std::string(TAVAuthHelper::SIGNING_KEY) + secretKey;
  auto kDate = m_HMAC->Calculate(ToBuffer(simpleDate), ToBuffer(signingKey));
  if (!kDate.IsSuccess()) {
    TAV_LOGSTREAM_ERROR(v4LogTag, "Failed to HMAC (SHA256) date string \"" << simpleDate << "\"");
    return Utils::ByteBuffer();
  }
  auto kRegion = m_HMAC->Calculate(ToBuffer(region), kDate.GetResult());
  if (!kRegion.IsSuccess()) {
    TAV_LOGSTREAM_ERROR(v4LogTag, "Failed to HMAC (SHA256) region string \"" << region << "\"");
    return Utils::ByteBuffer();
  }
  auto kService = m_HMAC->Calculate(ToBuffer(serviceName), kRegion.GetResult());
  if (!kService.IsSuccess()) {
    TAV_LOGSTREAM_ERROR(v4LogTag, "Failed to HMAC (SHA256) service string \"" << m_serviceName << "\"");
    return Utils::ByteBuffer();
  }
  auto kSigning = m_HMAC->Calculate(ToBuffer(TAVAuthHelper::TAV4_REQUEST), kService.GetResult());
  if (!kSigning.IsSuccess()) {
    TAV_LOG_ERROR(v4LogTag, "Unable to HMAC (SHA256) request string");
    TAV_LOGSTREAM_DEBUG(v4LogTag, "The request string is: \"" << TAVAuthHelper::TAV4_REQUEST << "\"");
    return Utils::ByteBuffer();
  }
  return kSigning.GetResultWithOwnership();
}

// Returns 64 hex digits for the 32 bytes of HMAC-SHA256. A failed HMAC gives an empty string,
// which cannot be confused with a real signature.
std::string TAVAuthV4Signer::GenerateSignature(const std::string& stringToSign, const Utils::ByteBuffer& key) const {
  TAV_LOGSTREAM_DEBUG(v4LogTag, "Final String to sign: " << stringToSign);
  auto result = m_HMAC->Calculate(ToBuffer(stringToSign), key);
  if (!result.IsSuccess()) {
    TAV_LOG_ERROR(v4LogTag, "Unable to hmac (sha256) final string");
    TAV_LOGSTREAM_DEBUG(v4LogTag, "The final string is: \"" << stringToSign << "\"");
    return std::string();
  }
  const std::string hex = Utils::HashingUtils::HexEncode(result.GetResult());
  TAV_LOGSTREAM_DEBUG(v4LogTag, "Final computed signing hash: <withheld>");
  return hex;
}

// Derives the key and signs in one step, for callers that have no derived key at hand.
std::string TAVAuthV4Signer::GenerateSignature(const Auth::TAVCredentials& credentials, const std::string& stringToSign,
                                               const std::string& simpleDate, const std::string& region,
                                               const std::string& serviceName) const {
  return GenerateSignature(stringToSign, ComputeHash(credentials.GetSecretKey(), simpleDate, region, serviceName));
}

std::string TAVAuthV4Signer::GenerateSignature(const Auth::TAVCredentials& credentials, const std::string& stringToSign,
                                               const std::string& simpleDate) const {
  return GenerateSignature(credentials, stringToSign, simpleDate, m_region, m_serviceName);
}

// ---- Presigning ----------------------------------------------------------------------------------

bool TAVAuthV4Signer::PresignRequest(Http::HttpRequest& request, long long expirationInSeconds) const {
  // Expiration is in seconds and is passed down through the overloads without a range check.
  return PresignRequest(request, m_region.c_str(), expirationInSeconds);
}

bool TAVAuthV4Signer::PresignRequest(Http::HttpRequest& request, const char* region,
                                     long long expirationInSeconds) const {
  return PresignRequest(request, region, m_serviceName.c_str(), expirationInSeconds);
}

// Puts into the query what SignRequest puts into headers. The canonical request contains the
// query, so each parameter must be added before it is built; only the signature comes afterwards,
// because it cannot cover itself. As in SignRequest, null arguments take the defaults, and missing
// credentials leave the request unsigned with a result of true.
bool TAVAuthV4Signer::PresignRequest(Http::HttpRequest& request, const char* region, const char* serviceName,
                                     long long expirationInSeconds) const {
  const std::string signingRegion = region ? region : m_region;
  const std::string signingService = serviceName ? serviceName : m_serviceName;
  const Auth::TAVCredentials credentials = GetCredentials(ParametersOf(request));
  if (credentials.GetAccessKeyId().empty() || credentials.GetSecretKey().empty()) {
    return true;
  }
  if (m_signingAlgorithm == Auth::TAVSigningAlgorithm::AsymmetricV4) {
    // The body is not signed here, and the lifetime goes along because the asymmetric path writes
    // its own query parameters.
    return SignRequestWithSigV4a(request, signingRegion.c_str(), signingService.c_str(), false, expirationInSeconds,
                                 Auth::SigV4aSignatureType::HttpRequestViaQueryParams);
  }
  Http::URI& uri = request.GetUri();
  // The lifetime is part of the signed query, so whoever holds the URL cannot extend it: 900 is
  // signed as X-Crv-Expires=900, and changing it invalidates the signature.
  uri.AddQueryStringParameter("X-Crv-Expires", std::to_string(expirationInSeconds));
  const std::string& token = credentials.GetSessionToken();
  if (!token.empty()) uri.AddQueryStringParameter("X-Crv-Security-Token", token);
  const Utils::DateTime now = GetSigningTimestamp();
  uri.AddQueryStringParameter("X-Crv-Date", now.ToGmtString(kDateFormat));

  std::string headerBlock;
  std::string signedHeaders;
  BuildCanonicalHeaders(request, headerBlock, signedHeaders);
  TAV_LOGSTREAM_DEBUG(v4LogTag, "Canonical Header String: " << Auth::Internal::WithoutSecret(headerBlock, token));
  // Whoever uses the URL must send these headers with the same values, since they are covered by
  // the signature.
  uri.AddQueryStringParameter("X-Crv-SignedHeaders", signedHeaders);
  TAV_LOGSTREAM_DEBUG(v4LogTag, "Signed Headers value: " << signedHeaders);

  const std::string simpleDate = now.ToGmtString(TAVAuthHelper::SIMPLE_DATE_FORMAT_STR);
  uri.AddQueryStringParameter("X-Crv-Algorithm", TAVAuthHelper::TAV_HMAC_SHA256);
  uri.AddQueryStringParameter("X-Crv-Credential", credentials.GetAccessKeyId() + "/" + simpleDate + "/" +
                                                      signingRegion + "/" + signingService + "/" +
                                                      TAVAuthHelper::TAV4_REQUEST);
  request.SetSigningAccessKey(credentials.GetAccessKeyId());
  request.SetSigningRegion(signingRegion);

  // This call also brings the query on the request itself into canonical form, so it must follow
  // the last signed parameter.
  std::string canonicalRequest = TAVAuthHelper::CanonicalizeRequestSigningString(request, m_urlEscapePath);
  // The body is generally unknown when a URL is signed. Services named in
  // ServiceRequireUnsignedPayload therefore get the unsigned marker; for others the hash of an
  // empty body is signed.
  canonicalRequest +=
      headerBlock + TAVAuthHelper::NEWLINE + signedHeaders + TAVAuthHelper::NEWLINE +
      (ServiceRequireUnsignedPayload(signingService) ? Auth::UNSIGNED_PAYLOAD : Auth::EMPTY_STRING_SHA256);
  TAV_LOGSTREAM_DEBUG(v4LogTag, "Canonical Request String: " << Auth::Internal::WithoutSecret(canonicalRequest, token));

  const Utils::Crypto::HashResult hashResult = m_hash->Calculate(canonicalRequest);
  if (!hashResult.IsSuccess()) {
    TAV_LOG_ERROR(v4LogTag, "Failed to hash (sha256) request string");
    TAV_LOGSTREAM_DEBUG(v4LogTag,
                        "The request string is: \"" << Auth::Internal::WithoutSecret(canonicalRequest, token) << "\"");
    return false;
  }
  const std::string stringToSign =
      GenerateStringToSign(now.ToGmtString(kDateFormat), simpleDate,
                           Utils::HashingUtils::HexEncode(hashResult.GetResult()), signingRegion, signingService);
  const Utils::ByteBuffer key = ComputeHash(credentials.GetSecretKey(), simpleDate, signingRegion, signingService);
  const std::string signature = GenerateSignature(stringToSign, key);
  // An empty signature means that the HMAC failed. The URI already has the other parameters by
  // then, so after a false result it must not be handed out as a presigned URL.
  if (signature.empty()) return false;
  uri.AddQueryStringParameter("X-Crv-Signature", signature);
  return true;
}

}  // namespace Client
}  // namespace Tav
