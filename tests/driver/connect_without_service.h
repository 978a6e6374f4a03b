// Connections of the driver's unit tests that reach no service: a client
// that reports itself connected at once and answers no query itself, signed
// in with no provider. A statement or descriptor is allocated only on an
// open connection, so the tests that need one connect this way first.
#ifndef QUARRY_TESTS_DRIVER_CONNECT_WITHOUT_SERVICE_H
#define QUARRY_TESTS_DRIVER_CONNECT_WITHOUT_SERVICE_H

#include <sql.h>
#include <sqlext.h>

#include <memory>
#include <utility>

#include "db_client.h"
#include "driver.h"
#include "driver_overrides.h"
#include "odbc_api.h"

namespace quarry_driver_test {

class ConnectedClient : public QuarryClient {
public:
    ConnectedClient(ConnectionSettings& settings, std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider)
        : QuarryClient(NoServiceClients{}, settings, std::move(provider)) {
        SetConnected(true);
    }
};

// Connections made from here on sign in with no provider and reach a
// ConnectedClient (until the connect factories are set again).
inline void ConnectWithoutTheService() {
    ConnectFactories factories;
    factories.buildProvider = [](const ConnectionSettings&) {
        return std::shared_ptr<Tav::Auth::TAVCredentialsProvider>();
    };
    factories.buildClient = [](ConnectionSettings& settings,
                               std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider) {
        return std::make_shared<ConnectedClient>(settings, std::move(provider));
    };
    Driver::Overrides().SetConnectFactories(factories);
}

// Connects `dbc` so (SQLDriverConnect through the driver's dispatch); true
// when it succeeded.
inline bool OpenWithoutTheService(SQLHANDLE dbc) {
    ConnectWithoutTheService();
    SQLCHAR in[] = "TavRegion=us-test-1;UID=someone;PWD=secret";
    return SQL_SUCCEEDED(
        api::DriverDriverConnect<SQLCHAR>(dbc, nullptr, in, SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
}

}  // namespace quarry_driver_test

#endif
