// The Stratum V1 line protocol of one miner connection, without sockets or
// threads: framing of received bytes into lines (with the unprocessed-input
// limit), the checks that turn one line into a request, the reply line, the
// subscribe and configure results, the 4-byte-extranonce2 decision and why a
// connection ended.
//
// Miner input is outside input: a line is checked for JSON nesting depth
// before the JSON reader sees it, so a line of "[[[[..." cannot exhaust the
// stack, and every check failure is a value, never an exception.
//
// Pure functions and plain values; safe to use from any thread. A
// `LineBuffer` belongs to one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/io_error.h"
#include "util/result.h"

namespace kovan_gateway::stratum {

// One read takes at most this many bytes.
inline constexpr size_t kReadChunk = 4096;
// More unprocessed input than this ends the connection.
inline constexpr size_t kMaxPendingInput = 50175;
// The compact JSON text of a request id may not be longer.
inline constexpr size_t kMaxIdLength = 64;
// Stratum requests nest three levels deep; anything past this is refused
// before parsing.
inline constexpr size_t kMaxJsonDepth = 32;
// The XOR constant of extranonce1.
inline constexpr uint32_t kExtranonce1Xor = 0xB10CF00D;
// Longest user agent kept from mining.subscribe, and username kept from
// mining.authorize (characters).
inline constexpr size_t kMaxUserAgent = 127;
inline constexpr size_t kMaxUsername = 191;

// Protocol end texts.
inline constexpr const char* kReadOverrun = "read buffer overrun before client command break";
inline constexpr const char* kNotAnObject = "request is not a JSON object";
inline constexpr const char* kNoMethod = "no method";
inline constexpr const char* kMethodNotString = "method is not a string";
inline constexpr const char* kEmptyMethod = "empty method";
inline constexpr const char* kNoId = "no id";
inline constexpr const char* kIdTooLong = "id too long";
inline constexpr const char* kNoParams = "no params";
inline constexpr const char* kConfigureNoList = "mining.configure without an extension list";
inline constexpr const char* kConfigureNoOptions = "mining.configure without options";

// Why a connection ended.
class ConnectionEnd {
 public:
  enum class Kind : uint8_t { Io, Protocol, Idle, Killed };

  static ConnectionEnd io(kovan::IoError error) { return ConnectionEnd(Kind::Io, std::move(error), {}); }
  static ConnectionEnd protocol(std::string text) { return ConnectionEnd(Kind::Protocol, {}, std::move(text)); }
  // `reason` is one of the fixed idle reasons ("not subscribing", ...).
  static ConnectionEnd idle(std::string reason) { return ConnectionEnd(Kind::Idle, {}, std::move(reason)); }
  static ConnectionEnd killed() { return ConnectionEnd(Kind::Killed, {}, {}); }

  Kind kind() const { return kind_; }
  const kovan::IoError& io_error() const { return io_; }
  // The protocol text or the idle reason.
  const std::string& text() const { return text_; }

  // Io: the error's text; Protocol: its text; Idle: "idle: {reason}";
  // Killed: "kill request".
  std::string display() const;
  // The variant name with its content: Io("..."), Protocol("..."),
  // Idle("..."), Killed. Texts are quoted with escapes, so miner bytes
  // cannot break the log line.
  std::string debug() const;

 private:
  ConnectionEnd(Kind kind, kovan::IoError io, std::string text)
      : kind_(kind), io_(std::move(io)), text_(std::move(text)) {}
  Kind kind_;
  kovan::IoError io_;
  std::string text_;
};

// What a request handler tells the loop: go on (none) or end.
using Flow = std::optional<ConnectionEnd>;

// Received bytes not yet consumed, split into lines at "\n".
class LineBuffer {
 public:
  // Empty, without room reserved: an idle miner's buffer holds only what
  // it sent.
  LineBuffer() = default;
  // Appends; false when more than kMaxPendingInput bytes are then pending
  // (also when the new bytes hold a line break).
  bool append(std::span<const uint8_t> bytes);
  // The bytes before the first "\n" (removed with it), or none.
  std::optional<std::string> next_line();
  size_t pending() const { return pending_.size() - start_; }

 private:
  std::vector<uint8_t> pending_;
  size_t start_ = 0;    // consumed prefix, dropped once it is half the buffer
  size_t scanned_ = 0;  // pending_[start_, scanned_) holds no "\n"
};

// A received line as text: invalid UTF-8 sequences become U+FFFD and every
// trailing "\r" is removed. An empty result is skipped by the caller.
std::string clean_line(std::string_view raw);

// True when brackets and braces outside JSON strings nest deeper than
// `limit`.
bool json_nesting_exceeds(std::string_view text, size_t limit);

struct Request {
  std::string method;
  std::string id;  // the id value as compact JSON
  nlohmann::ordered_json params;
};

// The checks of one non-empty line, in order; the error is the protocol text
// that ends the connection ("request is not a JSON object", "bad JSON: ...",
// "no method", ...). A "bad JSON" text holds the reader's fault and position
// but none of the line itself.
kovan::Result<Request, std::string> parse_request(std::string_view line);

struct ReplyError {
  int64_t code = 0;
  std::string_view text;  // a fixed ASCII word
};

inline constexpr ReplyError kMethodNotFound{-3, "Method not found"};
inline constexpr ReplyError kUnauthorizedWorker{24, "unauthorized-worker"};

// {"error":...,"id":...,"result":...} without the newline. `id` and
// `result` are compact JSON texts.
std::string reply_line(std::string_view id, const std::optional<ReplyError>& error, std::string_view result);

// (low 32 bits of the client id) ^ 0xB10CF00D.
uint32_t extranonce1_of(uint64_t client_id);
std::string extranonce1_text(uint32_t extranonce1);

// The result array of mining.subscribe: the two subscriptions, the
// extranonce1 field ("00000000" + extranonce1 in 8-byte mode) and the
// extranonce2 size (4 or 8), as compact JSON.
std::string subscribe_result(uint32_t extranonce1, bool sia4);

// The user agent of a mining.subscribe: params[0] sanitized, or "".
std::string subscribe_user_agent(const nlohmann::ordered_json& params);

// The name of a mining.authorize: params[0] when it is a string, else "NULL".
std::string authorize_name(const nlohmann::ordered_json& params);

// The first `max_chars` characters (UTF-8 code points) of a text.
std::string first_chars(std::string_view text, size_t max_chars);

// The mining.configure result object, or the protocol end text.
kovan::Result<nlohmann::ordered_json, std::string> configure_result(const nlohmann::ordered_json& params);

// Why a subscribing miner gets the 4-byte extranonce2, or none. The reasons
// are tried in order; `learned` is asked only when the first two fail (it
// renews the learned entry).
std::optional<std::string_view> sia4_reason(bool sia4_all, const std::vector<std::string>& sia4_useragents,
                                            std::string_view user_agent, const std::function<bool()>& learned,
                                            std::string_view username);

}  // namespace kovan_gateway::stratum
