// File-system helpers (POSIX) and directory traversal. Nothing throws: failures give false or a
// fallback value and are logged under the tag "FileSystemUtils". Stateless; handles and trees
// belong to one thread.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tav/core/utils/memory/tav_memory.h>

namespace Tav {
namespace FileSystem {

static const char PATH_DELIM = '/';

// The home directory with one trailing "/", or "" (HOME first, then the password database).
std::string GetHomeDirectory();
// Creates the directory (and, with createParentDirs, every missing parent). True when it exists.
bool CreateDirectoryIfNotExists(const char* path, bool createParentDirs = false);
// True when the file is gone afterwards (also when it never existed).
bool RemoveFileIfExists(const char* fileName);
// True when no directory is left at the path; a non-empty directory gives false.
bool RemoveDirectoryIfExists(const char* dirName);
bool RelocateFileOrDirectory(const char* from, const char* to);
// A new unique relative file name: UTC date-time, milliseconds, UUID.
std::string CreateTempFilePath();
// The running executable's directory without a trailing "/", or "./".
std::string GetExecutableDirectory();
std::string Join(const std::string& leftSegment, const std::string& rightSegment);
std::string Join(char delimiter, const std::string& leftSegment, const std::string& rightSegment);

enum class EntryKind { Unset = 0, RegularFile = 1, SymbolicLink = 2, Subdirectory = 3 };

struct DirectoryEntry {
  DirectoryEntry() : kind(EntryKind::Unset), fileSize(0) {}
  explicit operator bool() const { return !path.empty() && kind != EntryKind::Unset; }

  std::string path;
  std::string relativePath;
  EntryKind kind;
  int64_t fileSize;
};

class Directory {
 public:
  virtual ~Directory() = default;
  Directory(const std::string& path, const std::string& relativePath);
  virtual operator bool() const { return m_directoryEntry.operator bool(); }
  const DirectoryEntry& GetDirectoryEntry() const { return m_directoryEntry; }
  const std::string& GetPath() const { return m_directoryEntry.path; }
  // The next entry; an invalid one when there are no more.
  virtual DirectoryEntry Next() = 0;
  Tav::UniquePtr<Directory> Descend(const DirectoryEntry& directoryEntry);
  // Full paths of the regular files of the tree, breadth first.
  static std::vector<std::string> GetAllFilePathsInDirectory(const std::string& path);

 protected:
  DirectoryEntry m_directoryEntry;
};

class PosixDirectory : public Directory {
 public:
  PosixDirectory(const std::string& path, const std::string& relativePath);
  ~PosixDirectory() override;
  PosixDirectory(const PosixDirectory&) = delete;
  PosixDirectory& operator=(const PosixDirectory&) = delete;
  operator bool() const override { return Directory::operator bool() && m_dir != nullptr; }
  DirectoryEntry Next() override;

 private:
  DirectoryEntry ParseFileInfo(struct dirent* dirEntry, bool computePath);
  DIR* m_dir;
};

Tav::UniquePtr<Directory> OpenDirectory(const std::string& path, const std::string& relativePath = "");

class DirectoryTree;
// Returns false to stop the walk.
using DirectoryEntryVisitor = std::function<bool(const DirectoryTree*, const DirectoryEntry&)>;

class DirectoryTree {
 public:
  explicit DirectoryTree(const std::string& path);
  bool operator==(DirectoryTree& other);
  bool operator==(const std::string& path);
  // Entries present in only one of the two trees, keyed by relative path.
  std::map<std::string, DirectoryEntry> Diff(DirectoryTree& other);
  explicit operator bool() const;
  void TraverseDepthFirst(const DirectoryEntryVisitor& visitor, bool postOrderTraversal = false);
  void TraverseBreadthFirst(const DirectoryEntryVisitor& visitor);

 private:
  bool TraverseDepthFirst(Directory& dir, const DirectoryEntryVisitor& visitor, bool postOrder = false);
  void TraverseBreadthFirst(Directory& dir, const DirectoryEntryVisitor& visitor);

  Tav::UniquePtr<Directory> m_dir;
};

bool DeepCopyDirectory(const char* from, const char* to);
bool DeepDeleteDirectory(const char* toDelete);

}  // namespace FileSystem
}  // namespace Tav
