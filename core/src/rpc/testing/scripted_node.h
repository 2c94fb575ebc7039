// ScriptedNode: an in-memory node for unit tests of code that talks to the
// node through `RpcClient`. It plugs in as the client's transport, so the
// real envelope, reply classification and error texts run; the test decides
// the answer per method:
//
//   auto node = std::make_shared<rpc::ScriptedNode>();
//   node->reply("getbestblockhash", rpc::NodeReply::result("00ab…"));
//   node->push("submitblock", rpc::NodeReply::error(-25, "bad-prevblk"));  // once
//   node->on("getblock", [](const rpc::NodeCall& c) { return rpc::NodeReply::result(...); });
//   rpc::RpcClient client = node->client();
//   ... node->calls() ...   // every call seen, in order
//
// Answer order per call: the oldest pushed one-shot reply of the method, else
// the handler, else the fixed reply, else the node's "Method not found"
// (-32601, HTTP 404). Handlers run on the caller's thread without the node's
// lock held. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rpc/rpc_client.h"
#include "rpc/rpc_transport.h"
#include "util/sync.h"

namespace kovan::rpc {

struct NodeCall {
  std::string url;
  std::string wallet;  // decoded name after "/wallet/", empty otherwise
  std::string authorization;
  std::string method;
  Json params;
  std::string body;  // the request text as sent
  long timeout_seconds = 0;
};

struct NodeReply {
  enum class Kind { Result, Error, Raw, Transport };
  Kind kind = Kind::Result;
  Json value;             // Result: the result; Error: the error object
  uint16_t status = 200;  // HTTP status (Result 200, Error 500 unless given)
  std::string raw;        // Raw: the body sent as is; Transport: the error text

  static NodeReply result(Json value);
  static NodeReply error(int code, std::string message, uint16_t status = 500);
  static NodeReply raw_body(uint16_t status, std::string body);
  static NodeReply transport(std::string text);
};

class ScriptedNode final : public RpcTransport, public std::enable_shared_from_this<ScriptedNode> {
 public:
  using Handler = std::function<NodeReply(const NodeCall&)>;

  void reply(const std::string& method, NodeReply reply);
  void push(const std::string& method, NodeReply reply);
  void on(const std::string& method, Handler handler);

  std::vector<NodeCall> calls() const;
  size_t count(const std::string& method) const;
  void clear_calls();

  // A client on this node ("user"/"pass" Basic credentials by default).
  RpcClient client(std::string url = "http://127.0.0.1:8332");

  Result<HttpReply, std::string> post(const HttpRequest& request) override;

 private:
  struct State {
    std::map<std::string, std::deque<NodeReply>> queued;
    std::map<std::string, NodeReply> fixed;
    std::map<std::string, Handler> handlers;
    std::vector<NodeCall> calls;
  };
  mutable Mutex<State> state_;
};

}  // namespace kovan::rpc
