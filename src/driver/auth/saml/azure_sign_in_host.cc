/*
 * Picks the base for Azure AD request URLs: a non-empty override without trailing slashes, else
 * the public host constant.
 */
#include "auth/saml/azure_sign_in_host.h"

#include "driver.h"
#include "driver_overrides.h"

const char AZURE_AD_SIGN_IN_BASE[] = "https://login.microsoftonline.com";

std::string GetAzureAdBaseUrl() {
    std::string base = Driver::Overrides().GetAzureAdBaseUrl();
    if (base.empty()) return AZURE_AD_SIGN_IN_BASE;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}
