// QuarryClient: the driver's client of the query service.
//
// A connection builds one at connect with its settings and its credentials
// provider. Construction checks the region key (a missing one is thrown as
// std::runtime_error "Required connection parameter is missing: TavRegion"),
// builds the client configuration (proxy, TLS and user agent from
// utils.h / client_utils.h), the query-service and streaming clients, and
// verifies the work group; a failed check is thrown as SqlException with
// SQLSTATE "28000". On success the client reports itself connected and has
// written the engine version into the settings.
//
// The service clients and the query operations arrive with the query-service
// wrapper; until then construction stops after the region check with
// "HYC00" "Optional feature not implemented". Test doubles derive from this
// class through the protected constructor, which checks and builds nothing.
//
// Thread safety: a client is used under its connection's or statement's
// mutex; Isconnected may be read from any thread.
#ifndef QUARRY_DRIVER_DB_CLIENT_H
#define QUARRY_DRIVER_DB_CLIENT_H

#include <atomic>
#include <memory>

#include "auth/auth.h"

class ConnectionSettings;

class QuarryClient {
public:
    QuarryClient(ConnectionSettings& settings, std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider);
    virtual ~QuarryClient();
    QuarryClient(const QuarryClient&) = delete;
    QuarryClient& operator=(const QuarryClient&) = delete;

    // True once the connection check has succeeded.
    virtual bool Isconnected();

protected:
    struct NoServiceClients {};
    // Keeps the settings and the provider; checks and builds nothing.
    QuarryClient(NoServiceClients, ConnectionSettings& settings,
                 std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider);

    void SetConnected(bool connected) { connected_.store(connected); }

    ConnectionSettings& settings_;
    std::shared_ptr<Tav::Auth::TAVCredentialsProvider> credentialsProvider_;

private:
    std::atomic<bool> connected_{false};
};

#endif
