// A script from outside (a pool's split output, a payout script) through the
// push reader and what is built on it: the operations it returns, written
// back, are exactly the bytes they came from with at most one truncated push
// left over; the sigop count and the reduced_data split keep their bounds.
#include "chain/serialize.h"
#include "fuzz_support.h"
#include "work/job.h"
#include "work/template.h"

namespace {

using namespace kovan::chain;

size_t length_width(uint8_t op) {
  switch (op) {
    case kOpPushdata1:
      return 1;
    case kOpPushdata2:
      return 2;
    case kOpPushdata4:
      return 4;
    default:
      return 0;
  }
}

bool is_push_opcode(uint8_t op) { return (op >= 1 && op <= 75) || length_width(op) != 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> script = kovan::fuzz::exact_copy({data, size});
  const std::vector<ScriptOp> ops = parse_script_pushes(script);
  kovan::Bytes back;
  for (const auto& op : ops) {
    FUZZ_CHECK(op.is_push == is_push_opcode(op.opcode));
    if (!op.is_push) {
      FUZZ_CHECK(op.data.empty());
    } else if (length_width(op.opcode) == 0) {
      FUZZ_CHECK(op.data.size() == op.opcode);
    }
    back.push_back(op.opcode);
    for (size_t i = 0; i < length_width(op.opcode); ++i) {
      back.push_back(static_cast<uint8_t>(uint64_t(op.data.size()) >> (8 * i)));
    }
    back.insert(back.end(), op.data.begin(), op.data.end());
  }
  FUZZ_CHECK(back.size() <= script.size());
  FUZZ_CHECK(std::equal(back.begin(), back.end(), script.begin()));
  if (back.size() < script.size()) FUZZ_CHECK(is_push_opcode(script[back.size()]));

  FUZZ_CHECK(kovan_gateway::script_sigops(script) <= uint64_t{80} * script.size());
  const bool over = kovan_gateway::over_reduced_data_limit(script);
  FUZZ_CHECK(!over || script.size() > 34);
  return 0;
}
