#include "api/install_facts.h"

#include <cstdlib>

#include "settings/apply.h"
#include "util/text.h"

namespace kovan_gateway::api {

namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const char* name) const override {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

const Environment& process_environment() {
  static const ProcessEnvironment env;
  return env;
}

std::optional<std::string> advertise_host_setting(const Environment& env) {
  std::optional<std::string> raw = env.get(kAdvertiseHostVar);
  if (!raw || !kovan::is_valid_utf8(*raw)) return std::nullopt;
  std::string_view trimmed = settings::trim_unicode(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool is_containerized(const Environment& env) { return advertise_host_setting(env).has_value(); }

}  // namespace kovan_gateway::api
