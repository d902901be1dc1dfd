/*
 * Reads two kinds of PipeWire metadata values, a default device's name and a list of sample rates,
 * from SPA's relaxed JSON. Malformed or null input gives an empty result rather than an error.
 */
#include "CoreAudio/PipeWireMetadata.h"

#include <spa/utils/json.h>

#include <cstdlib>
#include <cstring>

namespace hal {

namespace {

// One JSON token as text, strings unquoted and unescaped.
std::string tokenText(const char* token, int length) {
  // One byte more for the terminator; the resize below then trims what unescaping left unused.
  std::string out(static_cast<size_t>(length) + 1, '\0');
  if (spa_json_parse_stringn(token, length, out.data(), length + 1) < 0) return {};
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

std::string defaultDeviceName(const char* json) {
  if (json == nullptr) return {};
  spa_json top;
  spa_json object;
  spa_json_init(&top, json, std::strlen(json));
  if (spa_json_enter_object(&top, &object) <= 0) return {};
  const char* token = nullptr;
  int length = 0;
  // Takes a key and its value per round, so the two stay in step.
  while ((length = spa_json_next(&object, &token)) > 0) {
    const std::string key = tokenText(token, length);
    if ((length = spa_json_next(&object, &token)) <= 0) break;
    // A nested value would be walked as if it were this object's own.
    if (spa_json_is_container(token, length)) break;
    if (key == "name" && spa_json_is_string(token, length)) return tokenText(token, length);
  }
  return {};
}

std::vector<Float64> allowedRates(const char* json) {
  std::vector<Float64> rates;
  if (json == nullptr) return rates;
  spa_json top;
  spa_json array;
  spa_json_init(&top, json, std::strlen(json));
  spa_json* list = &array;
  if (spa_json_enter_array(&top, &array) <= 0) {
    // A bare list of numbers, without the brackets.
    spa_json_init(&top, json, std::strlen(json));
    list = &top;
  }
  const char* token = nullptr;
  int length = 0;
  while ((length = spa_json_next(list, &token)) > 0) {
    // The token isn't terminated, so strtod needs a copy.
    const std::string text(token, static_cast<size_t>(length));
    char* end = nullptr;
    const double rate = std::strtod(text.c_str(), &end);
    // The whole token has to be a number: "[ 44100, 48000 ]" gives both rates, while "48000Hz" and
    // 4000 are skipped.
    if (end == text.c_str() + text.size() && rate >= 8000) rates.push_back(rate);
  }
  return rates;
}

}  // namespace hal
