// A script from outside (a pool's split output, a payout script) through the
// push reader and what is built on it: the operations it returns, written
// back, are exactly the bytes they came from with at most one truncated push
// left over; the sigop count and the reduced_data split keep their bounds.
#include "chain/script_push_testing.h"
#include "chain/serialize.h"
#include "fuzz_support.h"
#include "work/job.h"
#include "work/template.h"

namespace {

using namespace kovan::chain;
using kovan::chain::testing::is_push_opcode;
using kovan::chain::testing::push_length_width;
using kovan::chain::testing::write_back;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> script = kovan::fuzz::exact_copy({data, size});
  const std::vector<ScriptOp> ops = parse_script_pushes(script);
  kovan::Bytes back;
  for (const auto& op : ops) {
    FUZZ_CHECK(op.is_push == is_push_opcode(op.opcode));
    if (!op.is_push) {
      FUZZ_CHECK(op.data.empty());
    } else if (push_length_width(op.opcode) == 0) {
      FUZZ_CHECK(op.data.size() == op.opcode);
    }
    write_back(back, op);
  }
  FUZZ_CHECK(back.size() <= script.size());
  FUZZ_CHECK(std::equal(back.begin(), back.end(), script.begin()));
  if (back.size() < script.size()) FUZZ_CHECK(is_push_opcode(script[back.size()]));

  FUZZ_CHECK(kovan_gateway::script_sigops(script) <= uint64_t{80} * script.size());
  const bool over = kovan_gateway::over_reduced_data_limit(script);
  FUZZ_CHECK(!over || script.size() > 34);
  return 0;
}
