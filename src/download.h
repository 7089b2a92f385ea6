// Skill download: GitLab's zip of a skill directory, re-packed so that it
// unpacks into one folder named after the skill's directory. The handlers
// (handleDownload, handleDownloadPath) are declared with the routes in server.h.
#pragma once

#include "http.h"

#include <zip.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "context.h"
#include "result.h"

class GitLab;
struct Skill;
struct ArchiveFile;

// The whole download, from GitLab's answer to the last byte sent.
constexpr std::chrono::minutes kDownloadDeadline{5};
// Age after which a download's temporary file has no live owner. Its files
// are written only within the download's deadline (the copy from GitLab and
// libzip's output both stop when it passes), so a file last written twice
// that long ago was left by a process that died mid-download. An age needs no
// coordination between instances sharing the directory, and unlike a lock it
// also covers the file libzip makes and names on its own.
constexpr std::chrono::minutes kStaleTempAge = 2 * kDownloadDeadline;

// The system's temporary directory (TMPDIR, else /tmp), where downloads
// keep their files.
std::string tempDir();
// Removes the download files ("tolvane-XXXXXX.zip", "tolvane-XXXXXX.zip.XXXXXX")
// in dir that are regular files of this user last written more than
// olderThan ago; returns how many. Run at start-up, after a crash.
int RemoveStaleTemps(const std::string& dir, std::chrono::seconds olderThan);

// A re-packed archive ready to send: an open descriptor of a file that has
// already been removed from the temporary directory, and its length. The
// owner closes fd.
struct Repacked {
  int fd = -1;
  int64_t size = 0;
};

// Fetches GitLab's archive of rel into a temporary file and writes the
// re-packed archive (entries under dir, Deflate) to a second one. Both files
// are gone from the temporary directory when this returns, whatever happens;
// on success the second one stays readable through the descriptor.
Result<Repacked> repackSkill(const Context& ctx, GitLab& gl, const std::string& rel, const std::string& dir);

// Most bytes one skill's files may hold when read whole into memory.
constexpr int64_t kSkillFilesLimit = 64 << 20;

// Every file of the skill directory rel from GitLab's archive, paths relative
// to it. A symbolic link becomes a copy of the file it leads to when that is a
// file of the skill; any other link is left out (the skills client refuses
// links, and one leading out of the folder is never followed).
Result<std::vector<ArchiveFile>> fetchSkillFiles(const Context& ctx, GitLab& gl, const std::string& rel);

// Builds the archive of skill and, on success, sets the zip headers and a
// body of known length on res. On error res is left untouched, so the caller
// can still answer with a status of its own.
Outcome downloadViaAPI(const Request& req, Response& res, GitLab* gl, const Skill& skill);

// New path of a GitLab archive entry for a skill at rel with directory name
// dir: the top-level folder and the rel prefix dropped, dir put in front;
// "" when the entry is to be skipped (a directory, or nothing left).
std::string rewriteArchivePath(const std::string& name, const std::string& rel, const std::string& dir);

// Whether unpacking an entry of this path could write outside the folder it
// is unpacked in: an absolute path (also "\" or a drive letter first) or a
// ".." component, with "\" counted as a separator as Windows tools do.
bool escapesFolder(const std::string& path);

// Whether a symbolic link at path (inside a skill's folder, "/"-separated)
// with this target stays inside that folder once unpacked. The target is
// walked name by name from the link's own folder; an absolute target, a
// backslash, a climb above the folder, or a walk through another link of the
// archive (links: their paths, where that leads depends on their own targets)
// is refused.
bool linkStaysInside(const std::string& path, const std::string& target, const std::set<std::string>& links);

// Content-Type, X-Content-Type-Options and Content-Disposition for dir + ".zip".
void writeZipHeaders(Response& res, const std::string& dir);

// The ASCII letters, digits, "-" and "_" of dir + ".zip"; "skill.zip" when none.
std::string asciiName(const std::string& dir);

// The whole content of entry i of an open archive, size bytes as its
// directory records; nullopt when it cannot be read in full.
std::optional<std::string> readZipEntry(zip_t* za, zip_uint64_t i, zip_uint64_t size);
