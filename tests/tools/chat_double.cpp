// A chat gateway for trying the service by hand, on loopback only:
//
//   chat_double [--port 8090] [--prefix /v1] [--key KEY] [--content TEXT]
//               [--fail MODEL] [--hang MODEL]
//
// Without --content it answers every model with a valid JSON object fitting
// the prompt it receives: hits taken from the catalog in a finder prompt, an
// explanation for an explainer prompt, proposals for an advisor prompt.
// --fail makes one model answer one-api's 503 "no channel", --hang makes one
// model never answer, so the fallback to the next model can be watched.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "chat_double.h"

namespace {

std::vector<std::string> catalogNames(const std::string& system) {
  std::vector<std::string> names;
  const std::string marker = "【技能清单】\n";
  size_t at = system.find(marker);
  if (at == std::string::npos) return names;
  size_t pos = at + marker.size();
  while (pos < system.size() && names.size() < 3) {
    size_t end = system.find('\n', pos);
    if (end == std::string::npos) end = system.size();
    std::string line = system.substr(pos, end - pos);
    size_t bar = line.find(" | ");
    if (bar != std::string::npos) names.push_back(line.substr(0, bar));
    pos = end + 1;
  }
  return names;
}

std::string demoAnswer(const ChatSeen& s) {
  nlohmann::ordered_json j;
  if (s.system.find("【技能清单】") != std::string::npos) {
    j["hits"] = nlohmann::ordered_json::array();
    const char* scores[] = {"高", "中", "低"};
    int i = 0;
    for (const auto& name : catalogNames(s.system))
      j["hits"].push_back({{"name", name}, {"score", scores[i++]}, {"reason", "演示网关按清单顺序给出的推荐"}});
  } else if (s.system.rfind("把一份写给模型读的", 0) == 0) {
    j = {{"what", "演示网关写的说明：把说明书里的步骤替你做一遍"},
         {"when", "想看看解释面板长什么样的时候"},
         {"need", "无特殊要求"},
         {"how", "读说明书\n照着做\n交结果"},
         {"caveat", ""}};
  } else if (s.system.find("汽车研发工程师") != std::string::npos) {
    j = {{"summary", "演示网关：最值得做的是把日报汇总自动化"},
         {"steps",
          {{{"step", "汇总测试日志"},
            {"title", "测试日志自动汇总"},
            {"what", "读取当天的测试日志，整理成一页摘要"},
            {"gain", "每天半小时变成两分钟"},
            {"exists", ""},
            {"effort", "好做"}}}}};
  } else {
    j = {{"ok", true}};
  }
  return "```json\n" + j.dump() + "\n```";
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8090;
  std::string prefix = "/v1", key, content;
  std::vector<std::string> failing, hanging;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port")
      port = std::atoi(next().c_str());
    else if (a == "--prefix")
      prefix = next();
    else if (a == "--key")
      key = next();
    else if (a == "--content")
      content = next();
    else if (a == "--fail")
      failing.push_back(next());
    else if (a == "--hang")
      hanging.push_back(next());
    else {
      std::cerr << "usage: chat_double [--port N] [--prefix /v1] [--key KEY] [--content TEXT] [--fail MODEL] [--hang "
                   "MODEL]\n";
      return 2;
    }
  }
  // Block the stop signals before any thread starts, so main alone takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ChatDouble gw(prefix, port);
  if (gw.port() == 0) {
    std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  if (!key.empty()) gw.requireKey(key);
  for (const auto& m : failing)
    gw.script(m, {chat::error(chat::Dialect::OneAPI, 503, "当前分组 default 下对于模型 " + m + " 无可用渠道")});
  for (const auto& m : hanging) gw.script(m, {chat::hang()});
  gw.fallback([content](const ChatSeen& s) { return chat::content(content.empty() ? demoAnswer(s) : content); });
  std::cout << "chat double on " << gw.base() << "  (TOLVANE_AI_BASE=" << gw.base() << ")" << std::endl;
  // Serve until the process is stopped.
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
