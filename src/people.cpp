/*
 * Maps commit logins to display names through an in-memory roster that is rebuilt from the store
 * and swapped in whole, so readers hold the shared lock only for one lookup. The store is the
 * source: seedPeople fills an empty table from a fixed list, refreshPeople copies GitLab's members
 * in, and resolveUnknown asks GitLab login by login; each then reloads the roster. Logins GitLab
 * could not name are remembered in memory so they are not asked again while the process runs. The
 * ranking and byline helpers turn commit counts into an author line.
 */
#include "people.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "context.h"
#include "gitlab.h"
#include "store.h"
#include "text.h"

namespace {

using RosterMap = std::unordered_map<std::string, std::string>;

// The active roster and the logins GitLab could not name. rosterMu guards the
// roster reference (the map behind it is never edited, only replaced) and the
// miss set (which only grows). Nothing slow happens while it is held.
struct RosterState {
  std::shared_mutex rosterMu;
  std::shared_ptr<const RosterMap> roster = std::make_shared<RosterMap>();
  std::unordered_set<std::string> lookupMisses;
};

RosterState& rosterState() {
  static RosterState s;
  return s;
}

}  // namespace

// Keys are lowered here and in replaceRoster, so "Ab-Cd" finds "ab-cd"; the login is not trimmed
// here.
std::pair<std::string, bool> lookupName(const std::string& login) {
  std::string key = toLower(login);
  auto& st = rosterState();
  std::shared_lock lock(st.rosterMu);
  auto it = st.roster->find(key);
  if (it == st.roster->end()) return {"", false};
  return {it->second, true};
}

// Falls back to the cleaned text when there is no entry or the mapped name cleans to empty; an
// input that cleans to empty stays empty.
std::string displayName(std::string_view s) {
  std::string c = cleanAuthor(s);
  if (c.empty()) return c;
  auto [name, found] = lookupName(c);
  if (found) {
    std::string n = cleanAuthor(name);
    if (!n.empty()) return n;
  }
  return c;
}

void replaceRoster(const std::map<std::string, std::string>& m) {
  auto fresh = std::make_shared<RosterMap>();
  fresh->reserve(m.size());
  // Logins are trimmed and lowered, and names trimmed; when two logins are equal after that, the
  // one later in m's order wins.
  for (const auto& [login, name] : m) (*fresh)[toLower(trimSpace(login))] = trimSpace(name);
  std::shared_ptr<const RosterMap> old = std::move(fresh);
  auto& st = rosterState();
  {
    std::unique_lock lock(st.rosterMu);
    // The swap hands the previous map to old, so it is destroyed after the lock is released.
    st.roster.swap(old);
  }
  // old (the previous map) is released here, outside the lock.
}

bool isLookupMiss(const std::string& key) {
  auto& st = rosterState();
  std::shared_lock lock(st.rosterMu);
  return st.lookupMisses.count(key) > 0;
}

void addLookupMiss(const std::string& key) {
  auto& st = rosterState();
  std::unique_lock lock(st.rosterMu);
  st.lookupMisses.insert(key);
}

// Most commits first, ties in name byte order: {b:3, a:3, c:5} gives c, a, b.
std::vector<Contributor> rankContributors(const std::map<std::string, int>& authors) {
  std::vector<Contributor> out;
  out.reserve(authors.size());
  for (const auto& [name, n] : authors) out.push_back(Contributor{name, n});
  std::sort(out.begin(), out.end(), [](const Contributor& x, const Contributor& y) {
    if (x.Commits != y.Commits) return x.Commits > y.Commits;
    return x.Name < y.Name;
  });
  return out;
}

// No contributors gives the trimmed author; author A with [B] gives A（B 提交）; with [B, C, D] gives
// A（B、C等 提交）, naming at most two.
std::string byline(const std::string& author, const std::vector<Contributor>& contributors) {
  std::string a = trimSpace(author);
  size_t n = contributors.size();
  if (n == 0) return a;
  const std::string& c1 = contributors[0].Name;
  if (a.empty()) return c1 + "（提交人）";
  if (n == 1 && a == c1) return a + "（本人提交）";
  if (n == 1) return a + "（" + c1 + " 提交）";
  const std::string& c2 = contributors[1].Name;
  if (n == 2) return a + "（" + c1 + "、" + c2 + " 提交）";
  return a + "（" + c1 + "、" + c2 + "等" + " 提交）";
}

const std::map<std::string, std::string>& seedRoster() {
  // Deployment data: the people of the first installation. 陈宇 commits under
  // two logins.
  static const std::map<std::string, std::string> seed = {
      {"chen-yu", "陈宇"},     {"yuchen", "陈宇"},      {"lin-xiaoqing", "林晓晴"}, {"zhaolei", "赵磊"},
      {"sunmei", "孙梅"},      {"he-jiawei", "何家伟"}, {"guo-fang", "郭芳"},       {"tangning", "唐宁"},
      {"xu-haoran", "徐浩然"}, {"fengjie", "冯杰"},     {"luo-yiting", "罗怡婷"},   {"songkai", "宋凯"},
      {"wei-shuang", "魏爽"},
  };
  return seed;
}

void seedPeople(Store* store) {
  if (!store) return;
  auto rows = store->People();
  // The seed is written when the people table is empty or cannot be read.
  if (!rows || rows->empty()) store->PutPeople(seedRoster(), "seed");
  loadRoster(store);
}

void loadRoster(Store* store) {
  std::optional<std::map<std::string, std::string>> rows;
  if (store) rows = store->People();
  replaceRoster(rows ? *rows : std::map<std::string, std::string>{});
}

Result<int> refreshPeople(Store* store, GitLab* gl, const Context& ctx) {
  if (!store) return 0;
  int written = 0;
  if (gl && gl->enabled()) {
    auto members = gl->Members(ctx);
    if (!members) {
      // The roster is reloaded even on failure, keeping memory in step with the store, and the
      // GitLab error is returned.
      loadRoster(store);
      return members.error();
    }
    written = store->PutPeople(*members, "gitlab");
  }
  loadRoster(store);
  return written;
}

int resolveUnknown(Store* store, GitLab* gl, const Context& ctx, const std::vector<std::string>& names) {
  if (!store || !gl || !gl->enabled()) return 0;
  std::map<std::string, std::string> found;
  for (const auto& name : names) {
    std::string k = toLower(trimSpace(name));
    // Only non-empty ASCII logins are asked about.
    if (k.empty() || !isASCII(k)) continue;
    if (lookupName(k).second || isLookupMiss(k)) continue;
    // The same login may be listed twice; one request per login is enough.
    if (found.count(k)) continue;
    if (ctx.done()) break;
    auto answer = gl->UserName(ctx, k);
    if (!answer) continue;  // asked again at the next sync
    // An empty name, or one that is just the login in another case, is recorded as a miss and not
    // asked again in this process; a failed request is not recorded.
    if (answer->empty() || toLower(*answer) == k) {
      addLookupMiss(k);
      continue;
    }
    found[k] = *answer;
  }
  if (found.empty()) return 0;
  // Returns the rows written, and the roster is reloaded only when something was found.
  int written = store->PutPeople(found, "lookup");
  loadRoster(store);
  return written;
}
