// Download names arrive in the request path ("/dl/<name>.zip", decoded once by
// the HTTP server and once more here), and entry names come from GitLab's
// archive; neither may crash the service or let an entry leave its folder.
#include <httplib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "download.h"
#include "server.h"
#include "text.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken property: %s\n", what);
  std::abort();
}

// A ready service without store or GitLab: a name that is found ends in 502
// (nothing to fetch from), any other in 404, and nothing touches the network.
struct Ready {
  std::filesystem::path dir;
  std::unique_ptr<Server> server;

  Ready() {
    char tmpl[] = "/tmp/tolvane-fuzz-XXXXXX";
    dir = mkdtemp(tmpl);
    for (const char* rel : {"team/cat/pdf-report", "研发/工具/数据 清洗"}) {
      std::filesystem::create_directories(dir / rel);
      std::string name = std::filesystem::path(rel).filename().string();
      FILE* f = std::fopen((dir / rel / "SKILL.md").c_str(), "w");
      std::fprintf(f, "---\nname: %s\ndescription: a skill the download fuzzer asks for by name\n---\nbody\n",
                   name.c_str());
      std::fclose(f);
    }
    Config cfg;
    cfg.TrustProxy = false;
    server = std::make_unique<Server>(cfg, nullptr, nullptr, dir.string());
    require(server->reload().ok(), "the fuzz catalog does not scan");
    server->setState("ready", "");
  }
  ~Ready() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Splits the input at the first two line feeds: entry name, rel, dir.
void parts(const std::string& text, std::string& a, std::string& b, std::string& c) {
  size_t p = text.find('\n');
  a = text.substr(0, p);
  if (p == std::string::npos) return;
  size_t q = text.find('\n', p + 1);
  b = text.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1);
  if (q != std::string::npos) c = text.substr(q + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Ready ready;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Percent-encoding of a path segment reads back to the same bytes.
  require(pathUnescape(pathEscape(text)) == text, "pathEscape does not read back");
  if (auto once = pathUnescape(text)) require(once->size() <= text.size(), "decoding grew the text");

  std::string name, rel, dir;
  parts(text, name, rel, dir);
  if (dir.empty()) dir = "pdf-report";
  std::string entry = rewriteArchivePath(name, rel, dir);
  require(entry.empty() || hasPrefix(entry, dir + "/"), "a rewritten entry is not under the skill folder");
  // An entry the re-packer keeps stays below the folder it is unpacked in.
  if (!entry.empty() && !escapesFolder(entry)) {
    std::string unpacked = (std::filesystem::path("skills") / entry).lexically_normal().string();
    require(hasPrefix(unpacked, "skills/"), "an accepted entry leaves the skills folder");
  }

  Request req;
  req.method = "GET";
  req.path = "/dl/" + text + ".zip";
  req.target = req.path;
  Response res;
  handleDownloadPath(*ready.server, req, res);
  require(res.status == 404 || res.status == 502, "a download name gave an unexpected status");
  return 0;
}
