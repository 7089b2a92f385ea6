/*
 * Runs an httplib server on a background thread and opens raw client sockets to loopback. Start
 * binds first, then starts the listener thread and waits until the listener is running or has
 * already returned. Stop and the destructor share the same stop-and-join path.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

bool LoopbackServer::Start(int port, const std::string& host) {
  host_ = host;
  // Port 0 lets httplib choose a free port and return it; otherwise bind_to_port's bool becomes
  // the requested port or -1, so any value of 0 or below means failure.
  int bound = port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return false;
  port_ = bound;
  thread_ = std::thread([this] {
    http.listen_after_bind();
    // Set once listening returns, so the wait below also ends when the listener exits at once
    // instead of running.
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

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
