#include "loopback.h"

#include <chrono>

bool LoopbackServer::Start(int port, const std::string& host) {
  host_ = host;
  int bound = port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return false;
  port_ = bound;
  thread_ = std::thread([this] {
    http.listen_after_bind();
    ended_ = true;
  });
  // httplib's stop() is a no-op until the listener runs.
  while (!http.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void LoopbackServer::Stop() {
  http.stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::URL(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}
