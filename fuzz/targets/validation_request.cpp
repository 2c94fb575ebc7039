// The pool's block-validation requests against a job-slot table holding jobs
// of different sizes (and empty slots, and bytes beyond the table) and a
// node whose parent-block answers vary: each request is answered or left
// silent, and every answer is a well-formed reply to the type asked that
// fits one frame.
//
// Input: byte 0 picks the node's parent-block answer, the rest is the
// request.
#include <memory>

#include "fuzz_support.h"
#include "orvel/session_testing.h"
#include "orvel/validation.h"
#include "rpc/testing/scripted_node.h"

namespace {

using namespace kovan_gateway;
using namespace kovan_gateway::orvel;
using kovan::rpc::NodeReply;

struct Table {
  Table() {
    node->on("getblock", [this](const kovan::rpc::NodeCall&) {
      switch (answer % 6) {
        case 0:
          return NodeReply::result("00abcd");
        case 1:
          return NodeReply::result("abc");
        case 2:
          return NodeReply::result(5);
        case 3:
          return NodeReply::error(-5, "Block not found");
        case 4:
          return NodeReply::raw_body(200, "not json");
        default:
          return NodeReply::result("");
      }
    });
    shared = OrvelShared::create(10, 64, TemplateSignal::create(), node->client());
    for (const JobPtr& j :
         {orvel::testing::make_job(0, 1, 0), orvel::testing::make_job(1, 2, 3), orvel::testing::make_job(2, 3, 40)}) {
      FUZZ_CHECK(j != nullptr);
      shared->store_job(j);
    }
  }
  std::shared_ptr<kovan::rpc::ScriptedNode> node = std::make_shared<kovan::rpc::ScriptedNode>();
  uint8_t answer = 0;
  OrvelSharedPtr shared;
  SessionSettings settings;
  Identity identity = Identity::from_seeds(Key32{1}, Key32{2});
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Table* table = [] {
    kovan::fuzz::format_every_log_line();
    kovan::orvel::ensure_sodium();
    return new Table();
  }();
  kovan::fuzz::InputReader in(data, size);
  table->answer = in.byte();
  const std::vector<uint8_t> request = kovan::fuzz::exact_copy(in.rest());
  auto reply = handle_validation_request(*table->shared, table->settings, table->identity, request);
  table->node->clear_calls();
  if (!reply) return 0;
  FUZZ_CHECK(request.size() >= 2);
  FUZZ_CHECK(reply->size() >= 4);
  FUZZ_CHECK((*reply)[0] == kKindValidation);
  FUZZ_CHECK((*reply)[1] == static_cast<uint8_t>(request[1] + kReplyTypeOffset));
  FUZZ_CHECK(reply->size() + 1 <= kovan::orvel::kMaxChannelPlaintext);
  // Only the empty short-id list (six bytes) carries no terminator.
  if (reply->size() > 6) FUZZ_CHECK(reply->back() == kTerminator);
  return 0;
}
