// Placeholder until the share checks land: every submission is answered as
// unknown work and counted as rejected at the connection's sent difficulty,
// so miners see a well-formed reply and the statistics stay truthful.
#include "stratum/share.h"

namespace kovan_gateway::stratum {

Flow handle_submit(StratumConnection& conn, std::string_view id, const nlohmann::ordered_json& /*params*/) {
  const uint64_t diff = conn.vardiff.sent;
  conn.with_stats([&](ClientStats& s) {
    s.rejected_count += 1;
    s.rejected_diff = s.rejected_diff > UINT64_MAX - diff ? UINT64_MAX : s.rejected_diff + diff;
  });
  if (auto r = send_reply(conn, id, ReplyError{20, "unknown-work"}, "null"); !r) return ConnectionEnd::io(r.error());
  return std::nullopt;
}

}  // namespace kovan_gateway::stratum
