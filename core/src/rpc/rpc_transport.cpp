#include "rpc/rpc_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <mutex>

namespace kovan::rpc {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::shared_ptr<RpcTransport> default_transport() {
  static const std::shared_ptr<RpcTransport> transport = std::make_shared<CurlTransport>();
  return transport;
}

namespace {

struct Sink {
  std::string body;
  size_t cap;
  bool over = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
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

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<HttpReply, std::string> CurlTransport::post(const HttpRequest& request) {
  global_init();
  // A line break would let the value add headers of its own.
  if (request.authorization.find_first_of("\r\n") != std::string::npos) {
    return Err(std::string("the authorization value holds a line break"));
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Err(std::string("could not create an HTTP client handle"));
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& line : {"Authorization: " + request.authorization,
                                  std::string("Content-Type: application/json"), std::string("Expect:")}) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Err(std::string("out of memory building the request headers"));
    (void)headers.release();
    headers.reset(next);
  }

  Sink sink{{}, max_body_};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
  // The node is reached directly: proxy settings in the environment must not
  // reroute credentials and blocks.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, std::max(1L, request.timeout_seconds));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  CURLcode rc = curl_easy_perform(h);
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) {
    return Err(fmt::format("reply body exceeds {} bytes", max_body_));
  }
  if (rc != CURLE_OK) return Err(std::string(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 0 || status > 65535) return Err(fmt::format("HTTP status {} out of range", status));
  return HttpReply{static_cast<uint16_t>(status), std::move(sink.body)};
}

}  // namespace kovan::rpc
