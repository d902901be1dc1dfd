/*
 * Converts a voice record to and from JSON through typed lookups that give nothing when a key is
 * absent or holds another type. fromJson() builds a record only when all four lookups succeed, so
 * a caller never gets a half-filled one.
 */
#include "NaturalVoiceInfo.h"

#include <limits>

namespace CatalogueJson {

namespace {

// The pointer leads into `object`, so it must not outlive it. Testing the type first makes an
// array or a plain value answer like a missing key.
const Json::Value* member(const Json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<QString> text(const Json::Value& object, const char* key) {
  const Json::Value* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->get<std::string>());
}

std::optional<qint64> integer(const Json::Value& object, const char* key) {
  const Json::Value* value = member(object, key);
  // A floating-point value is refused even when it is whole, such as 2.0.
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto unsignedValue = value->get<std::uint64_t>();
    // Anything above 9223372036854775807 does not fit the signed result and would come out
    // negative from the cast.
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) return std::nullopt;
    return static_cast<qint64>(unsignedValue);
  }
  return value->get<std::int64_t>();
}

std::optional<float> number(const Json::Value& object, const char* key) {
  const Json::Value* value = member(object, key);
  return value ? Json::toFloat(*value) : std::nullopt;
}

}  // namespace CatalogueJson

Json::Value NaturalVoiceInfo::toJson() const {
  return Json::Value{{"id", id.toStdString()},
                     {"name", name.toStdString()},
                     {"description", description.toStdString()},
                     {"index", static_cast<std::int64_t>(index)}};
}

std::optional<NaturalVoiceInfo> NaturalVoiceInfo::fromJson(const Json::Value& value) {
  auto id = CatalogueJson::text(value, "id");
  auto name = CatalogueJson::text(value, "name");
  auto description = CatalogueJson::text(value, "description");
  auto index = CatalogueJson::integer(value, "index");
  if (!id || !name || !description || !index) return std::nullopt;
  return NaturalVoiceInfo{*id, *name, *description, *index};
}
