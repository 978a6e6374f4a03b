/*
 * Provides POSIX file and directory operations, from single paths up to whole trees. A
 * PosixDirectory reads one directory as a forward-only stream of entries, and DirectoryTree walks
 * such streams depth first or breadth first, handing each entry to a visitor that returns false to
 * stop. Comparing, copying and deleting trees are visitors on top of these walks. Entries carry a
 * path relative to the root of the walk, which lets trees under different roots be matched.
 * Symbolic links are reported as links and not followed.
 */
#include <tav/core/platform/file_system.h>

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <locale>
#include <queue>
#include <sstream>
#include <vector>

#include <tav/core/utils/date_time.h>
#include <tav/core/utils/logging/log_macros.h>
#include <tav/core/utils/string_utils.h>
#include <tav/core/utils/uuid.h>

#include "../utils/stream/cloexec_file_stream.h"

namespace Tav {
namespace FileSystem {

namespace {
const char kTag[] = "FileSystemUtils";
const char kHome[] = "HOME";
}  // namespace

// Prefers the HOME variable and asks the user database only when that is unset or empty. A
// non-empty result ends in exactly the delimiter that callers can append to: "/home/u" becomes
// "/home/u/". If both sources fail, the result is empty.
std::string GetHomeDirectory() {
  TAV_LOGSTREAM_TRACE(kTag, "Checking " << kHome << " for the home directory.");
  const char* env = getenv(kHome);
  std::string homeDir = env != nullptr ? env : "";
  TAV_LOGSTREAM_DEBUG(kTag, "Environment value for variable " << kHome << " is " << homeDir);
  if (homeDir.empty()) {
    TAV_LOGSTREAM_WARN(kTag, "Home dir not stored in environment, trying to fetch manually from the OS.");
    struct passwd pw;
    struct passwd* result = nullptr;
    std::vector<char> work(4096);
    // The strings in pw point into the work buffer, so pw_dir has to be copied before that buffer
    // goes out of scope. A user without an entry gives a return of 0 with a null result, hence the
    // separate check.
    if (getpwuid_r(getuid(), &pw, work.data(), work.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
      homeDir = result->pw_dir;
    }
    TAV_LOGSTREAM_INFO(kTag, "Pulled " << homeDir << " as home directory from the OS.");
  }
  if (homeDir.empty()) {
    return std::string();
  }
  std::string result = Utils::StringUtils::Trim(homeDir.c_str());
  if (!result.empty() && result.back() != PATH_DELIM) {
    TAV_LOGSTREAM_DEBUG(kTag, "Home directory is missing the final " << PATH_DELIM << " appending one to normalize");
    result += PATH_DELIM;
  }
  TAV_LOGSTREAM_DEBUG(kTag, "Final Home Directory is " << result);
  return result;
}

// Walks the path and calls mkdir on each prefix that ends at a delimiter, then on the full path.
// With parents, "a/b/c" creates "a", "a/b" and "a/b/c" in turn. Without them the loop starts at
// the last character, so only the full path is tried and its parent must exist. An empty path
// counts as success.
bool CreateDirectoryIfNotExists(const char* path, bool createParentDirs) {
  std::string directoryName = path;
  TAV_LOGSTREAM_INFO(kTag, "Creating directory " << directoryName);
  if (directoryName.empty()) {
    return true;
  }
  const size_t last = directoryName.size() - 1;
  for (size_t i = createParentDirs ? 0 : last; i < directoryName.size(); ++i) {
    // Index 0 is skipped so that the leading delimiter of an absolute path doesn't lead to a mkdir
    // on an empty prefix.
    if (i == 0 || (directoryName[i] != PATH_DELIM && i != last)) {
      continue;
    }
    const bool cut = directoryName[i] == PATH_DELIM;
    // Ends the C string here for the mkdir call; the delimiter is put back below before the walk
    // goes on. A trailing delimiter is cut the same way, so "a/b/" creates "a/b".
    if (cut) directoryName[i] = '\0';
    const char* prefix = directoryName.c_str();
    errno = 0;
    // A directory that already exists is not an error, which lets the call be repeated.
    if (mkdir(prefix, S_IRWXU | S_IRWXG | S_IRWXO) != 0 && errno != EEXIST) {
      TAV_LOGSTREAM_ERROR(kTag, "Creation of directory " << prefix << " returned code: " << errno);
      return false;
    }
    TAV_LOGSTREAM_DEBUG(kTag, "Creation of directory " << prefix << " returned code: " << errno);
    if (cut) directoryName[i] = PATH_DELIM;
  }
  return true;
}

bool RemoveFileIfExists(const char* path) {
  TAV_LOGSTREAM_INFO(kTag, "Deleting file: " << path);
  errno = 0;
  const int result = unlink(path);
  // Saved at once, because the logging that follows may change errno.
  const int error = errno;
  TAV_LOGSTREAM_DEBUG(kTag, "Deletion of file: " << path << " Returned error code: " << error);
  // A file that was already missing counts as removed.
  return result == 0 || error == ENOENT;
}

// Removes only an empty directory; one with content makes rmdir fail and gives false. A missing
// path, or one that is not a directory, counts as done. DeepDeleteDirectory handles directories
// with content.
bool RemoveDirectoryIfExists(const char* path) {
  TAV_LOGSTREAM_INFO(kTag, "Deleting directory: " << path);
  errno = 0;
  const int result = rmdir(path);
  const int error = errno;
  TAV_LOGSTREAM_DEBUG(kTag, "Deletion of directory: " << path << " Returned error code: " << error);
  return result == 0 || error == ENOTDIR || error == ENOENT;
}

bool RelocateFileOrDirectory(const char* from, const char* to) {
  TAV_LOGSTREAM_INFO(kTag, "Moving file at " << from << " to " << to);
  errno = 0;
  // An existing target file is replaced in one step. A move between file systems fails, as rename
  // doesn't copy.
  const int result = rename(from, to);
  const int error = errno;
  TAV_LOGSTREAM_DEBUG(
      kTag, "The moving operation of file at " << from << " to " << to << " Returned error code of " << error);
  return result == 0;
}

// Makes a name from the GMT time, the milliseconds and a random UUID. It has no directory part,
// and no file is created.
std::string CreateTempFilePath() {
  const Utils::DateTime now = Utils::DateTime::Now();
  std::ostringstream name;
  // The classic locale keeps digit grouping out of the millisecond number.
  name.imbue(std::locale::classic());
  name << now.ToGmtString("%Y%m%dT%H%M%S") << now.Millis() << std::string(Utils::UUID::PseudoRandomUUID());
  const std::string result = name.str();
  TAV_LOGSTREAM_DEBUG(kTag, "CreateTempFilePath generated: " << result);
  return result;
}

// Takes the path of the running program from /proc and drops the last segment: "/opt/app/tool"
// gives "/opt/app", with no trailing delimiter. Falls back to "./" when the link can't be read.
std::string GetExecutableDirectory() {
  char buffer[1024] = {0};
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
  // readlink cuts a long path silently and writes no terminating zero. A completely filled buffer
  // may hold a cut path, so it is refused, and the length is passed on explicitly.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) {
    return "./";
  }
  const std::string path(buffer, static_cast<size_t>(length));
  const size_t slash = path.find_last_of(PATH_DELIM);
  if (slash == std::string::npos) {
    return "./";
  }
  return path.substr(0, slash);
}

std::string Join(const std::string& leftSegment, const std::string& rightSegment) {
  return Join(PATH_DELIM, leftSegment, rightSegment);
}

// Puts exactly one delimiter between the segments by dropping at most one from each side: "a/" and
// "/b" give "a/b". The delimiter is written even next to an empty segment, so "a" and "" give
// "a/".
std::string Join(char delimiter, const std::string& leftSegment, const std::string& rightSegment) {
  std::ostringstream joined;
  if (!leftSegment.empty()) {
    joined << (leftSegment.back() == delimiter ? leftSegment.substr(0, leftSegment.size() - 1) : leftSegment);
  }
  joined << delimiter;
  if (!rightSegment.empty()) {
    joined << (rightSegment.front() == delimiter ? rightSegment.substr(1) : rightSegment);
  }
  return joined.str();
}

// ---- Directories -----------------------------------------------------------------------------

namespace {
// Drops one trailing delimiter, because ParseFileInfo adds its own when it appends an entry name;
// "a/b/" would otherwise lead to "a/b//c".
std::string TrimmedWithoutTrailingDelimiter(const std::string& text) {
  std::string trimmed = Utils::StringUtils::Trim(text.c_str());
  if (!trimmed.empty() && trimmed.back() == PATH_DELIM) {
    trimmed.pop_back();
  }
  return trimmed;
}
}  // namespace

Directory::Directory(const std::string& path, const std::string& relativePath) {
  m_directoryEntry.path = TrimmedWithoutTrailingDelimiter(path);
  m_directoryEntry.relativePath = TrimmedWithoutTrailingDelimiter(relativePath);
}

// Uses only the paths inside the entry, so any open directory of a walk can descend into an entry
// found by another. TraverseBreadthFirst relies on this.
Tav::UniquePtr<Directory> Directory::Descend(const DirectoryEntry& directoryEntry) {
  return OpenDirectory(directoryEntry.path, directoryEntry.relativePath);
}

// Collects regular files from the whole tree below the path, not just the top level. Links and
// directories are left out, and a path that can't be opened gives an empty list.
std::vector<std::string> Directory::GetAllFilePathsInDirectory(const std::string& path) {
  std::vector<std::string> files;
  DirectoryTree tree(path);
  tree.TraverseBreadthFirst([&files](const DirectoryTree*, const DirectoryEntry& entry) {
    if (entry.kind == EntryKind::RegularFile) files.push_back(entry.path);
    return true;
  });
  return files;
}

PosixDirectory::PosixDirectory(const std::string& path, const std::string& relativePath)
    : Directory(path, relativePath), m_dir(nullptr) {
  TAV_LOGSTREAM_TRACE(kTag, "Entering directory " << m_directoryEntry.path);
  // opendir opens its descriptor close-on-exec.
  m_dir = opendir(m_directoryEntry.path.c_str());
  if (m_dir != nullptr) {
    TAV_LOGSTREAM_TRACE(kTag, "Successfully opened directory " << m_directoryEntry.path);
    // Set only after opendir has succeeded; the entry's kind thus records that the directory is
    // open.
    m_directoryEntry.kind = EntryKind::Subdirectory;
  } else {
    TAV_LOGSTREAM_ERROR(kTag, "Could not load directory " << m_directoryEntry.path << " with error code " << errno);
  }
}

PosixDirectory::~PosixDirectory() {
  if (m_dir != nullptr) {
    closedir(m_dir);
  }
}

// Returns the next entry, in whatever order the system lists them. A default-constructed entry
// marks the end, and is also the answer when the directory never opened. The stream can't be
// rewound here, so a second pass needs a new object.
DirectoryEntry PosixDirectory::Next() {
  if (m_dir == nullptr) {
    return DirectoryEntry();
  }
  for (struct dirent* entry = readdir(m_dir); entry != nullptr; entry = readdir(m_dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      TAV_LOGSTREAM_DEBUG(kTag, "skipping . or ..");
      continue;
    }
    return ParseFileInfo(entry, true);
  }
  return DirectoryEntry();
}

// With computePath the entry describes a child of this directory, otherwise the directory itself.
// The relative path grows with depth: "a" under the root, then "a/b" one level down, with no
// leading delimiter.
DirectoryEntry PosixDirectory::ParseFileInfo(struct dirent* dirEntry, bool computePath) {
  DirectoryEntry entry;
  if (computePath) {
    entry.path = m_directoryEntry.path + PATH_DELIM + dirEntry->d_name;
    entry.relativePath = m_directoryEntry.relativePath.empty()
                             ? std::string(dirEntry->d_name)
                             : m_directoryEntry.relativePath + PATH_DELIM + dirEntry->d_name;
  } else {
    entry.path = m_directoryEntry.path;
    entry.relativePath = m_directoryEntry.relativePath;
  }
  TAV_LOGSTREAM_TRACE(kTag, "Calling stat on path " << entry.path);
  struct stat info;
  // lstat describes a link itself and not its target. The walks therefore never see a linked
  // directory as a subdirectory, which keeps them from looping through a link to a parent.
  if (lstat(entry.path.c_str(), &info) != 0) {
    TAV_LOGSTREAM_ERROR(kTag, "Failed to stat file path " << entry.path << " with error code " << errno);
    entry.kind = EntryKind::Unset;
    entry.fileSize = 0;
    return entry;
  }
  if (S_ISLNK(info.st_mode)) {
    TAV_LOGSTREAM_DEBUG(kTag, "type symlink detected");
    entry.kind = EntryKind::SymbolicLink;
  } else if (S_ISREG(info.st_mode)) {
    TAV_LOGSTREAM_DEBUG(kTag, "type file detected");
    entry.kind = EntryKind::RegularFile;
  } else if (S_ISDIR(info.st_mode)) {
    TAV_LOGSTREAM_DEBUG(kTag, "type directory detected");
    entry.kind = EntryKind::Subdirectory;
  } else {
    entry.kind = EntryKind::Unset;
  }
  entry.fileSize = static_cast<int64_t>(info.st_size);
  TAV_LOGSTREAM_DEBUG(kTag, "file size detected as " << entry.fileSize);
  return entry;
}

Tav::UniquePtr<Directory> OpenDirectory(const std::string& path, const std::string& relativePath) {
  return Tav::UniquePtr<Directory>(Tav::New<PosixDirectory>(kTag, path, relativePath));
}

// ---- Trees -----------------------------------------------------------------------------------

DirectoryTree::DirectoryTree(const std::string& path) : m_dir(OpenDirectory(path)) {}

DirectoryTree::operator bool() const { return m_dir != nullptr && static_cast<bool>(*m_dir); }

// Visits dir recursively and returns false once the visitor has asked to stop, which ends the
// levels above as well. In pre-order a directory is visited before its content, in post-order
// after it. Each level keeps its directory open while the levels below run, so open descriptors
// grow with depth.
bool DirectoryTree::TraverseDepthFirst(Directory& dir, const DirectoryEntryVisitor& visitor, bool postOrder) {
  if (!dir) {
    // A directory that can't be opened is passed over and doesn't stop the walk.
    return true;
  }
  bool stopped = false;
  for (DirectoryEntry entry = dir.Next(); entry && !stopped; entry = dir.Next()) {
    if (!postOrder && !visitor(this, entry)) {
      return false;
    }
    if (entry.kind == EntryKind::Subdirectory) {
      Tav::UniquePtr<Directory> child = dir.Descend(entry);
      if (!TraverseDepthFirst(*child, visitor, postOrder)) {
        stopped = true;
      }
    }
    if (postOrder && !visitor(this, entry)) {
      return false;
    }
  }
  return !stopped;
}

// Visits level by level through a queue: for "a", "b" and "a/c", both top entries come before
// "a/c". Each directory is read to its end before the next visit, so memory grows with the pending
// entries, while at most one child directory is open at a time.
void DirectoryTree::TraverseBreadthFirst(Directory& dir, const DirectoryEntryVisitor& visitor) {
  if (!dir) {
    return;
  }
  std::queue<DirectoryEntry> queue;
  for (DirectoryEntry entry = dir.Next(); entry; entry = dir.Next()) {
    queue.push(entry);
  }
  while (!queue.empty()) {
    DirectoryEntry entry = queue.front();
    queue.pop();
    if (!visitor(this, entry)) {
      return;
    }
    if (entry.kind == EntryKind::Subdirectory) {
      Tav::UniquePtr<Directory> child = dir.Descend(entry);
      if (*child) {
        for (DirectoryEntry next = child->Next(); next; next = child->Next()) {
          queue.push(next);
        }
      }
    }
  }
}

void DirectoryTree::TraverseDepthFirst(const DirectoryEntryVisitor& visitor, bool postOrderTraversal) {
  TraverseDepthFirst(*m_dir, visitor, postOrderTraversal);
  // The walk has used up the stream, so the directory is reopened to let the same tree be walked
  // again.
  m_dir = OpenDirectory(m_dir->GetPath());
}

void DirectoryTree::TraverseBreadthFirst(const DirectoryEntryVisitor& visitor) {
  TraverseBreadthFirst(*m_dir, visitor);
  m_dir = OpenDirectory(m_dir->GetPath());
}

// Returns the entries whose relative path exists in only one of the trees. Paths of this tree are
// collected first, then those also found in the other are struck out: {a, b} against {b, c} gives
// {a, c}. Only paths are compared, not sizes or contents. Both trees are walked in full.
std::map<std::string, DirectoryEntry> DirectoryTree::Diff(DirectoryTree& other) {
  std::map<std::string, DirectoryEntry> mine;
  TraverseDepthFirst([&mine](const DirectoryTree*, const DirectoryEntry& entry) {
    mine[entry.relativePath] = entry;
    return true;
  });
  std::map<std::string, DirectoryEntry> result;
  other.TraverseDepthFirst([&mine, &result](const DirectoryTree*, const DirectoryEntry& entry) {
    auto found = mine.find(entry.relativePath);
    if (found != mine.end()) {
      mine.erase(found);
    } else {
      result[entry.relativePath] = entry;
    }
    return true;
  });
  for (auto& entry : mine) {
    result[entry.first] = entry.second;
  }
  return result;
}

bool DirectoryTree::operator==(DirectoryTree& other) { return Diff(other).empty(); }

// Walks the tree at the path under its own root, so the two locations may differ.
bool DirectoryTree::operator==(const std::string& path) {
  DirectoryTree other(path);
  return *this == other;
}

// Copies directories and regular files; entries of other kinds are passed over. The parent of the
// target must exist already, as only the last level is created. A failure stops the walk and gives
// false, and what was copied until then stays in place.
bool DeepCopyDirectory(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    return false;
  }
  DirectoryTree source(from);
  if (!source) {
    return false;
  }
  CreateDirectoryIfNotExists(to, false);
  // Opened only to confirm that the target is now a usable directory.
  DirectoryTree target(to);
  if (!target) {
    return false;
  }
  bool success = true;
  const std::string toPath = to;
  // Relies on pre-order, the order in which a directory is created before the files inside it are
  // opened for writing.
  source.TraverseDepthFirst([&success, &toPath](const DirectoryTree*, const DirectoryEntry& entry) {
    const std::string targetPath = Join(PATH_DELIM, toPath, entry.relativePath);
    if (entry.kind == EntryKind::Subdirectory) {
      success = CreateDirectoryIfNotExists(targetPath.c_str(), false);
      return success;
    }
    if (entry.kind == EntryKind::RegularFile) {
      Utils::Internal::CloseOnExecOFStream out(targetPath,
                                               std::ios_base::out | std::ios_base::trunc | std::ios_base::binary);
      Utils::Internal::CloseOnExecIFStream in(entry.path, std::ios_base::in | std::ios_base::binary);
      if (!out.good() || !in.good()) {
        success = false;
        return false;
      }
      out << in.rdbuf();
    }
    return true;
  });
  return success;
}

// Empties the tree from the bottom up, then removes the root itself. Returns false if the root
// can't be opened, so a missing directory is a failure here, unlike in RemoveDirectoryIfExists.
bool DeepDeleteDirectory(const char* toDelete) {
  DirectoryTree tree(toDelete);
  if (!tree) {
    return false;
  }
  bool success = true;
  tree.TraverseDepthFirst(
      [&success](const DirectoryTree*, const DirectoryEntry& entry) {
        success = entry.kind == EntryKind::RegularFile ? RemoveFileIfExists(entry.path.c_str())
                                                       : RemoveDirectoryIfExists(entry.path.c_str());
        return success;
      },
      true);
  // The walk doesn't visit the root, so it is removed here, and only after its content was removed
  // without error.
  return success ? RemoveDirectoryIfExists(toDelete) : false;
}

}  // namespace FileSystem
}  // namespace Tav
