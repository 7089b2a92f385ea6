/*
 * HTTP handlers for the wish wall, covering listing, filing, voting and the visitor's name. Each
 * handler identifies the visitor first and answers JSON: "ok" plus data, or "ok" false with an
 * "error" text. The wish handlers refuse with kClosedText when no GitLab client is enabled. One
 * WishCache per server holds the last list read: handleWishes serves it to the same reader for
 * kCacheFor, and a successful write marks it stale so the next list goes to GitLab. The duplicate
 * check may still use a stale list.
 */
#include "wishapi.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "abuse.h"
#include "gitlab.h"
#include "server.h"
#include "store.h"
#include "text.h"
#include "wish.h"

using namespace std::chrono_literals;

namespace {

using WishList = std::vector<Wish>;
using Clock = std::chrono::steady_clock;

// A list read less than this long ago for the same name is served without GitLab, unless the
// request carries "refresh".
constexpr auto kCacheFor = 30s;
// Deadlines given to requestContext: one for reading the whole list with its votes, one for a
// single write.
constexpr auto kListDeadline = 60s;
constexpr auto kWriteDeadline = 30s;
constexpr double kDupThreshold = 0.45;
constexpr size_t kDupMax = 3;
constexpr size_t kTitleMax = 120;
constexpr size_t kWantMax = 4000;
// Counted in code points, since setName cuts with cutRunes.
constexpr size_t kNameMax = 32;

const char* const kClosedText = "心愿墙暂时打不开";

Json listJSON(const WishList& list) {
  Json a = Json::array();
  for (const auto& w : list) a.push_back(toJSON(w));
  return a;
}

// An error reply that ends the request; handlers write "return wishErr(...)" so nothing runs after
// it.
void wishErr(Response& res, const std::string& msg) { writeJSON(res, sortedObject({{"ok", false}, {"error", msg}})); }

// Every wish endpoint checks this before touching s.gl, so a null s.gl is never dereferenced
// there.
bool wallOpen(const Server& s) { return s.gl && s.gl->enabled(); }

// A decimal integer with an optional sign, nothing else around it.
std::optional<int64_t> parseInt(const std::string& text) {
  // Examples: "+12" gives 12, "-7" gives -7, "+-3", "12a", "" and a value beyond int64_t all give
  // nullopt; the last fails as result_out_of_range.
  std::string_view t = text;
  // from_chars takes a "-" but not a "+"; a "+" takes no second sign.
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t[0] == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // A partial parse leaves p short of the end, so trailing text is refused rather than ignored.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Wishes like the new one, compared with the last list read (any age, any
// name) or, when none was read yet, a fresh one that is not cached. A failed
// read skips the check so the wish can still be filed.
WishList similarWishes(const WishCache& cache, GitLab& gl, const Context& ctx, const std::string& title,
                       const std::string& want) {
  // any() ignores age, staleness and reader, so the check costs no GitLab call once any list was
  // read.
  if (auto list = cache.any()) return findDuplicates(title, want, *list);
  auto fresh = gl.ListWishes(ctx, "");
  // An empty result reads as "no duplicates" to the caller.
  if (!fresh) return {};
  return findDuplicates(title, want, *fresh);
}

}  // namespace

WishCache::List WishCache::fresh(const std::string& me, Clock::duration maxAge) const {
  std::lock_guard<std::mutex> lock(mu_);
  // The zero time is markStale's mark, and a list read for another name is refused because Voted
  // depends on the reader; e.g. a list filled for "A" gives null when "B" asks.
  if (!list_ || at_ == Clock::time_point{} || Clock::now() - at_ >= maxAge || me_ != me) return nullptr;
  return list_;
}

WishCache::List WishCache::any() const {
  std::lock_guard<std::mutex> lock(mu_);
  return list_;
}

void WishCache::fill(const std::string& me, List list) {
  std::lock_guard<std::mutex> lock(mu_);
  // Taking the current time also clears any stale mark.
  at_ = Clock::now();
  me_ = me;
  list_ = std::move(list);
}

void WishCache::markStale() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the time is cleared; list_ stays for any().
  at_ = Clock::time_point{};
}

std::string setName(Store* store, const std::string& uid, const std::string& w, const std::string& current) {
  // A name is one line: it is written into issue and note lines of its own.
  std::string name = trimSpace(cutRunes(oneLine(w), kNameMax));
  // A name that trims to nothing keeps current and writes nothing to the store.
  if (name.empty()) return current;
  if (store) store->SetName(uid, name);
  return name;
}

std::vector<Wish> findDuplicates(const std::string& title, const std::string& want, const std::vector<Wish>& wishes) {
  struct scored {
    const Wish* w;
    double s;
  };
  std::vector<scored> hits;
  for (const auto& w : wishes) {
    // The better of the two scores counts. E.g. a title scoring 0.3 but title plus want scoring
    // 0.5 is a hit at 0.5.
    double s = std::max(similar(title, w.Title), similar(title + want, w.Title + w.Want));
    if (s >= kDupThreshold) hits.push_back({&w, s});
  }
  // Stable, so equal scores keep the order of the given list.
  std::stable_sort(hits.begin(), hits.end(), [](const scored& a, const scored& b) { return a.s > b.s; });
  std::vector<Wish> out;
  // The pointers stay valid because wishes is not changed while they are held.
  for (size_t i = 0; i < hits.size() && i < kDupMax; i++) out.push_back(*hits[i].w);
  return out;
}

void handleMe(Server& s, const Request& req, Response& res) {
  Visitor v = s.identify(res, req);
  std::string me = v.name;
  if (req.method == "POST") {
    std::string w = trimSpace(formValue(req, "who"));
    // The name changes only on POST with a non-empty "who"; a GET only reports it.
    if (!w.empty()) me = setName(s.store, v.uid, w, me);
  }
  std::string suggest;
  // A name is suggested only to a visitor who has none.
  if (me.empty() && s.store) suggest = s.store->NameAtIP(v.ip, v.uid);
  writeJSON(res, sortedObject({
                     {"me", me},
                     {"suggest", suggest},
                     {"wishOn", wallOpen(s)},
                     {"project", s.gl ? s.gl->project() : std::string()},
                 }));
}

void handleWishes(Server& s, const Request& req, Response& res) {
  Visitor v = s.identify(res, req);
  if (!wallOpen(s)) return wishErr(res, kClosedText);
  if (queryValue(req, "refresh").empty()) {
    if (auto list = s.wishes.fresh(v.name, kCacheFor)) {
      writeJSON(res, sortedObject({{"ok", true}, {"wishes", listJSON(*list)}, {"me", v.name}, {"cached", true}}));
      return;
    }
  }
  auto got = s.gl->ListWishes(requestContext(req, kListDeadline), v.name);
  if (!got) return wishErr(res, got.error().msg);
  auto list = std::make_shared<const WishList>(std::move(*got));
  // The cache is filled only after a successful read; a failure leaves the old list in place.
  s.wishes.fill(v.name, list);
  writeJSON(res, sortedObject({{"ok", true}, {"wishes", listJSON(*list)}, {"me", v.name}}));
}

void handleWishNew(Server& s, const Request& req, Response& res) {
  Visitor v = s.identify(res, req);
  if (!wallOpen(s)) return wishErr(res, kClosedText);
  std::string title = trimSpace(formValue(req, "title"));
  std::string want = trimSpace(formValue(req, "want"));
  std::string why = trimSpace(formValue(req, "why"));
  if (title.empty() || want.empty()) return wishErr(res, "标题和「想要什么」还没填");
  title = cutRunes(title, kTitleMax);
  want = cutRunes(want, kWantMax);

  std::string name = v.name;
  std::string who = trimSpace(formValue(req, "who"));
  if (!who.empty()) name = setName(s.store, v.uid, who, name);

  Context ctx = requestContext(req, kWriteDeadline);
  // A non-empty "force" files the wish even when it resembles others.
  if (formValue(req, "force").empty()) {
    auto dups = similarWishes(s.wishes, *s.gl, ctx, title, want);
    if (!dups.empty()) {
      writeJSON(res, sortedObject({{"ok", false}, {"dup", listJSON(dups)}, {"error", "已经有人提过类似的心愿"}}));
      return;
    }
  }
  // After the duplicate check, so a wish shown its twin costs no allowance.
  auto verdict = cooldowns().allowAction(v.uid, "wish");
  if (!verdict.allowed) return wishErr(res, waitMsg(verdict.wait));

  auto created = s.gl->CreateWish(ctx, title, want, why, Source{name, v.ip, v.uid});
  if (!created) return wishErr(res, created.error().msg);
  if (s.store) s.store->Log(v.uid, v.ip, "wish", std::to_string(created->IID));
  // Marked stale after a successful create, so the next list shows the new wish.
  s.wishes.markStale();
  writeJSON(res, sortedObject({{"ok", true}, {"wish", toJSON(*created)}}));
}

void handleWishVote(Server& s, const Request& req, Response& res) {
  Visitor v = s.identify(res, req);
  if (!wallOpen(s)) return wishErr(res, kClosedText);
  std::optional<int64_t> parsed = parseInt(formValue(req, "iid"));
  // Only positive numbers are accepted; "0" and "-5" are refused before any GitLab call.
  if (!parsed || *parsed <= 0) return wishErr(res, "心愿编号不对");
  const int64_t iid = *parsed;

  std::string name = v.name;
  std::string who = trimSpace(formValue(req, "who"));
  if (!who.empty()) name = setName(s.store, v.uid, who, name);
  if (name.empty()) return wishErr(res, "先留个名字，赞同要记名");

  // The allowance is charged before the post, so a vote that GitLab then refuses still counts
  // against it.
  auto verdict = cooldowns().allowAction(v.uid, "vote");
  if (!verdict.allowed) return wishErr(res, waitMsg(verdict.wait));

  Outcome o = s.gl->Vote(requestContext(req, kWriteDeadline), iid, Source{name, v.ip, v.uid});
  if (!o) return wishErr(res, o.msg());
  if (s.store) s.store->Log(v.uid, v.ip, "vote", std::to_string(iid));
  s.wishes.markStale();
  writeJSON(res, sortedObject({{"ok", true}}));
}
