// Values the gateway fixes once and shares with its peers or its defaults:
// the built-in pool, the ORVEL frame constants and the validation-reply
// values. Kept in this one header so that a change is made in one place.
#pragma once

#include <cstdint>

namespace kovan::constants {

// ---- Built-in pool (configuration defaults) ----
// (filled in with the configuration model)

// ---- ORVEL frames and channel ----
// (filled in with the pool link)

}  // namespace kovan::constants
