#pragma once
// The rules of the user's voices: how the current voice is named and
// described, which natural voice it maps to, how a new random voice is drawn,
// and how saved voices are added, renamed and removed. The engine controller
// holds the current voice and the saved list as its published state and
// persists them; this class only answers with names and new lists.
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "NaturalVoiceInfo.h"
#include "VoiceParams.h"

class VoiceLibrary {
 public:
  // Where the natural voices come from and whether this machine can run them.
  // Unset members mean no catalogue and no natural voice.
  struct NaturalVoiceSource {
    std::function<std::vector<NaturalVoiceInfo>()> all;  // in display order
    // One voice by id, also one no longer in all; unset looks in all.
    std::function<std::optional<NaturalVoiceInfo>(const QString& id)> voice;
    std::function<bool()> supported;
  };

  void setNaturalVoiceSource(NaturalVoiceSource source) { source_ = std::move(source); }

  // Whether the natural voice can run on this machine at all.
  bool neuralSupported() const;
  std::vector<NaturalVoiceInfo> naturalVoices() const;
  // The natural voice `voice` uses: the one it names, else the catalogue entry
  // its tag picks, so that an unsaved random voice always maps to the same one.
  std::optional<NaturalVoiceInfo> naturalVoice(const VoiceParams& voice) const;
  // The voice-table row handed to the natural voice, which wraps it itself.
  qint64 naturalVoiceIndex(const VoiceParams& voice) const;
  // A fresh random voice whose natural voice differs from the one `current`
  // uses, whenever the catalogue holds another.
  VoiceParams shuffled(const VoiceParams& current) const;

  // naturalEngine: the Natural engine is chosen (it names only when supported).
  QString name(const VoiceParams& voice, const std::vector<SavedVoice>& saved, bool naturalEngine) const;
  QString description(const VoiceParams& voice, const std::vector<SavedVoice>& saved, bool naturalEngine) const;

  // The first saved voice equal to `voice` in every field.
  static std::optional<SavedVoice> currentSaved(const std::vector<SavedVoice>& saved, const VoiceParams& voice);
  // Trimmed, not empty and unique without regard to case (ignoring `except`).
  static bool nameAvailable(const std::vector<SavedVoice>& saved, const QString& name,
                            const std::optional<QString>& except = std::nullopt);
  // The list with `voice` appended under the trimmed name; none when the
  // name is not available.
  static std::optional<std::vector<SavedVoice>> saving(const std::vector<SavedVoice>& saved, const QString& name,
                                                       const VoiceParams& voice);
  // The list with that voice renamed; none when the name is taken or the id unknown.
  static std::optional<std::vector<SavedVoice>> renaming(const std::vector<SavedVoice>& saved, const QString& id,
                                                         const QString& name);
  static std::vector<SavedVoice> removing(const std::vector<SavedVoice>& saved, const QString& id);

 private:
  NaturalVoiceSource source_;
};
