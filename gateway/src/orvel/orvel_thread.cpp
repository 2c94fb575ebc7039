/*
 * Keeps the gateway joined to the pool. Each round copies the shared settings and their generation
 * number, hands both to connect_pool_session and blocks there until that session ends. The shared
 * session state is then reset, the failure count updated, and the thread sleeps before the next
 * round unless the settings changed meanwhile.
 */
#include "orvel/orvel_thread.h"

#include <cstdlib>

#include "orvel/pool_connection.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/random.h"
#include "util/sync.h"
#include "util/text.h"

namespace kovan_gateway::orvel {

namespace {
constexpr const char* kThreadTarget = "kovan_gateway::orvel";
}  // namespace

void run_orvel_connections(const OrvelSharedPtr& shared, const Identity& identity, const SessionTiming& timing,
                           std::optional<uint64_t> rounds) {
  for (uint64_t round = 0; !rounds || round < *rounds; ++round) {
    SessionSettings settings;
    uint64_t generation;
    {
      auto guard = kovan::lock_or_recover(shared->settings);
      if (!guard->has_value()) KOVAN_PANIC("ORVEL settings initialized");
      settings = **guard;
      // Read under the same lock as the copy above. The session compares this number with the
      // shared one and ends when they differ.
      generation = shared->settings_generation.load(std::memory_order_relaxed);
    }
    KLOG_INFO(kThreadTarget, "connecting to ORVEL pool {}:{}", settings.pool_host, settings.pool_port);
    auto result = connect_pool_session(settings, shared, identity, generation, timing);
    // Runs after failed connects too. Its result decides whether the failure count restarts at 1
    // or grows by one.
    const bool had_params = shared->reset_session_state();
    if (!result) KLOG_ERROR(kThreadTarget, "ORVEL connection ended: {}", result.error().display());
    if (had_params) {
      shared->failure_count.store(1, std::memory_order_relaxed);
      shared->request_template_refresh();
    } else {
      shared->failure_count.fetch_add(1, std::memory_order_relaxed);
    }
    // A changed generation skips the sleep, so new settings are tried at once.
    if (shared->settings_generation.load(std::memory_order_relaxed) == generation) {
      // With a jitter of 500 the modulus is 501, giving 0 to 500 ms on top of the base. Zero
      // jitter skips the draw.
      const uint32_t r = timing.backoff_jitter_ms == 0 ? 0 : kovan::random_u32() % (timing.backoff_jitter_ms + 1);
      const auto delay = timing.backoff_base + std::chrono::milliseconds(r);
      KLOG_INFO(kThreadTarget, "reconnecting to the pool in {:.1f}s", std::chrono::duration<double>(delay).count());
      timing.clock->sleep_for(delay);
    }
  }
}

void run_orvel_thread(OrvelSharedPtr shared, Identity identity) {
  const char* hook = std::getenv(kTimingEnvVar);
  std::string error;
  SessionTiming timing = timing_from_env(hook, &error);
  if (!error.empty()) {
    KLOG_WARN(kThreadTarget, "{}; using the standard pool session timings", error);
  } else if (hook != nullptr && *hook != '\0') {
    KLOG_WARN(kThreadTarget, "{} is set: the pool session runs with test timings ({})", kTimingEnvVar,
              kovan::escape_control(hook));
  }
  run_orvel_connections(shared, identity, timing, std::nullopt);
  // With no round limit the loop condition stays true, so control does not get here in normal
  // running.
  KOVAN_PANIC("the ORVEL connection loop ended");
}

}  // namespace kovan_gateway::orvel
