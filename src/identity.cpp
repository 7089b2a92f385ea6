#include "identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include "store.h"
#include "text.h"

bool isIPAddress(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string clientIP(const Request& req, bool trustProxy) {
  // A header is the client's own text unless a proxy wrote it; only a real
  // address is taken from it, since the address is written into issues and
  // notes and keys the admin key's limit.
  if (trustProxy) {
    std::string real = trimSpace(req.get_header_value("X-Real-IP"));
    if (isIPAddress(real)) return real;
    std::string fwd = req.get_header_value("X-Forwarded-For");
    if (!fwd.empty()) {
      // The nearest proxy appends the address it saw; earlier entries are
      // whatever the client claimed.
      auto parts = split(fwd, ",");
      std::string last = trimSpace(parts.back());
      if (isIPAddress(last)) return last;
    }
  }
  return req.remote_addr;
}

std::string newUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return "";
  return hexLower(b, sizeof b);
}

std::string cookieValue(const Request& req, const std::string& name) {
  size_t n = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < n; i++) {
    for (const auto& part : split(req.get_header_value("Cookie", i), ";")) {
      std::string kv = trimASCIISpace(part);
      size_t eq = kv.find('=');
      if (eq == std::string::npos || kv.substr(0, eq) != name) continue;
      std::string v = kv.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return "";
}

Visitor visitor(Response& res, const Request& req, Store* store, bool trustProxy) {
  Visitor v;
  v.ip = clientIP(req, trustProxy);
  std::string c = cookieValue(req, "tn_uid");
  if (c.size() == 32) {
    v.uid = c;
  } else {
    v.uid = newUID();
    v.isNew = true;
    res.set_header("Set-Cookie", "tn_uid=" + v.uid + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
  }
  if (store) {
    store->Touch(v.uid, v.ip);
    v.name = store->NameOf(v.uid);
  }
  return v;
}
