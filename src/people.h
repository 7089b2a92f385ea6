// Display names through the login → name roster, contributor ranking, bylines
// and roster maintenance (seed table, GitLab members, user look-ups).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"
#include "skill.h"

class Context;
class GitLab;
class Store;

// Looks the lower-cased login up in the active roster (read lock only).
std::pair<std::string, bool> lookupName(const std::string& login);
// The one way any author, member, requester or voter text becomes a name.
std::string displayName(std::string_view s);
// Replaces the active roster whole (keys trimmed + lower-cased, names trimmed).
void replaceRoster(const std::map<std::string, std::string>& m);
bool isLookupMiss(const std::string& key);
void addLookupMiss(const std::string& key);
std::vector<Contributor> rankContributors(const std::map<std::string, int>& authors);
std::string byline(const std::string& author, const std::vector<Contributor>& contributors);

// The built-in seed roster (13 fictional logins → Chinese names).
const std::map<std::string, std::string>& seedRoster();

// Roster maintenance. store and gl may be null.
void seedPeople(Store* store);
void loadRoster(Store* store);
// Rows written from GitLab members, or the member fetch's error.
Result<int> refreshPeople(Store* store, GitLab* gl, const Context& ctx);
int resolveUnknown(Store* store, GitLab* gl, const Context& ctx, const std::vector<std::string>& names);
