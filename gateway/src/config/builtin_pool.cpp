/*
 * Holds one pool in a function-local static, so references handed out earlier see a replacement.
 */
#include "config/builtin_pool.h"

namespace kovan_gateway::config {

namespace {

BuiltinPool& slot() {
  static BuiltinPool pool;
  return pool;
}

}  // namespace

const BuiltinPool& builtin_pool() { return slot(); }

void replace_builtin_pool(BuiltinPool pool) { slot() = std::move(pool); }

}  // namespace kovan_gateway::config
