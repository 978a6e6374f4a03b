/*
 * Carries a service call from its request object to a reply, an error or an unparsed response
 * stream. Every MakeRequestWithUnparsedResponse and AttemptExhaustively overload ends in
 * RunAttempts, which loops over AttemptOneRequest: build the HTTP request, sign it, send it, check
 * the reply. After a failure the error itself steers the next attempt, as it may correct the
 * signing region, the signer's clock or the host. The signers, HTTP client, retry strategy and
 * rate limiters belong to the client and are shared by its calls, while region, attempt count and
 * invocation id are local to one call.
 */
#include <tav/core/client/tav_client.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include <tav/core/client/request_compression.h>
#include <tav/core/client/user_agent.h>
#include <tav/core/http/http_client_factory.h>
#include <tav/core/monitoring/monitoring_interface.h>
#include <tav/core/platform/environment.h>
#include <tav/core/region.h>
#include <tav/core/telemetry/tracing_utils.h>
#include <tav/core/utils/crypto/factories.h>
#include <tav/core/utils/crypto/hashes.h>
#include <tav/core/utils/hashing_utils.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/process_exit.h>
#include <tav/core/utils/string_utils.h>
#include <tav/core/utils/uuid.h>

#include "neighbour_services.h"

namespace Tav {
namespace Client {

const char TAV_CLIENT_LOG_TAG[] = "TAVClient";

namespace {

using trellis::components::tracing::Attributes;
using trellis::components::tracing::TracingUtils;

const int64_t kClockSkewThresholdMs = 240000;  // four minutes
const char kSprocketFunctionName[] = "TAV_SPROCKET_FUNCTION_NAME";
const char kTraceIdEnv[] = "_X_CRVN_TRACE_ID";

Attributes CallAttributes(const std::string& requestName, const std::string& serviceName) {
  return {{TracingUtils::TRELLIS_METHOD_DIMENSION, requestName},
          {TracingUtils::TRELLIS_SERVICE_DIMENSION, serviceName}};
}

// The server's clock from the error's "x-crv-date" or "date" header; the epoch when neither is there.
Utils::DateTime GetServerTimeFromError(const TAVError<CoreErrors>& error) {
  // The service's own date header is lower-cased for the lookup and wins over the standard one.
  // The text may still fail to parse, so callers must test WasParseSuccessful as well as the
  // epoch.
  const auto& headers = error.GetResponseHeaders();
  const auto tavDate = headers.find(Utils::StringUtils::ToLower(Http::TAV_DATE_HEADER));
  const auto date = headers.find(Http::DATE_HEADER);
  if (tavDate != headers.end()) return Utils::DateTime(tavDate->second, Utils::DateFormat::AUTO_DETECT);
  if (date != headers.end()) return Utils::DateTime(date->second, Utils::DateFormat::AUTO_DETECT);
  return Utils::DateTime();
}

// Zero milliseconds stands for "no time known" throughout: no ttl set yet, or no date header in
// the reply.
bool IsEpoch(const Utils::DateTime& time) { return time.Millis() == 0; }

// The exception name is left empty because these errors arise in the client, and the final false
// marks them as not retryable.
HttpResponseOutcome Failure(CoreErrors type, const char* message) {
  return HttpResponseOutcome(TAVError<CoreErrors>(type, "", message, false));
}

// A whole call's outcome with the reply's body left unparsed: the response stream handed over.
StreamOutcome Unparsed(const HttpResponseOutcome& outcome) {
  // An error passes through unchanged. Only a successful outcome holds a response whose stream can
  // be taken.
  if (!outcome.IsSuccess()) return StreamOutcome(outcome.GetError());
  const std::shared_ptr<Http::HttpResponse>& response = outcome.GetResult();
  // The swap takes the stream out of the response and gives it to the result, so the body must not
  // be read through the response afterwards.
  return StreamOutcome(TavServiceResult<Utils::Stream::ResponseStream>(
      response->SwapResponseStreamOwnership(), response->GetHeaders(), response->GetResponseCode()));
}

// The two signer lists of a client built from one signer: a null signer, then that signer.
class NullSigner : public TAVAuthSigner {
 public:
  // Reporting success without touching the request lets a call that names Auth::NULL_SIGNER pass
  // AttemptOneRequest's signing check and go out unsigned. Presigning has nothing to produce, so
  // it reports false.
  bool SignRequest(Http::HttpRequest&) const override { return true; }
  bool PresignRequest(Http::HttpRequest&, long long) const override { return false; }
  bool PresignRequest(Http::HttpRequest&, const char*, long long) const override { return false; }
  bool PresignRequest(Http::HttpRequest&, const char*, const char*, long long) const override { return false; }
  const char* GetName() const override { return Auth::NULL_SIGNER; }
};

}  // namespace

// Builds the value of the SDK request header. With attempt 2, maxAttempts 3 and no ttl it reads
// "attempt=2; max=3". The ttl part appears once a failed reply has told the server's time, and max
// once the first retry is prepared.
RequestInfo::operator std::string() const {
  std::ostringstream text;
  if (ttl.WasParseSuccessful() && !IsEpoch(ttl)) {
    text << "ttl=" << ttl.ToGmtString(Utils::DateFormat::ISO_8601_BASIC) << "; ";
  }
  text << "attempt=" << attempt;
  if (maxAttempts > 0) text << "; max=" << maxAttempts;
  return text.str();
}

TAVClient::TAVClient(const ClientConfiguration& configuration, const std::shared_ptr<TAVAuthSigner>& signer,
                     const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller)
    : m_region(configuration.region),
      m_telemetryProvider(configuration.telemetryProvider),
      m_signers{std::make_shared<NullSigner>()},
      m_httpClient(Http::CreateHttpClient(configuration)),
      m_errorMarshaller(errorMarshaller),
      m_retryStrategy(configuration.retryStrategy),
      m_writeRateLimiter(configuration.uploadRateLimiter),
      m_readRateLimiter(configuration.downloadRateLimiter),
      m_userAgent(ComputeUserAgentString(&configuration)),
      m_hash(Utils::Crypto::CreateMD5Implementation()),
      m_requestTimeoutMs(configuration.requestTimeoutMs),
      m_enableClockSkewAdjustment(configuration.correctClockSkew),
      m_requestCompressionConfig(configuration.compressionSettings) {
  // A null signer is accepted and leaves NullSigner as the sole entry, so a lookup under any other
  // name then fails.
  if (signer) m_signers.push_back(signer);
}

// Leaves m_signers unfilled: GetSignerByName asks the provider first and does not reach the list
// while a provider is set.
TAVClient::TAVClient(const ClientConfiguration& configuration,
                     const std::shared_ptr<Auth::TAVAuthSignerProvider>& signerProvider,
                     const std::shared_ptr<TAVErrorMarshaller>& errorMarshaller)
    : m_region(configuration.region),
      m_telemetryProvider(configuration.telemetryProvider),
      m_signerProvider(signerProvider),
      m_httpClient(Http::CreateHttpClient(configuration)),
      m_errorMarshaller(errorMarshaller),
      m_retryStrategy(configuration.retryStrategy),
      m_writeRateLimiter(configuration.uploadRateLimiter),
      m_readRateLimiter(configuration.downloadRateLimiter),
      m_userAgent(ComputeUserAgentString(&configuration)),
      m_hash(Utils::Crypto::CreateMD5Implementation()),
      m_requestTimeoutMs(configuration.requestTimeoutMs),
      m_enableClockSkewAdjustment(configuration.correctClockSkew),
      m_requestCompressionConfig(configuration.compressionSettings) {}

TAVClient::~TAVClient() = default;

// The name labels metrics and monitoring events, so it should be set before the first call. A
// later call with another name replaces m_serviceName, but the token added earlier stays in the
// user agent.
void TAVClient::SetServiceClientName(const std::string& name) {
  m_serviceName = name;
  AppendToUserAgent("api/" + name);
}

// Also ends retrying: RunAttempts asks the HTTP client after each failed attempt whether
// processing is still enabled, and returns that failure if it is not.
void TAVClient::DisableRequestProcessing() { m_httpClient->DisableRequestProcessing(); }

void TAVClient::EnableRequestProcessing() { m_httpClient->EnableRequestProcessing(); }

// The caller gets a plain pointer and must not delete it, since the list keeps ownership of its
// signers. A null name is searched for as an empty string, and nullptr means that no signer
// matched.
TAVAuthSigner* TAVClient::GetSignerByName(const char* name) const {
  const std::string wanted = name ? name : "";
  if (m_signerProvider) return Neighbours::FindSigner(*m_signerProvider, wanted);
  for (const auto& signer : m_signers) {
    if (signer && wanted == signer->GetName()) return signer.get();
  }
  TAV_LOGSTREAM_ERROR(TAV_CLIENT_LOG_TAG, "Request's signer: '" << wanted << "' is not found in the signer's map.");
  return nullptr;
}

// Success is 200 to 299 inclusive. A redirect such as 301 therefore counts as an error, which is
// what lets CorrectRegion and RetryHost act on it.
bool TAVClient::DoesResponseGenerateError(const std::shared_ptr<Http::HttpResponse>& response) {
  if (response->HasClientError()) return true;
  const int code = static_cast<int>(response->GetResponseCode());
  return code < 200 || code > 299;
}

// Without a body the status code is the only evidence. A code not listed, such as 500, gives
// UNKNOWN.
CoreErrors TAVClient::GuessBodylessErrorType(Http::HttpResponseCode responseCode) {
  switch (static_cast<int>(responseCode)) {
    case 401:
    case 403: return CoreErrors::ACCESS_DENIED;
    case 404: return CoreErrors::RESOURCE_NOT_FOUND;
    default: return CoreErrors::UNKNOWN;
  }
}

// Sends the request as it stands, with the same rate limiters as a normal attempt but without
// signing, checksum validation or retries. The read limiter comes before the write limiter in the
// argument list.
std::shared_ptr<Http::HttpResponse> TAVClient::MakeHttpRequest(std::shared_ptr<Http::HttpRequest>& request) const {
  return m_httpClient->MakeRequest(request, m_readRateLimiter.get(), m_writeRateLimiter.get());
}

// Decides whether the error names a region worth signing for, and if so stores it for the next
// attempt. With m_region at TAV_GLOBAL and no override, a 301 naming region A sets signerRegion to
// A and returns true. If the next reply names A again the result is false, so the same hint does
// not force another attempt. True makes RunAttempts retry without asking the retry strategy.
bool TAVClient::CorrectRegion(const TAVError<CoreErrors>& error, std::string& signerRegion,
                              bool& hasSignerRegion) const {
  const int code = static_cast<int>(error.GetResponseCode());
  if (code != 301 && code != 307 && code != 400 && code != 403) return false;
  const std::string region = m_errorMarshaller->ExtractRegion(error);
  // A client configured for a specific region keeps it, and only the global setting may be
  // redirected by a reply.
  if (region.empty() || m_region != Region::TAV_GLOBAL) return false;
  if (hasSignerRegion && region == signerRegion) return false;
  signerRegion = region;
  hasSignerRegion = true;
  return true;
}

// An empty result means "keep the host of uri". A host that is returned serves the next attempt
// only, because RunAttempts starts each retry from the original uri.
std::string TAVClient::RetryHost(const Http::URI& uri, const TAVError<CoreErrors>& error) const {
  const std::string host = m_errorMarshaller->ExtractEndpoint(error);
  if (host.empty()) return std::string();
  // A reply may only move the call to another host of the service over https: a host outside the
  // service's DNS suffixes, or a plain-http call, keeps its own host.
  if (uri.GetScheme() != Http::Scheme::HTTPS || !Utils::IsValidHost(host) || !Neighbours::IsServiceHost(host)) {
    TAV_LOGSTREAM_WARN(TAV_CLIENT_LOG_TAG, "Ignoring a retry host that is not a service host over https: " << host);
    return std::string();
  }
  return host;
}

// Runs the call until an attempt succeeds or a stop condition holds, and returns the last outcome.
// A null request means a bare call without body or handlers. Leaving the loop by break reaches the
// attempts counter and the closing OnFinish at the end; a return from inside the loop must call
// OnFinish itself.
HttpResponseOutcome TAVClient::RunAttempts(const Http::URI& uri, Http::HttpMethod method,
                                           const TavServiceRequest* request, const char* requestName,
                                           const char* signerName, const char* signerRegionOverride,
                                           const char* signerServiceNameOverride,
                                           const Http::ResponseStreamFactory& streamFactory) const {
  // Checked before monitoring starts, so this return has no contexts to close.
  if (!Utils::IsValidHost(uri.GetAuthority())) {
    return Failure(CoreErrors::VALIDATION, "Invalid DNS Label found in URI host");
  }
  std::shared_ptr<Http::HttpRequest> httpRequest = Http::CreateHttpRequest(uri, method, streamFactory);
  HttpResponseOutcome outcome;
  TAVError<CoreErrors> lastError;
  const std::vector<void*> contexts = Monitoring::OnRequestStarted(m_serviceName, requestName, httpRequest);
  // Made once and set again on every retry's request, so that all attempts of one call carry the
  // same id.
  const std::string invocationId = Utils::UUID::PseudoRandomUUID();
  RequestInfo requestInfo;
  httpRequest->SetHeaderValue(Http::SDK_INVOCATION_ID_HEADER, invocationId);
  httpRequest->SetHeaderValue(Http::SDK_REQUEST_HEADER, static_cast<std::string>(requestInfo));
  AppendRecursionDetectionHeader(httpRequest);
  // The region is copied because CorrectRegion may replace it between attempts. The flag keeps "no
  // override" apart from an override that is an empty string: only the former is passed on as
  // nullptr.
  std::string signerRegion = signerRegionOverride ? signerRegionOverride : "";
  bool hasSignerRegion = signerRegionOverride != nullptr;
  const std::shared_ptr<trellis::components::tracing::Meter> meter = m_telemetryProvider->getMeter(m_serviceName, {});

  // The loop sets no limit of its own. retries is 0 for the first attempt and is the number handed
  // to the retry strategy and recorded in the outcome.
  for (long retries = 0;; ++retries) {
    // Once the process exits no attempt starts: it would sign (OpenSSL) and send after the exit's
    // wait for the calls inside (utils/process_exit.h).
    if (!Utils::ProcessExit::MayStart()) {
      Monitoring::OnFinish(m_serviceName, requestName, httpRequest, contexts);
      return Failure(CoreErrors::NETWORK_CONNECTION, Utils::ProcessExit::kRefusedMessage);
    }
    if (!m_retryStrategy->HasSendToken()) {
      // Every exit after the monitoring start closes the monitoring contexts.
      Monitoring::OnFinish(m_serviceName, requestName, httpRequest, contexts);
      return Failure(CoreErrors::SLOW_DOWN, "Unable to acquire enough send tokens to execute request.");
    }
    // Set in each round because every retry works on a new HTTP request object.
    if (request != nullptr) httpRequest->SetEventStreamRequest(request->IsEventStreamRequest());
    outcome = AttemptOneRequest(httpRequest, request, requestName, signerName,
                                hasSignerRegion ? signerRegion.c_str() : nullptr, signerServiceNameOverride);
    outcome.SetRetryCount(static_cast<int>(retries));
    // lastError still holds the previous attempt's error here, so the strategy sees both what
    // failed before and how the retry went. It must not be updated before this point.
    if (retries == 0) {
      m_retryStrategy->RequestBookkeeping(outcome);
    } else {
      m_retryStrategy->RequestBookkeeping(outcome, lastError);
    }
    Monitoring::CoreMetricsCollection coreMetrics;
    coreMetrics.httpClientMetrics = httpRequest->GetRequestMetrics();
    TracingUtils::EmitCoreHttpMetrics(coreMetrics.httpClientMetrics, *meter,
                                      CallAttributes(requestName, m_serviceName));
    if (outcome.IsSuccess()) {
      Monitoring::OnRequestSucceeded(m_serviceName, requestName, httpRequest, outcome, coreMetrics, contexts);
      TAV_LOG_TRACE(TAV_CLIENT_LOG_TAG, "Request successful returning.");
      break;
    }
    // Copied before AdjustClockSkew can replace the error in outcome, so the next round's
    // bookkeeping sees the error as the attempt produced it.
    lastError = outcome.GetError();
    const Utils::DateTime serverTime = GetServerTimeFromError(outcome.GetError());
    // Measured before the backoff wait, since a later reading of the local clock would count the
    // wait as skew. Without a date header the result is meaningless, and it is used only after
    // serverTime has been checked further down.
    const int64_t clockSkewMs = Utils::DateTime::Diff(serverTime, Utils::DateTime::Now()).count();
    Monitoring::OnRequestFailed(m_serviceName, requestName, httpRequest, outcome, coreMetrics, contexts);
    if (!m_httpClient->IsRequestProcessingEnabled()) {
      TAV_LOG_TRACE(TAV_CLIENT_LOG_TAG, "Request was cancelled externally.");
      break;
    }
    // An exiting process should not sit through a backoff wait, so the failure at hand is
    // returned.
    if (Utils::ProcessExit::HasBegun()) break;
    // The order of the next steps matters. The region is corrected and the delay computed from the
    // error as received, then AdjustClockSkew may swap in a retryable error, and only then is the
    // strategy asked whether to retry.
    const bool correctingRegion = CorrectRegion(outcome.GetError(), signerRegion, hasSignerRegion);
    const TAVError<CoreErrors> errorForDelay = outcome.GetError();
    const long delay = TracingUtils::MakeCallWithTiming<long>(
        [&]() { return m_retryStrategy->CalculateDelayBeforeNextRetry(errorForDelay, retries); },
        TracingUtils::TRELLIS_CLIENT_SERVICE_BACKOFF_DELAY_METRIC, *meter, CallAttributes(requestName, m_serviceName));
    const bool skewCorrected = AdjustClockSkew(outcome, signerName);
    // A corrected region forces the retry and skips ShouldRetry. A corrected clock does not: it
    // only changes the error that the strategy judges.
    if (!correctingRegion && !m_retryStrategy->ShouldRetry(outcome.GetError(), retries)) break;
    TAV_LOGSTREAM_WARN(TAV_CLIENT_LOG_TAG, "Request failed, now waiting " << delay << " ms before attempting again.");
    if (request != nullptr) {
      // The failed attempt may have read the body to its end. The state flags are cleared first
      // because seekg does nothing on a stream whose fail bit is set, and the retry would then
      // send an incomplete body.
      if (const std::shared_ptr<std::iostream> body = request->GetBody()) {
        body->clear();
        body->seekg(0);
      }
      // Called after the rewind, so the handler finds the body at its start.
      if (request->GetRequestRetryHandler()) request->GetRequestRetryHandler()(*request);
    }
    // When the clock or region has just been corrected, the likely cause of the failure is gone
    // and waiting would gain nothing.
    if (!skewCorrected && !correctingRegion) m_httpClient->RetryRequestSleep(std::chrono::milliseconds(delay));
    // Starting from uri again, rather than from the failed request, keeps the query parameters
    // added by BuildHttpRequest from piling up and drops headers left by the old signature.
    Http::URI retryUri = uri;
    const std::string retryHost = RetryHost(uri, outcome.GetError());
    if (!retryHost.empty()) retryUri.SetAuthority(retryHost);
    httpRequest = Http::CreateHttpRequest(retryUri, method, streamFactory);
    httpRequest->SetHeaderValue(Http::SDK_INVOCATION_ID_HEADER, invocationId);
    if (!IsEpoch(serverTime) && serverTime.WasParseSuccessful()) {
      // The deadline is given in the server's time. With the server 10000 ms ahead and a timeout
      // of 3000 ms, it is the local time plus 13000 ms. If a later failure has no usable date, the
      // earlier ttl stays.
      requestInfo.ttl = Utils::DateTime::Now() + std::chrono::milliseconds(clockSkewMs + m_requestTimeoutMs);
    }
    // Raised before the header is written, so the header names the attempt about to be sent.
    requestInfo.attempt++;
    requestInfo.maxAttempts = m_retryStrategy->GetMaxAttempts();
    httpRequest->SetHeaderValue(Http::SDK_REQUEST_HEADER, static_cast<std::string>(requestInfo));
    Monitoring::OnRequestRetry(m_serviceName, requestName, httpRequest, contexts);
  }
  std::unique_ptr<trellis::components::tracing::MonotonicCounter> counter =
      meter->CreateCounter(TracingUtils::TRELLIS_CLIENT_SERVICE_ATTEMPTS_METRIC, TracingUtils::COUNT_METRIC_TYPE, "");
  // Adds the attempts this call used. The refusals inside the loop return earlier and are not
  // counted here.
  if (counter) counter->add(requestInfo.attempt, CallAttributes(requestName, m_serviceName));
  Monitoring::OnFinish(m_serviceName, requestName, httpRequest, contexts);
  return outcome;
}

// The request supplies its own name for metrics and monitoring, and the factory for the stream
// that receives the response body.
HttpResponseOutcome TAVClient::AttemptExhaustively(const Http::URI& uri, const TavServiceRequest& request,
                                                   Http::HttpMethod method, const char* signerName,
                                                   const char* signerRegionOverride,
                                                   const char* signerServiceNameOverride) const {
  return RunAttempts(uri, method, &request, request.GetServiceRequestName(), signerName, signerRegionOverride,
                     signerServiceNameOverride, request.GetResponseStreamFactory());
}

// Passing nullptr as the request makes AttemptOneRequest skip building and response checksum
// validation. A null requestName becomes an empty string, because the name is later turned into a
// std::string, which must not be built from null.
HttpResponseOutcome TAVClient::AttemptExhaustively(const Http::URI& uri, Http::HttpMethod method,
                                                   const char* signerName, const char* requestName,
                                                   const char* signerRegionOverride,
                                                   const char* signerServiceNameOverride) const {
  const char* name = requestName ? requestName : "";
  return RunAttempts(uri, method, nullptr, name, signerName, signerRegionOverride, signerServiceNameOverride,
                     Utils::Stream::DefaultResponseStreamFactoryMethod);
}

// Performs a single try and leaves retrying to RunAttempts. Headers, body, checksum and query are
// put in place before signing, so that the signature can cover them. A failure to find a signer or
// to sign returns before anything is sent.
HttpResponseOutcome TAVClient::AttemptOneRequest(const std::shared_ptr<Http::HttpRequest>& httpRequest,
                                                 const TavServiceRequest* request, const char* requestName,
                                                 const char* signerName, const char* signerRegionOverride,
                                                 const char* signerServiceNameOverride) const {
  const std::shared_ptr<trellis::components::tracing::Meter> meter = m_telemetryProvider->getMeter(m_serviceName, {});
  if (request != nullptr) {
    // Runs again for every attempt, so it needs the body at its start; RunAttempts rewinds it
    // between attempts.
    TracingUtils::MakeCallWithTiming([&]() { BuildHttpRequest(*request, httpRequest); },
                                     TracingUtils::TRELLIS_CLIENT_SERIALIZATION_METRIC, *meter,
                                     CallAttributes(requestName, m_serviceName));
  }
  TAVAuthSigner* signer = GetSignerByName(signerName);
  if (signer == nullptr) {
    TAV_LOGSTREAM_ERROR(TAV_CLIENT_LOG_TAG,
                        "No signer named " << (signerName ? signerName : "") << "; request not sent.");
    return Failure(CoreErrors::CLIENT_SIGNING_FAILURE, "SDK failed to sign the request");
  }
  const bool signedOk = TracingUtils::MakeCallWithTiming<bool>(
      [&]() { return signer->SignRequest(*httpRequest, signerRegionOverride, signerServiceNameOverride, true); },
      TracingUtils::TRELLIS_CLIENT_SIGNING_METRIC, *meter, CallAttributes(requestName, m_serviceName));
  if (!signedOk) {
    TAV_LOG_ERROR(TAV_CLIENT_LOG_TAG, "Request signing failed. Returning error.");
    return Failure(CoreErrors::CLIENT_SIGNING_FAILURE, "SDK failed to sign the request");
  }
  if (request == nullptr) {
    // A bare call has no request object to build from: only the common headers.
    AddCommonHeaders(*httpRequest);
  } else if (request->GetRequestSignedHandler()) {
    // Last chance for the caller to see the request before it is sent. A handler that alters a
    // signed part makes the signature invalid.
    request->GetRequestSignedHandler()(*httpRequest);
  }
  TAV_LOG_DEBUG(TAV_CLIENT_LOG_TAG, "Request Successfully signed");
  const std::shared_ptr<Http::HttpResponse> response =
      TracingUtils::MakeCallWithTiming<std::shared_ptr<Http::HttpResponse>>(
          [&]() { return m_httpClient->MakeRequest(httpRequest, m_readRateLimiter.get(), m_writeRateLimiter.get()); },
          TracingUtils::TRELLIS_CLIENT_SERVICE_CALL_METRIC, *meter, CallAttributes(requestName, m_serviceName));
  // Comes before the status check, so an error reply whose checksum does not match is reported as
  // VALIDATION instead of the service's own error.
  if (request != nullptr && request->ShouldValidateResponseChecksum()) {
    HttpResponseOutcome mismatch;
    if (!ValidateResponseChecksums(response, mismatch)) return mismatch;
  }
  // A status in the 200 range can still carry an error in its body, so the request is asked to
  // inspect it. The body is looked at only when the status alone did not already mean failure.
  if (DoesResponseGenerateError(response) ||
      (request != nullptr && request->HasEmbeddedError(response->GetResponseBody(), response->GetHeaders()))) {
    TAV_LOG_DEBUG(TAV_CLIENT_LOG_TAG,
                  "Request returned error. Attempting to generate appropriate error codes from response");
    return HttpResponseOutcome(BuildTAVError(response));
  }
  TAV_LOG_DEBUG(TAV_CLIENT_LOG_TAG, "Request returned successful response.");
  return HttpResponseOutcome(response);
}

// Compares the reply with the hashes that AddChecksumToRequest registered. The first one whose
// header is present decides, and the rest are not looked at. With crc32 and sha256 registered and
// only the sha256 header in the reply, crc32 is skipped and sha256 settles it. A reply with none
// of the headers passes. failure is written only when the result is false.
bool TAVClient::ValidateResponseChecksums(const std::shared_ptr<Http::HttpResponse>& response,
                                          HttpResponseOutcome& failure) const {
  for (const auto& entry : response->GetOriginatingRequest().GetResponseValidationHashes()) {
    const std::string header = "x-crv-checksum-" + entry.first;
    if (!response->HasHeader(header.c_str())) continue;
    const Utils::Crypto::HashResult result = entry.second->GetHash();
    // If the hash could not be finished, the computed value is an empty string, so a reply with a
    // real checksum is rejected.
    const std::string computed =
        result.IsSuccess() ? Utils::HashingUtils::Base64Encode(result.GetResult()) : std::string();
    if (response->GetHeader(header) == computed) return true;
    TAVError<CoreErrors> error(CoreErrors::VALIDATION, "", "Response checksums mismatch", false);
    error.SetResponseHeaders(response->GetHeaders());
    error.SetResponseCode(response->GetResponseCode());
    error.SetRemoteHostIpAddress(response->GetOriginatingRequest().GetResolvedRemoteHost());
    TAV_LOGSTREAM_ERROR(TAV_CLIENT_LOG_TAG, error);
    failure = HttpResponseOutcome(std::move(error));
    return false;
  }
  return true;
}

// Returns true only when it has set a new skew on the signer and replaced the error in outcome
// with a retryable copy. Otherwise outcome is untouched. RunAttempts must call it before
// ShouldRetry, or the changed error would have no effect.
bool TAVClient::AdjustClockSkew(HttpResponseOutcome& outcome, const char* signerName) const {
  if (!m_enableClockSkewAdjustment) return false;
  TAVAuthSigner* signer = GetSignerByName(signerName);
  if (signer == nullptr) return false;
  TAV_LOG_WARN(TAV_CLIENT_LOG_TAG,
               "If the signature check failed. This could be because of a time skew. Attempting to adjust the signer.");
  const Utils::DateTime serverTime = GetServerTimeFromError(outcome.GetError());
  const Utils::DateTime signingTime = signer->GetSigningTimestamp();
  if (!serverTime.WasParseSuccessful() || IsEpoch(serverTime)) {
    TAV_LOG_DEBUG(TAV_CLIENT_LOG_TAG, "Date header was not found in the response, can't attempt to detect clock skew");
    return false;
  }
  const Utils::DateTime now = Utils::DateTime::Now();
  TAV_LOGSTREAM_DEBUG(TAV_CLIENT_LOG_TAG, "Server time is " << serverTime.ToGmtString(Utils::DateFormat::RFC822)
                                                            << ", while client time is "
                                                            << now.ToGmtString(Utils::DateFormat::RFC822));
  // The test compares server time with the time used for signing, while the correction is measured
  // against the local clock. Signed at 12:00:00, with a server time of 12:10:00, the difference is
  // 600000 ms and exceeds the threshold. If the local clock now reads 12:00:01, the skew becomes
  // 599000 ms. A difference of exactly 240000 ms in either direction is already corrected.
  int64_t diff = Utils::DateTime::Diff(serverTime, signingTime).count();
  if (diff > -kClockSkewThresholdMs && diff < kClockSkewThresholdMs) return false;
  diff = Utils::DateTime::Diff(serverTime, now).count();
  TAV_LOGSTREAM_INFO(TAV_CLIENT_LOG_TAG,
                     "Computed time difference as " << diff << " milliseconds. Adjusting signer with the skew.");
  // The skew is stored in the signer, not in this call, so it outlasts the call.
  signer->SetClockSkew(std::chrono::milliseconds(diff));
  // old refers into outcome, so everything needed must be copied from it before outcome is
  // assigned below.
  const TAVError<CoreErrors>& old = outcome.GetError();
  TAVError<CoreErrors> error(old.GetErrorType(), old.GetExceptionName(), old.GetMessage(), true);
  error.SetResponseHeaders(old.GetResponseHeaders());
  error.SetResponseCode(old.GetResponseCode());
  outcome = HttpResponseOutcome(std::move(error));
  return true;
}

// All retries finish before the stream is handed over, so the caller receives the body of the
// final attempt only.
StreamOutcome TAVClient::MakeRequestWithUnparsedResponse(const Http::URI& uri, const TavServiceRequest& request,
                                                         Http::HttpMethod method, const char* signerName,
                                                         const char* signerRegionOverride,
                                                         const char* signerServiceNameOverride) const {
  return Unparsed(
      AttemptExhaustively(uri, request, method, signerName, signerRegionOverride, signerServiceNameOverride));
}

StreamOutcome TAVClient::MakeRequestWithUnparsedResponse(const Http::URI& uri, Http::HttpMethod method,
                                                         const char* signerName, const char* requestName,
                                                         const char* signerRegionOverride,
                                                         const char* signerServiceNameOverride) const {
  return Unparsed(
      AttemptExhaustively(uri, method, signerName, requestName, signerRegionOverride, signerServiceNameOverride));
}

StreamOutcome TAVClient::MakeRequestWithUnparsedResponse(const TavServiceRequest& request,
                                                         const Endpoint::TAVEndpoint& endpoint, Http::HttpMethod method,
                                                         const char* signerName, const char* signerRegionOverride,
                                                         const char* signerServiceNameOverride) const {
  // With attributes present, the endpoint's scheme always replaces the caller's signer name, but
  // region and service name only where the scheme has a value. A region set is applied after the
  // single region and so wins when both are given.
  if (endpoint.GetAttributes()) {
    const auto& scheme = endpoint.GetAttributes()->authScheme;
    signerName = scheme.GetName().c_str();
    if (scheme.GetSigningRegion()) signerRegionOverride = scheme.GetSigningRegion()->c_str();
    if (scheme.GetSigningRegionSet()) signerRegionOverride = scheme.GetSigningRegionSet()->c_str();
    if (scheme.GetSigningName()) signerServiceNameOverride = scheme.GetSigningName()->c_str();
  }
  return MakeRequestWithUnparsedResponse(endpoint.GetURI(), request, method, signerName, signerRegionOverride,
                                         signerServiceNameOverride);
}

// ---- Building the HTTP request ----

void TAVClient::BuildHttpRequest(const TavServiceRequest& request,
                                 const std::shared_ptr<Http::HttpRequest>& httpRequest) const {
  // The additional custom headers come second, so they override request headers of the same name.
  // Each call ends by setting the user agent, so a user agent found in either collection is
  // replaced by the client's own.
  AddHeadersToRequest(httpRequest, request.GetHeaders());
  AddHeadersToRequest(httpRequest, request.GetAdditionalCustomHeaders());
  // An event stream body is attached as it is. Its length is not known in advance, so neither
  // Content-Length, MD5 nor compression is worked out for it.
  if (request.IsEventStreamRequest()) {
    httpRequest->AddContentBody(request.GetBody());
  } else {
    // Three conditions must hold together. If the HTTP client cannot send chunks,
    // AddContentBodyToRequest computes a length instead.
    const bool isChunked =
        request.IsStreaming() && request.IsChunked() && m_httpClient->SupportsChunkedTransferEncoding();
    const bool needsMd5 = request.ShouldComputeContentMd5();
    const CompressionAlgorithm algorithm = request.GetSelectedCompressionAlgorithm(m_requestCompressionConfig);
    if (algorithm == CompressionAlgorithm::NONE) {
      AddContentBodyToRequest(httpRequest, request.GetBody(), needsMd5, isChunked);
    } else {
      const CompressionOutcome compressed = RequestCompression().compress(request.GetBody(), algorithm);
      if (compressed.IsSuccess()) {
        // The encoding header is added only once compression has worked; otherwise the fallback
        // below would label plain data as compressed. Length and MD5 are then taken from the
        // compressed stream, as that is what is sent.
        AppendHeaderValueToRequest(httpRequest, Http::CONTENT_ENCODING_HEADER, GetCompressionAlgorithmId(algorithm));
        AddContentBodyToRequest(httpRequest, compressed.GetResult(), needsMd5, isChunked);
      } else {
        TAV_LOG_ERROR(TAV_CLIENT_LOG_TAG, "Failed to compress request, submitting uncompressed");
        AddContentBodyToRequest(httpRequest, request.GetBody(), needsMd5, isChunked);
      }
    }
  }
  AddChecksumToRequest(httpRequest, request);
  httpRequest->SetDataReceivedEventHandler(request.GetDataReceivedEventHandler());
  httpRequest->SetDataSentEventHandler(request.GetDataSentEventHandler());
  httpRequest->SetContinueRequestHandler(request.GetContinueRequestHandler());
  httpRequest->SetServiceSpecificParameters(request.GetServiceSpecificParameters());
  httpRequest->SetSensitiveBody(request.HasSensitiveBody());
  // Changes the HTTP request's own URI, and does so before signing, so that the signed URI
  // includes the query.
  request.AddQueryStringParameters(httpRequest->GetUri());
}

void TAVClient::AddHeadersToRequest(const std::shared_ptr<Http::HttpRequest>& httpRequest,
                                    const Http::HeaderValueCollection& headerValues) const {
  for (const auto& header : headerValues) httpRequest->SetHeaderValue(header.first, header.second);
  AddCommonHeaders(*httpRequest);
}

void TAVClient::AddCommonHeaders(Http::HttpRequest& httpRequest) const {
  httpRequest.SetHeaderValue(Http::USER_AGENT_HEADER, m_userAgent);
}

// Keeps a value that is already there: a header holding "a" becomes "a,gzip" when "gzip" is
// appended, and an absent header becomes just "gzip".
void TAVClient::AppendHeaderValueToRequest(const std::shared_ptr<Http::HttpRequest>& request, const std::string& header,
                                           const std::string& value) {
  if (!request->HasHeader(header.c_str())) {
    request->SetHeaderValue(header, value);
  } else {
    request->SetHeaderValue(header, request->GetHeaderValue(header.c_str()) + "," + value);
  }
}

// Attaches the body and chooses how its size is announced. A Content-Length already set by the
// request is kept and rules out both chunking and computing. Without one, a chunked body gets
// Transfer-Encoding and any other body is measured.
void TAVClient::AddContentBodyToRequest(const std::shared_ptr<Http::HttpRequest>& httpRequest,
                                        const std::shared_ptr<std::iostream>& body, bool needsContentMd5,
                                        bool isChunked) const {
  httpRequest->AddContentBody(body);
  if (!body) {
    TAV_LOG_TRACE(TAV_CLIENT_LOG_TAG, "No content body, content-length headers");
    // POST and PUT normally carry a body, so its absence is stated as length 0. For other methods
    // the header is removed, even if the request had set one.
    if (httpRequest->GetMethod() == Http::HttpMethod::HTTP_POST ||
        httpRequest->GetMethod() == Http::HttpMethod::HTTP_PUT) {
      httpRequest->SetHeaderValue(Http::CONTENT_LENGTH_HEADER, "0");
    } else {
      httpRequest->DeleteHeader(Http::CONTENT_LENGTH_HEADER);
    }
  }
  if (body && isChunked && !httpRequest->HasHeader(Http::CONTENT_LENGTH_HEADER)) {
    httpRequest->SetHeaderValue(Http::TRANSFER_ENCODING_HEADER, Http::CHUNKED_VALUE);
  } else if (body && !httpRequest->HasHeader(Http::CONTENT_LENGTH_HEADER)) {
    if (!m_httpClient->SupportsChunkedTransferEncoding()) {
      TAV_LOG_WARN(TAV_CLIENT_LOG_TAG,
                   "This http client doesn't support transfer-encoding:chunked. The request may fail if it's not a "
                   "seekable stream.");
    }
    TAV_LOG_TRACE(TAV_CLIENT_LOG_TAG,
                  "Found body, but content-length has not been set, attempting to compute content-length");
    // The length is the offset of the stream's end, so 1024 bytes give "1024". This needs a
    // seekable stream, and the seek back to the start is what lets the whole body be read
    // afterwards.
    body->seekg(0, std::ios_base::end);
    const std::streampos length = body->tellg();
    body->seekg(0, std::ios_base::beg);
    httpRequest->SetHeaderValue(Http::CONTENT_LENGTH_HEADER, std::to_string(static_cast<long long>(length)));
  }
  if (needsContentMd5 && body && !httpRequest->HasHeader(Http::CONTENT_MD5_HEADER)) {
    TAV_LOG_TRACE(TAV_CLIENT_LOG_TAG, "Found body, and content-md5 needs to be set, attempting to compute content-md5");
    const Utils::Crypto::HashResult md5 = m_hash->Calculate(*body);
    // Hashing reads the stream to its end, and the end-of-file flag it leaves would stop the body
    // from being read again for sending.
    body->clear();
    if (md5.IsSuccess()) {
      httpRequest->SetHeaderValue(Http::CONTENT_MD5_HEADER, Utils::HashingUtils::Base64Encode(md5.GetResult()));
    }
  }
}

// Gives the checksum code a stream in every case: a request without a body is hashed as empty
// data.
std::shared_ptr<std::iostream> TAVClient::GetBodyStream(const TavServiceRequest& request) const {
  if (std::shared_ptr<std::iostream> body = request.GetBody()) return body;
  return std::make_shared<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
}

// Handles the checksum sent with the request first, then the hashes for checking the reply. The
// two are independent: disabling the former does not affect the latter. It runs before signing, so
// headers set here can be covered by the signature.
void TAVClient::AddChecksumToRequest(const std::shared_ptr<Http::HttpRequest>& httpRequest,
                                     const TavServiceRequest& request) const {
  std::string algorithm = Utils::StringUtils::ToLower(request.GetChecksumAlgorithmName().c_str());
  bool disabled = false;
  if (const std::shared_ptr<Http::ServiceSpecificParameters> parameters = request.GetServiceSpecificParameters()) {
    const auto overrideIt = parameters->parameterMap.find("overrideChecksum");
    // The request's own algorithm name was lower-cased above, but the override is taken as written
    // and so must already be in lower case to match the table.
    if (overrideIt != parameters->parameterMap.end()) algorithm = overrideIt->second;
    // Only the presence of the key counts, whatever value is stored under it.
    disabled = parameters->parameterMap.count("overrideChecksumDisable") != 0;
  }
  if (!algorithm.empty() && !disabled) {
    using namespace Utils::Crypto;
    // One row serves both ways of hashing: make creates a hash object to be fed piece by piece,
    // and whole digests a complete stream at once. The lambdas capture nothing, which is what
    // allows them to be stored as plain function pointers.
    struct Digest {
      const char* name;
      const char* header;
      std::shared_ptr<Hash> (*make)();
      Utils::ByteBuffer (*whole)(std::iostream&);
    };
    static const Digest kDigests[] = {
        {"crc32", "x-crv-checksum-crc32", [] { return std::shared_ptr<Hash>(std::make_shared<CRC32>()); },
         Utils::HashingUtils::CalculateCRC32},
        {"crc32c", "x-crv-checksum-crc32c", [] { return std::shared_ptr<Hash>(std::make_shared<CRC32C>()); },
         Utils::HashingUtils::CalculateCRC32C},
        {"sha256", "x-crv-checksum-sha256", [] { return std::shared_ptr<Hash>(std::make_shared<Sha256>()); },
         Utils::HashingUtils::CalculateSHA256},
        {"sha1", "x-crv-checksum-sha1", [] { return std::shared_ptr<Hash>(std::make_shared<Sha1>()); },
         Utils::HashingUtils::CalculateSHA1},
    };
    bool known = false;
    for (const Digest& digest : kDigests) {
      if (algorithm != digest.name) continue;
      known = true;
      // A streamed body is not read here. Its hash object is attached to the request so that the
      // digest can be formed as the data goes out. Other bodies are digested at once and the
      // header is set before signing.
      if (request.IsStreaming()) {
        httpRequest->SetRequestHash(digest.name, digest.make());
      } else {
        const std::shared_ptr<std::iostream> body = GetBodyStream(request);
        httpRequest->SetHeaderValue(digest.header, Utils::HashingUtils::Base64Encode(digest.whole(*body)));
      }
    }
    // Kept out of the table because it has no running form here: the body is digested in full even
    // when streaming, and the result goes into the Content-MD5 header, replacing a value set
    // earlier.
    if (algorithm == "md5") {
      known = true;
      const std::shared_ptr<std::iostream> body = GetBodyStream(request);
      httpRequest->SetHeaderValue(Http::CONTENT_MD5_HEADER,
                                  Utils::HashingUtils::Base64Encode(Utils::HashingUtils::CalculateMD5(*body)));
    }
    // An unknown name is not fatal. The request goes out without this checksum.
    if (!known) {
      TAV_LOGSTREAM_WARN(TAV_CLIENT_LOG_TAG, "Checksum algorithm: " << algorithm << "is not supported by SDK.");
    }
  }
  if (request.ShouldValidateResponseChecksum()) {
    using namespace Utils::Crypto;
    // The lower-case name is also the key from which ValidateResponseChecksums forms the header
    // name, so "CRC32C" is looked up as "x-crv-checksum-crc32c". Names without a hash here are
    // skipped, and if none remain the reply passes unchecked.
    for (const std::string& name : request.GetResponseChecksumAlgorithmNames()) {
      const std::string lower = Utils::StringUtils::ToLower(name.c_str());
      if (lower == "crc32") {
        httpRequest->AddResponseValidationHash(lower, std::make_shared<CRC32>());
      } else if (lower == "crc32c") {
        httpRequest->AddResponseValidationHash(lower, std::make_shared<CRC32C>());
      } else if (lower == "sha256") {
        httpRequest->AddResponseValidationHash(lower, std::make_shared<Sha256>());
      } else if (lower == "sha1") {
        httpRequest->AddResponseValidationHash(lower, std::make_shared<Sha1>());
      } else {
        TAV_LOGSTREAM_WARN(TAV_CLIENT_LOG_TAG,
                           "Checksum algorithm: " << lower << " is not supported in validating response body yet.");
      }
    }
  }
}

// Passes on the trace id of the surrounding function, but only if both environment variables are
// set. A header that is already there is left alone.
void TAVClient::AppendRecursionDetectionHeader(std::shared_ptr<Http::HttpRequest> ioRequest) {
  if (!ioRequest || ioRequest->HasHeader(Http::X_CRVN_TRACE_ID_HEADER)) return;
  if (Environment::GetEnv(kSprocketFunctionName).empty()) return;
  const std::string traceId = Environment::GetEnv(kTraceIdEnv);
  if (traceId.empty()) return;
  std::string encoded;
  for (const char c : traceId) {
    // Plain char may be signed, so a byte such as 0xC3 would compare as negative and be printed
    // with sign-extended digits.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7E) {
      encoded += c;
    } else {
      // Room for the percent sign, two hex digits and the terminating null. Bytes outside
      // printable ASCII are escaped because they do not belong in a header value: a tab becomes
      // "%09" and the UTF-8 bytes C3 A9 become "%C3%A9".
      char escape[4];
      std::snprintf(escape, sizeof(escape), "%%%02X", byte);
      encoded += escape;
    }
  }
  ioRequest->SetHeaderValue(Http::X_CRVN_TRACE_ID_HEADER, encoded);
}

// Adding the same token twice has no effect, since the user agent is searched for it first. A
// token that is empty after filtering is dropped, which avoids a stray space.
void TAVClient::AppendToUserAgent(const std::string& valueToAppend) {
  const std::string token = FilterUserAgentToken(valueToAppend.c_str());
  if (token.empty() || m_userAgent.find(token) != std::string::npos) return;
  m_userAgent += " " + token;
}

// Returns the signature at the end of the authorization header, not the whole header, and an empty
// string if the header is absent or ends differently.
std::string GetAuthorizationHeader(const Http::HttpRequest& httpRequest) {
  const std::string value = httpRequest.HasHeader(Http::TAV_AUTHORIZATION_HEADER)
                                ? httpRequest.GetHeaderValue(Http::TAV_AUTHORIZATION_HEADER)
                                : std::string();
  const size_t position = value.rfind("Signature");
  // The value must end 74 characters after the start of the last "Signature": nine letters, one
  // separator and 64 characters of signature. In a value of 200 characters the word must therefore
  // start at position 126, and the result is characters 136 to 199.
  if (position == std::string::npos || value.size() != position + 74) {
    TAV_LOG_ERROR(TAV_CLIENT_LOG_TAG, "Failed to extract signature from authorization header.");
    return std::string();
  }
  return value.substr(value.size() - 64);
}

}  // namespace Client
}  // namespace Tav
