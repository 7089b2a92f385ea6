// Visitor identity: the "tn_uid" cookie, the client address and the stored name.
#pragma once

#include "http.h"

#include <string>

class Store;

struct Visitor {
  std::string uid;
  std::string ip;
  std::string name;
  bool isNew = false;  // the uid was issued by this request
};

// True when text is an IPv4 or IPv6 address as inet_pton reads it.
bool isIPAddress(const std::string& text);
// The client address: X-Real-IP, then the last X-Forwarded-For element when
// proxies are trusted and that value is an IP address, else the connection's host.
std::string clientIP(const Request& req, bool trustProxy);
// 32 lower-case hex digits from the system's random source; "" if it fails.
std::string newUID();
// Identifies the request's visitor, issuing the cookie when needed, counting
// the visit (Touch) and reading the stored name. store may be null.
Visitor visitor(Response& res, const Request& req, Store* store, bool trustProxy);
// First value of a cookie, or "".
std::string cookieValue(const Request& req, const std::string& name);
