// Peak memory of one skill download, which should not grow with the archive.
//
//   download_bench [MB ...]        (default: 5 50)
//
// For each size the parent writes a GitLab-style archive of incompressible
// files to disk, then starts itself again as a child. The child serves that
// file as GitLab's archive.zip on loopback (streamed from disk), runs the
// service, downloads "/dl/big.zip" through HTTP and throws the bytes away, and
// prints its resident memory before the download and its peak after. Each
// size runs in a fresh process, so one measurement cannot inherit another's peak.
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "gitlab.h"
#include "loopback.h"
#include "server.h"
#include "store.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* kRel = "team/cat/big";

// VmRSS or VmHWM of this process in KiB.
long procKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

// Writes files of random bytes below dir and an archive of them laid out as
// GitLab's (top folder, full repository paths, directory entries).
bool makeArchive(const fs::path& dir, int megabytes, const fs::path& zipPath) {
  std::mt19937_64 rng(megabytes);
  const int files = 8;
  const size_t each = static_cast<size_t>(megabytes) * 1024 * 1024 / files;
  std::vector<fs::path> paths;
  std::vector<uint64_t> chunk(1 << 17);
  for (int f = 0; f < files; f++) {
    fs::path p = dir / ("data-" + std::to_string(f) + ".bin");
    std::ofstream out(p, std::ios::binary);
    for (size_t done = 0; done < each;) {
      for (auto& w : chunk) w = rng();
      size_t n = std::min(each - done, chunk.size() * sizeof(uint64_t));
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
      done += n;
    }
    paths.push_back(p);
  }
  int err = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  const std::string top = "skills-main-0123456789abcdef0123456789abcdef01234567-team-cat-big/";
  for (const std::string& d : {top, top + "team/", top + "team/cat/", top + kRel + "/"}) zip_dir_add(za, d.c_str(), 0);
  std::ofstream(dir / "SKILL.md") << "---\nname: big\ndescription: d\n---\nbody\n";
  paths.push_back(dir / "SKILL.md");
  for (const auto& p : paths) {
    zip_source_t* src = zip_source_file(za, p.c_str(), 0, -1);
    std::string name = top + kRel + "/" + p.filename().string();
    zip_int64_t idx = src ? zip_file_add(za, name.c_str(), src, 0) : -1;
    if (idx < 0) return false;
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, 0100644u << 16);
  }
  return zip_close(za) == 0;
}

int child(const std::string& zipPath) {
  // GitLab: archive.zip straight from disk, 64 KiB at a time.
  LoopbackServer gitlab;
  gitlab.http.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find("/repository/archive.zip") == std::string::npos) {
      res.status = 404;
      return;
    }
    auto in = std::make_shared<std::ifstream>(zipPath, std::ios::binary);
    size_t size = fs::file_size(zipPath);
    res.set_content_provider(size, "application/zip", [in](size_t offset, size_t length, httplib::DataSink& sink) {
      std::vector<char> buf(std::min<size_t>(length, 64 * 1024));
      in->seekg(static_cast<std::streamoff>(offset));
      in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
      return sink.write(buf.data(), static_cast<size_t>(in->gcount()));
    });
  });
  if (!gitlab.Start()) return 1;

  fs::path home = fs::path(zipPath).parent_path() / "service";
  fs::create_directories(home / "cache" / kRel);
  std::ofstream(home / "cache" / kRel / "SKILL.md") << "---\nname: big\ndescription: d\n---\nbody\n";
  auto store = OpenStore((home / "t.db").string());
  if (!store) return 1;
  Config cfg;
  cfg.GitLab = {gitlab.URL(), "RDQ-Demo/skills", "T", "main"};
  GitLab gl(cfg.GitLab);
  Server s(cfg, store->get(), &gl, (home / "cache").string());
  s.reload();
  s.setState("ready", "");
  HttpServer http(routes(s));
  if (!http.listen("127.0.0.1", 0)) return 1;
  http.start();
  int port = http.port();

  long before = procKiB("VmRSS:");
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(300, 0);
  size_t got = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.Get("/dl/big.zip", [&](const char*, size_t n) {
    got += n;
    return true;
  });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long peak = procKiB("VmHWM:");
  std::printf("archive %7.1f MB  status %d  answer %7.1f MB  %5.2f s  RSS before %6.1f MB  peak %6.1f MB\n",
              static_cast<double>(fs::file_size(zipPath)) / 1048576.0, r ? r->status : -1,
              static_cast<double>(got) / 1048576.0, secs, before / 1024.0, peak / 1024.0);
  http.stop();
  gitlab.Stop();
  return r && r->status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") return child(argv[2]);
  std::vector<int> sizes;
  for (int i = 1; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {5, 50};
  int status = 0;
  for (int mb : sizes) {
    fs::path dir =
        fs::temp_directory_path() / ("tolvane-dlbench-" + std::to_string(getpid()) + "-" + std::to_string(mb));
    fs::create_directories(dir / "files");
    fs::path zipPath = dir / "gitlab.zip";
    if (!makeArchive(dir / "files", mb, zipPath)) {
      std::fprintf(stderr, "download_bench: could not build the %d MB archive\n", mb);
      return 1;
    }
    fs::remove_all(dir / "files");
    std::string self = "/proc/self/exe", flag = "--child", zp = zipPath.string();
    char* args[] = {self.data(), flag.data(), zp.data(), nullptr};
    pid_t pid;
    int st = 1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, args, environ) == 0) waitpid(pid, &st, 0);
    if (st != 0) status = 1;
    fs::remove_all(dir);
  }
  return status;
}
