#pragma once
// The voice setup's records that the natural-voice catalogue reads and
// stores: the voices the setup may screen, and what a finished setup hands
// over for saving. They sit with the catalogue, which the setup builds on.
#include <QString>
#include <QtGlobal>

#include <map>
#include <optional>
#include <vector>

#include "Json.h"
#include "NaturalVoiceInfo.h"
#include "PersonalVoice.h"

namespace VoiceSetup {

// One voice the setup may screen: its id and its row, both in "voices.f32"
// and in "fingerprints.f32".
struct Candidate {
  QString id;
  qint64 row = 0;

  bool operator==(const Candidate&) const = default;

  // {"id", "row"}, both required.
  static std::optional<Candidate> fromJson(const Json::Value& value) {
    auto id = CatalogueJson::text(value, "id");
    auto row = CatalogueJson::integer(value, "row");
    if (!id || !row) return std::nullopt;
    return Candidate{*id, *row};
  }
};

struct Result {
  std::vector<PersonalVoice> voices;             // in the order to be shown
  std::map<QString, std::vector<float>> previews;  // voice id to its converted clip, mono 16 kHz
};

}  // namespace VoiceSetup
