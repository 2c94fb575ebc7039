// RpcClient: the gateway's client of the node's JSON-RPC 1.0 interface over
// HTTP(S). Its transport keeps connections open between calls (see
// CurlTransport); it caches no answer and logs nothing (only
// `parse_extra_block_submission_urls` warns about a bad URL); failures are
// `RpcError` values whose display texts callers log or show.
//
// Copies are cheap and meant to be handed to every thread that talks to the
// node. Copies share one authorization cell (a Mutex over the header value):
// when one copy re-reads a changed cookie file after a 401/403, every copy
// uses the new credentials. `for_wallet` starts a cell of its own from a copy
// of the current value and keeps the timeout of the client it is called on.
// The cell's lock is never held across a request.
// Each call blocks the calling thread for at most the client's timeout.
//
// Testing: every constructor takes an optional `RpcTransport` (HTTP step
// only, rpc/rpc_transport.h); pass a `ScriptedNode` (rpc/testing/scripted_node.h) to
// answer calls by method without a node. The default is libcurl.
//
// A URL may carry "user:password@"; no error text made here shows it.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/rpc_error.h"
#include "rpc/rpc_transport.h"
#include "util/result.h"
#include "util/sync.h"

namespace kovan::rpc {

using Json = nlohmann::ordered_json;

// A block held as the pieces it is written from (header, count, coinbase,
// transactions), so that a large block is sent without first being copied
// into one buffer.
using BlockPieces = std::span<const std::span<const uint8_t>>;

// Largest cookie file read; a larger file is a `Cookie` error.
inline constexpr size_t kMaxCookieBytes = size_t{64} << 10;

class RpcClient {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{10};

  // URL check only ("http://" or "https://", an authority holding a colon);
  // the URL is kept as given. Timeout 10 s, a new authorization cell.
  static Result<RpcClient, RpcError> create(std::string url, std::string authorization,
                                            std::optional<std::string> cookie_path,
                                            std::shared_ptr<RpcTransport> transport = nullptr);
  static Result<RpcClient, RpcError> with_user_pass(std::string url, std::string_view user, std::string_view password,
                                                    std::shared_ptr<RpcTransport> transport = nullptr);
  // Reads the cookie file first (its error comes before the URL check) and
  // keeps the path for re-reads after a 401/403.
  static Result<RpcClient, RpcError> with_cookie(std::string url, std::string cookie_path,
                                                 std::shared_ptr<RpcTransport> transport = nullptr);

  // A client of the node's "/wallet/<name>" endpoint: everything from the
  // first "/wallet/" on (or the trailing slashes) replaced. The name is
  // percent-encoded, so no name can change the request's path or query.
  // The timeout is this client's: a 180 s copy gives a 180 s wallet client.
  Result<RpcClient, RpcError> for_wallet(std::string_view name) const;

  // A copy with another timeout (whole seconds used, at least 1), sharing
  // the authorization cell.
  RpcClient with_timeout(std::chrono::milliseconds timeout) const;

  // A copy whose requests keep their connection open for the next one (see
  // HttpRequest::keep_connection): for the callers that follow the chain,
  // whose requests may be repeated. A wallet client (`for_wallet`) made from
  // it keeps none.
  RpcClient with_kept_connections() const;
  bool keeps_connections() const { return keep_connections_; }

  // The "result" member of the node's answer (null is a valid answer).
  Result<Json, RpcError> call(std::string_view method, Json params) const;

  // `call` for requests or answers that hold secrets (passphrases, private
  // descriptors): the request and reply texts and the strings of `params`
  // are wiped before they are freed, and no error text quotes the reply (a
  // parser's "last read" excerpt or an HTTP body could hold a key). The
  // result itself is the caller's to wipe (`wipe_json`).
  Result<Json, RpcError> call_secret(std::string_view method, Json params) const;

  // "getblocktemplate" with [{"rules": ["segwit", "blake2b"]}].
  Result<Json, RpcError> get_block_template() const;

  // The same call's HTTP reply as received, for a reader of its own (the
  // template reader reads several megabytes straight from the text). Only a
  // transport failure is an error here; `read_reply` classifies the reply
  // exactly as `call` does. The cookie retry after a 401/403 is made.
  Result<HttpReply, RpcError> call_reply(std::string_view method, const Json& params) const;
  Result<HttpReply, RpcError> get_block_template_reply() const;

  // What `call` makes of one HTTP reply: the "result" member, or the error
  // (`secret`: as `call_secret` words it, quoting nothing of the reply).
  static Result<Json, RpcError> read_reply(const HttpReply& reply, bool secret = false);

  // "submitblock" with the block as lower-case hex. None: accepted (null);
  // otherwise the node's text ("duplicate", a reason) or the compact JSON of
  // any other answer. The request is `submit_block_request_body`, written
  // while it is sent (`submit_block_streamed_body`).
  Result<std::optional<std::string>, RpcError> submit_block(std::span<const uint8_t> block) const;
  // The same for a block held as its pieces, in order.
  Result<std::optional<std::string>, RpcError> submit_block(BlockPieces pieces) const;

  const std::string& url() const { return url_; }
  std::string masked_url() const;  // user:password replaced, for messages
  const std::optional<std::string>& cookie_path() const { return cookie_path_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  std::string authorization() const;  // a copy of the current value
  bool shares_authorization_with(const RpcClient& other) const { return auth_ == other.auth_; }

 private:
  RpcClient(std::string url, std::string authorization, std::optional<std::string> cookie_path,
            std::shared_ptr<RpcTransport> transport);
  // `call` with the request text already made (with the cookie retry).
  // `secret`: as `call_secret` does.
  Result<Json, RpcError> call_with_body(std::string body, bool secret = false) const;
  // The same, without classifying the (last) reply; the request is kept for
  // the retry (a secret one's first reply is wiped when a retry follows).
  Result<HttpReply, RpcError> exchange_with_retry(HttpRequest& req, bool secret) const;
  // One HTTP exchange with the current authorization.
  Result<HttpReply, RpcError> exchange(HttpRequest& request) const;

  std::string url_;
  std::optional<std::string> cookie_path_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
  bool keep_connections_ = false;
  std::shared_ptr<Mutex<std::string>> auth_;
  std::shared_ptr<RpcTransport> transport_;
};

// The compact request text: {"jsonrpc":"1.0","id":"kovan","method":…,"params":…}.
std::string request_body(std::string_view method, const Json& params);

// The same bytes as `request_body`, written into one buffer sized up front
// when `params` is a flat array (the passphrase calls), so that no partial
// copy of a secret is left in freed memory by a growing string.
std::string secret_request_body(std::string_view method, const Json& params);

// The compact JSON text of `value` (keys in order, as the JSON writer makes
// it), written into one buffer sized up front when `value` is a flat object
// or array of valid UTF-8 strings and scalars: for replies that carry a
// secret (a wallet backup). Anything else goes through the JSON writer.
std::string secret_json_text(const Json& value);

// The "submitblock" request text, the same bytes as
// request_body("submitblock", [lower-case hex of block]) but written straight
// from the block: the hex needs no escaping, and a 4 MB block sent through
// the JSON writer (a copy into a value, another into the request, then a
// character-by-character escape of 8 MB) would hold a found block back by
// tens of milliseconds.
std::string submit_block_request_body(std::span<const uint8_t> block);

// The same bytes as a body written while it is sent: the hex of each part
// of the block is made as the transport asks for it. `block` must outlive
// the request.
StreamedBody submit_block_streamed_body(std::span<const uint8_t> block);
// The same for the concatenation of `pieces` (their bytes must outlive the
// request; the list itself is copied).
StreamedBody submit_block_streamed_body(BlockPieces pieces);

// "Basic " + Base64(user ":" password), standard alphabet with padding.
std::string basic_auth(std::string_view user, std::string_view password);

// (user, password) from a cookie file: trimmed, split at the first colon.
Result<std::pair<std::string, std::string>, RpcError> read_cookie(const std::string& path);

// "http[s]://[user[:pass]@]host[:port][/path]" -> a client whose URL has no
// credentials (they become its Basic authorization) and always a port (80 or
// 443 when none is given). None for another scheme or an empty host.
std::optional<RpcClient> parse_node_url(std::string_view text, std::shared_ptr<RpcTransport> transport = nullptr);

// `parse_node_url` over each text in order; a text that gives no client is
// logged at warn (target "kovan_gateway::stratum", credentials masked) and
// left out.
std::vector<RpcClient> parse_extra_block_submission_urls(const std::vector<std::string>& urls,
                                                         std::shared_ptr<RpcTransport> transport = nullptr);

// A URL with any "user:password@" part replaced by "***@", for messages.
std::string mask_node_url(std::string_view url);

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~.
std::string percent_encode(std::string_view text);

// Overwrites every string inside `value` (keys included) with zero bytes
// and leaves it null: for results and parameters that held secrets.
void wipe_json(Json& value);

// Overwrites the characters of `text` with zero bytes and empties it.
void wipe_string(std::string& text);

}  // namespace kovan::rpc
