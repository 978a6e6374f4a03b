// End-to-end harness of the SAML sign-ins: SQLDriverConnect through iODBC with a SAML authentication
// type, the identity provider on loopback TLS (tests/fakes/saml_idp.py, trusted through TrustedCerts
// with verification on), the role call at the local Pylon or Corbel service, and a query on the local
// Quarry service, which accepts only requests signed with the credentials that role call returned.
// Every test runs with the SDK's log in the driver log and ends with a scan of the log files for the
// secrets of its sign-ins: the keys the stand-ins issued, the passwords and client secrets of its
// connection strings (PWD, client_secret), the identity provider's session tokens, codes and
// cookies, and its assertions in any encoding.
#ifndef QUARRY_TESTS_E2E_SAML_E2E_SUPPORT_H
#define QUARRY_TESTS_E2E_SAML_E2E_SUPPORT_H

#include <gtest/gtest.h>
#include <sql.h>

#include <memory>
#include <string>
#include <vector>

#include "log_secrets_support.h"
#include "quarry_service_support.h"
#include "support/fake_process.h"
#include "support/saml_idp.h"

namespace quarry_e2e {

// What one connect-and-query did.
struct SamlOutcome {
    SQLRETURN connect = SQL_ERROR;
    std::string state;    // first diagnostic of a failed connect or query
    std::string message;  // its message
    std::string value;    // the single cell of "SELECT 1" (empty when the query did not run)
};

class SamlE2e : public ::testing::Test {
protected:
    // `plugins`: the IdP page files of tests/fakes the identity provider serves.
    explicit SamlE2e(std::vector<std::string> plugins = {}) : plugins_(std::move(plugins)) {}
    void SetUp() override;
    void TearDown() override;

    // DSN, service endpoints, TrustedCerts and the role-call overrides; `corbel`: CorbelEnabled=1 and a
    // Quarry service that takes Corbel's credentials instead of Pylon's.
    virtual std::string BaseKeys(bool corbel = false);
    // The Corbel service and its Quarry service, started on first use.
    void StartCorbel();
    // SQLDriverConnect with BaseKeys + `keys`, then "SELECT 1" on the statement.
    SamlOutcome ConnectAndQuery(const std::string& keys, bool corbel = false);

    std::string PylonRequests() const { return pylon_->Get("/__requests"); }

    // Later connects go to the test-only twin of the driver library (data source "QuarrySamlTwin"), whose
    // Azure AD sign-ins reach the identity provider's pages instead of the public sign-in host.
    void UseTwinWithAzureAdAtTheIdp();

    std::unique_ptr<quarry_test::SamlIdp> idp_;
    std::unique_ptr<quarry_test::FakeProcess> pylon_;
    std::unique_ptr<QuarryTest::LocalQuarryService> quarry_;        // keys issued by Pylon
    std::unique_ptr<quarry_test::FakeProcess> corbel_;              // started by StartCorbel
    std::unique_ptr<QuarryTest::LocalQuarryService> corbelQuarry_;  // keys issued by Corbel
    // What TearDown looks for in the logs; a test adds the secrets that only it knows.
    LogSecrets logSecrets_;

private:
    std::vector<std::string> plugins_;
    std::unique_ptr<SdkLogInDriverLog> sdkLog_;
    std::string dsn_ = "QuarryTest";
    void (*setAzureBase_)(const char*) = nullptr;
};

}  // namespace quarry_e2e

#endif
