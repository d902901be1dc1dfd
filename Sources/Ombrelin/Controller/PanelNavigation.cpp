/*
 * Each setter stores its value and then emits its signal, even if the value is the same as before.
 */
#include "PanelNavigation.h"

PanelNavigation::PanelNavigation(QObject* parent) : QObject(parent) {}

void PanelNavigation::setPage(Page page) {
  const Page old = page_;
  page_ = page;
  emit pageChanged();
  // page_ already holds the new page here, so views redraw before the strips close.
  if (page != old) dismissTransient();
}

void PanelNavigation::setConfirming(const std::optional<Confirmation>& confirmation) {
  confirming_ = confirmation;
  emit confirmingChanged();
}

void PanelNavigation::setEditingVoice(const std::optional<VoiceEditing>& editing) {
  editingVoice_ = editing;
  emit editingVoiceChanged();
}

void PanelNavigation::setOnboardingPage(int page) {
  onboardingPage_ = page;
  emit onboardingPageChanged();
}

bool PanelNavigation::dismissTransient() {
  // Taken first, because the setters below clear both values.
  const bool wasOpen = confirming_ || editingVoice_;
  if (confirming_) setConfirming(std::nullopt);
  if (editingVoice_) setEditingVoice(std::nullopt);
  return wasOpen;
}
