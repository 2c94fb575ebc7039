/*
 * Each method holds the mutex for a single statement and passes the text by value, so no caller
 * keeps a reference into the slot after the lock is gone.
 */
#include "work/last_node_error.h"

#include <utility>

namespace kovan_gateway {

void LastNodeError::set(std::string text) { *kovan::lock_or_recover(text_) = std::move(text); }

void LastNodeError::clear() { kovan::lock_or_recover(text_)->reset(); }

std::optional<std::string> LastNodeError::get() const { return *kovan::lock_or_recover(text_); }

}  // namespace kovan_gateway
