// The driver's reader of the shared profile files: a table of files and what they yield (sections,
// keys, credentials, comments, CR LF line ends, failures), session links, and the writer read back.
#include "auth/providers/tav_profile_config_file_loader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// One file text and its expected outcome. The label in what goes into the failure trace, because
// many of the texts look alike.
struct ParseCase {
    const char* what;
    const char* text;
    const char* profiles;  // "name:access:secret:region:role" per profile, ";"-separated
    bool failed;
};

// Flattens the parsed profiles into one line that can be compared at once. Fields that were not
// set stay empty: a profile dev with only a role gives "dev::::locus:role/r". The role stands last
// because it may contain colons itself.
std::string Describe(const ConfigFileProfileFSM& parser) {
    std::string out;
    for (const auto& [name, p] : parser.GetProfiles()) {
        if (!out.empty()) out += ";";
        out += name + ":" + p.GetCredentials().GetAccessKeyId() + ":" + p.GetCredentials().GetSecretKey() + ":" +
               p.GetRegion() + ":" + p.GetRoleLocus();
    }
    return out;
}

TEST(ProfileFileParser, FilesAndWhatTheyYield) {
    // Several rows pin down tolerant behaviour. Credential keys match in any capitals, yet
    // "Region" is not taken for region. A secret without an access key is dropped, while an access
    // key alone is kept. Stray text after a heading discards that section, and a bracketed value
    // makes the parser skip the rest of its section. A repeated section overrides key by key:
    // region r then s gives s, and role x stays. The two rows marked as failed yield no profiles,
    // even where a well-formed section is present.
    const ParseCase cases[] = {
        {"empty", "", "", false},
        {"comments and blanks only", "# c\n; d\n\n  \t\n", "", false},
        {"default with keys",
         "[default]\ntav_access_key_id = AK\ntav_secret_access_key=SK # comment\nregion=eu-west-1\n",
         "default:AK:SK:eu-west-1:", false},
        {"profile keyword", "[profile dev]\nrole_locus=locus:role/r\nsource_profile=default\n", "dev::::locus:role/r",
         false},
        {"CR LF line ends", "[default]\r\ntav_access_key_id=AK\r\ntav_secret_access_key=SK\r\n",
         "default:AK:SK::", false},
        {"byte-order mark", "\xEF\xBB\xBF[default]\r\ntav_access_key_id=AK\r\ntav_secret_access_key=SK\r\n",
         "default:AK:SK::", false},
        {"byte-order mark before a comment", "\xEF\xBB\xBF# saved by an editor\n[a]\nregion=r\n", "a:::r:", false},
        {"byte-order mark only at the start", "[a]\nregion=r\n\xEF\xBB\xBF[b]\nregion=s\n", "a:::r:", false},
        {"secret without access key", "[a]\ntav_secret_access_key=SK\n", "a::::", false},
        {"access key without secret", "[a]\ntav_access_key_id=AK\n", "a:AK:::", false},
        {"credential keys in other capitals", "[a]\nTAV_Access_Key_Id=AK\ntav_secret_access_key=SK\nRegion=x\n",
         "a:AK:SK::", false},
        {"short lines skipped", "[a]\nxy\nregion=r\n", "a:::r:", false},
        {"comment after the section", "[a] # note\nregion=r\n", "a:::r:", false},
        {"text after the section", "[a] x\nregion=r\n[b]\nregion=s\n", "b:::s:", false},
        {"brackets in a value", "[a]\nregion=r\nkey=[x]\nrole_locus=lost\n[b]\n", "a:::r:;b::::", false},
        {"line before any section", "region=r\n[a]\nregion=s\n", "", true},
        {"line without equals sign", "[a]\nregion=r\nbroken line\n[b]\nregion=s\n", "", true},
        {"profile then bracket", "[profile]\nregion=r\n[b]\nregion=s\n", "b:::s:", false},
        {"profile blank bracket", "[profile ]\nregion=r\n", "", false},
        {"profile as part of a name", "[profiled]\nregion=r\n", "profiled:::r:", false},
        {"repeated sections merge", "[a]\nregion=r\nrole_locus=x\n[a]\nregion=s\n", "a:::s:x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new parser for each row keeps the state and profiles of one text from leaking into the
        // next.
        ConfigFileProfileFSM parser(false);
        std::istringstream stream(c.text);
        parser.ParseStream(stream);
        EXPECT_EQ(Describe(parser), c.profiles);
        EXPECT_EQ(parser.GetState() == ConfigFileProfileFSM::ParseFailed, c.failed);
    }
}

TEST(ProfileFileParser, SessionsAreLinkedOrRefused) {
    ConfigFileProfileFSM parser(false);
    // The session section stands last, after the profiles that refer to it, so links can only be
    // settled once the whole stream has been read. The profile clash names region other while its
    // session says eu-west-1, and lost names a session that is not defined.
    std::istringstream stream(
        "[profile sso]\nportico_session=corp\nportico_account_id=1\nportico_role_name=R\n"
        "[profile clash]\nportico_session=corp\nportico_account_id=1\nportico_role_name=R\nportico_region=other\n"
        "[profile lost]\nportico_session=missing\n"
        "[portico-session corp]\nportico_region=eu-west-1\nportico_start_url=https://start\n");
    parser.ParseStream(stream);
    const auto& profiles = parser.GetProfiles();
    // The session section is not counted as a profile. The three profiles remain available
    // although the parse ends as failed, unlike the syntax errors in the table above, which leave
    // none.
    ASSERT_EQ(profiles.size(), 3u);
    EXPECT_TRUE(profiles.at("sso").IsPorticoSessionSet());
    EXPECT_EQ(profiles.at("sso").GetPorticoSession().GetPorticoStartUrl(), "https://start");
    // A conflict with the session removes the link, and the profile's own account id goes with it,
    // so no half-configured sign-in is left.
    EXPECT_FALSE(profiles.at("clash").IsPorticoSessionSet());
    EXPECT_EQ(profiles.at("clash").GetPorticoAccountId(), "");  // cleared by the conflict
    EXPECT_FALSE(profiles.at("lost").IsPorticoSessionSet());
    EXPECT_EQ(parser.GetState(), ConfigFileProfileFSM::ParseFailed);
}

TEST(ProfileFileLoader, LoadsAndWritesFiles) {
    char path[] = "/tmp/quarry-profiles-XXXXXX";
    // mkstemp creates the file and opens it. Only the path is needed, so the descriptor is closed
    // at once.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // A file that does not exist makes Load return false; it does not throw.
    TavProfileConfigFileLoader missing(std::string(path) + ".absent", false);
    EXPECT_FALSE(missing.Load());

    TavProfileConfigFileLoader loader(path, true);
    EXPECT_FALSE(loader.Load());  // an empty file has no profile
    // The map key and the name set on the profile are the same here, and the reader below looks
    // the profile up by that name.
    std::map<std::string, TavProfileConfig> profiles;
    TavProfileConfig dev;
    dev.SetName("dev");
    dev.SetCredentials(Tav::Auth::TAVCredentials("AK", "SK", "TOK"));
    dev.SetRegion("eu-west-1");
    dev.SetRoleLocus("locus:role/r");
    profiles["dev"] = dev;
    ASSERT_TRUE(loader.PersistProfiles(profiles));

    // A second loader reads the file back, so the values checked come from disk and not from the
    // memory of the loader that wrote them. It is built with false where the writer had true, and
    // the profile is still found as "dev".
    TavProfileConfigFileLoader reader(path, false);
    ASSERT_TRUE(reader.Load());
    const TavProfileConfig& read = reader.GetProfiles().at("dev");
    EXPECT_EQ(read.GetCredentials().GetSessionToken(), "TOK");
    EXPECT_EQ(read.GetRegion(), "eu-west-1");
    EXPECT_EQ(read.GetRoleLocus(), "locus:role/r");
    unlink(path);
}

}  // namespace
