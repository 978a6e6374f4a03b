/*
 * Signs the request that opens an event stream, and then the single messages sent over it, with
 * HMAC-SHA256. SignRequest turns the URI and headers into a canonical request, hashes it and signs
 * the hash; a fixed marker stands where a payload hash would be, because the body is still to
 * come. SignEventMessage signs a message over its date header, its payload and the signature
 * before it, so messages must be signed in the order they are sent. Both get their signature
 * through GenerateSignature, which keeps one derived key for all threads behind a reader-writer
 * lock.
 */
#include <tav/core/auth/signer/tav_auth_event_stream_v4_signer.h>

#include <algorithm>
#include <istream>

#include <tav/core/auth/signer/tav_auth_v4_signer.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/stream/preallocated_streambuf.h>
#include <tav/core/utils/string_utils.h>

#include "signer_log_redaction.h"

namespace Tav {
namespace Client {

using Auth::TAVAuthHelper;

namespace {
const char kTag[] = "TAVAuthEventStreamV4Signer";
// The trailing Z is literal text, so this format is right only for a time rendered in GMT.
const char kDateFormat[] = "%Y%m%dT%H%M%SZ";

Utils::ByteBuffer ToBuffer(const std::string& text) {
  return Utils::ByteBuffer(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}
}  // namespace

// serviceName must not be null, because it initialises a std::string. Names in m_unsignedHeaders
// have to be lower case, or ShouldSignHeader will not find them. Both headers listed may be
// altered by intermediaries on the way, which would invalidate a signature that covered them.
TAVAuthEventStreamV4Signer::TAVAuthEventStreamV4Signer(
    const std::shared_ptr<Auth::TAVCredentialsProvider>& credentialsProvider, const char* serviceName,
    const std::string& region)
    : m_serviceName(serviceName),
      m_region(region),
      m_unsignedHeaders({TAVAuthHelper::X_CRVN_TRACE_ID, "user-agent"}),
      m_credentialsProvider(credentialsProvider) {}

// Lowering the name first makes the test independent of case: "User-Agent" becomes "user-agent",
// is found in the list, and the result is false.
bool TAVAuthEventStreamV4Signer::ShouldSignHeader(const std::string& header) const {
  const std::string lower = Utils::StringUtils::ToLower(header.c_str());
  return std::find(m_unsignedHeaders.begin(), m_unsignedHeaders.end(), lower) == m_unsignedHeaders.end();
}

bool TAVAuthEventStreamV4Signer::SignRequest(Http::HttpRequest& request) const {
  return SignRequest(request, m_region.c_str(), m_serviceName.c_str(), true);
}
bool TAVAuthEventStreamV4Signer::SignRequest(Http::HttpRequest& request, bool signBody) const {
  return SignRequest(request, m_region.c_str(), m_serviceName.c_str(), signBody);
}
// A null region is allowed here, since the overload called next replaces it with m_region.
bool TAVAuthEventStreamV4Signer::SignRequest(Http::HttpRequest& request, const char* region, bool signBody) const {
  return SignRequest(request, region, m_serviceName.c_str(), signBody);
}

// signBody has no effect, as the body consists of messages that are signed one by one. A null
// region or service falls back to the value from construction. Headers that the signature must
// cover have to be set before the canonical block is built below.
bool TAVAuthEventStreamV4Signer::SignRequest(Http::HttpRequest& request, const char* region, const char* serviceName,
                                             bool /*signBody*/) const {
  const Auth::TAVCredentials credentials =
      m_credentialsProvider ? m_credentialsProvider->GetTAVCredentials() : Auth::TAVCredentials();
  // Without a complete key pair the request stays unsigned and this still counts as success, which
  // lets anonymous calls through. No header has been touched at this point.
  if (credentials.GetAccessKeyId().empty() || credentials.GetSecretKey().empty()) return true;
  const std::string& token = credentials.GetSessionToken();
  if (!token.empty()) request.SetHeaderValue(Http::TAV_SECURITY_TOKEN, token);
  request.SetHeaderValue(TAVAuthHelper::X_CRV_CONTENT_SHA256, Auth::EVENTSTREAM_SHA256_PAYLOAD);
  // One reading of the clock feeds both the date header and the day in the credential scope. With
  // two readings around midnight they could name different days, and the signature would be
  // rejected.
  const Utils::DateTime now = GetSigningTimestamp();
  const std::string dateValue = now.ToGmtString(kDateFormat);
  request.SetHeaderValue(Http::TAV_DATE_HEADER, dateValue);

  std::string headerBlock;
  std::string signedHeaders;
  // The map yields the names in sorted order, as the scheme demands. Filling both strings in one
  // pass keeps the list of names in step with the block: host and x-crv-date give
  // "host;x-crv-date" once the last semicolon is removed.
  for (const auto& header : TAVAuthHelper::CanonicalizeHeaders(request.GetHeaders())) {
    if (!ShouldSignHeader(header.first)) continue;
    headerBlock += header.first + ":" + header.second + TAVAuthHelper::NEWLINE;
    signedHeaders += header.first + ";";
  }
  if (!signedHeaders.empty()) signedHeaders.pop_back();
  TAV_LOGSTREAM_DEBUG(kTag, "Canonical Header String: " << Auth::Internal::WithoutSecret(headerBlock, token));
  TAV_LOGSTREAM_DEBUG(kTag, "Signed Headers value:" << signedHeaders);

  std::string canonicalRequest = TAVAuthHelper::CanonicalizeRequestSigningString(request, true);
  // The header block already ends in a newline, so the NEWLINE after it makes the blank line that
  // separates the headers from the list of their names.
  canonicalRequest +=
      headerBlock + TAVAuthHelper::NEWLINE + signedHeaders + TAVAuthHelper::NEWLINE + Auth::EVENTSTREAM_SHA256_PAYLOAD;
  TAV_LOGSTREAM_DEBUG(kTag, "Canonical Request String: " << Auth::Internal::WithoutSecret(canonicalRequest, token));
  const Utils::Crypto::HashResult hash = m_hash.Calculate(canonicalRequest);
  if (!hash.IsSuccess()) {
    TAV_LOG_ERROR(kTag, "Failed to hash (sha256) request string");
    TAV_LOGSTREAM_DEBUG(kTag,
                        "The request string is: \"" << Auth::Internal::WithoutSecret(canonicalRequest, token) << "\"");
    return false;
  }
  const std::string simpleDate = now.ToGmtString(TAVAuthHelper::SIMPLE_DATE_FORMAT_STR);
  const std::string signingRegion = region ? region : m_region;
  const std::string signingService = serviceName ? serviceName : m_serviceName;
  const std::string stringToSign = GenerateStringToSign(
      dateValue, simpleDate, Utils::HashingUtils::HexEncode(hash.GetResult()), signingRegion, signingService);
  const std::string signature = Utils::HashingUtils::HexEncode(
      GenerateSignature(credentials, stringToSign, simpleDate, signingRegion, signingService));
  const std::string authorization = std::string(TAVAuthHelper::TAV_HMAC_SHA256) + " " + TAVAuthHelper::CREDENTIAL +
                                    TAVAuthHelper::EQ + credentials.GetAccessKeyId() + "/" + simpleDate + "/" +
                                    signingRegion + "/" + signingService + "/" + TAVAuthHelper::TAV4_REQUEST + ", " +
                                    TAVAuthHelper::SIGNED_HEADERS + TAVAuthHelper::EQ + signedHeaders + ", " +
                                    Auth::SIGNATURE + TAVAuthHelper::EQ + signature;
  // The header is a credential for as long as the request may be replayed: its signature is withheld.
  TAV_LOGSTREAM_DEBUG(kTag, "Signing request with: " << Auth::Internal::WithoutSecret(authorization, signature));
  request.SetHeaderValue(Http::AUTHORIZATION_HEADER, authorization);
  request.SetSigningAccessKey(credentials.GetAccessKeyId());
  request.SetSigningRegion(signingRegion);
  return true;
}

// The third line is the credential scope. Its day, region and service must be those used in
// deriving the key and in the Credential field, because the receiver rebuilds the signature from
// them.
std::string TAVAuthEventStreamV4Signer::GenerateStringToSign(const std::string& dateValue,
                                                             const std::string& simpleDate,
                                                             const std::string& canonicalRequestHash,
                                                             const std::string& region,
                                                             const std::string& serviceName) const {
  return std::string(TAVAuthHelper::TAV_HMAC_SHA256) + TAVAuthHelper::NEWLINE + dateValue + TAVAuthHelper::NEWLINE +
         simpleDate + "/" + region + "/" + serviceName + "/" + TAVAuthHelper::TAV4_REQUEST + TAVAuthHelper::NEWLINE +
         canonicalRequestHash;
}

// Each result becomes the key of the next round: the prefixed secret signs the day, that result
// signs the region, then come the service and the fixed terminator. The receiver repeats the same
// chain, so the order cannot change. With the secret "abc" the first key is "TAV4abc". A failed
// round gives an empty buffer, not a partly derived key.
Utils::ByteBuffer TAVAuthEventStreamV4Signer::ComputeHash(const std::string& secretKey, const std::string& simpleDate,
                                                          const std::string& region,
                                                          const std::string& serviceName) const {
  const std::string signingKey = std::string(TAVAuthHelper::SIGNING_KEY) + secretKey;
  auto kDate = m_HMAC.Calculate(ToBuffer(simpleDate), ToBuffer(signingKey));
  if (!kDate.IsSuccess()) {
    TAV_LOGSTREAM_ERROR(kTag, "Failed to HMAC (SHA256) date string \"" << simpleDate << "\"");
    return Utils::ByteBuffer();
  }
  auto kRegion = m_HMAC.Calculate(ToBuffer(region), kDate.GetResult());
  if (!kRegion.IsSuccess()) {
    TAV_LOGSTREAM_ERROR(kTag, "Failed to HMAC (SHA256) region string \"" << region << "\"");
    return Utils::ByteBuffer();
  }
  auto kService = m_HMAC.Calculate(ToBuffer(serviceName), kRegion.GetResult());
  if (!kService.IsSuccess()) {
    TAV_LOGSTREAM_ERROR(kTag, "Failed to HMAC (SHA256) service string \"" << m_serviceName << "\"");
    return Utils::ByteBuffer();
  }
  auto kSigning = m_HMAC.Calculate(ToBuffer(TAVAuthHelper::TAV4_REQUEST), kService.GetResult());
  if (!kSigning.IsSuccess()) {
    TAV_LOG_ERROR(kTag, "Unable to HMAC (SHA256) request string");
    TAV_LOGSTREAM_DEBUG(kTag, "The request string is: \"" << TAVAuthHelper::TAV4_REQUEST << "\"");
    return Utils::ByteBuffer();
  }
  return kSigning.GetResultWithOwnership();
}

Utils::ByteBuffer TAVAuthEventStreamV4Signer::GenerateSignature(const Auth::TAVCredentials& credentials,
                                                                const std::string& stringToSign,
                                                                const std::string& simpleDate,
                                                                const std::string& region,
                                                                const std::string& serviceName) const {
  // Reusing the derived key saves the four HMAC rounds of ComputeHash, and callers that find it
  // current can sign side by side under the reader lock.
  Utils::Threading::ReaderLockGuard guard(m_derivedKeyLock);
  if (credentials.GetSecretKey() != m_currentSecretKey || simpleDate != m_currentDateStr) {
    guard.UpgradeToWriterLock();
    // Another thread may have refreshed the key while this one waited for the writer lock, so the
    // test is repeated to avoid deriving it twice.
    if (credentials.GetSecretKey() != m_currentSecretKey || simpleDate != m_currentDateStr) {
      m_currentSecretKey = credentials.GetSecretKey();
      m_currentDateStr = simpleDate;
      m_derivedKey = ComputeHash(m_currentSecretKey, m_currentDateStr, region, serviceName);
      // Changed only under the writer lock, once for each derivation started here.
      ++m_keyDerivations;
    }
  }
  // The key is passed by reference, so the guard has to stay in scope until the HMAC is done;
  // otherwise another thread could replace the key while it is being read.
  return GenerateSignature(stringToSign, m_derivedKey);
}

// Returns raw bytes and not hex, because SignEventMessage stores them in the message as they are,
// while SignRequest encodes them itself. An empty buffer reports a failed HMAC.
Utils::ByteBuffer TAVAuthEventStreamV4Signer::GenerateSignature(const std::string& stringToSign,
                                                                const Utils::ByteBuffer& key) const {
  TAV_LOGSTREAM_DEBUG(kTag, "Final String to sign: " << stringToSign);
  auto result = m_HMAC.Calculate(ToBuffer(stringToSign), key);
  if (!result.IsSuccess()) {
    TAV_LOG_ERROR(kTag, "Unable to hmac (sha256) final string");
    TAV_LOGSTREAM_DEBUG(kTag, "The final string is: \"" << stringToSign << "\"");
    return Utils::ByteBuffer();
  }
  return result.GetResultWithOwnership();
}

// priorSignature goes in as the previous link of the chain and comes out as this message's
// signature in hex. The caller must therefore hand the same string from message to message and
// never sign two messages of one stream at once. If a hash fails, the string and the message are
// both left as they were.
bool TAVAuthEventStreamV4Signer::SignEventMessage(Utils::Event::Message& message, std::string& priorSignature) const {
  const Utils::DateTime now = GetSigningTimestamp();
  const std::string simpleDate = now.ToGmtString(TAVAuthHelper::SIMPLE_DATE_FORMAT_STR);
  std::string stringToSign = std::string(Auth::EVENTSTREAM_SIGV4_ALGORITHM) + TAVAuthHelper::NEWLINE +
                             now.ToGmtString(kDateFormat) + TAVAuthHelper::NEWLINE + simpleDate + "/" + m_region + "/" +
                             m_serviceName + "/" + TAVAuthHelper::TAV4_REQUEST + TAVAuthHelper::NEWLINE +
                             priorSignature + TAVAuthHelper::NEWLINE;

  // The ":date" header alone in its wire form: name length, name, type 8, big-endian milliseconds.
  const int64_t millis = now.Millis();
  // The result is 1 + 5 + 1 + 8 = 15 bytes. They must agree with the date header inserted into the
  // message further down, which is why both are made from the same millis.
  std::string dateHeader;
  dateHeader.push_back(static_cast<char>(5));
  dateHeader += Auth::EVENTSTREAM_DATE_HEADER;
  dateHeader.push_back(static_cast<char>(8));
  // The top byte goes first: 1000, or 0x3E8, gives six zero bytes followed by 0x03 and 0xE8.
  // Shifting the unsigned value avoids sign extension.
  for (int shift = 56; shift >= 0; shift -= 8) {
    dateHeader.push_back(static_cast<char>((static_cast<uint64_t>(millis) >> shift) & 0xFF));
  }
  const Utils::Crypto::HashResult headerHash = m_hash.Calculate(dateHeader);
  if (!headerHash.IsSuccess()) {
    TAV_LOG_ERROR(kTag, "Failed to hash (sha256) non-signature headers.");
    return false;
  }
  stringToSign += Utils::HashingUtils::HexEncode(headerHash.GetResult()) + TAVAuthHelper::NEWLINE;

  const std::vector<unsigned char>& payload = message.GetEventPayload();
  if (payload.empty()) {
    TAV_LOG_WARN(kTag,
                 "Attempting to sign an empty message (no payload and no headers). It is unlikely that this is the "
                 "intended behavior.");
  } else {
    // The stream reads straight from the message's own bytes, without building a string for the
    // hash. The const_cast is needed only because the buffer takes a mutable pointer; hashing just
    // reads.
    Utils::Stream::PreallocatedStreamBuf buffer(const_cast<unsigned char*>(payload.data()), payload.size());
    std::istream payloadStream(&buffer);
    const Utils::Crypto::HashResult payloadHash = m_hash.Calculate(payloadStream);
    if (!payloadHash.IsSuccess()) {
      TAV_LOG_ERROR(kTag, "Failed to hash (sha256) non-signature headers.");
      return false;
    }
    const std::string hex = Utils::HashingUtils::HexEncode(payloadHash.GetResult());
    stringToSign += hex;
    TAV_LOGSTREAM_DEBUG(kTag, "Payload hash  - " << hex);
  }

  const Auth::TAVCredentials credentials =
      m_credentialsProvider ? m_credentialsProvider->GetTAVCredentials() : Auth::TAVCredentials();
  const Utils::ByteBuffer signature = GenerateSignature(credentials, stringToSign, simpleDate, m_region, m_serviceName);
  const std::string hexSignature = Utils::HashingUtils::HexEncode(signature);
  TAV_LOGSTREAM_DEBUG(kTag, "Final computed signing hash: " << hexSignature);
  priorSignature = hexSignature;
  // Both headers go in after signing, since a signature cannot cover itself. The message carries
  // it as raw bytes, whereas the chain in priorSignature uses the hex form.
  message.InsertEventHeader(
      Auth::EVENTSTREAM_DATE_HEADER,
      Utils::Event::EventHeaderValue(millis, Utils::Event::EventHeaderValue::EventHeaderType::TIMESTAMP));
  message.InsertEventHeader(Auth::EVENTSTREAM_SIGNATURE_HEADER, Utils::Event::EventHeaderValue(signature));
  TAV_LOGSTREAM_INFO(kTag, "Event chunk final signature - " << hexSignature);
  return true;
}

}  // namespace Client
}  // namespace Tav
