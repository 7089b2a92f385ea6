// The page files, compiled into the executable from web/ by a build step.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct WebFile {
  const char* path;  // relative to web/, e.g. "js/main.js"
  const unsigned char* data;
  size_t size;
};

extern const WebFile kWebFiles[];
extern const size_t kWebFileCount;

// The file at a path relative to web/ (no leading "/"), or nullptr.
const WebFile* findWebFile(std::string_view path);
// Names directly inside a directory ("js/" lists "api.js", …), sorted.
std::vector<std::string> listWebDir(std::string_view dir);
