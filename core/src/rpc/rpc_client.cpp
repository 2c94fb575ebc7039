/*
 * Talks JSON-RPC to a node over HTTP: it builds request texts, sends them through an RpcTransport
 * and sorts each reply into a result or a kind of error. Calls pass through exchange_with_retry,
 * which may re-read the cookie file once after a 401 or 403, and most then go to read_reply.
 * Copies of a client share one mutex-guarded authorization string, so a refresh made by one serves
 * the others. Calls marked secret build their text in a presized buffer, wipe request and reply
 * bodies, and keep reply text out of transport-independent error messages.
 */
#include "rpc/rpc_client.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "util/hex.h"
#include "util/io_error.h"
#include "util/log.h"
#include "util/text.h"

namespace kovan::rpc {

namespace {

constexpr std::string_view kWalletPath = "/wallet/";

// Replaces each maximal invalid subpart of a UTF-8 sequence with U+FFFD, the
// way a lenient text decoder does, so a node's reply can always be shown.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t need = 0;
    // lo and hi bound only the first continuation byte. The narrowed ranges refuse overlong forms
    // after E0 and F0, surrogates after ED, and values above U+10FFFF after F4.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t j = i + 1;
    size_t got = 0;
    if (need > 0) {
      while (got < need && j < n) {
        unsigned char cc = s[j];
        unsigned char l = got == 0 ? lo : 0x80;
        unsigned char h = got == 0 ? hi : 0xBF;
        // The byte that breaks the sequence is not consumed, since it may begin the next
        // character.
        if (cc < l || cc > h) break;
        ++got;
        ++j;
      }
    }
    if (need > 0 && got == need) {
      out.append(in.substr(i, need + 1));
    } else {
      // One mark stands for the lead byte and the continuation bytes accepted so far: E2 82 41
      // becomes one U+FFFD and then "A". A byte that cannot lead a sequence is replaced alone.
      out.append("\xEF\xBF\xBD");
    }
    i = j;
  }
  return out;
}

// UTF-8 validity with a fast run over plain ASCII, eight bytes at a time: a
// node's reply is megabytes of ASCII in the common case.
bool valid_utf8(std::string_view text) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    // memcpy reads the eight bytes without needing the text to be aligned.
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  // All bytes before i are ASCII, so i lies on a character boundary and the full check can start
  // there. It also covers a tail shorter than eight bytes.
  return is_valid_utf8(text.substr(i));
}

// The replace handler makes dump substitute invalid UTF-8 where the default handler would throw.
std::string whole_text_of(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool url_ok(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  return !authority.empty() && authority.find(':') != std::string_view::npos;
}

}  // namespace

std::string mask_node_url(std::string_view url) { return kovan::mask_url_userinfo(url); }

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Reading bytes as unsigned keeps c >> 4 within 0 to 15 for bytes of 0x80 and above. As an
  // example, "a/b" becomes "a%2Fb".
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void wipe_string(std::string& text) {
  // The bytes are zeroed before clear, which only resets the length and would leave them in the
  // buffer.
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

void wipe_json(Json& value) {
  // An explicit stack: a reply's nesting must not exhaust the call stack.
  // Keys are left alone: they are names chosen by the protocol, not secrets.
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      // get_ref reaches the string inside the value; a get would wipe only a copy.
      wipe_string(v->get_ref<std::string&>());
    } else if (v->is_array() || v->is_object()) {
      // These pointers stay valid because no container is resized or freed until the stack is
      // empty.
      for (auto& e : *v) todo.push_back(&e);
    }
  }
  // Every string is wiped before the containers are freed.
  value = nullptr;
}

namespace {

// Appends `text` as a JSON string the way the JSON writer does (short
// escapes for the usual controls, \u00XX for the others, UTF-8 kept).
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string secret_request_body(std::string_view method, const Json& params) {
  static constexpr std::string_view kHead = R"({"jsonrpc":"1.0","id":"kovan","method":)";
  static constexpr std::string_view kParams = R"(,"params":)";
  // Only flat arrays of valid UTF-8 strings and scalars are written here;
  // anything else holds no secret of ours and goes through the JSON writer.
  bool flat = params.is_array() && is_valid_utf8(method);
  size_t bound = kHead.size() + kParams.size() + 8 + 6 * method.size();
  if (flat) {
    for (const auto& p : params) {
      if (p.is_string()) {
        const auto& text = p.get_ref<const std::string&>();
        flat = flat && is_valid_utf8(text);
        // The 3 is for two quotes and a comma: "ab" reserves 15 characters and uses at most 5.
        bound += 6 * text.size() + 3;
      } else if (p.is_structured()) {
        flat = false;
      } else {
        // Leaves room for a number, boolean or null with its comma.
        bound += 32;
      }
    }
  }
  if (!flat) return request_body(method, params);
  // Written into one buffer sized up front, so no growing copy of a
  // passphrase is left behind in freed memory.
  std::string out;
  out.reserve(bound);
  out.append(kHead);
  append_json_string(out, method);
  out.append(kParams);
  out.push_back('[');
  bool first = true;
  for (const auto& p : params) {
    if (!first) out.push_back(',');
    first = false;
    if (p.is_string()) {
      append_json_string(out, p.get_ref<const std::string&>());
    } else {
      out.append(whole_text_of(p));
    }
  }
  out.append("]}");
  return out;
}

// Works like secret_request_body, for one flat object or array: the first pass checks the content
// and adds up an upper bound, the second writes into a buffer of that size. A scalar, a nested
// container or invalid UTF-8 goes to the JSON writer.
std::string secret_json_text(const Json& value) {
  bool flat = value.is_object() || value.is_array();
  size_t bound = 2;
  if (flat) {
    for (auto it = value.begin(); flat && it != value.end(); ++it) {
      if (value.is_object()) {
        flat = is_valid_utf8(it.key());
        // The 3 covers the key's quotes and its colon; the value's own quotes and comma are
        // counted below.
        bound += 6 * it.key().size() + 3;
      }
      if (it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        flat = flat && is_valid_utf8(text);
        bound += 6 * text.size() + 3;
      } else if (it->is_structured()) {
        flat = false;
      } else {
        bound += 32;
      }
    }
  }
  if (!flat) return whole_text_of(value);
  std::string out;
  out.reserve(bound);
  out.push_back(value.is_object() ? '{' : '[');
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out.push_back(',');
    first = false;
    if (value.is_object()) {
      append_json_string(out, it.key());
      out.push_back(':');
    }
    if (it->is_string()) {
      append_json_string(out, it->get_ref<const std::string&>());
    } else {
      out.append(whole_text_of(*it));
    }
  }
  out.push_back(value.is_object() ? '}' : ']');
  return out;
}

std::string request_body(std::string_view method, const Json& params) {
  Json req = Json::object();
  req["jsonrpc"] = "1.0";
  req["id"] = "kovan";
  req["method"] = std::string(method);
  req["params"] = params;
  return whole_text_of(req);
}

namespace {

// The head ends with the opening quote of the block string and the tail begins with the closing
// one. Hexadecimal digits need no escaping, so they can be placed between the two as they are.
constexpr std::string_view kSubmitHead = R"({"jsonrpc":"1.0","id":"kovan","method":"submitblock","params":[")";
constexpr std::string_view kSubmitTail = R"("]})";

// One digit of the byte at `byte`: its first (high) or second.
char hex_digit_of(uint8_t byte, bool second) {
  char pair[2];
  // write_hex writes whole bytes, so a range that begins or ends in the middle of a byte takes its
  // single digit from this pair.
  kovan::write_hex(std::span<const uint8_t>(&byte, 1), pair);
  return pair[second ? 1 : 0];
}

}  // namespace

// fill keeps no position of its own: it writes whatever range it is asked for, so a body can be
// sent again from offset 0. It copies the list of spans but not the block bytes, which must
// outlive the returned body.
StreamedBody submit_block_streamed_body(BlockPieces pieces) {
  // Where each piece's digits start, and the digits in all.
  std::vector<uint64_t> starts;
  starts.reserve(pieces.size() + 1);
  uint64_t digits = 0;
  for (const auto& piece : pieces) {
    starts.push_back(digits);
    digits += 2 * uint64_t{piece.size()};
  }
  // The closing entry gives the last piece an end and holds the total. Pieces of 2, 0 and 3 bytes
  // give starts of 0, 4, 4 and 10.
  starts.push_back(digits);
  StreamedBody body;
  body.size = kSubmitHead.size() + digits + kSubmitTail.size();
  body.fill = [pieces = std::vector<std::span<const uint8_t>>(pieces.begin(), pieces.end()),
               starts = std::move(starts)](uint64_t offset, std::span<char> out) {
    const uint64_t hex_end = kSubmitHead.size() + starts.back();
    char* to = out.data();
    uint64_t at = offset;
    // The range must lie within body.size, because the last loop indexes the tail by position
    // alone.
    const uint64_t end = offset + out.size();
    // Head, hexadecimal, tail: each written as far as `out` reaches.
    for (; at < end && at < kSubmitHead.size(); ++at) *to++ = kSubmitHead[at];
    if (at < end && at < hex_end) {
      uint64_t digit = at - kSubmitHead.size();
      const uint64_t stop = std::min(end, hex_end) - kSubmitHead.size();
      // The piece holding the first digit asked for; empty pieces are passed over.
      size_t p = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), digit) - starts.begin()) - 1;
      while (digit < stop) {
        const std::span<const uint8_t> piece = pieces[p];
        uint64_t local = digit - starts[p];
        // Positions in here count digits from the start of this piece. For a 3-byte piece starting
        // at 4, digits 5 to 8 give local 1 and local_stop 5: the second digit of byte 0, all of
        // byte 1, then the first digit of byte 2.
        const uint64_t local_stop = std::min(stop, starts[p + 1]) - starts[p];
        if (local % 2 == 1) {  // the second digit of a byte begun before
          *to++ = hex_digit_of(piece[local / 2], true);
          ++local;
        }
        const uint64_t whole = (local_stop - local) / 2;
        kovan::write_hex(piece.subspan(local / 2, whole), to);
        to += 2 * whole;
        local += 2 * whole;
        if (local < local_stop) {  // the first digit of a byte finished later
          *to++ = hex_digit_of(piece[local / 2], false);
          ++local;
        }
        // Either the request is filled or this is the start of the next piece. An empty piece
        // writes nothing and leaves digit unchanged.
        digit = starts[p] + local;
        ++p;
      }
      at = kSubmitHead.size() + digit;
    }
    for (; at < end; ++at) *to++ = kSubmitTail[at - hex_end];
  };
  return body;
}

StreamedBody submit_block_streamed_body(std::span<const uint8_t> block) {
  const std::span<const uint8_t> one[] = {block};
  // The local array may go out of scope after the return, because the body has copied its span;
  // the block itself must stay alive.
  return submit_block_streamed_body(BlockPieces(one));
}

std::string submit_block_request_body(std::span<const uint8_t> block) {
  const std::string_view kHead = kSubmitHead;
  const std::string_view kTail = kSubmitTail;
  // The size is exact, two digits for each byte, so the three writes below fill the buffer with
  // nothing left over.
  std::string body(kHead.size() + 2 * block.size() + kTail.size(), '\0');
  char* out = std::copy(kHead.begin(), kHead.end(), body.data());
  kovan::write_hex(block, out);
  out += 2 * block.size();
  std::copy(kTail.begin(), kTail.end(), out);
  return body;
}

std::string basic_auth(std::string_view user, std::string_view password) {
  std::string plain;
  // Reserving the full length keeps the appends from reallocating, which would leave part of the
  // password in freed memory that the wipe below cannot reach.
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user);
  plain.push_back(':');
  plain.append(password);
  // This length counts the terminating NUL: "u:p" needs 5, for "dTpw" and the NUL.
  const size_t len = sodium_base64_ENCODED_LEN(plain.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string b64(len, '\0');
  sodium_bin2base64(b64.data(), len, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(len - 1);  // drop the terminating NUL
  sodium_memzero(plain.data(), plain.size());
  return "Basic " + b64;
}

Result<std::pair<std::string, std::string>, RpcError> read_cookie(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(RpcError::io(IoError::last_os().display()));
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      // The error is taken before close, which may overwrite errno.
      IoError e = IoError::last_os();
      ::close(fd);
      return Err(RpcError::io(e.display()));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so a wrong path to a huge or endless file stops at most one buffer
    // past the limit.
    if (text.size() > kMaxCookieBytes) {
      ::close(fd);
      return Err(RpcError::cookie(fmt::format("{} is not a cookie file: larger than {} bytes", path, kMaxCookieBytes)));
    }
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return Err(RpcError::io("stream did not contain valid UTF-8"));
  std::string_view t = trim(text);
  // The first colon divides the two, so a password may contain colons: "a:b:c" gives "a" and
  // "b:c".
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) {
    return Err(RpcError::cookie(fmt::format("{} is not a cookie file: expected user:password", path)));
  }
  return std::pair<std::string, std::string>(std::string(t.substr(0, colon)), std::string(t.substr(colon + 1)));
}

// The authorization sits behind a shared pointer so that copies of the client see the same
// refreshed value. A null transport selects the default one.
RpcClient::RpcClient(std::string url, std::string authorization, std::optional<std::string> cookie_path,
                     std::shared_ptr<RpcTransport> transport)
    : url_(std::move(url)),
      cookie_path_(std::move(cookie_path)),
      auth_(std::make_shared<Mutex<std::string>>(std::move(authorization))),
      transport_(transport ? std::move(transport) : default_transport()) {}

Result<RpcClient, RpcError> RpcClient::create(std::string url, std::string authorization,
                                              std::optional<std::string> cookie_path,
                                              std::shared_ptr<RpcTransport> transport) {
  // The factories come through here, as the constructor itself does not check the URL.
  if (!url_ok(url)) return Err(RpcError::invalid_url(url));
  return RpcClient(std::move(url), std::move(authorization), std::move(cookie_path), std::move(transport));
}

Result<RpcClient, RpcError> RpcClient::with_user_pass(std::string url, std::string_view user, std::string_view password,
                                                      std::shared_ptr<RpcTransport> transport) {
  return create(std::move(url), basic_auth(user, password), std::nullopt, std::move(transport));
}

Result<RpcClient, RpcError> RpcClient::with_cookie(std::string url, std::string cookie_path,
                                                   std::shared_ptr<RpcTransport> transport) {
  // An unreadable cookie fails here, before a client exists. The path is kept as well, for the
  // re-read after a refusal.
  auto cookie = read_cookie(cookie_path);
  if (!cookie) return Err(std::move(cookie).error());
  std::string auth = basic_auth(cookie->first, cookie->second);
  return create(std::move(url), std::move(auth), std::move(cookie_path), std::move(transport));
}

Result<RpcClient, RpcError> RpcClient::for_wallet(std::string_view name) const {
  std::string_view base = url_;
  if (size_t at = base.find(kWalletPath); at != std::string_view::npos) base = base.substr(0, at);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = std::string(base) + std::string(kWalletPath) + percent_encode(name);
  // The new client starts from the current authorization but holds it in its own mutex, so later
  // refreshes are not shared with this client. With the same cookie path it can make its own.
  auto wallet = create(std::move(url), authorization(), cookie_path_, transport_);
  if (wallet) wallet->timeout_ = timeout_;
  return wallet;
}

RpcClient RpcClient::with_timeout(std::chrono::milliseconds timeout) const {
  // The copy still shares the authorization and the transport; this client keeps its old timeout.
  RpcClient copy = *this;
  copy.timeout_ = timeout;
  return copy;
}

RpcClient RpcClient::with_kept_connections() const {
  RpcClient copy = *this;
  copy.keep_connections_ = true;
  return copy;
}

std::string RpcClient::masked_url() const { return mask_node_url(url_); }

// Returns a copy made under the lock, so the caller's string is unaffected when another thread
// refreshes the credentials.
std::string RpcClient::authorization() const { return *lock_or_recover(*auth_); }

Result<Json, RpcError> RpcClient::call(std::string_view method, Json params) const {
  return call_with_body(request_body(method, params));
}

Result<Json, RpcError> RpcClient::call_secret(std::string_view method, Json params) const {
  std::string body = secret_request_body(method, params);
  // The body has to be built before the parameters are wiped. They arrive by value, so a caller
  // who wants no copy left behind must move them in.
  wipe_json(params);
  return call_with_body(std::move(body), true);
}

namespace {

// Wipes a text that held a secret when it goes out of scope.
struct Wipe {
  std::string& text;
  bool on;
  ~Wipe() {
    if (on) wipe_string(text);
  }
};

}  // namespace

Result<Json, RpcError> RpcClient::call_with_body(std::string body, bool secret) const {
  HttpRequest req;
  req.body = std::move(body);
  // Declared after req, so it is destroyed first, while req.body still exists. It runs on each
  // return path, failures included.
  const Wipe wipe_body{req.body, secret};
  auto reply = exchange_with_retry(req, secret);
  if (!reply) return Err(std::move(reply).error());
  const Wipe wipe_reply{reply->body, secret};
  // The parsed result is handed over unwiped; clearing it is up to the caller.
  return read_reply(*reply, secret);
}

// Returns the reply unread, so an HTTP error status or a node error object still counts as success
// here; only a failed exchange is an error.
Result<HttpReply, RpcError> RpcClient::call_reply(std::string_view method, const Json& params) const {
  HttpRequest req;
  req.body = request_body(method, params);
  return exchange_with_retry(req, false);
}

Result<HttpReply, RpcError> RpcClient::exchange_with_retry(HttpRequest& req, bool secret) const {
  // One request, kept for the retry: a block's text is not made again.
  req.url = url_;
  // Whole seconds, cut down but never below 1: 1500 ms and 200 ms both give 1.
  req.timeout_seconds = std::max<long>(1, static_cast<long>(timeout_.count() / 1000));
  req.keep_connection = keep_connections_;
  auto first = exchange(req);
  // Without a cookie path the credentials are fixed and there is nothing to read again.
  if (!first.ok() || !cookie_path_) return first;
  // Only a reply that reads as an HTTP 401/403 error (not one carrying a
  // node error object) retries with a re-read cookie.
  if (first->status != 401 && first->status != 403) return first;
  auto classified = read_reply(*first, secret);
  if (classified.ok() || classified.error().kind != RpcErrorKind::Http) return first;
  auto cookie = read_cookie(*cookie_path_);
  // When the cookie cannot be read, the caller gets the node's refusal rather than the file error.
  if (!cookie) return first;
  std::string fresh = basic_auth(cookie->first, cookie->second);
  {
    auto guard = lock_or_recover(*auth_);
    if (*guard == fresh) return first;
    *guard = std::move(fresh);
  }
  // The first reply is about to be dropped and does not reach the caller's wipe, so it is cleared
  // here.
  if (secret) wipe_string(first->body);
  // This second answer is returned whatever its status, so a call sends at most two requests.
  return exchange(req);
}

Result<HttpReply, RpcError> RpcClient::exchange(HttpRequest& req) const {
  // Read afresh for each attempt, which is how the retry picks up the new credentials. The lock is
  // released before the request is sent.
  req.authorization = authorization();
  auto reply = transport_->post(req);
  if (!reply) return Err(RpcError::transport(std::move(reply).error()));
  return std::move(reply).value();
}

Result<Json, RpcError> RpcClient::read_reply(const HttpReply& reply, bool secret) {
  const uint16_t status = reply.status;
  // A template answer is several megabytes: it is read where it lies, and
  // copied only to repair bytes that are not UTF-8.
  std::string repaired;
  // whole and text are views into reply.body or repaired, so neither string may change while they
  // are in use.
  std::string_view whole = reply.body;
  if (!valid_utf8(whole)) {
    repaired = utf8_lossy(whole);
    whole = repaired;
  }
  const std::string_view text = trim(whole);

  Json parsed;
  try {
    parsed = Json::parse(text);
  } catch (const std::exception& e) {
    if (secret) {
      // The parser's message can quote part of the input, so a secret reply gets a fixed text
      // instead.
      if (status == 200) return Err(RpcError::malformed("the reply is not JSON (not shown: it may hold secrets)"));
      return Err(RpcError::http(status, "(reply not shown: it may hold secrets)"));
    }
    if (status == 200) return Err(RpcError::malformed(e.what()));
    return Err(RpcError::http(status, std::string(text)));
  }
  // Declared once parsed is filled, so the wipe covers each return below, the error ones too.
  struct WipeParsed {
    Json& value;
    bool on;
    ~WipeParsed() {
      if (on) wipe_json(value);
    }
  } wipe_parsed{parsed, secret};
  if (parsed.is_object()) {
    auto error = parsed.find("error");
    // A node error takes precedence over the HTTP status, since nodes may send one with a status
    // other than 200. An error member that is null counts as none.
    if (error != parsed.end() && !error->is_null()) return Err(RpcError::node(whole_text_of(*error)));
  }
  if (status == 200) {
    if (parsed.is_object()) {
      auto result = parsed.find("result");
      // The move leaves null behind in parsed, so the wipe guard does not touch the result being
      // returned.
      if (result != parsed.end()) return std::move(*result);
    }
    return Err(RpcError::malformed("response carries neither result nor error"));
  }
  if (secret) return Err(RpcError::http(status, "(reply not shown: it may hold secrets)"));
  return Err(RpcError::http(status, std::string(text)));
}

namespace {

Json block_template_params() {
  Json rules = Json::object();
  // Calling array() keeps a brace list of two strings from being read as a key and value. The
  // parameters come out as [{"rules":["segwit","blake2b"]}].
  rules["rules"] = Json::array({"segwit", "blake2b"});
  return Json::array({rules});
}

}  // namespace

Result<Json, RpcError> RpcClient::get_block_template() const {
  return call("getblocktemplate", block_template_params());
}

Result<HttpReply, RpcError> RpcClient::get_block_template_reply() const {
  return call_reply("getblocktemplate", block_template_params());
}

Result<std::optional<std::string>, RpcError> RpcClient::submit_block(std::span<const uint8_t> block) const {
  // The array only has to last until submit_block returns, because the exchange, with its retry,
  // is finished by then.
  const std::span<const uint8_t> one[] = {block};
  return submit_block(BlockPieces(one));
}

Result<std::optional<std::string>, RpcError> RpcClient::submit_block(BlockPieces pieces) const {
  HttpRequest req;
  // The hexadecimal text is produced as it is sent, so a large block is not held a second time at
  // twice its size.
  req.streamed = submit_block_streamed_body(pieces);
  auto reply = exchange_with_retry(req, false);
  if (!reply) return Err(std::move(reply).error());
  auto r = read_reply(*reply);
  if (!r) return Err(std::move(r).error());
  // Null becomes an empty optional, a string is passed on as the node's answer, and other JSON is
  // returned as text. An error means that the call itself failed.
  if (r->is_null()) return std::optional<std::string>();
  if (r->is_string()) return std::optional<std::string>(r->get<std::string>());
  return std::optional<std::string>(whole_text_of(*r));
}

std::optional<RpcClient> parse_node_url(std::string_view text, std::shared_ptr<RpcTransport> transport) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = text.substr(0, sep);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  std::string_view user, password;
  // The last "@" ends the credentials, so a password may contain one: u:p@q@h:1 gives the password
  // p@q and the host h:1.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    size_t colon = info.find(':');
    // Without a colon the whole text is the user and the password stays empty.
    user = info.substr(0, colon);
    if (colon != std::string_view::npos) password = info.substr(colon + 1);
    rest = rest.substr(at + 1);
  }
  std::string_view host = rest;
  std::string path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    host = rest.substr(0, slash);
    path = "/" + std::string(rest.substr(slash + 1));
  }
  if (host.empty()) return std::nullopt;
  std::string_view after_bracket = host;
  // The colons inside an IPv6 address are not a port separator, so only the text after the bracket
  // is searched: [::1] gets a default port, [::1]:81 keeps its own.
  if (size_t br = host.rfind(']'); br != std::string_view::npos) after_bracket = host.substr(br + 1);
  std::string url = std::string(scheme) + "://" + std::string(host);
  // The port is spelled out because create refuses an authority without a colon.
  if (after_bracket.find(':') == std::string_view::npos) url += scheme == "https" ? ":443" : ":80";
  url += path;
  auto client = RpcClient::with_user_pass(std::move(url), user, password, std::move(transport));
  if (!client) return std::nullopt;
  return std::move(client.value());
}

std::vector<RpcClient> parse_extra_block_submission_urls(const std::vector<std::string>& urls,
                                                         std::shared_ptr<RpcTransport> transport) {
  std::vector<RpcClient> out;
  for (const auto& text : urls) {
    // The accepted clients keep the order of the list and share one transport. A bad entry is
    // skipped with a warning and does not stop the rest.
    if (auto client = parse_node_url(text, transport)) {
      out.push_back(std::move(*client));
    } else {
      // The URL is masked because it may carry a password, which must not reach the log.
      KLOG_WARN("kovan_gateway::stratum",
                "extra_block_submissions url {} is not http[s]://[user:pass@]host:port; ignored",
                debug_quote(mask_node_url(text)));
    }
  }
  return out;
}

}  // namespace kovan::rpc
