// The built-in pool: the configuration defaults of the pool link.
#pragma once

#include <cstdint>
#include <string>

namespace kovan_gateway::config {

// The pool a configuration without `orvel.pool_host` mines to. The host is a
// name under ".invalid", so it can never resolve: a fresh install has to name
// its real pool. Only public keys live here; nobody holds the matching
// secret keys, so no frame signed by this build's default pool can be forged
// from this tree.
inline constexpr const char* kBuiltinPoolHost = "pool1.orvel.invalid";
inline constexpr uint16_t kBuiltinPoolPort = 28915;
// Port and keys (32-byte Ed25519 signing key, then 32-byte X25519 box key, in
// hexadecimal) by reward mode; they overrule the file when `pool_host` is the
// built-in host.
inline constexpr uint16_t kBuiltinPoolPortSolo = 28926;
inline constexpr uint16_t kBuiltinPoolPortPplns = 28916;
inline constexpr const char* kBuiltinPoolPubkeySolo =
    "849b674f9683fcbd94281c53f9a58bb3d70586f7ff2566d3024513e49ffdf903"
    "56240a84f2045f42764cd1caf5edc0558177cdbb19d9052299e1b3fe7a63394e";
inline constexpr const char* kBuiltinPoolPubkeyPplns =
    "21924341b4c0e16e6c238de867b9de8272af66a43f8af2269da197307109be6a"
    "c28b3ebf8f8b604ced3c8e4316069f2644d72b3b34ae0c669ddd4843a5d5581b";
// The default `orvel.pool_pubkey` is the key of the default mode, pplns.
inline constexpr const char* kBuiltinPoolPubkey = kBuiltinPoolPubkeyPplns;

// The host whose port and keys follow the reward mode, with those ports and
// keys: the values above in the program. Only the functional-test build of
// the program (its own main, never shipped) puts a fake pool on loopback in
// their place, so that a test can watch the mode reach the pool.
struct BuiltinPool {
  std::string host = kBuiltinPoolHost;
  uint16_t port_solo = kBuiltinPoolPortSolo;
  uint16_t port_pplns = kBuiltinPoolPortPplns;
  std::string pubkey_solo = kBuiltinPoolPubkeySolo;
  std::string pubkey_pplns = kBuiltinPoolPubkeyPplns;
};

const BuiltinPool& builtin_pool();

// For the test build's main only, before the configuration is read and any
// thread starts; not synchronised.
void replace_builtin_pool(BuiltinPool pool);

}  // namespace kovan_gateway::config
