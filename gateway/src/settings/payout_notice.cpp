/*
 * Keeps a small JSON record beside the configuration file while a payout address change is
 * pending. Recording a change first reads any earlier notice to learn the address to go back to,
 * then either deletes the file or rewrites it. The file on disk is the only state, and its path is
 * worked out from the configuration path on each call. A failed write is logged and not returned,
 * since the configuration itself has been saved by then.
 */
#include "settings/payout_notice.h"

#include <fcntl.h>
#include <unistd.h>

#include "settings/apply.h"
#include "settings/rewrite.h"
#include "util/io_error.h"
#include "util/log.h"

namespace kovan_gateway::settings {

namespace {

constexpr const char* kApiTarget = "kovan_gateway::api";

std::optional<kovan::IoError> write_notice(const std::string& path, std::string_view text) {
  // Never through a planted link: the notice must not overwrite another file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return kovan::IoError::last_os();
  std::optional<kovan::IoError> err = kovan::write_all_fd(fd, text.data(), text.size());
  // close() can report a write error that came late, so its result counts too, but an earlier
  // error from the write is kept in preference.
  if (::close(fd) != 0 && !err) err = kovan::IoError::last_os();
  return err;
}

}  // namespace

std::string payout_notice_path(std::string_view config_path) {
  const size_t slash = config_path.find_last_of('/');
  if (slash == std::string_view::npos) return kPayoutNoticeFileName;
  // The slash stays with the directory part, so "/gateway.json" gives a notice in the root
  // directory.
  return std::string(config_path.substr(0, slash + 1)) + kPayoutNoticeFileName;
}

Json read_payout_change_notice(std::string_view config_path) {
  auto text = read_config_text(payout_notice_path(config_path));
  if (!text) return nullptr;
  Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? Json(nullptr) : parsed;
}

void delete_payout_change_notice(std::string_view config_path) { ::unlink(payout_notice_path(config_path).c_str()); }

void record_payout_change(std::string_view config_path, std::string_view running, std::string_view submitted,
                          uint64_t now_unix) {
  const std::string_view next = trim_unicode(submitted);
  if (next.empty() || next == running) return;
  const Json notice = read_payout_change_notice(config_path);
  // Starts from the running address and gives way to the "from" of a pending notice. After A to B,
  // a change from B to C therefore still records A.
  std::string from(running);
  if (notice.is_object()) {
    auto it = notice.find("from");
    if (it != notice.end() && it->is_string()) from = it->get<std::string>();
  }
  // Without a usable earlier "from", `from` equals `running`, which `next` was already found to
  // differ from. This branch is therefore reached only when a pending change is undone.
  if (next == from) {
    KLOG_WARN(kApiTarget,
              "PAYOUT ADDRESS CHANGED from {} back to {} (the original address; the change notice is cleared)", running,
              next);
    delete_payout_change_notice(config_path);
    return;
  }
  KLOG_WARN(kApiTarget, "PAYOUT ADDRESS CHANGED from {} to {} (saved from this PC's dashboard)", running, next);
  Json record = Json::object();
  set_member(record, "at", now_unix);
  set_member(record, "from", from);
  set_member(record, "to", std::string(next));
  const std::string path = payout_notice_path(config_path);
  // The replace handler substitutes invalid UTF-8, where the default one would throw. The indent
  // of -1 keeps the object on one line.
  if (auto err = write_notice(path, record.dump(-1, ' ', false, Json::error_handler_t::replace))) {
    KLOG_WARN(kApiTarget, "could not write the payout change notice {}: {}", path, *err);
  }
}

}  // namespace kovan_gateway::settings
