#include "util/sync.h"

#include "util/log.h"

namespace kovan::detail {

void warn_poisoned() { KLOG_WARN("kovan", "recovering a lock poisoned by a panicking thread"); }

}  // namespace kovan::detail
