/*
 * Fetches a URL over https in bounded memory, handing the body to a sink piece by piece. Each hop
 * of a redirect chain is a separate libcurl request with its own Transfer record, which the header
 * and body callbacks fill while the request runs. A callback can stop libcurl only by returning a
 * short count, so it notes the reason in that record, and get() reads those notes before it looks
 * at libcurl's own result code.
 */
#include "update/download.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "update/manifest.h"

namespace kovan_gateway::update {

kovan::Result<std::string, std::string> download_limited(Downloader& downloader, const std::string& url, uint64_t cap) {
  std::string body;
  auto failure = downloader.get(url, cap, [&](std::string_view chunk) -> std::optional<std::string> {
    body.append(chunk);
    return std::nullopt;
  });
  // What arrived before the failure is dropped; a caller never sees a partial body.
  if (failure) return kovan::Err(std::move(*failure));
  return body;
}

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks of one request saw.
struct Transfer {
  CURL* handle = nullptr;
  const BodySink* sink = nullptr;
  uint64_t cap = 0;
  uint64_t received = 0;
  size_t status_line_bytes = 0;
  // Summed over all header lines of one request and not reset by a new status line, so interim
  // responses count towards the same limit.
  size_t header_bytes = 0;
  bool headers_too_large = false;
  bool body_too_large = false;
  bool not_ok = false;  // a body of an answer other than 200: left unread
  std::optional<std::string> sink_error;
  std::string location;  // of the last response
};

std::string_view trim_header_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

// Compares ASCII letters without regard to case. Only the line is folded, so the name must be
// passed in lower case.
bool starts_with_name(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // libcurl hands over one complete header line per call, without a terminating null, so the
  // length must come from n.
  std::string_view line(data, n);
  // Each response (an interim one too) starts with its status line.
  if (line.substr(0, 5) == "HTTP/") {
    t->status_line_bytes = n;
    t->location.clear();
    if (n > kMaxStatusLineBytes) t->headers_too_large = true;
  } else {
    t->header_bytes += n;
    if (t->header_bytes > kMaxHeaderBytes) t->headers_too_large = true;
    // The first non-empty Location of a response wins. The offset 9 is the length of "location:",
    // so "Location: /a\r\n" yields "/a" after trimming.
    if (starts_with_name(line, "location:") && t->location.empty()) {
      t->location = trim_header_value(line.substr(9));
    }
  }
  // Any count other than n makes libcurl abort the transfer.
  return t->headers_too_large ? 0 : n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long code = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    t->not_ok = true;
    return 0;
  }
  // Written as a subtraction so that the sum cannot overflow; received never exceeds cap, so the
  // difference cannot wrap. With cap 100 and 90 received, a chunk of 10 passes and one of 11 is
  // refused whole, before the sink sees it.
  if (n > t->cap - t->received) {
    t->body_too_large = true;
    return 0;
  }
  t->received += n;
  if (auto failure = (*t->sink)(std::string_view(data, n))) {
    t->sink_error = std::move(failure);
    return 0;
  }
  return n;
}

bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A Location value made absolute against the URL it answered; none when it
// is no URL. The body of the redirect is left unread, so libcurl's own
// redirect URL is not always there.
std::optional<std::string> resolve_location(const std::string& from, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return std::nullopt;
  std::string out(full);
  // The string belongs to libcurl and must be released with curl_free, after it has been copied.
  curl_free(full);
  return out;
}

// TLS and name problems name their cause in the error buffer; other errors
// use libcurl's fixed text, which holds no timings or addresses that vary
// from run to run.
std::string curl_error_text(CURLcode rc, const char* errbuf) {
  const bool tls = rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CONNECT_ERROR ||
                   rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_CERTPROBLEM;
  if (tls && errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(rc);
}

}  // namespace

std::optional<std::string> CurlDownloader::get(const std::string& url, uint64_t cap, const BodySink& sink) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Messages name the URL the caller asked for, even when a later hop failed.
  auto failed = [&](std::string_view why) { return fmt::format("download failed ({}): {}", url, why); };

  // libcurl does not copy this list, so it is kept outside the loop to outlive every request that
  // uses it.
  std::unique_ptr<curl_slist, ListDeleter> connect_to;
  if (!area_.connect_to.empty()) {
    connect_to.reset(curl_slist_append(nullptr, area_.connect_to.c_str()));
    if (!connect_to) return failed("out of memory");
  }

  std::string target = url;
  for (int redirects = 0;; ++redirects) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return failed("could not create an HTTP client handle");
    CURL* h = easy.get();
    Transfer t;
    t.handle = h;
    t.sink = &sink;
    t.cap = cap;
    // Zeroed so that an empty buffer tells curl_error_text to fall back to the fixed text.
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Redirects are followed here, one request each, so that every target
    // is checked against the release area before it is asked for.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The limit applies to one request, so a chain of redirects gets it anew at each hop.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
    // Refuses a body whose announced length is over the cap before reading it; on_body still
    // counts the bytes, since a length need not be announced.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (!area_.ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, area_.ca_file.c_str());
      // Clearing the directory leaves the configured file as the only source of CA certificates.
      curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (connect_to) {
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
      curl_easy_setopt(h, CURLOPT_PROXY, "");
    }

    const CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (t.headers_too_large) {
      return failed(fmt::format("the response headers exceed {} bytes", kMaxHeaderBytes));
    }
    if (t.sink_error) return std::move(t.sink_error);
    if (code == 200 && (t.body_too_large || rc == CURLE_FILESIZE_EXCEEDED)) {
      return fmt::format("download too large ({})", url);
    }
    // A body refused because of its status also ends in a libcurl error, but that is no transport
    // failure. A 302 with a body, for example, stops with a write error and not_ok set, and must
    // go on to the redirect handling below.
    if (rc != CURLE_OK && !t.not_ok && !(rc == CURLE_FILESIZE_EXCEEDED && code != 200)) {
      return failed(curl_error_text(rc, errbuf));
    }
    if (code == 200) return std::nullopt;

    if (!is_redirect(code) || t.location.empty()) return failed(fmt::format("HTTP {}", code));
    // Resolved against the current hop, not the original URL, since a relative Location refers to
    // the page that sent it.
    auto next = resolve_location(target, t.location);
    if (!next || !url_below_base(area_.base_url, *next)) return failed("redirected outside the download area");
    // Checked before following: with a limit of 2, the redirects seen at counts 0 and 1 are
    // followed and the one at 2 fails, so at most three requests are made.
    if (redirects == kMaxRedirects) return failed("too many redirects");
    target = std::move(*next);
  }
}

}  // namespace kovan_gateway::update
