// Home directory, directory creation and removal, joins, temporary names and tree walks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <locale>
#include <algorithm>
#include <regex>

#include <tav/core/platform/file_system.h>

using namespace Tav::FileSystem;

namespace {

// Checks the file system helpers against real files, comparing what each call returns with what
// stat, symlink and readlink show. Tests on the fixture get their own temporary directory: P turns
// a relative name into a path below it, Write puts a file there, and TearDown removes the whole
// tree. The tree test builds one source tree, walks it in three orders, copies it, compares the
// copy and deletes it, so its steps depend on each other. Tests that change process-wide state,
// the HOME variable or the global locale, put it back afterwards.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/tav_fs_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    m_root = dir;
  }
  void TearDown() override { std::system(("rm -rf " + m_root).c_str()); }
  std::string P(const std::string& rel) const { return m_root + "/" + rel; }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(P(rel)) << text; }
  static bool IsDir(const std::string& p) {
    struct stat s;
    return stat(p.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
  }
  std::string m_root;
};

class HomeGuard {
 public:
  // Members are initialised in declaration order, so m_had is already set when m_old reads it. The
  // flag keeps a null getenv result out of std::string and lets the destructor tell an unset HOME
  // from an empty one.
  HomeGuard() : m_had(getenv("HOME") != nullptr), m_old(m_had ? getenv("HOME") : "") {}
  ~HomeGuard() {
    if (m_had)
      setenv("HOME", m_old.c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  bool m_had;
  std::string m_old;
};

TEST(HomeDirectoryTest, EnvironmentThenPasswordDatabase) {
  HomeGuard guard;
  setenv("HOME", "/Users/u", 1);
  EXPECT_EQ("/Users/u/", GetHomeDirectory());
  // Blanks around the value are dropped and the slash already present is not doubled.
  setenv("HOME", "  /Users/u/ ", 1);
  EXPECT_EQ("/Users/u/", GetHomeDirectory());
  // A value of blanks only still counts as set: the result is empty, without the fallback that an
  // unset HOME gets below.
  setenv("HOME", "   ", 1);
  EXPECT_EQ("", GetHomeDirectory());
  unsetenv("HOME");
  const std::string fromDatabase = GetHomeDirectory();
  ASSERT_FALSE(fromDatabase.empty());
  EXPECT_EQ('/', fromDatabase.back());
}

TEST_F(FileSystemTest, CreateRemoveAndMove) {
  EXPECT_FALSE(CreateDirectoryIfNotExists(P("a/b/c").c_str(), false));
  EXPECT_TRUE(CreateDirectoryIfNotExists(P("a/b/c").c_str(), true));
  EXPECT_TRUE(IsDir(P("a/b/c")));
  EXPECT_TRUE(CreateDirectoryIfNotExists(P("a/b/c").c_str(), true));
  // The parent "a" exists by now, so the non-recursive form is enough, and the trailing slash does
  // no harm.
  EXPECT_TRUE(CreateDirectoryIfNotExists(P("a/d/").c_str(), false));
  EXPECT_TRUE(IsDir(P("a/d")));
  EXPECT_TRUE(CreateDirectoryIfNotExists("", true));
  EXPECT_TRUE(CreateDirectoryIfNotExists("x", false));  // one character: nothing created
  EXPECT_FALSE(IsDir("x"));

  EXPECT_TRUE(RemoveFileIfExists(P("missing").c_str()));
  EXPECT_TRUE(RemoveDirectoryIfExists(P("missing").c_str()));
  EXPECT_FALSE(RemoveDirectoryIfExists(P("a").c_str()));  // not empty
  Write("f", "x");
  // "f" is a regular file, so looking up "f/x" fails because a path component is no directory;
  // that counts as absent, like a missing name.
  EXPECT_TRUE(RemoveDirectoryIfExists(P("f/x").c_str()));  // runs through a file
  EXPECT_TRUE(RelocateFileOrDirectory(P("f").c_str(), P("g").c_str()));
  // The move above took "f" away, so there is no source left.
  EXPECT_FALSE(RelocateFileOrDirectory(P("f").c_str(), P("h").c_str()));
  EXPECT_TRUE(RemoveFileIfExists(P("g").c_str()));
}

TEST(FileSystemNamesTest, JoinTempNameAndExecutable) {
  EXPECT_EQ("a/b", Join("a/", "/b"));
  EXPECT_EQ("a/b", Join("a", "b"));
  EXPECT_EQ("/b", Join("", "b"));
  EXPECT_EQ("a/", Join("a", ""));
  // At most one separator is dropped at the joint: "a//" keeps its first slash and gets one back,
  // giving "a//b".
  EXPECT_EQ("a//b", Join("a//", "b"));
  EXPECT_EQ("a\\b", Join('\\', "a\\", "\\b"));
  const std::string first = CreateTempFilePath(), second = CreateTempFilePath();
  // Date, "T", time and at least one further digit run straight into an upper-case version 4 UUID,
  // whose third group starts with 4 and fourth with 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(
      first, std::regex(R"(\d{8}T\d{6}\d+[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})")))
      << first;
  EXPECT_NE(first, second);
  const std::string exe = GetExecutableDirectory();
  ASSERT_FALSE(exe.empty());
  EXPECT_NE('/', exe.back());
  char self[1024] = {0};
  // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  EXPECT_EQ(0u, std::string(self).rfind(exe + "/", 0));
}

TEST(FileSystemNamesTest, TempNameDigitsIgnoreTheApplicationsGlobalLocale) {
  // Groups digits in threes, so a stream using this locale would print 20240101 as 20,240,101.
  struct Grouping : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
  };
  // The new locale owns the facet and deletes it with its last reference, so there is no delete
  // here.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
  const std::string name = CreateTempFilePath();
  // Restored before the check, so that neither its message nor later tests run with grouped
  // digits.
  std::locale::global(previous);
  EXPECT_EQ(std::string::npos, name.find(',')) << name;
}

TEST_F(FileSystemTest, TreeWalksCopyDiffAndDelete) {
  ASSERT_TRUE(CreateDirectoryIfNotExists(P("src/sub/deeper").c_str(), true));
  Write("src/top.txt", "top");
  Write("src/sub/mid.txt", "middle");
  Write("src/sub/deeper/low.txt", "low");
  ASSERT_EQ(0, symlink("top.txt", P("src/link").c_str()));

  DirectoryTree tree(" " + P("src") + "/ ");
  ASSERT_TRUE(static_cast<bool>(tree));
  std::vector<std::string> pre, post, breadth;
  tree.TraverseDepthFirst([&](const DirectoryTree*, const DirectoryEntry& e) {
    pre.push_back(e.relativePath);
    return true;
  });
  tree.TraverseDepthFirst(
      [&](const DirectoryTree*, const DirectoryEntry& e) {
        post.push_back(e.relativePath);
        return true;
      },
      true);
  tree.TraverseBreadthFirst([&](const DirectoryTree*, const DirectoryEntry& e) {
    breadth.push_back(e.relativePath);
    return true;
  });
  auto index = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) - v.begin();
  };
  // The six entries are top.txt, link, sub, sub/mid.txt, sub/deeper and sub/deeper/low.txt; the
  // root itself is not visited.
  ASSERT_EQ(6u, pre.size());
  EXPECT_LT(index(pre, "sub"), index(pre, "sub/mid.txt"));
  EXPECT_GT(index(post, "sub"), index(post, "sub/deeper/low.txt"));
  EXPECT_LT(index(breadth, "link"), index(breadth, "sub/mid.txt"));
  EXPECT_LT(index(breadth, "sub/mid.txt"), index(breadth, "sub/deeper/low.txt"));
  int visits = 0;
  tree.TraverseDepthFirst([&](const DirectoryTree*, const DirectoryEntry&) {
    ++visits;
    // Returning false ends the whole walk, not just the current branch, hence the single visit.
    return false;
  });
  EXPECT_EQ(1, visits);

  auto files = Directory::GetAllFilePathsInDirectory(P("src"));
  // Directories and the symbolic link are left out, and the shallowest file comes first.
  ASSERT_EQ(3u, files.size());
  EXPECT_EQ(P("src/top.txt"), files[0]);
  EXPECT_EQ(P("src/sub/deeper/low.txt"), files[2]);

  EXPECT_FALSE(DeepCopyDirectory(nullptr, P("dst").c_str()));
  ASSERT_TRUE(DeepCopyDirectory(P("src").c_str(), P("dst").c_str()));
  std::ifstream copied(P("dst/sub/deeper/low.txt"));
  std::string text;
  copied >> text;
  EXPECT_EQ("low", text);
  DirectoryTree dst(P("dst"));
  auto diff = tree.Diff(dst);
  ASSERT_EQ(1u, diff.size());  // the link is not copied
  EXPECT_EQ("link", diff.begin()->first);
  Write("dst/top.txt", "different contents, same path");
  ASSERT_EQ(0, symlink("x", P("dst/link").c_str()));
  // Equality looks at relative paths: top.txt now differs in content and the link in target, yet
  // the trees compare equal.
  EXPECT_TRUE(tree == P("dst"));

  // A symbolic link is handed to the directory removal, which leaves it: the delete fails.
  EXPECT_FALSE(DeepDeleteDirectory(P("dst").c_str()));
  unlink(P("dst/link").c_str());
  EXPECT_TRUE(DeepDeleteDirectory(P("dst").c_str()));
  EXPECT_FALSE(IsDir(P("dst")));

  DirectoryTree missing(P("nope"));
  EXPECT_FALSE(static_cast<bool>(missing));
  visits = 0;
  missing.TraverseBreadthFirst([&](const DirectoryTree*, const DirectoryEntry&) {
    ++visits;
    return true;
  });
  EXPECT_EQ(0, visits);
  EXPECT_FALSE(static_cast<bool>(DirectoryTree("/")));
}

}  // namespace
