/*
 * Turns the files beside the configuration file into a status object, and a click on the dashboard
 * into a request file plus one run of the updater. The status half reads bounded heads of files
 * and maps what is absent, cut off or malformed to null members, so it has no error to return. The
 * request half looks for the updater only after the request file has been written and closed. No
 * state is kept between calls. The short overloads supply the process's own executable path, clock
 * and PATH; the long ones take them as arguments.
 */
#include "update/request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "update/unicode.h"
#include "util/text.h"

namespace kovan_gateway::update {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProductPrefix = "Tovik QEN ORVEL";
constexpr size_t kMaxStateChars = 16;
constexpr size_t kMaxMessageChars = 400;
constexpr size_t kMaxLabelChars = 64;

// An empty directory gives the bare file name, which the system resolves against the working
// directory.
std::string join(const std::string& dir, const char* name) { return (fs::path(dir) / name).string(); }

// At most `limit` bytes from the start of the file; none when it cannot be
// opened or read.
std::optional<std::string> read_head(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(limit, '\0');
  size_t have = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the limit or the end
  // of the file.
  while (have < limit) {
    ssize_t n = ::read(fd, out.data() + have, limit - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

nlohmann::ordered_json cut_text(const nlohmann::json& doc, const char* key, size_t chars) {
  // A missing, unparsable or non-object document ends here, so the caller can pass whatever it
  // has.
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return nullptr;
  return take_chars(it->get_ref<const std::string&>(), chars);
}

}  // namespace

std::string update_directory(const std::string& config_path) {
  fs::path path(config_path);
  // A root path has no file name to strip, and an empty path names no file; both fall back to the
  // current directory.
  if (config_path.empty() || path == path.root_path()) return ".";
  return path.parent_path().string();
}

std::string keep_name_chars(std::string_view text, size_t count) {
  std::string out;
  for (char c : text) {
    // Bytes and characters are the same count here, because only ASCII is ever kept.
    if (out.size() == count) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> version_file_label(const std::string& path) {
  auto head = read_head(path, kMaxVersionFileBytes);
  // The whole head is checked, not just the first line, so bad bytes further down also cost the
  // label.
  if (!head || !kovan::is_valid_utf8(*head)) return std::nullopt;
  std::string_view line = *head;
  if (size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  line = trim_white_space(line);
  // The match is case-sensitive. "Tovik QEN ORVEL 1.4.0 (beta)" leaves "1.4.0 (beta)" after the
  // second trim, and the filter below makes it "1.4.0 beta".
  if (line.size() >= kProductPrefix.size() && line.substr(0, kProductPrefix.size()) == kProductPrefix) {
    line = trim_white_space(line.substr(kProductPrefix.size()));
  }
  std::string label = keep_name_chars(line, kMaxLabelChars);
  if (label.empty()) return std::nullopt;
  return label;
}

nlohmann::ordered_json update_status(const std::string& config_path, bool containerized,
                                     const std::optional<std::string>& executable) {
  const std::string dir = update_directory(config_path);
  struct stat st {};
  // Existence alone decides; the time inside the request is not read, and a failed stat counts as
  // not pending.
  const bool pending = ::stat(join(dir, kRequestFile).c_str(), &st) == 0;

  nlohmann::json doc;  // null: no status document
  if (auto text = read_head(join(dir, kStatusFile), kMaxStatusFileBytes); text && kovan::is_valid_utf8(*text)) {
    // With exceptions turned off, a parse failure comes back as a discarded value, which the next
    // line maps to null.
    doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) doc = nullptr;
  }

  std::optional<std::string> installed = version_file_label(join(dir, kVersionFile));
  if (!installed && executable) {
    fs::path program(*executable);
    // A bare program name has no directory to look in, and the working directory must not stand in
    // for it.
    if (program.has_parent_path()) {
      installed = version_file_label((program.parent_path() / kProgramVersionFile).string());
    }
  }

  nlohmann::ordered_json status;
  status["supported"] = !containerized;
  status["pending"] = pending;
  status["state"] = cut_text(doc, "state", kMaxStateChars);
  status["message"] = cut_text(doc, "message", kMaxMessageChars);
  status["label"] = cut_text(doc, "label", kMaxLabelChars);
  status["installed_label"] = installed ? nlohmann::ordered_json(*installed) : nlohmann::ordered_json(nullptr);
  status["at"] = nullptr;
  if (doc.is_object()) {
    // Strings, negative numbers and floating-point forms such as 1e3 leave "at" null.
    if (auto it = doc.find("at"); it != doc.end() && it->is_number_unsigned()) status["at"] = it->get<uint64_t>();
  }
  return status;
}

nlohmann::ordered_json update_status(const std::string& config_path, bool containerized) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return update_status(config_path, containerized, ec ? std::nullopt : std::optional<std::string>(exe.string()));
}

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
  while (true) {
    size_t colon = search_path.find(':');
    // Without a colon the count is npos, so the last entry is the rest of the text.
    std::string_view entry = search_path.substr(0, colon);
    // A relative entry would pick the program by the working directory.
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate = (fs::path(entry) / fs::path(name)).string();
      struct stat st {};
      // The regular-file test matters because directories usually carry execute bits too and would
      // pass access().
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

std::optional<std::string> leave_update_request(const std::string& config_path, const kovan::Clock& clock,
                                                kovan::ProcessSpawner& spawner, std::string_view search_path) {
  const std::string path = join(update_directory(config_path), kRequestFile);
  const std::string content = std::to_string(clock.unix()) + "\n";
  auto fail = [](int err) { return std::string("could not leave the update request: ") + std::strerror(err); };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);
  std::string_view left = content;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is saved first because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so this result decides whether the
  // request counts as left.
  if (::close(fd) != 0) return fail(errno);

  // A missing updater leaves the request in place; "pending" then shows it.
  if (auto program = find_program(kUpdaterTask, search_path)) {
    (void)spawner.run_quietly(*program, {kUpdaterTask});
  }
  return std::nullopt;
}

std::optional<std::string> leave_update_request(const std::string& config_path) {
  kovan::PosixSpawner spawner;
  // An unset PATH becomes an empty one, in which no program is found; the request is still
  // written.
  const char* search_path = std::getenv("PATH");
  return leave_update_request(config_path, kovan::SystemClock::instance(), spawner,
                              search_path != nullptr ? search_path : "");
}

}  // namespace kovan_gateway::update
