// CaskClient: the driver's own small client of the object store, used only to
// read the CSV result file that the query service writes to a query's output
// location.
//
// It builds an SDK object-store client (Tav::Cask::CaskClient) configured from
// the connection settings (region, CaskEndpointOverride, ConnectionTimeout,
// RequestTimeout, proxy, certificates, user agent; a receive buffer of
// kReceiveBufferBytes for the large bodies), reads one inclusive byte
// range of an object with GetObject into a stream the caller supplies, and
// measures an object with HeadObject. Every failed outcome is thrown as a
// SqlException whose message is
//   "[CorvaneQuarry][CaskClientError]: ExceptionName: <name>, ErrorType: <n>,
//    ExceptionMessage: <message>"
// - a failed GetObject with SQLSTATE "HY000";
// - a failed HeadObject with SQLSTATE "HY000" and the reason "AccessDenied"
//   (the access-denied kind) or "unknown" (any other error), which the
//   automatic choice of the result source reads to fall back.
// Nothing is retried here beyond the SDK's own pipeline, nothing is cached.
//
// Thread safety: one instance is used by one thread at a time; parallel reads
// build one instance each. The referenced settings must outlive the client;
// their getters take the settings' own mutex, so several clients may share
// one ConnectionSettings.
#ifndef QUARRY_DRIVER_CASK_CLIENT_H
#define QUARRY_DRIVER_CASK_CLIENT_H

#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include <tav/cask/cask_client.h>
#include <tav/core/client/client_configuration.h>
#include <tav/core/utils/outcome.h>

#include "auth/auth.h"

class ConnectionSettings;

// The object and the range of one object-store read. A read covers the bytes
// from `offset` to `offset + blockSize`, both included.
struct CaskContext {
    std::string bucket;
    std::string key;
    std::string metadataKey;  // `key` + ".metadata"
    uint64_t offset = 0;
    uint64_t blockSize = 0;
};

// Builds the failure message of a failed object-store outcome.
std::string CaskFailureMessage(const std::string& exceptionName, int errorType, const std::string& message);

// Throws an object-store error as SqlException with `sqlState` (return code
// -1), after the TRACE line of every throw site.
[[noreturn]] void ThrowCaskFailure(const Tav::Cask::CaskError& error, const char* sqlState);

// The same for a failed HeadObject: SQLSTATE "HY000", with `reason` kept as
// the object-store reader's word for the failure ("AccessDenied", "unknown").
[[noreturn]] void ThrowCaskFailureWithReason(const Tav::Cask::CaskError& error, const std::string& reason);

// Throws the failure of a failed object-store outcome (any result type).
template <typename R>
[[noreturn]] void ThrowOnFailureResponse(Tav::Utils::Outcome<R, Tav::Cask::CaskError>& outcome, const char* sqlState) {
    ThrowCaskFailure(outcome.GetError(), sqlState);
}

class CaskClient {
public:
    // The bytes a transfer of this client reads from its connection at a time.
    static constexpr uint64_t kReceiveBufferBytes = 524288;

    // Builds the SDK client; whatever the configuration steps throw leaves
    // the constructor (then no SDK client remains).
    CaskClient(const ConnectionSettings& settings, std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider);
    ~CaskClient();
    CaskClient(const CaskClient&) = delete;
    CaskClient& operator=(const CaskClient&) = delete;

    // The SDK client's configuration from the connection settings.
    Tav::Client::ClientConfiguration BuildCaskConfiguration();

    // GetObject of bytes `offset` .. `offset + blockSize` of the context's
    // object, the body written into the stream that `factory` makes (the
    // outcome's body owns and deletes it). Throws on failure.
    Tav::Cask::Model::GetObjectOutcome FetchCaskResultBlock(const CaskContext& context,
                                                            std::function<std::iostream*()> factory);

    // The object's length from HeadObject (0 when the reply has no
    // content-length). Throws on failure, with the reason "AccessDenied" or
    // "unknown".
    int64_t FetchCaskFileLength(const CaskContext& context);

private:
    const ConnectionSettings& settings_;
    std::unique_ptr<Tav::Cask::CaskClient> client_;
};

#endif
