// The challenge-and-proof exchange that lets a local client authenticate with the service token
// without sending it: the client sends a nonce, the server answers its own nonce and a server
// proof, the client answers a proof bound to both nonces and to its process id.
//
// Every client must compute exactly what ClientProof computes; the two labels below are part of the
// protocol and never change within version 1.
//
// All functions are pure (NewNonce reads the system's random source) and safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tapmill::rpc {

// 16-byte labels that make a server proof useless as a client proof and the other way round.
inline constexpr std::string_view kServerProofLabel = "tm-rpc/1 server\n";
inline constexpr std::string_view kClientProofLabel = "tm-rpc/1 client\n";
static_assert(kServerProofLabel.size() == 16 && kClientProofLabel.size() == 16);

// HMAC-SHA256 keyed with the bytes of `key` over the bytes of `text`, as 64 lower-case hex digits.
std::string Mac(std::string_view key, std::string_view text);

// What the server answers to auth.challenge: Mac(token, server label, client nonce, "\n", server nonce).
std::string ServerProof(std::string_view token, std::string_view client_nonce, std::string_view server_nonce);

// What a client sends to auth: Mac(token, client label, client nonce, "\n", server nonce, "\n", pid).
std::string ClientProof(std::string_view token, std::string_view client_nonce, std::string_view server_nonce,
                        int64_t pid);

// 32 bytes from the system's cryptographic random source as 64 lower-case hex digits. The source
// is not expected to fail; if it does this throws, and the request is answered with INTERNAL.
std::string NewNonce();

// A client nonce: 32 to 128 characters, an even number of hex digits in either case.
bool ValidNonce(std::string_view nonce);

// Equal length and equal bytes; every byte is compared, whatever the first difference.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tapmill::rpc
