/*
 * Checks how connection settings are judged complete before a connection is made. An
 * authentication type name is mapped to an enum value, that type selects a list of required keys,
 * and the settings are tested against the region plus that list. The same lists feed three results
 * checked here: a validator's message naming one missing key, a yes or no answer at connect time,
 * and a completion string that offers keys to fill in. The tests use settings parsed from
 * connection strings and need no server.
 */
#include "auth/parameter_validation.h"

#include <gtest/gtest.h>

#include <string>

#include "connection_settings.h"

namespace {

ConnectionSettings Settings(const std::string& connectionString) {
    return ConnectionSettings(CreateAttrFromString(connectionString), {});
}

// The tail that ends each completion string expected below, the same for every type tested. A
// leading star sets these keys apart from the required ones, which are listed without it. The
// comparisons are exact, so a key added, renamed or moved in the code under test has to change
// here too.
const char* kOptional =
    "*ResultFetcher:ResultFetcher=?;*RowsToFetchPerBlock:RowsToFetchPerBlock=?;"
    "*CaskOutputEncOption:CaskOutputEncOption=?;*role_session_name:role_session_name=?;"
    "*UseProxy:UseProxy=?;*UseProxyForIdP:UseProxyForIdP=?;*NonProxyHost:NonProxyHost=?;"
    "*CorbelEnabled:CorbelEnabled=?;*QueryExternalCatalogs:QueryExternalCatalogs=?;*ProxyUID:ProxyUID=?;"
    "*ProxyPWD:ProxyPWD=?;*CaskOutputEncKeywardKey:CaskOutputEncKeywardKey=?;"
    "*CaskOutputLocation:CaskOutputLocation=?;*CaskResultBlockSize:CaskResultBlockSize=?;"
    "*UseSingleCatalogAndSchema:UseSingleCatalogAndSchema=?;*duration:duration=?;"
    "*AccessRoleLocus:AccessRoleLocus=?;*CustomerVsbApplicationLocus:CustomerVsbApplicationLocus=?;"
    "*Scope:Scope=?;*IdpResponseTimeout:IdpResponseTimeout=?;*listen_port:listen_port=?;";

TEST(ParameterValidation, AuthenticationTypeNames) {
    // Case does not matter, as "adfs" and "OKTA" show, but spacing does: "Azure AD" is not
    // "AzureAD". A name that matches nothing, the empty one included, falls back to Warden
    // credentials instead of failing.
    const std::pair<const char*, AuthenticationType> cases[] = {
        {"Warden Credentials", AuthenticationType::WARDEN_CREDENTIALS},
        {"default credentials", AuthenticationType::DEFAULT_CREDENTIALS},
        {"Warden Profile", AuthenticationType::WARDEN_PROFILE},
        {"adfs", AuthenticationType::ADFS},
        {"AzureAD", AuthenticationType::AZURE_AD},
        {"JWT", AuthenticationType::JWT},
        {"jwt_tip", AuthenticationType::JWT_TIP},
        {"BrowserOidcTip", AuthenticationType::BROWSER_OIDC_TIP},
        {"OKTA", AuthenticationType::OKTA},
        {"Ping", AuthenticationType::PING},
        {"Instance Profile", AuthenticationType::INSTANCE_PROFILE},
        {"BrowserAzureAD", AuthenticationType::BROWSER_AZURE_AD},
        {"BrowserSAML", AuthenticationType::BROWSER_SAML},
        {"BrowserPorticoOIDC", AuthenticationType::BROWSER_PORTICO_OIDC},
        {"External Credentials", AuthenticationType::EXTERNAL_CREDENTIALS},
        {"Warden  Credentials", AuthenticationType::WARDEN_CREDENTIALS},
        {"", AuthenticationType::WARDEN_CREDENTIALS},
        {"Azure AD", AuthenticationType::WARDEN_CREDENTIALS},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(type, StringToAuthenticationType(name)) << name;
}

TEST(ParameterValidation, ValidatorsNameTheFirstMissingKey) {
    // Leaves out UID, PWD and app_id, so each check below decides which of them are still absent.
    // With all three missing the message names UID, which shows that it is looked for before
    // app_id.
    const std::string okta = "AuthenticationType=Okta;idp_host=h;idp_port=1;app_name=n;";
    EXPECT_EQ(std::string(ERROR_HEADER) + "app_id",
              ValidationMessage(ValidateOktaRequiredParameters(Settings(okta + "UID=u;PWD=p"))));
    EXPECT_EQ(std::string(ERROR_HEADER) + "UID", ValidationMessage(ValidateOktaRequiredParameters(Settings(okta))));
    EXPECT_TRUE(IsValid(ValidateOktaRequiredParameters(Settings(okta + "UID=u;PWD=p;app_id=a"))));
    // A key given with an empty value counts as missing, just like one that is not there.
    EXPECT_EQ(std::string(ERROR_HEADER) + "PWD",
              ValidationMessage(ValidateWardenRequiredParameters(Settings("UID=u;PWD="))));
    EXPECT_EQ("Required connection parameter is missing: TavRegion",
              ValidationMessage(ValidateBasicRequiredParameters(Settings(""))));
}

TEST(ParameterValidation, ConnectTimeCheckPerType) {
    struct Case {
        const char* input;
        bool missing;
    };
    // Rows without an AuthenticationType, and those with the unknown name "bogus", are held to the
    // Warden keys: "bogus" passes with UID and PWD and fails without them. ADFS passes with host
    // and port alone, so UID and PWD are not demanded of it here.
    const Case cases[] = {
        {"UID=u;PWD=p", true},  // no region: missing for every type
        {"TavRegion=r;UID=u;PWD=p", false},
        {"TavRegion=r;UID=u", true},
        {"TavRegion=r;AuthenticationType=Default Credentials", false},
        {"AuthenticationType=Default Credentials", true},
        {"TavRegion=r;AuthenticationType=BrowserSAML", false},  // its provider checks login_url
        {"TavRegion=r;AuthenticationType=External Credentials", false},
        {"TavRegion=r;AuthenticationType=ADFS;idp_host=h", true},
        {"TavRegion=r;AuthenticationType=ADFS;idp_host=h;idp_port=443", false},
        {"TavRegion=r;AuthenticationType=bogus;UID=u;PWD=p", false},
        {"TavRegion=r;AuthenticationType=bogus", true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.missing, IsRequiredParametersMissing(Settings(c.input))) << c.input;
}

// Each type that connect checks: the completion string lists its keys in order, and connect
// passes with them all and fails without any one of them.
TEST(ParameterValidation, CheckedTypesRequireAndListTheirOwnKeys) {
    const std::pair<const char*, KeyList> cases[] = {
        {"Warden Credentials", WARDEN_REQUIRED_PARAMETERS},
        {"ADFS", ADFS_REQUIRED_PARAMETERS},
        {"AzureAD", AZURE_REQUIRED_PARAMETERS},
        {"JWT", JWT_REQUIRED_PARAMETERS},
        {"JWT_TIP", JWT_TIP_REQUIRED_PARAMETERS},
        {"BrowserOidcTip", BROWSER_OIDC_TIP_REQUIRED_PARAMETERS},
        {"Okta", OKTA_REQUIRED_PARAMETERS},
        {"Ping", PING_REQUIRED_PARAMETERS},
    };
    for (const auto& [type, keys] : cases) {
        // The region is set here so that the connect-time checks below depend on the type's own
        // keys alone. The completion string still lists TavRegion, because it names required keys
        // whether or not they already have a value.
        const std::string base = std::string("TavRegion=r;AuthenticationType=") + type + ";";
        std::string listed = "TavRegion:TavRegion=?;";
        std::string all = base;
        for (std::string_view key : keys) {
            listed.append(key).append(":").append(key).append("=?;");
            // The value "v" will do even for a key such as idp_port, since the check looks for a
            // value and does not parse it.
            all.append(key).append("=v;");
        }
        EXPECT_EQ(listed + kOptional, BuildStringWithMissingParameters(Settings(base))) << type;
        EXPECT_FALSE(IsRequiredParametersMissing(Settings(all))) << type;
        // Drops one key per round. For Warden, with UID and PWD, the first round sets only PWD and
        // the second only UID, and both must be reported as incomplete.
        for (std::string_view key : keys) {
            std::string without = base;
            for (std::string_view other : keys) {
                if (other != key) without.append(other).append("=v;");
            }
            EXPECT_TRUE(IsRequiredParametersMissing(Settings(without))) << type << " without " << key;
        }
    }
}

TEST(ParameterValidation, CompletionStringListsRegionTypeKeysAndOptionalKeys) {
    // UID is offered again although the settings already hold it. The first literal is wrapped in
    // std::string because two character pointers cannot be added.
    EXPECT_EQ(std::string("TavRegion:TavRegion=?;UID:UID=?;PWD:PWD=?;") + kOptional,
              BuildStringWithMissingParameters(Settings("UID=u")));
    // role_session_name appears twice in this result: once as a required key of JWT_TIP and once,
    // starred, in the optional tail.
    EXPECT_EQ(std::string("TavRegion:TavRegion=?;web_identity_token:web_identity_token=?;"
                          "ApplicationRoleLocus:ApplicationRoleLocus=?;WorkgroupLocus:WorkgroupLocus=?;"
                          "role_session_name:role_session_name=?;") +
                  kOptional,
              BuildStringWithMissingParameters(Settings("AuthenticationType=JWT_TIP")));
    // These types add no required keys of their own, so the optional tail follows the region
    // directly.
    for (const char* type : {"Default Credentials", "Warden Profile", "Instance Profile", "BrowserAzureAD",
                             "BrowserSAML", "BrowserPorticoOIDC", "External Credentials"}) {
        EXPECT_EQ(std::string("TavRegion:TavRegion=?;") + kOptional,
                  BuildStringWithMissingParameters(Settings(std::string("AuthenticationType=") + type)))
            << type;
    }
}

}  // namespace
