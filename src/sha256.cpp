/*
 * Feeds bytes into one OpenSSL SHA-256 context and finishes it as lower-case hex; a context that
 * failed to set up stays null, so every call is skipped and the digest is "".
 */
#include "sha256.h"

#include <openssl/evp.h>

#include "text.h"

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* p, size_t n) {
  if (ctx_ && n > 0) EVP_DigestUpdate(ctx_, p, n);
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_, md, &n) != 1) return "";
  return hexLower(md, n);
}
