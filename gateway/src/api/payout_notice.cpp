#include "api/payout_notice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "api/api.h"
#include "api/json_edit.h"
#include "net/socket.h"
#include "util/log.h"
#include "util/text.h"

namespace kovan_gateway::api {

namespace {

constexpr const char* kTarget = "kovan_gateway::api";

// The whole file, or none when it cannot be opened or read (a directory in
// its place included).
std::optional<std::string> read_file(const std::string& path) {
  kovan::net::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

// Replaces the file's content; the error text on failure.
std::optional<std::string> write_file(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return std::string(std::strerror(errno));
  const size_t written = std::fwrite(text.data(), 1, text.size(), f);
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (written != text.size()) return std::string(std::strerror(write_errno));
  if (!closed) return std::string(std::strerror(errno));
  return std::nullopt;
}

void delete_notice(std::string_view config_path) { std::remove(payout_notice_path(config_path).c_str()); }

}  // namespace

std::string path_beside_config(std::string_view config_path, std::string_view file_name) {
  const size_t slash = config_path.find_last_of('/');
  if (slash == std::string_view::npos) return std::string(file_name);
  return std::string(config_path.substr(0, slash + 1)) + std::string(file_name);
}

std::string payout_notice_path(std::string_view config_path) {
  return path_beside_config(config_path, kPayoutNoticeFileName);
}

Json read_payout_change_notice(std::string_view config_path) {
  std::optional<std::string> text = read_file(payout_notice_path(config_path));
  if (!text) return nullptr;
  Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return nullptr;
  return parsed;
}

void record_payout_change(std::string_view config_path, std::string_view running, std::string_view submitted,
                          const kovan::Clock& clock) {
  const std::string_view new_address = kovan::trim_unicode(submitted);
  if (new_address.empty() || new_address == running) return;

  const Json notice = read_payout_change_notice(config_path);
  std::string from(running);
  if (notice.is_object()) {
    auto it = notice.find("from");
    if (it != notice.end() && it->is_string()) from = it->get<std::string>();
  }

  // The texts are checked addresses by now, but the log stays one line
  // whatever the notice file holds.
  const std::string old_shown = kovan::escape_control(running);
  const std::string new_shown = kovan::escape_control(new_address);
  if (new_address == from) {
    KLOG_WARN(kTarget, "PAYOUT ADDRESS CHANGED from {} back to {} (the original address; the change notice is cleared)",
              old_shown, new_shown);
    delete_notice(config_path);
    return;
  }
  KLOG_WARN(kTarget, "PAYOUT ADDRESS CHANGED from {} to {} (saved from this PC's dashboard)", old_shown, new_shown);

  Json record = Json::object();
  append_member(record, "at", clock.unix());
  append_member(record, "from", from);
  append_member(record, "to", std::string(new_address));
  const std::string path = payout_notice_path(config_path);
  if (auto failed = write_file(path, record.dump(-1, ' ', false, Json::error_handler_t::replace))) {
    KLOG_WARN(kTarget, "could not write the payout change notice {}: {}", path, *failed);
  }
}

JsonReply dismiss_payout_notice(const ApiState& state, bool from_own_dashboard) {
  JsonReply reply;
  reply.body = Json::object();
  if (!from_own_dashboard) {
    reply.status = 403;
    append_member(reply.body, "ok", false);
    append_member(reply.body, "error", kDismissRefusal);
    return reply;
  }
  delete_notice(state.config_path);
  append_member(reply.body, "ok", true);
  return reply;
}

}  // namespace kovan_gateway::api
