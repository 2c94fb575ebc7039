#include "work/template_signal.h"

namespace kovan_gateway {

TemplateSignal::TemplateSignal(const kovan::Clock& clock) : clock_(clock) {}

std::shared_ptr<TemplateSignal> TemplateSignal::create(const kovan::Clock& clock) {
  return std::make_shared<TemplateSignal>(clock);
}

void TemplateSignal::post_block_event(std::optional<std::string> hash) {
  auto guard = kovan::lock_or_recover(state_);
  if (!guard->has_event) {
    guard->has_event = true;
    guard->hash = std::move(hash);
  } else if (guard->hash.has_value()) {
    // A pending event without text stays without text: the loop's "already
    // served" check must not swallow an event whose tip nobody knew.
    guard->hash = std::move(hash);
  }
  cv_.notify_all();
}

void TemplateSignal::request_refresh() {
  {
    auto guard = kovan::lock_or_recover(state_);
    guard->refresh = true;
  }
  cv_.notify_all();
}

void TemplateSignal::wake_waiters() {
  // Taking the lock orders the wake after a waiter's check of the clock.
  auto guard = kovan::lock_or_recover(state_);
  cv_.notify_all();
}

TemplateWake TemplateSignal::wait_for_wake(std::chrono::nanoseconds timeout) {
  auto guard = kovan::lock_or_recover(state_);
  const kovan::SteadyTime start = clock_.steady();
  while (!guard->has_event && !guard->refresh) {
    const auto elapsed = clock_.steady() - start;
    if (elapsed >= timeout) break;
    cv_.wait_for(guard.native(), timeout - elapsed);
  }
  if (guard->has_event) {
    TemplateWake wake = TemplateWake::block_event(std::move(guard->hash));
    guard->has_event = false;
    guard->hash.reset();
    guard->refresh = false;
    return wake;
  }
  if (guard->refresh) {
    guard->refresh = false;
    return TemplateWake::refresh();
  }
  return TemplateWake::timeout();
}

}  // namespace kovan_gateway
