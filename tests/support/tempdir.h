// A fresh directory under the system temp dir for one test, removed with
// everything in it.
#pragma once

#include <filesystem>
#include <string>

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
  std::string str() const { return path.string(); }
  // Writes content to path/rel, creating the folders on the way.
  void write(const std::string& rel, const std::string& content) const;
  void mkdir(const std::string& rel) const;
  // A symbolic link at path/rel pointing to target, as given.
  void symlink(const std::string& target, const std::string& rel) const;
};
