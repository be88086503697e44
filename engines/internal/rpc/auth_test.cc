#include "engines/internal/rpc/auth.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tapmill::rpc {
namespace {

// HMAC-SHA256 through OpenSSL's EVP_MAC interface, independent of the code under test.
std::string ReferenceMac(const std::string& key, const std::string& text) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  unsigned char out[64];
  size_t len = 0;
  EVP_MAC_final(ctx, out, &len, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < len; ++i) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return hex;
}

TEST(MacTest, MatchesPublishedVectorAndReference) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Mac("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::string token(64, 'a');
  EXPECT_EQ(Mac(token, "x"), ReferenceMac(token, "x"));
  EXPECT_EQ(Mac("", ""), ReferenceMac("", ""));
}

TEST(MacTest, ProofsBindLabelsNoncesAndPid) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string nc(32, 'c');
  const std::string ns(64, 'd');
  EXPECT_EQ(ServerProof(token, nc, ns), ReferenceMac(token, "tm-rpc/1 server\n" + nc + "\n" + ns));
  EXPECT_EQ(ClientProof(token, nc, ns, 4321), ReferenceMac(token, "tm-rpc/1 client\n" + nc + "\n" + ns + "\n4321"));
  // Neither proof stands in for the other, and the pid is part of the client's.
  EXPECT_NE(ServerProof(token, nc, ns), ClientProof(token, nc, ns, 0));
  EXPECT_NE(ClientProof(token, nc, ns, 100), ClientProof(token, nc, ns, 200));
}

TEST(NonceTest, NewNonceIsFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string n = NewNonce();
    ASSERT_EQ(n.size(), 64u);
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos) << n;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(NonceTest, ValidNonce) {
  struct Case {
    std::string nonce;
    bool valid;
  };
  const Case cases[] = {
      {std::string(31, 'a'), false},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},  // odd
      {std::string(128, 'F'), true},
      {std::string(129, 'a'), false},
      {std::string(130, 'a'), false},
      {std::string(31, 'a') + "g", false},
      {"0123456789ABCDEFabcdef0123456789", true},
      {std::string(30, 'a') + " a", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidNonce(c.nonce), c.valid) << c.nonce;
}

TEST(ConstantTimeEqualTest, Cases) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ABC"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

}  // namespace
}  // namespace tapmill::rpc
