/*
 * Looks up and lists the compiled-in page files by scanning kWebFiles in order; listing cuts each
 * deeper path down to its first folder name plus "/", and a set removes duplicates and sorts the
 * names.
 */
#include "webfiles.h"

#include <set>

const WebFile* findWebFile(std::string_view path) {
  for (size_t i = 0; i < kWebFileCount; i++)
    if (path == kWebFiles[i].path) return &kWebFiles[i];
  return nullptr;
}

std::vector<std::string> listWebDir(std::string_view dir) {
  std::set<std::string> names;
  for (size_t i = 0; i < kWebFileCount; i++) {
    std::string_view p = kWebFiles[i].path;
    if (p.substr(0, dir.size()) != dir) continue;
    std::string_view rest = p.substr(dir.size());
    size_t slash = rest.find('/');
    // With dir "js/", "js/main.js" gives "main.js" and "js/lib/a.js" gives "lib/".
    names.insert(std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1)));
  }
  return {names.begin(), names.end()};
}
