#pragma once
// The application's one JSON representation. Every stored record of ours is
// made of 32-bit floats, integers and strings, so numbers with a fraction are
// held as 32-bit floats: parsing rounds the decimal text straight to a float
// (never through a double) and refuses a value beyond the float range instead
// of turning it into infinity; writing prints each float in the shortest text
// that reads back to the same bits. Objects keep their keys in insertion order.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Json {

using Value = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                   std::uint64_t, float>;

// Parses UTF-8 JSON text; nullopt on a syntax error or a number out of the float range.
std::optional<Value> parse(std::string_view text);

// Compact JSON text (no blanks, keys in their order); nullopt when a number is
// not finite or a string is not valid UTF-8, which JSON cannot carry.
std::optional<std::string> write(const Value& value);

// A JSON number (integer or not) as a 32-bit float; nullopt for anything else.
std::optional<float> toFloat(const Value& value);

// The shortest text that reads back to exactly this float; a negative zero is
// written "-0.0" so that readers which treat "-0" as the integer 0 keep its sign.
std::string shortestFloatText(float value);

}  // namespace Json
