// The external-credentials type on this platform: the key check at construction, the refusal of every
// credentials request, and the named program never started.
#include "auth/providers/external_credentials_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "saml/saml_test_support.h"

namespace {

using saml_test::Settings;

TEST(ExternalCredentials, MissingPathFailsConstructionAndEveryRequestIsRefusedWithoutRunningIt) {
    try {
        // The path is checked during construction, so the exception has to come before a provider
        // exists.
        ExternalCredentialsProvider provider(Settings("AuthenticationType=External Credentials"));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Required connection parameter is missing: ExecutablePath");
    }

    char dir[] = "/tmp/quarry-external-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string program = std::string(dir) + "/credentials.sh";
    // The program's one action would be to create this file, so its absence afterwards shows that
    // the program never ran.
    const std::string witness = std::string(dir) + "/ran";
    // The temporary stream is closed at the end of the statement, which leaves the script complete
    // on disk before its mode is changed.
    std::ofstream(program) << "#!/bin/sh\ntouch '" << witness << "'\n";
    // The script really is executable; without this the missing witness file might just mean that
    // it could not be started.
    chmod(program.c_str(), 0700);
    // The log is opened before the provider is built because the expected lines begin with set-up
    // and validation.
    saml_test::TraceLog log;
    ExternalCredentialsProvider provider(Settings("ExecutablePath=" + program));
    // The second round shows that the refusal is repeated and leaves no state behind that changes
    // the answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            provider.GetTAVCredentials();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Only supported on Windows platform.");
        }
    }
    EXPECT_NE(access(witness.c_str(), F_OK), 0) << "the external program was started";
    const std::string text = log.Text();
    size_t at = 0;
    for (const char* line : {"[AUTH] Setting up SAML-based authentication",
                             "[EXTERNAL] Setting up external credentials provider authentication",
                             "[EXTERNAL] Validating external credentials connection parameters",
                             "[EXTERNAL] Connection parameters validated successfully",
                             "[EXTERNAL] Starting external credentials authentication flow",
                             "[EXTERNAL] External credential process is only supported on Windows platform."}) {
        // The search resumes where the last line was found, so the order is checked along with the
        // presence. Once a line is missing, the position is npos and the lines after it fail as
        // well.
        at = text.find(line, at);
        EXPECT_NE(at, std::string::npos) << line;
    }
    // A recursive delete also clears the witness file if the test has failed and left it there;
    // rmdir would stop at a directory that is not empty.
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
