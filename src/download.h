// Skill download: GitLab's zip of a skill directory, re-packed so that it
// unpacks into one folder named after the skill's directory. The handlers
// (handleDownload, handleDownloadPath) are declared with the routes in server.h.
#pragma once

#include "http.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "context.h"
#include "result.h"

class GitLab;
struct Skill;

// The whole download, from GitLab's answer to the last byte sent.
constexpr std::chrono::minutes kDownloadDeadline{5};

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

// Content-Type, X-Content-Type-Options and Content-Disposition for dir + ".zip".
void writeZipHeaders(Response& res, const std::string& dir);

// The ASCII letters, digits, "-" and "_" of dir + ".zip"; "skill.zip" when none.
std::string asciiName(const std::string& dir);
