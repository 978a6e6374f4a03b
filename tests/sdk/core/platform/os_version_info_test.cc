// Environment reads, command output capture and the kernel description.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdlib>

#include <tav/core/platform/environment.h>
#include <tav/core/platform/os_version_info.h>

namespace {

// Pins down how environment values, shell command output and the kernel's own description come
// back as strings, using values set here, printf commands and uname as the references.
TEST(EnvironmentTest, UnsetAndEmptyBothGiveEmpty) {
  unsetenv("TAV_TEST_UNSET_VARIABLE");
  setenv("TAV_TEST_EMPTY_VARIABLE", "", 1);
  setenv("TAV_TEST_SET_VARIABLE", "v a l", 1);
  EXPECT_EQ("", Tav::Environment::GetEnv("TAV_TEST_UNSET_VARIABLE"));
  EXPECT_EQ("", Tav::Environment::GetEnv("TAV_TEST_EMPTY_VARIABLE"));
  EXPECT_EQ("v a l", Tav::Environment::GetEnv("TAV_TEST_SET_VARIABLE"));
}

TEST(OsVersionInfoTest, CommandOutputIsTrimmedAndWhole) {
  EXPECT_EQ("a", Tav::OSVersionInfo::GetSysCommandOutput("printf '  a\\n\\n'"));
  // The format pads 7 to 600 characters, which makes 599 zeros and the digit. The inner newline
  // must survive while the final one is trimmed.
  const std::string longLine = Tav::OSVersionInfo::GetSysCommandOutput("printf '%0600d\\nend\\n' 7");
  EXPECT_EQ(std::string(599, '0') + "7\nend", longLine);
  // A non-zero exit status does not discard what the command had already printed.
  EXPECT_EQ("partial", Tav::OSVersionInfo::GetSysCommandOutput("echo partial; exit 3"));
  EXPECT_EQ("", Tav::OSVersionInfo::GetSysCommandOutput("true"));
}

TEST(OsVersionInfoTest, DescribesTheRunningKernel) {
  struct utsname name;
  ASSERT_EQ(0, uname(&name));
  EXPECT_EQ(std::string(name.sysname) + "/" + name.release, Tav::OSVersionInfo::ComputeOSVersionString());
  EXPECT_EQ(name.machine, Tav::OSVersionInfo::ComputeOSVersionArch());
}

}  // namespace
