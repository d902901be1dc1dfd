#include "Json.h"

#include <charconv>
#include <cmath>

namespace {

// The parser reads "-0" as the integer zero and so loses the sign that a float
// -0.0 had when another writer printed it that way; give such tokens a fraction.
// Returns false when the text holds none (the common case: nothing is copied).
bool keepNegativeZeros(std::string_view text, std::string& out) {
  size_t copied = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0' &&
               (i == 0 || (text[i - 1] != 'e' && text[i - 1] != 'E'))) {  // a number's sign, not an exponent's
      const char after = i + 2 < text.size() ? text[i + 2] : ' ';
      if (after != '.' && after != 'e' && after != 'E' && !(after >= '0' && after <= '9')) {
        out.append(text.substr(copied, i - copied));
        out += "-0.0";
        copied = i + 2;
        ++i;
      }
    }
  }
  if (copied == 0) return false;
  out.append(text.substr(copied));
  return true;
}

bool appendText(const Json::Value& value, std::string& out) {
  switch (value.type()) {
    case Json::Value::value_t::null:
      out += "null";
      return true;
    case Json::Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Json::Value::value_t::number_integer:
    case Json::Value::value_t::number_unsigned: {
      char buffer[24];
      const auto result = value.is_number_unsigned()
                              ? std::to_chars(buffer, buffer + sizeof buffer, value.get<std::uint64_t>())
                              : std::to_chars(buffer, buffer + sizeof buffer, value.get<std::int64_t>());
      out.append(buffer, result.ptr);
      return true;
    }
    case Json::Value::value_t::number_float: {
      const float f = value.get<float>();
      if (!std::isfinite(f)) return false;
      out += Json::shortestFloatText(f);
      return true;
    }
    case Json::Value::value_t::string:
      try {
        out += value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
      } catch (const nlohmann::json::exception&) {
        return false;
      }
      return true;
    case Json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (!appendText(element, out)) return false;
      }
      out += ']';
      return true;
    }
    case Json::Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ',';
        first = false;
        if (!appendText(Json::Value(key), out)) return false;
        out += ':';
        if (!appendText(element, out)) return false;
      }
      out += '}';
      return true;
    }
    case Json::Value::value_t::binary:
    case Json::Value::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

namespace Json {

std::optional<Value> parse(std::string_view text) {
  std::string adjusted;
  const std::string_view source = keepNegativeZeros(text, adjusted) ? std::string_view(adjusted) : text;
  Value parsed = Value::parse(source.begin(), source.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<std::string> write(const Value& value) {
  std::string out;
  if (!appendText(value, out)) return std::nullopt;
  return out;
}

std::optional<float> toFloat(const Value& value) {
  if (value.is_number_float()) return value.get<float>();
  // Integers round to the nearest float, as a decimal literal would.
  if (value.is_number_unsigned()) return static_cast<float>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<float>(value.get<std::int64_t>());
  return std::nullopt;
}

std::string shortestFloatText(float value) {
  if (value == 0.0f && std::signbit(value)) return "-0.0";
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace Json
