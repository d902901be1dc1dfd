#pragma once
// A natural voice that a voice setup chose for this user: the candidate it
// came from, the name and description the setup gave it, how well it hides
// the user and how its conversion of the user's reading measured.
#include <QString>
#include <QtGlobal>

#include <optional>

#include "Json.h"
#include "NaturalVoiceInfo.h"
#include "VoiceAnalysis.h"

struct PersonalVoice {
  QString id;  // the candidate's id
  QString name;
  QString description;
  qint64 index = 0;  // the candidate's row
  float hide = 0;    // speaker similarity of the user and this voice's conversion; lower hides better
  VoiceAnalysis analysis;

  bool operator==(const PersonalVoice&) const = default;

  NaturalVoiceInfo info() const { return {id, name, description, index}; }

  // {"id", "name", "description", "index", "hide", "analysis"}, all required;
  // "analysis" is VoiceAnalysis's object.
  Json::Value toJson() const;
  static std::optional<PersonalVoice> fromJson(const Json::Value& value);
};
