// The voice library's wiring: naming, shuffling and the saved voices, with their settings.
#include "ScramblerEngine.h"

#include "ScramblerEngineShared.h"

using namespace ScramblerEngineShared;

void ScramblerEngine::setNaturalVoiceSource(NaturalVoiceSource source) {
  library_.setNaturalVoiceSource(std::move(source));
}

std::optional<NaturalVoiceInfo> ScramblerEngine::naturalVoice() const { return library_.naturalVoice(voice_); }

// Worked out from voice_ on each call, so finishNeuralLoad() and the finished setup hand the
// neural voice the current choice.
qint64 ScramblerEngine::neuralVoiceIndex() const { return library_.naturalVoiceIndex(voice_); }

void ScramblerEngine::shuffleVoice() { setVoice(library_.shuffled(voice_)); }

std::optional<SavedVoice> ScramblerEngine::currentSavedVoice() const {
  return VoiceLibrary::currentSaved(savedVoices_, voice_);
}

// Follows the engine chosen in voiceEngine_, not usingNeural_, so the name can change before a
// running chain does.
QString ScramblerEngine::voiceName() const {
  return library_.name(voice_, savedVoices_, voiceEngine_ == VoiceEngineMode::natural);
}

QString ScramblerEngine::voiceDescription() const {
  return library_.description(voice_, savedVoices_, voiceEngine_ == VoiceEngineMode::natural);
}

bool ScramblerEngine::voiceNameAvailable(const QString& name, const std::optional<QString>& except) const {
  return VoiceLibrary::nameAvailable(savedVoices_, name, except);
}

// The library hands back a whole new list, or nothing when it declines; then neither the list in
// memory nor the stored one is touched. setSavedVoices() must come before saveVoices(), which
// encodes savedVoices_.
bool ScramblerEngine::saveVoice(const QString& name) {
  auto voices = VoiceLibrary::saving(savedVoices_, name, voice_);
  if (!voices) return false;
  setSavedVoices(std::move(*voices));
  saveVoices();
  return true;
}

// Works as saveVoice() does: false means that nothing was changed or stored.
bool ScramblerEngine::renameVoice(const QString& id, const QString& name) {
  auto voices = VoiceLibrary::renaming(savedVoices_, id, name);
  if (!voices) return false;
  setSavedVoices(std::move(*voices));
  saveVoices();
  return true;
}

// Applies the first entry with this id; an unknown id leaves the current voice alone.
void ScramblerEngine::useVoice(const QString& id) {
  for (const SavedVoice& saved : savedVoices_) {
    if (saved.id != id) continue;
    const VoiceParams params = saved.params;  // setVoice must not read a list it may outlive
    setVoice(params);
    return;
  }
}

// The list is stored again even when no entry had this id.
void ScramblerEngine::deleteVoice(const QString& id) {
  setSavedVoices(VoiceLibrary::removing(savedVoices_, id));
  saveVoices();
}

// If encoding yields nothing, the previously stored voice stays in the settings.
void ScramblerEngine::save() {
  if (auto json = voice_.encodeJson()) store(*json, kKeyVoice);
}

// Writes the complete list under one key, so each change replaces the stored list as a whole.
void ScramblerEngine::saveVoices() {
  if (auto json = SavedVoice::encodeList(savedVoices_)) store(*json, kKeySavedVoices);
}
