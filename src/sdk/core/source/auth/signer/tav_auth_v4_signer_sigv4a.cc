// SigV4a: the SDK's half. The signature itself is made by the runtime's asymmetric signer.
#include <mutex>
#include <sstream>

#include <tav/common/error.h>
#include <tav/core/auth/signer/tav_auth_v4_signer.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/memory/never_destroyed.h>
#include <tav/core/utils/string_utils.h>

namespace Tav {
namespace Auth {

namespace {
// Guards only the shared pointer in the slot. Calls on the signer itself run outside this lock, so
// a long signing does not block a thread that swaps or fetches the signer.
std::mutex g_runtimeSignerMutex;
// Never destroyed, as every static a running call reaches (utils/memory/never_destroyed.h);
// ShutdownAPI empties it.
std::shared_ptr<SigV4aRuntimeSigner>& RuntimeSignerSlot() {
  // A function-local static is built on the first call and C++ makes that construction
  // thread-safe, so the slot works even when static initialisation in another source file reaches
  // it first. The caller must hold g_runtimeSignerMutex while it uses the returned reference.
  static Utils::NeverDestroyed<std::shared_ptr<SigV4aRuntimeSigner>> slot;
  return *slot;
}
}  // namespace

// Passing null empties the slot, after which SignRequestWithSigV4a logs an error and returns
// false.
void SetSigV4aRuntimeSigner(const std::shared_ptr<SigV4aRuntimeSigner>& signer) {
  std::lock_guard<std::mutex> lock(g_runtimeSignerMutex);
  RuntimeSignerSlot() = signer;
}

std::shared_ptr<SigV4aRuntimeSigner> GetSigV4aRuntimeSigner() {
  std::lock_guard<std::mutex> lock(g_runtimeSignerMutex);
  // The copy is made before the lock is released, so the caller gets its own share of the signer
  // and a later replacement cannot destroy it mid-use.
  return RuntimeSignerSlot();
}

}  // namespace Auth

namespace Client {

namespace {
const char v4aLogTag[] = "TAVAuthSymmetricV4Signer";

// Gives GetCredentials a valid reference even when the request has no parameters, by falling back
// to one shared empty object. The result must not outlive the request.
const Http::ServiceSpecificParameters& ParametersOf(const Http::HttpRequest& request) {
  static const Utils::NeverDestroyed<Http::ServiceSpecificParameters> kNone;
  const auto& parameters = request.GetServiceSpecificParameters();
  return parameters ? *parameters : *kNone;
}

// The runtime's copy of the request: the same message with the whole URL as its path.
Auth::SigV4aMessage ToRuntimeMessage(const Http::HttpRequest& request) {
  Auth::SigV4aMessage message;
  message.method = Http::HttpMethodMapper::GetNameForHttpMethod(request.GetMethod());
  message.path = request.GetCrtRequestPath();
  for (const auto& header : request.GetHeaders()) message.headers.emplace_back(header.first, header.second);
  message.body = request.GetContentBody();
  // A request without a body still gets an empty stream, so the message handed to the runtime
  // never has a null body.
  if (!message.body) message.body = std::make_shared<std::stringstream>();
  return message;
}
}  // namespace

// Builds a config from the credentials and signer settings, hands a converted message to the
// runtime signer, and lets the callback write the result back into the request. Returns false for
// another signature type, a missing runtime signer, a signing that did not start, or an error code
// other than 0. The request is changed only after a successful signing.
bool TAVAuthV4Signer::SignRequestWithSigV4a(Http::HttpRequest& request, const char* region, const char* serviceName,
                                            bool signBody, long long expirationInSeconds,
                                            Auth::SigV4aSignatureType signatureType) const {
  const Auth::TAVCredentials credentials = GetCredentials(ParametersOf(request));
  Auth::SigV4aSigningConfig config;
  config.accessKeyId = credentials.GetAccessKeyId();
  config.secretKey = credentials.GetSecretKey();
  config.sessionToken = credentials.GetSessionToken();
  config.credentialsExpirationSeconds = static_cast<uint64_t>(credentials.GetExpiration().Seconds());
  config.signingAlgorithm = 1;
  config.signatureType = signatureType;
  config.region = region;
  config.service = serviceName;
  config.signingTimepoint = GetSigningTimestamp();
  config.useDoubleUriEncode = m_urlEscapePath;
  config.shouldNormalizeUriPath = true;
  config.omitSessionToken = false;
  const std::set<std::string>* unsignedHeaders = &m_unsignedHeaders;
  // The lookup is by lower-cased name, so entries in m_unsignedHeaders must be lower case to
  // match: "User-Agent" is looked up as "user-agent". The lambda holds a pointer to this signer's
  // own set, so it must not be called after the signer is gone.
  config.shouldSignHeader = [unsignedHeaders](const std::string& name) {
    return unsignedHeaders->count(Utils::StringUtils::ToLower(name.c_str())) == 0;
  };
  // With the signature in the query string the body is not read and signBody is not consulted. The
  // service name alone picks between the unsigned marker and the hash of an empty body.
  if (signatureType == Auth::SigV4aSignatureType::HttpRequestViaQueryParams) {
    config.signedBodyValue =
        ServiceRequireUnsignedPayload(serviceName) ? Auth::UNSIGNED_PAYLOAD : Auth::EMPTY_STRING_SHA256;
  } else if (signatureType == Auth::SigV4aSignatureType::HttpRequestViaHeaders) {
    config.signedBodyValue = Auth::UNSIGNED_PAYLOAD;
    // The payload goes unsigned only over HTTPS with signBody false. Over plain HTTP it is covered
    // whatever signBody says, since no TLS protects it there: signBody false, HTTP and no body
    // gives EMPTY_STRING_SHA256.
    if (signBody || request.GetUri().GetScheme() != Http::Scheme::HTTPS) {
      if (request.GetContentBody()) {
        // No ready-made hash is passed here; the runtime signer receives the body stream itself
        // through ToRuntimeMessage.
        config.signedBodyValue.clear();
      } else {
        TAV_LOGSTREAM_DEBUG(v4aLogTag, "Using cached empty string sha256 " << Auth::EMPTY_STRING_SHA256
                                                                           << " because payload is empty.");
        config.signedBodyValue = Auth::EMPTY_STRING_SHA256;
      }
    } else {
      TAV_LOGSTREAM_DEBUG(v4aLogTag,
                          "Note: Http payloads are not being signed. signPayloads="
                              << 0 << " http scheme=" << Http::SchemeMapper::ToString(request.GetUri().GetScheme()));
    }
    config.signedBodyHeaderSet = true;
    config.signedBodyHeader =
        m_includeSha256HashHeader ? Auth::SignedBodyHeaderType::XCrvContentSha256 : Auth::SignedBodyHeaderType::None;
  } else {
    TAV_LOG_ERROR(v4aLogTag,
                  "The signature type should be either \"HttpRequestViaHeaders\" or \"HttpRequestViaQueryParams\"");
    return false;
  }
  // The target is unsigned, so callers must pass zero or more; a negative number would wrap to a
  // huge lifetime.
  config.expirationInSeconds = static_cast<uint64_t>(expirationInSeconds);

  const std::shared_ptr<Auth::SigV4aRuntimeSigner> runtimeSigner = Auth::GetSigV4aRuntimeSigner();
  if (!runtimeSigner) {
    TAV_LOG_ERROR(v4aLogTag, "No runtime SigV4a signer is available in this build.");
    return false;
  }
  bool success = true;
  // The callback captures the request and the local success flag by reference, and success is read
  // right after this call. A runtime signer must therefore finish the callback before SignRequest
  // returns.
  const bool started = runtimeSigner->SignRequest(
      ToRuntimeMessage(request), config, [&](const Auth::SigV4aMessage& signedRequest, int errorCode) {
        success = errorCode == 0;
        if (!success) {
          TAV_LOGSTREAM_ERROR(v4aLogTag,
                              "Encountered internal error during signing process with TAV signature version 4 "
                              "(Asymmetric):"
                                  << tav_error_str(errorCode));
          return;
        }
        if (signatureType == Auth::SigV4aSignatureType::HttpRequestViaQueryParams) {
          // The signed path is a whole URL, so it is parsed again and only its query string is
          // taken over; the request keeps its own scheme, host and path.
          const Http::URI signedUri(signedRequest.path);
          request.GetUri().SetQueryString(signedUri.GetQueryString());
        } else if (signatureType == Auth::SigV4aSignatureType::HttpRequestViaHeaders) {
          for (const auto& header : signedRequest.headers) {
            request.SetHeaderValue(header.first, header.second);
          }
        } else {
          TAV_LOG_ERROR(v4aLogTag,
                        "No action to take when signature type is neither \"HttpRequestViaHeaders\" nor "
                        "\"HttpRequestViaQueryParams\"");
          success = false;
        }
      });
  if (!started) return false;
  return success;
}

}  // namespace Client
}  // namespace Tav
