// The stand-ins that tests put in place of the driver's own builders, kept in
// one object of the driver class (Driver::Overrides()).
//
// Each member is empty by default, and the driver then uses its own builder:
//   connect factories      the credentials provider and the query-service
//                          client that a connect builds
//   profile reader         the installer routine that reads "odbc.ini"
//                          (SQLGetPrivateProfileString)
//   result fetcher factory asked first for the reader of a statement's
//                          result; a null answer leaves the choice to the
//                          driver's own list (CreateResultFetcher)
//   catalog fetcher factory
//                          the same for the result of a catalog function
//                          (CreateCatalogFetcher)
//   Azure AD base URL      scheme, host and port ("https://127.0.0.1:8443")
//                          that the Azure AD sign-ins use in place of the
//                          public sign-in host; no connection key reaches it
//
// Every member is read at the moment it is needed, under the object's own
// mutex (a copy of it is taken), so a change takes effect at the next
// connect, data-source read or execution. The object is built on first use,
// apart from the driver object, whose own construction already reads the
// profile (the log settings).
#ifndef QUARRY_DRIVER_DRIVER_OVERRIDES_H
#define QUARRY_DRIVER_DRIVER_OVERRIDES_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "driver_attributes.h"

namespace Tav {
namespace Auth {
class TAVCredentialsProvider;
}  // namespace Auth
}  // namespace Tav

class ConnectionSettings;
class MetadataFetcher;
class QuarryClient;
class ResultSetFetcherBase;
class Statement;
struct MetadataParameters;
struct QueryContext;
enum class CatalogFetcherKind;
enum class ResultFetcherKind;

// How a connect builds its credentials provider and its client.
struct ConnectFactories {
    std::function<std::shared_ptr<Tav::Auth::TAVCredentialsProvider>(const ConnectionSettings&)> buildProvider;
    std::function<std::shared_ptr<QuarryClient>(ConnectionSettings&,
                                                std::shared_ptr<Tav::Auth::TAVCredentialsProvider>)>
        buildClient;
};

using ResultFetcherOverride = std::function<std::unique_ptr<ResultSetFetcherBase>(
    ResultFetcherKind kind, QuarryClient& client, std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider,
    ConnectionSettings& settings, QueryContext& context, Statement& statement)>;

using CatalogFetcherOverride = std::function<std::unique_ptr<MetadataFetcher>(
    CatalogFetcherKind kind, QuarryClient& client, const ConnectionSettings& settings, QueryContext& context,
    const MetadataParameters& parameters, Statement& statement)>;

class DriverOverrides {
public:
    void SetConnectFactories(ConnectFactories factories);
    ConnectFactories GetConnectFactories() const;

    // nullptr restores SQLGetPrivateProfileString.
    void SetProfileReader(ProfileStringReader reader);
    ProfileStringReader GetProfileReader() const;

    void SetResultFetcherFactory(ResultFetcherOverride factory);
    ResultFetcherOverride GetResultFetcherFactory() const;

    void SetCatalogFetcherFactory(CatalogFetcherOverride factory);
    CatalogFetcherOverride GetCatalogFetcherFactory() const;

    // "" restores the public Azure AD sign-in host.
    void SetAzureAdBaseUrl(std::string baseUrl);
    std::string GetAzureAdBaseUrl() const;

    // Every member back to the driver's own.
    void Clear();

private:
    mutable std::mutex mutex_;
    ConnectFactories connect_;
    ProfileStringReader profileReader_ = nullptr;
    ResultFetcherOverride resultFetcher_;
    CatalogFetcherOverride catalogFetcher_;
    std::string azureAdBaseUrl_;
};

#endif
