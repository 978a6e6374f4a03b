// The passcode prompt through its test hook (QUARRY_PASSCODE_PROMPT): the typed text, an empty or
// non-ASCII answer, a cancelled dialog, and no dialog program at all.
#include "auth/saml/get_otp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

class PasscodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/quarry-otp-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        unsetenv("QUARRY_PASSCODE_PROMPT");
        unlink((dir_ + "/prompt").c_str());
        unlink((dir_ + "/args").c_str());
        rmdir(dir_.c_str());
    }
    // A prompt that records its arguments and prints `output`, exiting with `status`.
    void Prompt(const std::string& output, int status) {
        const std::string script = dir_ + "/prompt";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$2\" > '" << dir_ << "/args'\nprintf '" << output
                              << "'\nexit " << status << "\n";
        chmod(script.c_str(), 0700);
        setenv("QUARRY_PASSCODE_PROMPT", script.c_str(), 1);
    }
    std::string dir_;
};

TEST_F(PasscodeTest, ReturnsWhatWasTyped) {
    Prompt("123456\\n", 0);
    EXPECT_EQ(GetPasscodeFromMacOSDialog(), "123456");
    std::ifstream args(dir_ + "/args");
    std::string text;
    std::getline(args, text);
    EXPECT_EQ(text, "Corvane Quarry ODBC|Please enter OTP:");
    Prompt("", 0);
    EXPECT_EQ(GetPasscodeFromMacOSDialog(), "");
    Prompt("caf\\303\\251\\n", 0);
    EXPECT_EQ(GetPasscodeFromMacOSDialog(), "caf\xC3\xA9");
    Prompt("999\\n", 1);  // cancelled: no text
    EXPECT_EQ(GetPasscodeFromMacOSDialog(), "");
}

TEST_F(PasscodeTest, NoDialogProgramIsAnError) {
    setenv("QUARRY_PASSCODE_PROMPT", (dir_ + "/missing").c_str(), 1);
    try {
        GetPasscodeFromMacOSDialog();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CFUserNotificationCreate() call failed with error code: -1");
    }
}

}  // namespace
