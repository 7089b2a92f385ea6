// Which catalog skills each skill's text depends on.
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

// ---- dependencies ----

namespace {

// Aho-Corasick automaton over the candidate names, as a dense transition
// table over byte classes (only bytes that occur in some name get a class of
// their own), so one pass over a body finds every candidate it contains.
// A table entry holds the target's row offset shifted left by one, with the
// low bit set when a name ends at the target or at one of its suffixes; the
// per-byte step is then one table load with no other look-up.
struct NameMatcher {
  std::vector<std::string> names;  // candidates, ascending
  uint16_t cls[256] = {};
  uint32_t classes = 1;        // class 0: bytes in no name
  std::vector<uint32_t> next;  // row offset + class → encoded target
  std::vector<int32_t> out;    // state → name ending here, or -1
  std::vector<uint32_t> dict;  // state → nearest proper suffix state ending a name, or 0

  // False when the table would not fit the 31-bit encoding.
  static bool fits(const std::vector<std::string>& ns) {
    uint64_t states = 1;
    bool seen[256] = {};
    uint64_t classes = 1;
    for (const auto& n : ns) {
      states += n.size();
      for (unsigned char b : n)
        if (!seen[b]) seen[b] = true, classes++;
    }
    return states * classes < (uint64_t{1} << 31);
  }

  explicit NameMatcher(std::vector<std::string> ns) : names(std::move(ns)) {
    size_t bytes = 0;
    for (const auto& n : names) {
      bytes += n.size();
      for (unsigned char b : n)
        if (cls[b] == 0) cls[b] = static_cast<uint16_t>(classes++);
    }
    next.reserve((bytes + 1) * classes);
    // Trie with state numbers; 0 in a row means "no edge yet" (the root is
    // never a child).
    newState();
    for (size_t i = 0; i < names.size(); i++) {
      uint32_t s = 0;
      for (unsigned char b : names[i]) {
        uint32_t t = next[s * classes + cls[b]];
        if (t == 0) {
          t = newState();
          next[s * classes + cls[b]] = t;
        }
        s = t;
      }
      out[s] = static_cast<int32_t>(i);
    }
    // Breadth-first: failure links, suffix-output links, and the missing
    // edges taken from the failure state's row.
    std::vector<uint32_t> fail(out.size(), 0);
    std::deque<uint32_t> queue;
    for (uint32_t c = 0; c < classes; c++)
      if (uint32_t t = next[c]) queue.push_back(t);
    while (!queue.empty()) {
      uint32_t s = queue.front();
      queue.pop_front();
      dict[s] = out[fail[s]] >= 0 ? fail[s] : dict[fail[s]];
      for (uint32_t c = 0; c < classes; c++) {
        uint32_t& t = next[s * classes + c];
        uint32_t viaFail = next[fail[s] * classes + c];
        if (t != 0) {
          fail[t] = viaFail;
          queue.push_back(t);
        } else {
          t = viaFail;
        }
      }
    }
    for (uint32_t& t : next) t = (t * classes) << 1 | ((out[t] >= 0 || dict[t] != 0) ? 1u : 0u);
  }

  uint32_t newState() {
    next.resize(next.size() + classes, 0);
    out.push_back(-1);
    dict.push_back(0);
    return static_cast<uint32_t>(out.size() - 1);
  }

  // One body being scanned: names it contains are marked in seen (with
  // stamp) and each newly marked index is added to found once.
  struct Lane {
    const unsigned char* p = nullptr;
    const unsigned char* end = nullptr;
    uint32_t row = 0;
    uint32_t stamp = 0;
    std::vector<uint32_t>* seen = nullptr;
    std::vector<int32_t>* found = nullptr;
  };
  static constexpr int kLanes = 4;

  void report(uint32_t row, Lane& l) const {
    uint32_t s = row / classes;
    // A marked state's whole suffix chain was marked with it, so the chain
    // walk stops at the first name already seen.
    for (uint32_t t = out[s] >= 0 ? s : dict[s]; t != 0; t = dict[t]) {
      int32_t n = out[t];
      if ((*l.seen)[n] == l.stamp) break;
      (*l.seen)[n] = l.stamp;
      l.found->push_back(n);
    }
  }

  void step(Lane& l) const {
    uint32_t e = next[l.row + cls[*l.p++]];
    l.row = e >> 1;
    if (e & 1) report(l.row, l);
  }

  // Scans kLanes bodies side by side: the walk through the table is a chain
  // of dependent loads, and interleaving independent chains hides their
  // latency. Whatever is left once the shortest body ends goes one by one.
  void scan(Lane (&lanes)[kLanes]) const {
    size_t common = SIZE_MAX;
    for (const Lane& l : lanes) common = std::min(common, static_cast<size_t>(l.end - l.p));
    for (size_t i = 0; i < common; i++)
      for (Lane& l : lanes) step(l);
    for (Lane& l : lanes)
      while (l.p != l.end) step(l);
  }
};

std::vector<std::string> candidateNames(const std::vector<std::shared_ptr<Skill>>& skills) {
  std::set<std::string> set;
  for (const auto& s : skills) {
    if (s->Name.size() > 6) set.insert(s->Name);
    if (s->DirName.size() > 6) set.insert(s->DirName);
  }
  return std::vector<std::string>(set.begin(), set.end());
}

}  // namespace

void resolveDeps(std::vector<std::shared_ptr<Skill>>& skills) {
  std::vector<std::string> names = candidateNames(skills);
  if (!NameMatcher::fits(names)) {
    resolveDepsNaive(skills);
    return;
  }
  for (auto& s : skills) s->Deps.clear();
  if (names.empty()) return;
  NameMatcher m(std::move(names));
  constexpr int kLanes = NameMatcher::kLanes;
  // Bodies of similar length share a group, so lanes run side by side for
  // most of their length.
  std::vector<Skill*> order;
  for (auto& s : skills) order.push_back(s.get());
  std::stable_sort(order.begin(), order.end(),
                   [](const Skill* a, const Skill* b) { return a->body.size() < b->body.size(); });
  const size_t groups = (order.size() + kLanes - 1) / kLanes;
  std::atomic<size_t> nextGroup{0};
  // Groups are independent (the matcher is only read), so they are spread
  // over the cores; each worker keeps its own marks.
  runWorkers(groups, [&] {
    std::vector<uint32_t> seen[kLanes];
    std::vector<int32_t> found[kLanes];
    for (auto& v : seen) v.assign(m.names.size(), 0);
    uint32_t stamp = 0;
    for (size_t gi; (gi = nextGroup.fetch_add(1)) < groups;) {
      size_t g = gi * kLanes;
      NameMatcher::Lane lanes[kLanes];
      for (int k = 0; k < kLanes; k++) {
        lanes[k].seen = &seen[k];
        lanes[k].found = &found[k];
        lanes[k].stamp = ++stamp;
        found[k].clear();
        if (g + k < order.size()) {
          const std::string& body = order[g + k]->body;
          lanes[k].p = reinterpret_cast<const unsigned char*>(body.data());
          lanes[k].end = lanes[k].p + body.size();
        }
      }
      m.scan(lanes);
      for (int k = 0; k < kLanes && g + k < order.size(); k++) {
        Skill& s = *order[g + k];
        // Names are ascending, so sorting the indexes sorts the texts.
        std::sort(found[k].begin(), found[k].end());
        for (int32_t i : found[k]) {
          const std::string& n = m.names[i];
          if (n != s.Name && n != s.DirName) s.Deps.push_back(n);
        }
      }
    }
  });
}

void resolveDepsNaive(std::vector<std::shared_ptr<Skill>>& skills) {
  std::vector<std::string> names = candidateNames(skills);
  for (auto& s : skills) {
    s->Deps.clear();
    for (const auto& n : names)
      if (n != s->Name && n != s->DirName && s->body.find(n) != std::string::npos) s->Deps.push_back(n);
  }
}
