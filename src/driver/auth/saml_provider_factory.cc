/*
 * Maps an authentication type to a newly built sign-in provider, or to nullptr where there is none
 * for it, keeping no state between calls.
 */
#include "auth/saml_provider_factory.h"

#include "auth/adfs_credentials_provider.h"
#include "auth/browser_azure_credentials_provider.h"
#include "auth/browser_saml_credentials_provider.h"
#include "auth/external_credentials_provider.h"
#include "auth/ping_credentials_provider.h"
#include "auth/saml_credentials_provider.h"

// Callers must test the result, since nullptr is a normal answer here; a non-null one is a fresh
// object on every call.
std::shared_ptr<SamlCredentialsProvider> MakeSamlCredentialsProvider(AuthenticationType type,
                                                                     const ConnectionSettings& settings) {
    switch (type) {
        case AuthenticationType::ADFS: return std::make_shared<AdfsCredentialsProvider>(settings);

        case AuthenticationType::AZURE_AD: return nullptr;

        case AuthenticationType::OKTA: return nullptr;

        case AuthenticationType::PING: return std::make_shared<PingCredentialsProvider>(settings);

        case AuthenticationType::BROWSER_AZURE_AD:
            return std::make_shared<BrowserAzureAdCredentialsProvider>(settings);

        case AuthenticationType::BROWSER_SAML: return std::make_shared<BrowserSamlCredentialsProvider>(settings);

        case AuthenticationType::EXTERNAL_CREDENTIALS: return std::make_shared<ExternalCredentialsProvider>(settings);

        // Types without a case of their own get the same answer as AZURE_AD and OKTA, so the
        // result does not tell them apart.
        default: return nullptr;
    }
}
