/*
 * Reads query results out of the object store and turns a failed request into a SqlException. The
 * constructor builds one SDK client from the connection settings, and the range read and the
 * length query both send their requests through it. Each checks its outcome first and passes a
 * failure to a throwing helper, so callers only see successful results. The helpers share one
 * message format but differ in what travels with it: an SQLSTATE for a failed range read, a reason
 * word for a failed length query.
 */
#include "cask_client.h"

#include <tav/cask/cask_endpoint_provider.h>
#include <tav/cask/cask_endpoint_rules.h>
#include <tav/cask/model/get_object_request.h>
#include <tav/cask/model/head_object_request.h>
#include <tav/core/client/core_errors.h>

#include "user_agent.h"
#include "connection_settings.h"
#include "logger.h"
#include "sql_exception.h"
#include "client_options.h"

// Name "NoSuchKey", type 5 and message "gone" give "[CorvaneQuarry][CaskClientError]:
// ExceptionName: NoSuchKey, ErrorType: 5, ExceptionMessage: gone".
std::string CaskFailureMessage(const std::string& exceptionName, int errorType, const std::string& message) {
    return "[CorvaneQuarry][CaskClientError]: ExceptionName: " + exceptionName +
           ", ErrorType: " + std::to_string(errorType) + ", ExceptionMessage: " + message;
}

namespace {

std::string MessageOf(const Tav::Cask::CaskError& error) {
    return CaskFailureMessage(error.GetExceptionName(), static_cast<int>(error.GetErrorType()), error.GetMessage());
}

}  // namespace

void ThrowCaskFailure(const Tav::Cask::CaskError& error, const char* sqlState) {
    THROW_SQL_EXCEPTION(MessageOf(error), sqlState, SQL_ERROR);
}

void ThrowCaskFailureWithReason(const Tav::Cask::CaskError& error, const std::string& reason) {
    const std::string message = MessageOf(error);
    // This throw does not go through THROW_SQL_EXCEPTION, so it writes its own TRACE line, with
    // the reason word in the place of a code.
    LOG_TRACE("Exception thrown, message:", message, "code:", reason);
    throw SqlException::FromObjectStore(message, reason);
}

// settings_ must be bound before the body runs, because BuildCaskConfiguration reads it.
CaskClient::CaskClient(const ConnectionSettings& settings, std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider)
    : settings_(settings) {
    LOG_TRACE("Initializing Cask client for result fetching");
    Tav::Client::ClientConfiguration config = BuildCaskConfiguration();
    config.userAgent = BuildUserAgent(settings_);
    auto endpointProvider = std::make_shared<Tav::Cask::Endpoint::CaskEndpointProvider>();
    // This client sends only GetObject and HeadObject, whose requests carry no payload to sign.
    const Tav::Cask::CaskClientConfiguration caskConfig(config,
                                                        Tav::Client::TAVAuthV4Signer::PayloadSigningPolicy::Never, true,
                                                        Tav::Cask::US_EAST_1_REGIONAL_ENDPOINT_OPTION::NOT_SET);
    client_ = std::make_unique<Tav::Cask::CaskClient>(provider, endpointProvider, caskConfig);
    LOG_TRACE("Cask client initialized successfully");
}

CaskClient::~CaskClient() {
    LOG_TRACE("Destroying Cask client and cleaning up resources");
    client_.reset();
}

Tav::Client::ClientConfiguration CaskClient::BuildCaskConfiguration() {
    LOG_TRACE("Building Cask client configuration");
    Tav::Client::ClientConfiguration config(true, "legacy", true);
    InitializeProxyOptionsForClients(config, settings_);
    InitializeClientCertificate(config, settings_);
    config.region = settings_.GetParameter("TavRegion");
    if (!settings_.IsParamMissing("CaskEndpointOverride")) {
        config.endpointOverride = settings_.GetParameter("CaskEndpointOverride");
    }
    // Without a setting the connect timeout is 0 and the request timeout 10000 ms, that is 10
    // seconds.
    const int32_t connectTimeout =
        settings_.IsParamMissing("ConnectionTimeout") ? 0 : settings_.GetAsInteger("ConnectionTimeout");
    const int32_t requestTimeout =
        settings_.IsParamMissing("RequestTimeout") ? 10000 : settings_.GetAsInteger("RequestTimeout");
    // Unsigned milliseconds: a negative value widens without sign, so -1 is
    // 4294967295 ms (about 49.7 days), the longest wait, in effect none.
    config.connectTimeoutMs = static_cast<int64_t>(static_cast<uint32_t>(connectTimeout));
    config.requestTimeoutMs = static_cast<int64_t>(static_cast<uint32_t>(requestTimeout));
    config.maxConnections = 25;
    // A result block is tens of megabytes: read it from the connection in
    // pieces of half a megabyte instead of libcurl's 16 KiB.
    config.receiveBufferBytes = kReceiveBufferBytes;
    return config;
}

Tav::Cask::Model::GetObjectOutcome CaskClient::FetchCaskResultBlock(const CaskContext& context,
                                                                    std::function<std::iostream*()> factory) {
    LOG_DEBUG("Fetching Cask result block - bucket:", context.bucket, ", key:", context.key, ", start:", context.offset,
              "bytes", ", size:", context.blockSize, "bytes");
    Tav::Cask::Model::GetObjectRequest request;
    request.SetBucket(context.bucket);
    request.SetKey(context.key);
    // HTTP ranges include their last byte, so a read asks for one byte more than blockSize: offset
    // 100 and blockSize 50 give "bytes=100-150", 51 bytes. The next read without overlap starts at
    // offset + blockSize + 1, here 151.
    request.SetRange("bytes=" + std::to_string(context.offset) + "-" +
                     std::to_string(context.offset + context.blockSize));
    request.SetResponseStreamFactory(std::move(factory));
    Tav::Cask::Model::GetObjectOutcome outcome = client_->GetObject(request);
    // ThrowOnFailureResponse throws whatever the outcome holds, so the success test has to come
    // before it.
    if (!outcome.IsSuccess()) ThrowOnFailureResponse(outcome, "HY000");
    LOG_INFO("Cask result block fetched successfully");
    return outcome;
}

int64_t CaskClient::FetchCaskFileLength(const CaskContext& context) {
    LOG_DEBUG("Fetching Cask file length - bucket:", context.bucket, ", key:", context.key);
    Tav::Cask::Model::HeadObjectRequest request;
    request.SetBucket(context.bucket);
    request.SetKey(context.key);
    const Tav::Cask::Model::HeadObjectOutcome outcome = client_->HeadObject(request);
    if (outcome.IsSuccess()) return outcome.GetResult().GetContentLength();
    // The two error types are different enums, so they are compared as numbers; this relies on the
    // store's enum giving access denied the same number as CoreErrors does.
    const bool denied =
        static_cast<int>(outcome.GetError().GetErrorType()) == static_cast<int>(Tav::Client::CoreErrors::ACCESS_DENIED);
    // The helper is [[noreturn]], which is why no return statement follows.
    ThrowCaskFailureWithReason(outcome.GetError(), denied ? "AccessDenied" : "unknown");
}
