#include "engines/internal/rpc/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "common/text.h"

namespace tapmill::rpc {

std::string Mac(std::string_view key, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key is still a key; HMAC wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), digest, &len) == nullptr) {
    throw std::runtime_error("hmac-sha256 failed");
  }
  return common::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string ServerProof(std::string_view token, std::string_view client_nonce, std::string_view server_nonce) {
  std::string text;
  text.reserve(kServerProofLabel.size() + client_nonce.size() + 1 + server_nonce.size());
  text.append(kServerProofLabel).append(client_nonce).append("\n").append(server_nonce);
  return Mac(token, text);
}

std::string ClientProof(std::string_view token, std::string_view client_nonce, std::string_view server_nonce,
                        int64_t pid) {
  std::string text;
  text.append(kClientProofLabel).append(client_nonce).append("\n").append(server_nonce).append("\n");
  text.append(std::to_string(pid));
  return Mac(token, text);
}

std::string NewNonce() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  return common::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool ValidNonce(std::string_view nonce) {
  if (nonce.size() < 32 || nonce.size() > 128 || nonce.size() % 2 != 0) return false;
  for (char ch : nonce) {
    bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length is not secret (the token's form is fixed); the bytes are.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tapmill::rpc
