/*
 * Draws, hashes, describes and serialises voice settings, and derives the glyph outline from them.
 * Reading goes from bytes through Json::parse to fromJsonValue(), where a missing or ill-typed
 * required field ends it with nullopt instead of falling back to a default; writing runs the other
 * way through toJsonValue() and Json::write. The same fields feed the engine record in dsp() and
 * the outline in glyphProfile(), which both use at most three shape elements.
 */
#include "VoiceParams.h"

#include <QRandomGenerator>
#include <QUuid>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace {

// Uniform in [lower, upper], both ends reachable: r is uniform over 0 ... 2^24
// and r = 2^24 gives the upper bound exactly.
float uniformFloat(float lower, float upper) {
  constexpr quint32 kTop = 1u << 24;
  quint32 r;
  do {
    // The mask leaves 25 bits, 0 to 2^25 - 1, and values above 2^24 are drawn again, so the loop
    // takes about two draws on average. A remainder instead would favour some values.
    r = QRandomGenerator::system()->generate() & (2 * kTop - 1);  // rejection keeps it unbiased
  } while (r > kTop);
  if (r == kTop) return upper;
  // r is at most 2^24, so a float holds it exactly. For 3.0 to 5.5, r = 2^23 gives 3.0 + 2.5 * 0.5
  // = 4.25. The clamp below catches a sum that rounding pushes past a bound.
  const float value = lower + (upper - lower) * (static_cast<float>(r) * 0x1p-24f);
  return std::clamp(value, lower, upper);
}

// Accepts either case but only the 36-character form with hyphens at offsets 8, 13, 18 and 23;
// braces or missing hyphens fail.
std::optional<QString> uppercaseUuid(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphenPlace ? c != '-' : !hex) return std::nullopt;
  }
  return QString::fromStdString(text).toUpper();
}

// The result points into the object, so it must not outlive it; nullptr means the key is missing.
const Json::Value* member(const Json::Value& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

ScramblerParams VoiceParams::dsp(bool bypass) const {
  float s[3] = {0.0f, 0.0f, 0.0f};
  // Copies at most three elements over the zeros, so a stored shape of any length is handled
  // without reading past its end.
  std::copy_n(shape.begin(), std::min<size_t>(shape.size(), 3), s);
  ScramblerParams p{};
  p.pitch = pitch;
  p.formant = formant;
  p.scramble = scramble * 0.15f;
  p.shape0 = s[0];
  p.shape1 = s[1];
  p.shape2 = s[2];
  p.tilt = tilt;
  p.flatten = flatten;
  p.drift = drift;
  p.bypass = bypass ? 1 : 0;
  return p;
}

VoiceParams VoiceParams::random() {
  // One sign serves both pitch and formant. Their magnitudes start at 3.0 and 2.5, so a drawn
  // voice stays well away from zero and traits() never calls it "Even" or "Natural".
  const float sign = (QRandomGenerator::system()->generate() & 1u) ? 1.0f : -1.0f;
  VoiceParams v;
  v.pitch = sign * uniformFloat(3.0f, 5.5f);
  v.formant = sign * uniformFloat(2.5f, 4.4f);
  v.scramble = uniformFloat(0.55f, 1.0f);
  v.shape = {uniformFloat(-1.0f, 1.0f), uniformFloat(-1.0f, 1.0f), uniformFloat(-1.0f, 1.0f)};
  v.flatten = uniformFloat(0.3f, 0.6f);
  v.drift = uniformFloat(0.5f, 1.0f);
  v.tilt = uniformFloat(-2.0f, 2.0f);
  v.natural.reset();
  return v;
}

QStringList VoiceParams::traits() const {
  QStringList words;
  // The limits for pitch and formant are inclusive, those for flatten and tilt below are not: a
  // flatten of exactly 0.5 reads "Calm". The brandMark() voice, with 3.0, 2.5, 0.4 and 0.0, reads
  // Higher, Petite, Calm.
  words << (pitch >= 0.5f ? QStringLiteral("Higher") : pitch <= -0.5f ? QStringLiteral("Deeper") : QStringLiteral("Even"));
  words << (formant >= 0.5f    ? QStringLiteral("Petite")
            : formant <= -0.5f ? QStringLiteral("Broad")
                               : QStringLiteral("Natural"));
  if (flatten > 0.5f)
    words << QStringLiteral("Flat");
  else if (flatten > 0.25f)
    words << QStringLiteral("Calm");
  if (tilt > 1.0f)
    words << QStringLiteral("Bright");
  else if (tilt < -1.0f)
    words << QStringLiteral("Warm");
  return words;
}

QString VoiceParams::tag() const {
  constexpr quint32 kPrime = 16777619u;
  quint32 h = 2166136261u;
  // Unsigned arithmetic wraps, which the hash relies on. Each float goes in as one 32-bit word,
  // not byte by byte.
  const auto mix = [&h](quint32 word) { h = (h ^ word) * kPrime; };
  // The order of the fields is part of the result: changing it would rename unsaved voices and
  // move them to other natural voices. Because bits are hashed, 0.0 and -0.0 give different tags
  // although operator== calls them equal.
  for (float f : {pitch, formant, scramble, flatten, drift, tilt}) mix(std::bit_cast<quint32>(f));
  for (float f : shape) mix(std::bit_cast<quint32>(f));
  if (natural) {
    const QByteArray bytes = natural->toUtf8();
    for (char byte : bytes) mix(static_cast<quint8>(byte));
  }
  // Only the low 16 bits remain, so different voices can share a tag; it is a label, not a unique
  // key.
  return QString::asprintf("%04X", h & 0xFFFFu);
}

Json::Value VoiceParams::toJsonValue() const {
  Json::Value object = Json::Value::object();
  object["pitch"] = pitch;
  object["formant"] = formant;
  object["scramble"] = scramble;
  object["shape"] = Json::Value::array();
  for (float f : shape) object["shape"].push_back(f);
  object["flatten"] = flatten;
  object["drift"] = drift;
  object["tilt"] = tilt;
  if (natural) object["natural"] = natural->toStdString();
  return object;
}

std::optional<VoiceParams> VoiceParams::fromJsonValue(const Json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  VoiceParams v;
  // Pairs each key with the field it fills, so the loop below can treat the six plain numbers
  // alike.
  const std::pair<const char*, float*> numbers[] = {
      {"pitch", &v.pitch},     {"formant", &v.formant}, {"scramble", &v.scramble},
      {"flatten", &v.flatten}, {"drift", &v.drift},     {"tilt", &v.tilt},
  };
  for (const auto& [key, field] : numbers) {
    const Json::Value* item = member(value, key);
    if (!item) return std::nullopt;
    const auto number = Json::toFloat(*item);
    if (!number) return std::nullopt;
    *field = *number;
  }
  const Json::Value* shape = member(value, "shape");
  if (!shape || !shape->is_array()) return std::nullopt;
  // A new VoiceParams already holds three default elements; without this the stored ones would be
  // appended after them.
  v.shape.clear();
  for (const auto& element : *shape) {
    const auto number = Json::toFloat(element);
    if (!number) return std::nullopt;
    v.shape.push_back(*number);
  }
  const Json::Value* natural = member(value, "natural");
  if (natural && !natural->is_null()) {
    if (!natural->is_string()) return std::nullopt;
    v.natural = QString::fromStdString(natural->get<std::string>());
  }
  return v;
}

std::optional<QByteArray> VoiceParams::encodeJson() const {
  const auto text = Json::write(toJsonValue());
  if (!text) return std::nullopt;
  return QByteArray::fromStdString(*text);
}

std::optional<VoiceParams> VoiceParams::decodeJson(const QByteArray& data) {
  const auto parsed = Json::parse(std::string_view(data.constData(), size_t(data.size())));
  if (!parsed) return std::nullopt;
  return fromJsonValue(*parsed);
}

SavedVoice SavedVoice::create(const QString& name, const VoiceParams& params) {
  // Upper case matches what uppercaseUuid() returns on reading, so an id stays the same after a
  // round trip and exact id comparisons keep working.
  return SavedVoice{QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), name, params};
}

Json::Value SavedVoice::toJsonValue() const {
  Json::Value object = Json::Value::object();
  object["id"] = id.toUpper().toStdString();
  object["name"] = name.toStdString();
  object["params"] = params.toJsonValue();
  return object;
}

std::optional<SavedVoice> SavedVoice::fromJsonValue(const Json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const Json::Value* id = member(value, "id");
  const Json::Value* name = member(value, "name");
  const Json::Value* params = member(value, "params");
  // The type checks come first because the strings are extracted without further tests below.
  // params needs none here, as VoiceParams::fromJsonValue() rejects anything but an object.
  if (!id || !id->is_string() || !name || !name->is_string() || !params) return std::nullopt;
  auto uuid = uppercaseUuid(id->get<std::string>());
  auto voice = VoiceParams::fromJsonValue(*params);
  if (!uuid || !voice) return std::nullopt;
  return SavedVoice{*uuid, QString::fromStdString(name->get<std::string>()), *voice};
}

std::optional<QByteArray> SavedVoice::encodeList(const std::vector<SavedVoice>& voices) {
  Json::Value array = Json::Value::array();
  for (const auto& voice : voices) {
    // An id that would not decode again would make the whole stored list unreadable.
    if (!uppercaseUuid(voice.id.toStdString())) return std::nullopt;
    array.push_back(voice.toJsonValue());
  }
  const auto text = Json::write(array);
  if (!text) return std::nullopt;
  return QByteArray::fromStdString(*text);
}

std::optional<std::vector<SavedVoice>> SavedVoice::decodeList(const QByteArray& data) {
  const auto parsed = Json::parse(std::string_view(data.constData(), size_t(data.size())));
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<SavedVoice> voices;
  for (const auto& element : *parsed) {
    auto voice = fromJsonValue(element);
    if (!voice) return std::nullopt;
    voices.push_back(std::move(*voice));
  }
  return voices;
}

// The voice the glyph shows as the brand mark, and the outline's radius at
// an angle for this voice's shape.
VoiceParams VoiceParams::brandMark() {
  VoiceParams v;
  v.pitch = 3.0f;
  v.formant = 2.5f;
  v.scramble = 0.7f;
  v.shape = {0.75f, -0.55f, 0.45f};
  v.flatten = 0.4f;
  v.drift = 0.6f;
  v.tilt = 0.0f;
  v.natural.reset();
  return v;
}

double VoiceParams::glyphProfile(double theta) const {
  // Missing elements count as zero, as in dsp().
  auto shapeAt = [this](size_t i) { return i < shape.size() ? static_cast<double>(shape[i]) : 0.0; };
  const double s0 = shapeAt(0), s1 = shapeAt(1), s2 = shapeAt(2);
  const double p = pitch, f = formant;
  const double phi = theta + std::numbers::pi / 2;  // phi = 0 is the top
  // A factor around 1, built from cosines of phi only, so the outline is mirror-symmetric about
  // the vertical axis. For brandMark() at the top, where each cosine is 1, it is 1 + 0.06925 +
  // 0.055 - 0.0149, about 1.109; at the bottom the middle cosine is -1 and it is about 0.999.
  return 1 + (0.085 + 0.045 * s1 + p * 0.012 * 0.25) * std::cos(2 * phi) + (0.025 + 0.04 * s0) * std::cos(3 * phi) -
         (f * 0.01 / 5 + 0.022 * s2) * std::cos(4 * phi);
}
