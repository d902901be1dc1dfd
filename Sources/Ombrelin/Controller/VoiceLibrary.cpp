/*
 * Turns voice parameters into names, descriptions and natural voices, and turns a saved list into
 * an edited copy. Questions about natural voices run through naturalVoice(), which combines the
 * callbacks in source_ with the voice's tag; the index, name, description and shuffle build on it.
 * The list functions are static: they take the list by const reference and return a new one or
 * nothing, so an edit takes effect only once the caller stores the result. Names compare without
 * regard to case, ids exactly.
 */
#include "VoiceLibrary.h"

#include <QRandomGenerator>

#include <algorithm>

namespace {

// A tag of four hex digits as a number; 0 when it is not one.
qint64 tagNumber(const VoiceParams& voice) {
  bool ok = false;
  // Four hex digits give 0 to 65535, never a negative number, so the remainder taken in
  // naturalVoice() is a valid index.
  const qint64 value = voice.tag().toLongLong(&ok, 16);
  return ok ? value : 0;
}

}  // namespace

bool VoiceLibrary::neuralSupported() const { return source_.supported && source_.supported(); }

std::vector<NaturalVoiceInfo> VoiceLibrary::naturalVoices() const {
  return source_.all ? source_.all() : std::vector<NaturalVoiceInfo>();
}

std::optional<NaturalVoiceInfo> VoiceLibrary::naturalVoice(const VoiceParams& voice) const {
  const std::vector<NaturalVoiceInfo> all = naturalVoices();
  if (voice.natural) {
    // When this callback is set, its answer replaces the search through the catalogue. An id that
    // neither way finds is not an error: control falls through to the pick by tag.
    if (source_.voice) {
      if (auto found = source_.voice(*voice.natural)) return found;
    } else {
      for (const NaturalVoiceInfo& info : all)
        if (info.id == *voice.natural) return info;
    }
  }
  // Also keeps the remainder below from dividing by zero.
  if (all.empty()) return std::nullopt;
  // With 12 voices, tag "001F" is 31 and 31 % 12 picks entry 7. A catalogue of another size or
  // order can therefore give an unsaved voice a different entry.
  return all[size_t(tagNumber(voice) % qint64(all.size()))];
}

qint64 VoiceLibrary::naturalVoiceIndex(const VoiceParams& voice) const {
  if (const auto natural = naturalVoice(voice)) return natural->index;
  return tagNumber(voice);
}

VoiceParams VoiceLibrary::shuffled(const VoiceParams& current) const {
  VoiceParams next = VoiceParams::random();
  const auto natural = naturalVoice(current);
  std::vector<NaturalVoiceInfo> candidates;
  for (const NaturalVoiceInfo& info : naturalVoices())
    if (!natural || info.id != natural->id) candidates.push_back(info);
  // With no other voice to offer, natural stays unset as random() left it, and the new tag picks
  // from the catalogue.
  if (!candidates.empty())
    next.natural = candidates[QRandomGenerator::global()->bounded(quint32(candidates.size()))].id;
  return next;
}

QString VoiceLibrary::name(const VoiceParams& voice, const std::vector<SavedVoice>& saved,
                           bool naturalEngine) const {
  // A saved name wins over the natural voice's own, whichever engine is chosen.
  if (const auto current = currentSaved(saved, voice)) return current->name;
  if (naturalEngine && neuralSupported()) {
    if (const auto natural = naturalVoice(voice)) return natural->name;
  }
  return QStringLiteral("Voice ") + voice.tag();
}

QString VoiceLibrary::description(const VoiceParams& voice, const std::vector<SavedVoice>& saved,
                                  bool naturalEngine) const {
  if (naturalEngine && neuralSupported()) {
    if (const auto natural = naturalVoice(voice)) {
      // The name line shows the saved name, so the natural voice's own moves here.
      if (currentSaved(saved, voice)) return natural->name + QStringLiteral(" · ") + natural->description;
      return natural->description;
    }
  }
  return voice.traits().join(QStringLiteral(" · "));
}

std::optional<SavedVoice> VoiceLibrary::currentSaved(const std::vector<SavedVoice>& saved,
                                                     const VoiceParams& voice) {
  for (const SavedVoice& entry : saved)
    if (entry.params == voice) return entry;
  return std::nullopt;
}

bool VoiceLibrary::nameAvailable(const std::vector<SavedVoice>& saved, const QString& name,
                                 const std::optional<QString>& except) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty()) return false;
  // Only the new name is trimmed here; saving() and renaming() store trimmed names, so the entries
  // they made compare like for like.
  return std::none_of(saved.begin(), saved.end(), [&](const SavedVoice& entry) {
    return (!except || entry.id != *except) && entry.name.compare(trimmed, Qt::CaseInsensitive) == 0;
  });
}

std::optional<std::vector<SavedVoice>> VoiceLibrary::saving(const std::vector<SavedVoice>& saved,
                                                            const QString& name, const VoiceParams& voice) {
  if (!nameAvailable(saved, name)) return std::nullopt;
  std::vector<SavedVoice> voices = saved;
  voices.push_back(SavedVoice::create(name.trimmed(), voice));
  return voices;
}

std::optional<std::vector<SavedVoice>> VoiceLibrary::renaming(const std::vector<SavedVoice>& saved,
                                                              const QString& id, const QString& name) {
  // Ignoring the voice itself allows a change of case only.
  if (!nameAvailable(saved, name, id)) return std::nullopt;
  std::vector<SavedVoice> voices = saved;
  const auto found = std::find_if(voices.begin(), voices.end(), [&](const SavedVoice& v) { return v.id == id; });
  if (found == voices.end()) return std::nullopt;
  found->name = name.trimmed();
  return voices;
}

std::vector<SavedVoice> VoiceLibrary::removing(const std::vector<SavedVoice>& saved, const QString& id) {
  std::vector<SavedVoice> voices = saved;
  // An unknown id removes nothing and yields an equal copy.
  voices.erase(std::remove_if(voices.begin(), voices.end(), [&](const SavedVoice& v) { return v.id == id; }),
               voices.end());
  return voices;
}
