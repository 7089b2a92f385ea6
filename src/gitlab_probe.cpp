// The probe: each GitLab call the service depends on, tried once in the
// order a sync makes them, so an administrator sees which one a token,
// network or proxy breaks.
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>

#include "gitlab.h"
#include "text.h"

namespace {

// The time a step took, rounded to whole milliseconds before durationText turns it into text.
std::string elapsedText(Context::Clock::duration d) {
  return durationText(
      roundDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d), std::chrono::milliseconds(1)));
}

// Unix seconds as a calendar date, YYYY-MM-DD, in the server's local time zone; the time of day is
// dropped.
std::string localDate(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

// Every step runs in order even after a fatal one fails; later steps then work with whatever the
// earlier ones left behind.
std::vector<ProbeStep> GitLab::Probe(const Context& ctx) {
  std::vector<TreeEntry> entries;
  // Both stay "README.md" when the tree step fails or finds no SKILL.md, so the raw, history and
  // archive steps are then tried on that path.
  std::string sample = "README.md";
  std::string sampleDir = "README.md";
  // Only a SKILL.md inside some folder counts; a bare "SKILL.md" at the root lacks the leading
  // "/".
  auto isSkillFile = [](const std::string& p) { return p.size() >= 9 && hasSuffix(p, "/SKILL.md"); };

  struct Step {
    const char* label;
    bool fatal;
    std::function<Result<std::string>()> run;
  };
  // The lambdas share entries, sample and sampleDir by reference, so the tree step must come
  // before the raw, history and archive steps.
  const Step steps[] = {
      {"项目可见 /projects/:id", true,
       [&]() -> Result<std::string> {
         Json j;
         auto h = getJSON(ctx, projectURL(""), &j);
         if (!h) return h.error();
         std::string name, visibility, branch;
         if (!j.is_object() ||
             !readFields(j, {{"name", into(name)}, {"visibility", into(visibility)}, {"default_branch", into(branch)}}))
           return badShape("项目记录");
         {
           // Fills ref_ only when it is still empty, so Ref later skips its own look-up but a ref
           // already found is never replaced.
           std::lock_guard<std::mutex> lock(mu_);
           if (ref_.empty()) ref_ = branch;
         }
         return name + " · " + visibility + " · 默认分支 " + branch;
       }},
      {"令牌身份 /user", false,
       [&]() -> Result<std::string> {
         // Only one trailing "/" is stripped here, unlike rootURL, which removes every one.
         std::string base = cfg_.BaseURL;
         if (hasSuffix(base, "/")) base.pop_back();
         Json j;
         auto h = getJSON(ctx, base + "/api/v4/user", &j);
         if (!h) return h.error();
         std::string user;
         if (!j.is_object() || !readFields(j, {{"username", into(user)}})) return badShape("用户记录");
         return user + "（项目令牌通常是 project_<id>_bot）";
       }},
      {"目录树 /repository/tree", true,
       [&]() -> Result<std::string> {
         auto t = Tree(ctx);
         if (!t) return t.error();
         entries = std::move(*t);
         int skills = 0;
         for (const auto& e : entries) {
           if (!isSkillFile(e.Path)) continue;
           // The check runs before the increment, so only the first SKILL.md becomes the sample;
           // "a/b/SKILL.md" gives sampleDir "a/b".
           if (skills++ == 0) {
             sample = e.Path;
             sampleDir = e.Path.substr(0, e.Path.size() - 9);
           }
         }
         return std::to_string(entries.size()) + " 个条目，其中 " + std::to_string(skills) + " 份 SKILL.md";
       }},
      {"文件正文 /repository/files/:path/raw", true,
       [&]() -> Result<std::string> {
         auto f = RawFile(ctx, sample);
         if (!f) return f.error();
         return sample + " → " + std::to_string(f->size()) + " 字节";
       }},
      {"提交历史 /repository/commits?path=", false,
       [&]() -> Result<std::string> {
         auto c = CommitsFor(ctx, sampleDir);
         if (!c) return c.error();
         // At 0 means the path has no commits, which still shows that the endpoint answered.
         if (c->At == 0) return std::string("接口通，但这个目录没有提交记录");
         return "最后由 " + c->By + " 改于 " + localDate(c->At);
       }},
      {"子目录打包 /repository/archive.zip?path=", false,
       [&]() -> Result<std::string> {
         size_t bytes = 0;
         // The sink only counts bytes and returns true to keep the stream going; nothing is kept.
         Outcome o = ArchiveZip(ctx, sampleDir, [&](const char*, size_t n) {
           bytes += n;
           return true;
         });
         if (!o) return o.error();
         char kb[64];
         // For example, 1536 bytes prints as "1.5".
         std::snprintf(kb, sizeof kb, "%.1f", static_cast<double>(bytes) / 1024.0);
         return sampleDir + " → " + kb + " KB（这条不通就下载不了技能包，没有退路）";
       }},
      {"读心愿 /issues", false,
       [&]() -> Result<std::string> {
         const std::string label = "技能心愿";
         Json j;
         // per_page=1 asks for at most one issue, so the count only shows whether at least one
         // exists.
         auto h = getJSON(ctx, projectURL("/issues?per_page=1&labels=" + formEscape(label)), &j);
         if (!h) return h.error();
         // A null body is accepted as well as a list.
         if (!j.is_null() && !j.is_array()) return badShape("应为列表");
         return "接口通，当前带「" + label + "」标签的心愿 " + std::to_string(j.size()) + " 条起";
       }},
      {"提心愿 /issues (POST)", false,
       []() -> Result<std::string> {
         return std::string("未自动测试 —— 会真建一条 issue。用 `tolvane probe --write` 测");
       }},
  };

  std::vector<ProbeStep> out;
  for (const auto& s : steps) {
    auto start = Context::Clock::now();
    Result<std::string> r = s.run();
    ProbeStep p;
    p.Elapsed = elapsedText(Context::Clock::now() - start);
    p.Name = s.label;
    p.OK = r.has_value();
    // Detail carries the step's text on success and the error message on failure.
    p.Detail = r ? *r : r.error().msg;
    p.Fatal = s.fatal;
    out.push_back(std::move(p));
  }
  return out;
}
