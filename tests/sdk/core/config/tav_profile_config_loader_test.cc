/*
 * Runs the profile file loader on real files in a scratch directory that is deleted at the end of
 * each test. The loading test goes from a good file to one without profiles and then to a missing
 * one. The persisting tests compare the written text, the file's mode and the profiles the loader
 * holds afterwards, and what stays in place when the write fails. The loader's second argument
 * decides the section form: true gives "[profile dev]", false gives "[dev]".
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <tav/core/config/tav_profile_config_loader.h>

#include "config_test_support.h"

using Tav::Config::Profile;
using Tav::Config::TAVConfigFileProfileConfigLoader;

namespace {

TEST(ProfileConfigLoader, LoadReportsWhetherProfilesCameOut) {
  TavTest::ScratchDir dir;
  TavTest::ScopedCapture log;
  TAVConfigFileProfileConfigLoader loader(dir.Write("config", "[default]\nregion=a\n[profile dev]\nregion=b\n"), true);
  EXPECT_TRUE(loader.Load());
  EXPECT_EQ(2u, loader.GetProfiles().size());

  // A file that opens and reads well but yields no profile still counts as a failed load.
  TAVConfigFileProfileConfigLoader comments(dir.Write("comments", "# only\n; comments\n"), true);
  EXPECT_FALSE(comments.Load());
  EXPECT_TRUE(log->Contains("Failed to reload configuration."));

  // A missing file empties what an earlier load produced.
  loader.SetFileName(dir.File("missing"));
  EXPECT_FALSE(loader.Load());
  EXPECT_TRUE(loader.GetProfiles().empty());
  EXPECT_TRUE(log->Contains("Unable to open config file " + dir.File("missing") + " for reading."));
}

Profile DevProfile() {
  Profile dev;
  dev.SetName("dev");
  dev.SetRegion("us-west-2");
  dev.SetCredentials(Tav::Auth::TAVCredentials("AKID", "SECRET", "TOKEN"));
  // The map carries a second region, "stale", beside the one from SetRegion. The expected text
  // below has region=us-west-2 alone, so the field wins over the map. The empty cli_pager must
  // still be written, as "cli_pager=".
  dev.SetKeyValues({{"output", "json"}, {"region", "stale"}, {"cli_pager", ""}});
  return dev;
}

TEST(ProfileConfigLoader, PersistWritesEveryKeyPrivatelyAndReadsBack) {
  TavTest::ScratchDir dir;
  const std::string path = dir.Write("config", "[profile old]\nregion=x\n");
  // Starts from a mode that others can read, so that the 0600 checked below can only come from the
  // persist.
  chmod(path.c_str(), 0644);
  TAVConfigFileProfileConfigLoader loader(path, true);
  ASSERT_TRUE(loader.PersistProfiles({{"dev", DevProfile()}}));
  // The section of the old profile is gone: persisting replaces the whole file and does not merge
  // into it.
  EXPECT_EQ(
      "[profile dev]\n"
      "tav_access_key_id=AKID\n"
      "tav_secret_access_key=SECRET\n"
      "tav_session_token=TOKEN\n"
      "region=us-west-2\n"
      "cli_pager=\n"
      "output=json\n"
      "\n",
      TavTest::ScratchDir::Read(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  EXPECT_EQ(1u, loader.GetProfiles().count("dev"));

  // The written file reads back to the same fields.
  TAVConfigFileProfileConfigLoader reader(path, true);
  ASSERT_TRUE(reader.Load());
  const Profile& back = reader.GetProfiles().at("dev");
  EXPECT_EQ("us-west-2", back.GetRegion());
  EXPECT_EQ("json", back.GetValue("output"));
  EXPECT_EQ("TOKEN", back.GetCredentials().GetSessionToken());

  TAVConfigFileProfileConfigLoader credentials(dir.File("credentials"), false);
  ASSERT_TRUE(credentials.PersistProfiles({{"dev", DevProfile()}}));
  EXPECT_EQ(0u, TavTest::ScratchDir::Read(dir.File("credentials")).find("[dev]\n"));
}

TEST(ProfileConfigLoader, PersistFailureLeavesFileAndProfiles) {
  TavTest::ScratchDir dir;
  TavTest::ScopedCapture log;
  TAVConfigFileProfileConfigLoader loader(dir.File("no/such/dir/config"), true);
  EXPECT_FALSE(loader.PersistProfiles({{"dev", DevProfile()}}));
  EXPECT_TRUE(loader.GetProfiles().empty());
  EXPECT_TRUE(log->Contains("Unable to open config file " + dir.File("no/such/dir/config") + " for writing."));
  EXPECT_TRUE(log->Contains("Failed to persist configuration."));

  // A target that cannot be replaced keeps what it had, and no temporary file is left beside it.
  const std::string blocked = dir.Path() + "/blocked";
  mkdir(blocked.c_str(), 0700);
  // A directory with a file in it stands where the target belongs, so the write fails for root
  // too, which a mere lack of permission would not stop.
  dir.Write("blocked/inside", "keep");
  TAVConfigFileProfileConfigLoader overDirectory(blocked, true);
  EXPECT_FALSE(overDirectory.PersistProfiles({{"dev", DevProfile()}}));
  EXPECT_EQ("keep", TavTest::ScratchDir::Read(blocked + "/inside"));
  size_t entries = 0;
  // The callback returns true to keep the walk going. A leftover temporary file would raise the
  // count to 3.
  Tav::FileSystem::DirectoryTree(dir.Path())
      .TraverseBreadthFirst([&entries](const Tav::FileSystem::DirectoryTree*, const Tav::FileSystem::DirectoryEntry&) {
        ++entries;
        return true;
      });
  EXPECT_EQ(2u, entries);  // "blocked" and "blocked/inside"
}

TEST(ProfileConfigLoader, SharedSessionWrittenOnce) {
  TavTest::ScratchDir dir;
  TavTest::ScopedCapture log;
  Profile::PorticoSession session;
  session.SetName("corp");
  session.SetPorticoRegion("us-east-2");
  session.SetPorticoStartUrl("https://start");
  Profile a;
  a.SetName("a");
  a.SetPorticoSession(session);
  Profile b = a;
  b.SetName("b");
  // Both sessions are named corp but differ in region. One section is written for the name, with
  // us-east-2 from profile a; the eu-west-1 of b is dropped with a log line, and the persist still
  // succeeds.
  Profile::PorticoSession other = session;
  other.SetPorticoRegion("eu-west-1");
  b.SetPorticoSession(other);
  TAVConfigFileProfileConfigLoader loader(dir.File("config"), true);
  ASSERT_TRUE(loader.PersistProfiles({{"a", a}, {"b", b}}));
  EXPECT_EQ(
      "[profile a]\nportico_session=corp\n\n"
      "[profile b]\nportico_session=corp\n\n"
      "[portico-session corp]\nportico_region=us-east-2\nportico_start_url=https://start\n\n",
      TavTest::ScratchDir::Read(dir.File("config")));
  EXPECT_TRUE(log->Contains(
      "2 or more profiles reference 'portico-session' section with the same name but different properties: corp"));
}

}  // namespace
