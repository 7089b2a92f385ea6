// SHA-256 over pieces fed one after the other, as lower-case hex.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

// One SHA-256 context, freed on every way out. A context OpenSSL could not
// make hashes to "".
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* p, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The digest of everything fed so far; the context is spent afterwards.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};
