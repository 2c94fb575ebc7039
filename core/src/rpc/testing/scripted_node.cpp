/*
 * Answers node requests from memory and records each one. Replies are loaded per method name; post
 * picks one and turns it into an HTTP reply with a JSON envelope or raw bytes, or into a transport
 * error. The loaded replies and the recorded calls share one lock, held only while they are read
 * or changed.
 */
#include "rpc/testing/scripted_node.h"

#include "util/hex.h"
#include "util/panic.h"

namespace kovan::rpc {

namespace {

// An escape needs two hex digits after the percent sign; otherwise the sign is copied as it
// stands. For example, "a%20b" gives 2 * 16 + 0 = 32, a space, while a trailing "%2" stays
// unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The side not in use is passed as null, so both keys are present in each envelope.
std::string envelope(const Json& result, const Json& error) {
  Json o = Json::object();
  o["result"] = result;
  o["error"] = error;
  o["id"] = "kovan";
  return o.dump();
}

}  // namespace

NodeReply NodeReply::result(Json value) { return NodeReply{Kind::Result, std::move(value), 200, {}}; }

NodeReply NodeReply::error(int code, std::string message, uint16_t status) {
  Json e = Json::object();
  e["code"] = code;
  e["message"] = std::move(message);
  return NodeReply{Kind::Error, std::move(e), status, {}};
}

NodeReply NodeReply::raw_body(uint16_t status, std::string body) {
  return NodeReply{Kind::Raw, nullptr, status, std::move(body)};
}

NodeReply NodeReply::transport(std::string text) { return NodeReply{Kind::Transport, nullptr, 0, std::move(text)}; }

void ScriptedNode::reply(const std::string& method, NodeReply reply) {
  lock_or_recover(state_)->fixed.insert_or_assign(method, std::move(reply));
}

void ScriptedNode::push(const std::string& method, NodeReply reply) {
  lock_or_recover(state_)->queued[method].push_back(std::move(reply));
}

void ScriptedNode::on(const std::string& method, Handler handler) {
  lock_or_recover(state_)->handlers.insert_or_assign(method, std::move(handler));
}

std::vector<NodeCall> ScriptedNode::calls() const { return lock_or_recover(state_)->calls; }

size_t ScriptedNode::count(const std::string& method) const {
  auto g = lock_or_recover(state_);
  size_t n = 0;
  for (const auto& c : g->calls) n += c.method == method;
  return n;
}

void ScriptedNode::clear_calls() { lock_or_recover(state_)->calls.clear(); }

RpcClient ScriptedNode::client(std::string url) {
  // shared_from_this needs the node to be owned by a shared_ptr already; on a plain local object
  // it throws std::bad_weak_ptr.
  auto c = RpcClient::with_user_pass(std::move(url), "user", "pass", shared_from_this());
  if (!c) KOVAN_PANIC("ScriptedNode::client: {}", c.error().display());
  return std::move(c.value());
}

Result<HttpReply, std::string> ScriptedNode::post(const HttpRequest& request) {
  NodeCall call;
  call.url = request.url;
  call.authorization = request.authorization;
  call.body = request.whole_body();
  call.timeout_seconds = request.timeout_seconds;
  if (size_t at = request.url.find("/wallet/"); at != std::string::npos) {
    call.wallet = percent_decode(std::string_view(request.url).substr(at + 8));
  }
  // Parsed without exceptions: a body that is not JSON leaves the method empty, and the call is
  // still recorded and answered.
  Json req = Json::parse(call.body, nullptr, false);
  if (req.is_object()) {
    if (auto m = req.find("method"); m != req.end() && m->is_string()) call.method = m->get<std::string>();
    if (auto p = req.find("params"); p != req.end()) call.params = *p;
  }

  std::optional<NodeReply> chosen;
  Handler handler;
  {
    auto g = lock_or_recover(state_);
    g->calls.push_back(call);
    // A drained queue stays in the map, so it is checked for emptiness before front() is used.
    if (auto q = g->queued.find(call.method); q != g->queued.end() && !q->second.empty()) {
      chosen = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto h = g->handlers.find(call.method); h != g->handlers.end()) {
      // Copied out so that it can run after the lock is released; a handler may then call push or
      // calls on this same node.
      handler = h->second;
    } else if (auto f = g->fixed.find(call.method); f != g->fixed.end()) {
      // Copied rather than moved, because the same reply answers later calls too.
      chosen = f->second;
    }
  }
  if (!chosen && handler) chosen = handler(call);
  if (!chosen) chosen = NodeReply::error(-32601, "Method not found", 404);

  switch (chosen->kind) {
    case NodeReply::Kind::Result:
      return HttpReply{chosen->status, envelope(chosen->value, nullptr)};
    case NodeReply::Kind::Error:
      return HttpReply{chosen->status, envelope(nullptr, chosen->value)};
    case NodeReply::Kind::Raw:
      return HttpReply{chosen->status, chosen->raw};
    case NodeReply::Kind::Transport:
      return Err(chosen->raw);
  }
  return Err(std::string("unreachable reply kind"));
}

}  // namespace kovan::rpc
