#include "rpc/rpc_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <iterator>
#include <mutex>

namespace kovan::rpc {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string HttpRequest::whole_body() const {
  if (!streamed) return body;
  std::string out(static_cast<size_t>(streamed->size), '\0');
  if (!out.empty()) streamed->fill(0, std::span<char>(out.data(), out.size()));
  return out;
}

std::shared_ptr<RpcTransport> default_transport() {
  static const std::shared_ptr<RpcTransport> transport(new CurlTransport(), [](RpcTransport*) {});
  return transport;
}

std::string url_origin(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t path = url.find('/', scheme_end + 3);
  return std::string(url.substr(0, path));
}

namespace {

// Download buffer of a handle: a template answer of several megabytes
// arrives in a few hundred reads instead of thousands; the same for a
// block's upload.
constexpr long kReceiveBuffer = 256L << 10;
constexpr long kSendBuffer = 256L << 10;

// Where a streamed body is read from: the body and how far it went.
struct Source {
  const StreamedBody* body;
  uint64_t offset = 0;
};

size_t on_read(char* out, size_t size, size_t count, void* user) {
  auto* src = static_cast<Source*>(user);
  const uint64_t left = src->body->size - src->offset;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(left, uint64_t{size} * count));
  if (n == 0) return 0;
  src->body->fill(src->offset, std::span<char>(out, n));
  src->offset += n;
  return n;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* src = static_cast<Source*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > src->body->size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  src->offset = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

struct Sink {
  std::string body;
  size_t cap;
  CURL* handle = nullptr;
  bool over = false;
  bool sized = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (!sink->sized) {
    // Room for the whole declared body at once, plus the spare bytes: a
    // template answer is not copied again and again as it grows.
    sink->sized = true;
    curl_off_t declared = -1;
    if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared > 0 &&
        static_cast<uint64_t>(declared) <= sink->cap) {
      sink->body.reserve(static_cast<size_t>(declared) + kReplySpareBytes);
    }
  }
  if (n > sink->cap - sink->body.size()) {
    sink->over = true;
    return 0;  // makes libcurl abort the transfer
  }
  sink->body.append(data, n);
  return n;
}

// The gateway restarts itself in place: a node connection open at that
// moment must not live on in the new program.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The options every request of a handle shares.
void set_fixed_options(CURL* h, size_t max_body) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
  // The node is reached directly: proxy settings in the environment must not
  // reroute credentials and blocks.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // One connection per handle: the handle is the unit kept warm.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
}

}  // namespace

CurlTransport::~CurlTransport() {
  auto idle = lock_or_recover(idle_);
  for (const Idle& i : *idle) curl_easy_cleanup(static_cast<CURL*>(i.handle));
  idle->clear();
}

size_t CurlTransport::idle_handles() const { return lock_or_recover(idle_)->size(); }

void* CurlTransport::take(const std::string& origin) {
  {
    auto idle = lock_or_recover(idle_);
    // The most recently used handle first: its connection is the least
    // likely to have been closed by the node.
    for (auto it = idle->rbegin(); it != idle->rend(); ++it) {
      if (it->origin == origin) {
        void* h = it->handle;
        idle->erase(std::next(it).base());
        return h;
      }
    }
  }
  CURL* h = curl_easy_init();
  if (h != nullptr) set_fixed_options(h, max_body_);
  return h;
}

void CurlTransport::give_back(const std::string& origin, void* handle) {
  {
    auto idle = lock_or_recover(idle_);
    size_t same = 0;
    for (const Idle& i : *idle) same += i.origin == origin;
    if (same < idle_per_origin_) {
      idle->push_back(Idle{origin, handle});
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<HttpReply, std::string> CurlTransport::post(const HttpRequest& request) {
  global_init();
  // A line break would let the value add headers of its own.
  if (request.authorization.find_first_of("\r\n") != std::string::npos) {
    return Err(std::string("the authorization value holds a line break"));
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& line : {"Authorization: " + request.authorization,
                                  std::string("Content-Type: application/json"), std::string("Expect:")}) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Err(std::string("out of memory building the request headers"));
    (void)headers.release();
    headers.reset(next);
  }

  // Handles of requests that keep no connection are pooled apart, so that
  // they never take the place of a kept one.
  const std::string origin = url_origin(request.url) + (request.keep_connection ? "" : " (not kept)");
  auto* h = static_cast<CURL*>(take(origin));
  if (h == nullptr) return Err(std::string("could not create an HTTP client handle"));

  Sink sink{{}, max_body_, h};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  Source source{request.streamed ? &*request.streamed : nullptr};
  if (request.streamed) {
    // No fields: the body comes from the read function as it is sent.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &source);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.streamed->size));
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, request.keep_connection ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, request.keep_connection ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, std::max(1L, request.timeout_seconds));
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this request may outlive it in the kept handle.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, nullptr);
  std::string error = rc == CURLE_OK ? std::string() : std::string(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  give_back(origin, h);

  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) {
    return Err(fmt::format("reply body exceeds {} bytes", max_body_));
  }
  if (rc != CURLE_OK) return Err(std::move(error));
  if (status < 0 || status > 65535) return Err(fmt::format("HTTP status {} out of range", status));
  return HttpReply{static_cast<uint16_t>(status), std::move(sink.body)};
}

}  // namespace kovan::rpc
