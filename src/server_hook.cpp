// The GitLab webhook: a push to the served branch, or a merge into it, asks
// the background loop for a sync, so a change shows within seconds instead of
// at the next timer tick. The periodic sync stays as the safety net.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "identity.h"
#include "logging.h"
#include "server.h"
#include "text.h"

namespace {

// Compares through digests of equal length, so neither the content nor the
// length of the expected token leaks through the time the check takes.
bool sameToken(const std::string& given, const std::string& expected) {
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int na = 0, nb = 0;
  if (EVP_Digest(given.data(), given.size(), a, &na, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(expected.data(), expected.size(), b, &nb, EVP_sha256(), nullptr) != 1 || na != nb)
    return false;
  return CRYPTO_memcmp(a, b, na) == 0;
}

std::string textAt(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

HookVerdict judgeHook(const std::string& body, const std::string& servedRef) {
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {false, "不是有效的 JSON 对象"};
  std::string kind = textAt(j, "object_kind");
  if (kind == "push" || kind == "tag_push") {
    std::string ref = textAt(j, "ref");
    // Before the first sync the served ref may not be known yet; a sync too
    // many costs only the tree listing.
    if (servedRef.empty() || ref == "refs/heads/" + servedRef || ref == "refs/tags/" + servedRef) return {true, ""};
    return {false, "推送的不是 " + servedRef};
  }
  if (kind == "merge_request") {
    auto attrs = j.find("object_attributes");
    if (attrs == j.end() || !attrs->is_object()) return {false, "合并请求缺少 object_attributes"};
    if (textAt(*attrs, "action") != "merge") return {false, "合并请求还没有合并"};
    std::string target = textAt(*attrs, "target_branch");
    if (servedRef.empty() || target == servedRef) return {true, ""};
    return {false, "合并的目标不是 " + servedRef};
  }
  return {false, "不处理 " + (kind.empty() ? std::string("这种") : kind) + " 事件"};
}

void handleGitLabHook(Server& s, const Request& req, Response& res) {
  if (req.method != "POST") {
    writeText(res, 405, "只接受 POST");
    return;
  }
  if (s.cfg.WebhookSecret.empty()) {
    writeText(res, 403, "没有开启 GitLab 钩子（未设置 TOLVANE_WEBHOOK_SECRET）");
    return;
  }
  if (!sameToken(req.get_header_value("X-Gitlab-Token"), s.cfg.WebhookSecret)) {
    logLine("GitLab 钩子令牌不对，已拒绝（来自 " + clientIP(req, s.trustProxy) + "）");
    writeText(res, 403, "令牌不对");
    return;
  }
  std::string served = s.status().Ref;
  if (served.empty()) served = s.cfg.GitLab.Ref;
  HookVerdict v = judgeHook(req.body, served);
  Json j;
  j["ok"] = true;
  j["sync"] = v.sync;
  if (!v.sync) {
    j["reason"] = v.reason;
    writeJSON(res, j);
    return;
  }
  s.requestSync();
  writeJSON(res, j);
  res.status = 202;
}
