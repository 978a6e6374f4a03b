#include "auth/saml_provider_factory.h"

#include "auth/azure_credentials_provider.h"
#include "auth/external_credentials_provider.h"
#include "auth/okta_credentials_provider.h"
#include "auth/saml_credentials_provider.h"

std::shared_ptr<SamlCredentialsProvider> MakeSamlCredentialsProvider(AuthenticationType type,
                                                                     const ConnectionSettings& settings) {
    switch (type) {
        case AuthenticationType::ADFS: return nullptr;

        case AuthenticationType::AZURE_AD: return std::make_shared<AzureCredentialsProvider>(settings);

        case AuthenticationType::OKTA: return std::make_shared<OktaCredentialsProvider>(settings);

        case AuthenticationType::PING: return nullptr;

        case AuthenticationType::BROWSER_AZURE_AD: return nullptr;

        case AuthenticationType::BROWSER_SAML: return nullptr;

        case AuthenticationType::EXTERNAL_CREDENTIALS: return std::make_shared<ExternalCredentialsProvider>(settings);

        default: return nullptr;
    }
}
