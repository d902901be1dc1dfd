#pragma once
// One selectable natural voice of the catalogue: what the panel shows and the
// row of the voice table the natural voice is handed.
#include <QString>
#include <QtGlobal>

#include <optional>

#include "Json.h"

struct NaturalVoiceInfo {
  QString id;  // also a voice's `natural` setting
  QString name;
  QString description;
  qint64 index = 0;  // row in the voice table

  bool operator==(const NaturalVoiceInfo&) const = default;

  // {"id", "name", "description", "index"}: all required, strings and an
  // integer; other keys are ignored.
  Json::Value toJson() const;
  static std::optional<NaturalVoiceInfo> fromJson(const Json::Value& value);
};

// The small pieces every catalogue record decodes with: nothing unless the
// key is present with the right type.
namespace CatalogueJson {

std::optional<QString> text(const Json::Value& object, const char* key);
std::optional<qint64> integer(const Json::Value& object, const char* key);
std::optional<float> number(const Json::Value& object, const char* key);

}  // namespace CatalogueJson
