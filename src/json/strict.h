// JSON from outside the program (the update manifest, the updater settings),
// read strictly: a key named twice in one object is an error, not "the last
// wins", and nesting is bounded before anything is kept.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"

namespace tw::strict_json {

// Deepest nesting of arrays and objects accepted; the formats read this way
// nest three levels at most.
inline constexpr std::size_t max_depth = 32;

// Parses JSON text, refusing an object that names one key twice and arrays
// or objects nested deeper than max_depth. The depth is checked in a first
// pass that keeps nothing, so deep input costs no memory.
[[nodiscard]] Result<nlohmann::json> parse(std::string_view text);

}  // namespace tw::strict_json
