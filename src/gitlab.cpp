#include "gitlab.h"
// placeholder: replaced by the GitLab client
GitLab::GitLab(GLConfig cfg, HttpSettings hs) : cfg_(std::move(cfg)), hc_(hs), ref_(cfg_.Ref) {}
bool GitLab::enabled() const { return !cfg_.BaseURL.empty() && !cfg_.Project.empty() && !cfg_.Token.empty(); }
std::string GitLab::project() const { return cfg_.Project; }
Result<SyncResultAPI> GitLab::Sync(const Context&, const std::string&, const std::function<void(const std::string&)>&) { return Err("not built yet"); }
HistoryMap GitLab::LoadHistory(const Context&, const std::vector<std::string>&) { return {}; }
Result<std::map<std::string, std::string>> GitLab::Members(const Context&) { return Err("not built yet"); }
Result<std::string> GitLab::UserName(const Context&, const std::string&) { return Err("not built yet"); }
Outcome GitLab::ArchiveZip(const Context&, const std::string&, const std::function<bool(const char*, size_t)>&) { return Err("not built yet"); }
