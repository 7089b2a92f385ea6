/*
 * Creates a randomly named directory under the system temp path and deletes it, contents and all,
 * on destruction; the helpers create files, folders and links inside it.
 */
#include "tempdir.h"

#include <fstream>
#include <random>

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  // Up to 100 random names are tried; if every attempt fails, path keeps the last name tried and
  // no directory exists there.
  for (int i = 0; i < 100; i++) {
    path = base / ("tolvane-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(path, ec)) return;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path, ec);
}

void TempDir::write(const std::string& rel, const std::string& content) const {
  std::filesystem::path p = path / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

void TempDir::mkdir(const std::string& rel) const { std::filesystem::create_directories(path / rel); }

void TempDir::symlink(const std::string& target, const std::string& rel) const {
  std::filesystem::create_directories((path / rel).parent_path());
  std::filesystem::create_symlink(target, path / rel);
}
