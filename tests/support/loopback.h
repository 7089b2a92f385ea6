// A cpp-httplib server on its own thread, for the small fakes of GitLab and
// the gateway that tests and benchmarks stand up: set routes and options on
// `http`, Start(), and the destructor stops it and waits for its thread.
//
//   LoopbackServer s;
//   s.http.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
//   ASSERT_TRUE(s.Start());
//   client.get(s.URL("/x"));
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

// A TCP connection to 127.0.0.1:port, for tests that speak raw HTTP; -1 when
// nothing accepts it.
int connectLoopback(int port);

class LoopbackServer {
 public:
  httplib::Server http;

  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { Stop(); }

  // Binds host:port (port 0: a free one) and serves until Stop(). Returns once
  // the listener runs, so a Stop() right after cannot be missed; false when the
  // address cannot be bound.
  bool Start(int port = 0, const std::string& host = "127.0.0.1");
  // Closes the listener and waits for its thread; requests being answered
  // finish first, so a handler that waits must be released before.
  void Stop();

  // 0 until Start() has bound.
  int Port() const { return port_; }
  // "http://host:port" followed by path.
  std::string URL(const std::string& path = "") const;

 private:
  std::thread thread_;
  std::atomic<bool> ended_{false};
  int port_ = 0;
  std::string host_;
};
