// The template loop's last problem with the node: a mutex over an optional
// text. The template loop writes it, supervision and the dashboard copy it
// out. Safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/sync.h"

namespace kovan_gateway {

// The last problem with the node; empty after a good template.
class LastNodeError {
 public:
  static std::shared_ptr<LastNodeError> create() { return std::make_shared<LastNodeError>(); }
  void set(std::string text);
  void clear();
  std::optional<std::string> get() const;

 private:
  mutable kovan::Mutex<std::optional<std::string>> text_;
};

}  // namespace kovan_gateway
