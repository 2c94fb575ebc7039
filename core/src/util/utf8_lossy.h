// Decoding of peer-supplied byte strings as UTF-8 where a bad sequence must
// not lose the rest of the text: each maximal invalid subpart becomes one
// U+FFFD, as the Unicode standard recommends. Pure function; safe for
// concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace kovan {

std::string utf8_lossy(std::string_view bytes);

}  // namespace kovan
