/*
 * Turns the catalog's records into JSON and builds the immutable Index. ScanWithMeta collects the
 * skill folders and sorts them by Rel. It then fills dependencies and health findings, and in
 * parallel the lower-cased copies and UTF-8 flags that search reads. Last it derives the team tree
 * and the totals from the same sorted list. encodeIndex writes the same top-level fields as
 * toJSON(Index), in the same order, but streams the skills one at a time instead of building one
 * tree for the whole catalog.
 */
#include "skill.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "health.h"
#include "people.h"
#include "text.h"
#include "workers.h"

namespace fs = std::filesystem;

// ---- JSON ----

Json toJSON(const Issue& i) {
  Json j;
  j["rule"] = i.Rule;
  j["level"] = i.Level;
  j["msg"] = i.Msg;
  return j;
}

Json toJSON(const Contributor& c) {
  Json j;
  j["name"] = c.Name;
  j["commits"] = c.Commits;
  return j;
}

namespace {

// Always returns an array, even for an empty vector; callers that want null or no key for empty
// lists check emptiness themselves.
template <typename T>
Json listJSON(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& x : v) a.push_back(toJSON(x));
  return a;
}

// Empty becomes JSON null rather than [], so a skill with no dependencies is written as "deps":
// null.
Json textsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

Json toJSON(const Skill& s) {
  Json j;
  j["name"] = s.Name;
  j["dirName"] = s.DirName;
  j["rel"] = s.Rel;
  j["team"] = s.Team;
  // Optional text and list fields are left out when empty, while deps is always present and is
  // null when empty; readers must handle both shapes.
  if (!s.DeclaredTeam.empty()) j["declaredTeam"] = s.DeclaredTeam;
  j["category"] = s.Category;
  j["depth"] = s.Depth;
  j["isSub"] = s.IsSub;
  j["isCopy"] = s.IsCopy;
  j["description"] = s.Description;
  if (!s.ZhName.empty()) j["zhName"] = s.ZhName;
  if (!s.Summary.empty()) j["summary"] = s.Summary;
  j["sizeBytes"] = s.SizeBytes;
  if (!s.SizeFrom.empty()) j["sizeFrom"] = s.SizeFrom;
  j["fileCount"] = s.FileCount;
  j["bodyLen"] = s.BodyLen;
  j["hash"] = s.Hash;
  if (!s.Author.empty()) j["author"] = s.Author;
  if (!s.Contributors.empty()) j["contributors"] = listJSON(s.Contributors);
  if (!s.Byline.empty()) j["byline"] = s.Byline;
  if (s.ModifiedAt != 0) j["modifiedAt"] = s.ModifiedAt;
  if (!s.ModifiedBy.empty()) j["modifiedBy"] = s.ModifiedBy;
  j["deps"] = textsOrNull(s.Deps);
  if (!s.Issues.empty()) j["issues"] = listJSON(s.Issues);
  return j;
}

Json toJSON(const Group& g) {
  Json j;
  j["name"] = g.Name;
  j["count"] = g.Count;
  if (!g.Categories.empty()) j["categories"] = listJSON(g.Categories);
  return j;
}

Json toJSON(const Stats& s) {
  Json j;
  j["total"] = s.Total;
  j["sub"] = s.Sub;
  j["copies"] = s.Copies;
  j["blocked"] = s.Blocked;
  j["warned"] = s.Warned;
  j["depEdge"] = s.DepEdge;
  return j;
}

// Linear scan in index order, so the first match wins; a null index gives null, and a non-empty
// rel ignores name entirely.
std::shared_ptr<const Skill> FindSkill(const Index* idx, const std::string& name, const std::string& rel) {
  if (!idx) return nullptr;
  for (const auto& sk : idx->Skills)
    if (rel.empty() ? sk->Name == name : sk->Rel == rel) return sk;
  return nullptr;
}

Json toJSON(const Index& idx) {
  Json j;
  j["repo"] = idx.Repo;
  j["commit"] = idx.Commit;
  // An empty catalog writes "skills": null, not [], matching encodeIndex.
  if (idx.Skills.empty()) {
    j["skills"] = nullptr;
  } else {
    Json a = Json::array();
    for (const auto& s : idx.Skills) a.push_back(toJSON(*s));
    j["skills"] = std::move(a);
  }
  j["teams"] = idx.Teams.empty() ? Json(nullptr) : listJSON(idx.Teams);
  j["stats"] = toJSON(idx.stats);
  return j;
}

std::string encodeIndex(const Index& idx) {
  std::string out = "{\"repo\":";
  // An empty piece means encoding failed; every call site then returns "" at once rather than a
  // truncated document.
  auto add = [&out](const Json& v) {
    std::string piece = encodeJSON(v);
    out += piece;
    return !piece.empty();
  };
  if (!add(Json(idx.Repo))) return "";
  out += ",\"commit\":";
  if (!add(Json(idx.Commit))) return "";
  out += ",\"skills\":";
  if (idx.Skills.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < idx.Skills.size(); i++) {
      if (i > 0) out += ',';
      if (!add(toJSON(*idx.Skills[i]))) return "";
    }
    out += ']';
  }
  out += ",\"teams\":";
  if (!add(idx.Teams.empty() ? Json(nullptr) : listJSON(idx.Teams))) return "";
  out += ",\"stats\":";
  if (!add(toJSON(idx.stats))) return "";
  out += '}';
  return out;
}

// ---- team tree and totals ----

std::vector<Group> groupTeams(const std::vector<std::shared_ptr<Skill>>& skills) {
  // The two maps record where each team and category was first seen, so both lists stay in
  // first-seen order. The stable sorts below then break count ties by that order, which follows
  // ascending Rel when called from ScanWithMeta.
  std::vector<Group> teams;
  std::unordered_map<std::string, size_t> teamAt;
  std::vector<std::unordered_map<std::string, size_t>> catAt;
  for (const auto& s : skills) {
    // Copies are left out of the tree and the counts.
    if (s->IsCopy) continue;
    auto [t, fresh] = teamAt.try_emplace(s->Team, teams.size());
    if (fresh) {
      teams.push_back(Group{s->Team, 0, {}});
      catAt.emplace_back();
    }
    Group& team = teams[t->second];
    team.Count++;
    auto [c, freshCat] = catAt[t->second].try_emplace(s->Category, team.Categories.size());
    if (freshCat) team.Categories.push_back(Group{s->Category, 0, {}});
    team.Categories[c->second].Count++;
  }
  for (auto& team : teams) {
    auto& cats = team.Categories;
    // Folding only happens past six categories, and only single-skill categories fold. Example:
    // counts 5,3,1,1,1,1,1 become 5,3 plus kOtherCategory with 5.
    if (cats.size() > 6) {
      std::vector<Group> kept;
      int folded = 0;
      for (auto& c : cats) {
        if (c.Count == 1) {
          folded++;
        } else {
          kept.push_back(std::move(c));
        }
      }
      if (folded > 0) kept.push_back(Group{kOtherCategory, folded, {}});
      cats = std::move(kept);
    }
    // kOtherCategory sorts last whatever its count; the others go by descending count, and the
    // stable sort keeps first-seen order on ties.
    std::stable_sort(cats.begin(), cats.end(), [](const Group& a, const Group& b) {
      bool ao = a.Name == kOtherCategory, bo = b.Name == kOtherCategory;
      if (ao != bo) return bo;
      return a.Count > b.Count;
    });
  }
  std::stable_sort(teams.begin(), teams.end(), [](const Group& a, const Group& b) { return a.Count > b.Count; });
  return teams;
}

namespace {

// toLower, with runs of ASCII lowered in bulk; non-ASCII runs go through
// toLower itself. Equal to toLower(s): UTF-8 sequences never contain ASCII
// bytes, so cutting at them never splits a character.
std::string lowerCopy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) j++;
    // Each pass copies one ASCII run, lowering A–Z in place, then hands the following non-ASCII
    // run to toLower whole.
    size_t at = out.size();
    out.append(s.data() + i, j - i);
    for (size_t k = at; k < out.size(); k++)
      if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + ('a' - 'A'));
    i = j;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) j++;
    if (j > i) out += toLower(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A copy only raises Copies. Blocked and Warned count skills, not issues: a skill with three block
// findings adds one, and one with both levels adds to both.
Stats countTotals(const std::vector<std::shared_ptr<Skill>>& skills) {
  Stats st;
  for (const auto& s : skills) {
    if (s->IsCopy) {
      st.Copies++;
      continue;
    }
    st.Total++;
    if (s->IsSub) st.Sub++;
    st.DepEdge += static_cast<int>(s->Deps.size());
    bool block = false, warn = false;
    for (const auto& i : s->Issues) {
      block = block || i.Level == "block";
      warn = warn || i.Level == "warn";
    }
    if (block) st.Blocked++;
    if (warn) st.Warned++;
  }
  return st;
}

}  // namespace

Result<std::shared_ptr<Index>> ScanWithMeta(const std::string& root, const MetaMap* meta, const HistoryMap* history) {
  auto idx = std::make_shared<Index>();
  idx->Repo = root;
  std::vector<std::shared_ptr<Skill>> skills = walkSkills(root, meta, history);
  // Sorting before dependencies, health and grouping makes their output independent of the walk's
  // order.
  std::sort(skills.begin(), skills.end(),
            [](const std::shared_ptr<Skill>& a, const std::shared_ptr<Skill>& b) { return a->Rel < b->Rel; });
  resolveDeps(skills);
  checkHealth(skills);
  // Each call writes only its own skill, so the workers need no lock.
  parallelFor(skills.size(), [&](size_t i) {
    Skill& s = *skills[i];
    s.lowerName = lowerCopy(s.Name);
    s.lowerDirName = lowerCopy(s.DirName);
    s.lowerDescription = lowerCopy(s.Description);
    s.lowerBody = lowerCopy(s.body);
    s.utf8Description = validUTF8(s.Description);
    s.utf8Body = validUTF8(s.body);
  });
  idx->Teams = groupTeams(skills);
  idx->stats = countTotals(skills);
  // From here on the skills are held as const; the published Index is not changed after this.
  idx->Skills.assign(skills.begin(), skills.end());
  return idx;
}
