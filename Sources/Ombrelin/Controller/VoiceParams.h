#pragma once
// One disguise voice and the user's named voices: plain values that cross the
// whole application, persisted as JSON in the user defaults.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "Json.h"
#include "scrambler.h"

struct VoiceParams {
  float pitch = 4.0f;
  float formant = 3.1f;
  float scramble = 0.7f;  // user scale 0-1; the engine gets it x 0.15
  std::vector<float> shape{0.8f, -0.6f, 0.4f};
  float flatten = 0.45f;
  float drift = 0.7f;
  float tilt = 0.0f;
  std::optional<QString> natural;  // natural voice id; absent = chosen from the tag

  // Field by field, floats compared exactly (no tolerance).
  bool operator==(const VoiceParams&) const = default;

  // The engine's record for this voice. Shape elements beyond the third are
  // ignored, missing ones count as zero.
  ScramblerParams dsp(bool bypass) const;

  // A fresh voice from the system's secure random source, within the slider
  // ranges, pitch and formant moving in the same direction; no natural voice.
  static VoiceParams random();

  // Four upper-case hex digits naming an unsaved voice: FNV-1a over the float
  // bit patterns (every shape element) and the natural id's UTF-8 bytes.
  QString tag() const;

  // Up to four words describing how the voice sounds (pitch, formant, then
  // flatten and tilt when they stand out), for the line under its name.
  QStringList traits() const;

  // The product's own glyph voice and the glyph's radius at an angle; both
  // belong to the visuals.
  static VoiceParams brandMark();
  double glyphProfile(double theta) const;

  Json::Value toJsonValue() const;
  // Needs all seven numbers; "natural" may be missing or null; other keys are
  // ignored; "shape" may have any length.
  static std::optional<VoiceParams> fromJsonValue(const Json::Value& value);

  // UTF-8 JSON text as stored under "voice"; nullopt when a value is not finite.
  std::optional<QByteArray> encodeJson() const;
  static std::optional<VoiceParams> decodeJson(const QByteArray& data);
};

struct SavedVoice {
  QString id;  // upper-case UUID, 36 characters with hyphens
  QString name;
  VoiceParams params;

  bool operator==(const SavedVoice&) const = default;

  // A new saved voice with a fresh random id.
  static SavedVoice create(const QString& name, const VoiceParams& params);

  Json::Value toJsonValue() const;
  static std::optional<SavedVoice> fromJsonValue(const Json::Value& value);

  // The stored "savedVoices" form: a JSON array in the user's order. Decoding
  // fails as a whole when any entry fails, so encoding refuses an id that is
  // not a UUID rather than store a list that cannot be read back.
  static std::optional<QByteArray> encodeList(const std::vector<SavedVoice>& voices);
  static std::optional<std::vector<SavedVoice>> decodeList(const QByteArray& data);
};
