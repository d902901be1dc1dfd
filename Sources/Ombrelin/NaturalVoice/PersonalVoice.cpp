/*
 * Converts a personal voice to and from one flat JSON object, in which "hide" and the nested
 * "analysis" join the keys that NaturalVoiceInfo writes.
 */
#include "PersonalVoice.h"

Json::Value PersonalVoice::toJson() const {
  Json::Value value = info().toJson();
  value["hide"] = hide;
  value["analysis"] = analysis.toJson();
  return value;
}

std::optional<PersonalVoice> PersonalVoice::fromJson(const Json::Value& value) {
  const auto info = NaturalVoiceInfo::fromJson(value);
  const auto hide = CatalogueJson::number(value, "hide");
  // The key is tested before at() reads it, so a record without it gives nothing.
  if (!info || !hide || !value.contains("analysis")) return std::nullopt;
  const auto analysis = VoiceAnalysis::fromJson(value.at("analysis"));
  if (!analysis) return std::nullopt;
  return PersonalVoice{info->id, info->name, info->description, info->index, *hide, *analysis};
}
