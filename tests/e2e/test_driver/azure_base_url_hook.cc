// The Azure AD sign-in host of the test-only driver library (libquarryodbc_e2e.so).
//
// quarry_e2e_set_azure_ad_base_url("https://127.0.0.1:<port>") sends the Azure AD sign-ins of every
// later connect of the process to that base (scheme, host and port) instead of the public sign-in
// host; nullptr or "" restores the public host. The production library has no such entry point.
#include "driver.h"
#include "driver_overrides.h"

extern "C" __attribute__((visibility("default"))) void quarry_e2e_set_azure_ad_base_url(const char* baseUrl) {
    Driver::Overrides().SetAzureAdBaseUrl(baseUrl == nullptr ? "" : baseUrl);
}
