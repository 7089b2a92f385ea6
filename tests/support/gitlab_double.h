// A GitLab REST v4 stand-in on loopback for tests, benchmarks and the demo.
// It answers the endpoints Tolvane uses the way a real server does (see
// shared gitlab-api-facts.md): routing on the still-escaped path, so an
// unencoded "/" in the project id or file path is a 404 {"error":"404 Not Found"};
// PRIVATE-TOKEN check (wrong token → 401 {"message":"401 Unauthorized"});
// quick actions in new issues' descriptions and new notes run and leave the
// text, as GitLab runs them (a note of commands only answers 202);
// offset paging headers with X-Next-Page "" on the last page, and no X-Total /
// X-Total-Pages once a listing reaches 10,000 entries; tree entries with git's
// blob ids and directory ids that change with anything below; commits newest
// first with "….000+hh:mm" time stamps; archive.zip with GitLab's top-level
// folder name, full repository paths and directory entries.
//
// Usage:
//   GitLabDouble gl({.project = "RDQ-Demo/skills", .token = "T"});
//   gl.SetFile("team/cat/pdf/SKILL.md", "---\nname: pdf\n---\n");
//   gl.SetCommits({{.author = "ann", .createdAt = "2025-08-04T10:32:00.000+09:30",
//                   .paths = {"team/cat/pdf/SKILL.md"}}});
//   gl.Start();                       // 127.0.0.1, a free port
//   GLConfig cfg{gl.URL(), "RDQ-Demo/skills", "T", ""};
//   gl.AddFault({.pattern = "files/x%2FSKILL.md/raw", .status = 500});
//   EXPECT_EQ(gl.Count("raw"), 0);
//
// Data: files (path → bytes and git mode) from SetFile, LoadDir or LoadGit;
// commits from SetCommits or LoadGit; members, users, issues and notes from
// their setters. Setters may be called while the server runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "result.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib
class LoopbackServer;

struct DoubleCommit {
  std::string sha{};        // 40 hex; derived from the other fields when empty
  std::string author{};     // "author_name" (and committer)
  std::string createdAt{};  // exactly as served, e.g. "2025-08-04T10:32:00.000+09:30"
  std::string title{};
  std::vector<std::string> paths{};  // files the commit touched
};

struct DoubleMember {
  std::string username{};
  std::string name{};
};

struct DoubleNote {
  int64_t id = 0;
  std::string body{};
  std::string authorUsername{};
  std::string authorName{};
  bool system = false;
  std::string createdAt{};  // "2026-03-09T19:44:03.074Z"
};

struct DoubleIssue {
  int64_t iid = 0;
  std::string title{};
  std::string description{};
  std::string state = "opened";  // or "closed"
  std::vector<std::string> labels{};
  std::string createdAt{};          // "2020-07-24T19:57:12.481Z"; now when empty
  std::vector<DoubleNote> notes{};  // oldest first; served newest first
  bool locked = false;              // "discussion_locked"
  // Quick actions GitLab ran on the issue ("close", "label ~x"), from the
  // description it was created with and from notes, in order.
  std::vector<std::string> quickActions{};
};

// One injected misbehaviour. A request matches when its method matches (empty:
// any) and pattern occurs in its raw target (path and query, still escaped).
// The first matching fault with uses left applies.
struct DoubleFault {
  std::string method{};
  std::string pattern{};
  int status = 0;      // answer this status and body instead (0: the real answer)
  std::string body{};  // with status; JSON content type unless contentType says otherwise
  std::string contentType = "application/json";
  // Header fields set on the answer (replacing the double's own of that name),
  // e.g. {"X-Next-Page", "0"}; with status or on the real answer.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::milliseconds delay{0};  // wait before answering (Stop cuts it short)
  bool endlessPages = false;           // X-Next-Page always announces one more page
  bool dropMidBody = false;            // send half the body, then close the connection
  int times = -1;                      // matching requests it applies to; -1: all
};

struct DoubleOptions {
  std::string project = "RDQ-Demo/skills";  // path_with_namespace; the slug is its last part
  std::string projectName = "Skills";
  int64_t projectId = 42;
  std::string token = "T";             // empty: every token (and none) is accepted
  std::string defaultBranch = "main";  // empty: "default_branch" is null
  std::string visibility = "private";
  std::string headSha{};  // 40 hex; derived from the files when empty
  DoubleMember currentUser{"project_42_bot_d0c", "Skills bot"};
};

// Runs argv[0] (found on PATH) with the given arguments, no shell, and returns
// its standard output; a non-zero exit is an error. Used by LoadGit and by
// tests that build a repository to serve.
Result<std::string> runArgv(const std::vector<std::string>& argv);

class GitLabDouble {
 public:
  explicit GitLabDouble(DoubleOptions o = {});
  ~GitLabDouble();  // stops the server
  GitLabDouble(const GitLabDouble&) = delete;
  GitLabDouble& operator=(const GitLabDouble&) = delete;

  // Binds host:port (port 0: any free port) and serves on a thread of its own.
  Outcome Start(const std::string& host = "127.0.0.1", int port = 0);
  // Ends every pending delay and stops the server; safe to call twice.
  void Stop();
  std::string URL() const;  // "http://127.0.0.1:PORT"
  int Port() const;

  // Repository content at the default branch (and at "HEAD" and headSha).
  void SetFile(const std::string& path, const std::string& content, int mode = 0100644);
  void SetFiles(const std::map<std::string, std::string>& files);  // replaces all files
  // Every file below dir (".git" skipped; modes and symlinks kept).
  Outcome LoadDir(const std::string& dir);
  // Files at HEAD, the branch name, the head sha and the history of a git
  // work tree or bare repository, read with git commands (argv, no shell).
  Outcome LoadGit(const std::string& repo);
  // Newest first, as GitLab lists them.
  void SetCommits(std::vector<DoubleCommit> commits);
  void SetMembers(std::vector<DoubleMember> project, std::vector<DoubleMember> group);
  // Users found by /users?username= (members are users too).
  void AddUser(DoubleMember u);
  int64_t AddIssue(DoubleIssue is);  // returns the iid given (next free one when 0)
  void AddNote(int64_t iid, DoubleNote n);
  std::vector<DoubleIssue> Issues() const;

  // Faults and latency.
  void AddFault(DoubleFault f);
  void ClearFaults();
  void SetDelay(std::chrono::milliseconds perRequest);  // added to every request

  // Requests counted per endpoint: "project", "tree", "raw", "commits",
  // "archive", "members", "group_members", "users", "user", "issues",
  // "issue_new", "notes", "note_new", "unrouted", "unauthorized".
  int Count(const std::string& endpoint) const;
  int Total() const;
  // "METHOD raw-target" of every request, in arrival order.
  std::vector<std::string> Requests() const;
  void ResetCounters();

 private:
  struct State;
  void handle(const httplib::Request& req, httplib::Response& res);
  bool wait(std::chrono::milliseconds d);  // false when stopped meanwhile

  DoubleOptions opt_;
  std::unique_ptr<LoopbackServer> srv_;  // keeps httplib.h out of this header

  mutable std::mutex mu_;  // guards st_, stopping_ and the counters inside st_
  std::condition_variable cv_;
  bool stopping_ = false;
  std::unique_ptr<State> st_;
};
