// Configuration from environment variables, the version texts, and Go-style
// command-line flags for the "serve" and "probe" commands.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ai.h"
#include "gitlab.h"
#include "result.h"

class Context;

struct Config {
  std::string Addr;
  std::string DB;
  std::string AdminKey;
  bool TrustProxy = true;
  bool Metrics = false;  // "/metrics" open to anyone (else only with the admin key)
  // X-Gitlab-Token that "/api/hook/gitlab" requires; empty closes the hook.
  std::string WebhookSecret;
  AIConfig AI;
  GLConfig GitLab;

  // Log summary with the token and key masked and URL passwords left out.
  std::string String() const;
  // Every secret of the configuration: the AI key, the GitLab token, the
  // admin key and any password in the two base URLs (as written and decoded).
  std::vector<std::string> secrets() const;
  // Start-up warnings about missing settings, in their fixed order.
  std::vector<std::string> warn() const;
};

Config LoadConfig();
// Trimmed value of the variable, or def when that is empty.
std::string env(const char* name, const std::string& def);
// "0", "no", "off", "false" (any case, trimmed) are false; empty gives def.
bool envBool(const char* name, bool def);
// Splits at ",", trims, drops empty names.
std::vector<std::string> splitModels(const std::string& text);
// "（未设置）", "******" up to 6 bytes, else first 3 + "…" + last 2 bytes.
std::string maskSecret(const std::string& s);
// The password of a URL's user information ("https://u:PASS@host/"), or "".
std::string urlPassword(const std::string& url);
// The URL with its password replaced by "******"; unchanged when it has none.
std::string redactURL(const std::string& url);

std::string usageText();

// Go-style flag sets: "-name value", "--name=value"; parsing stops at the
// first non-flag argument or "--".
struct FlagSpec {
  enum Kind { kText, kBool, kDuration };
  std::string name;
  Kind kind;
  std::string def;  // default as text ("" / "false" / "10m")
  std::string usage;
};

struct FlagParse {
  enum Outcome { kOK, kHelp, kError } outcome = kOK;
  std::map<std::string, std::string> text;  // kText values (defaults filled in)
  std::map<std::string, bool> flags;        // kBool values
  std::map<std::string, std::chrono::nanoseconds> durations;
  std::string error;  // the message for kError
  std::string usage;  // "Usage of NAME:\n" and the flag list, for kHelp and kError
  std::vector<std::string> rest;
};

FlagParse parseFlags(const std::string& setName, const std::vector<FlagSpec>& specs,
                     const std::vector<std::string>& args);
// The exit status of a command whose flags end it: 0 after the help, 2 after a
// bad flag (the error and the usage go to stderr); nullopt when it goes on.
std::optional<int> flagsExit(const FlagParse& f);
