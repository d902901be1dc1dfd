#pragma once
// The voice page: the current voice's row with the saved-voices menu and,
// below it, the natural-voice gallery when the Natural engine can be used,
// otherwise the "Character" section whose six sliders edit the current
// voice's signal-processing parameters.
#include <QWidget>

#include <array>

#include "VoiceParams.h"

class PanelNavigation;
class ScramblerEngine;
class TextLabel;
class ValueSlider;
class VoiceGallery;
class VoiceRow;

class VoicePage : public QWidget {
  Q_OBJECT
 public:
  static constexpr int labelWidth = 76, valueWidth = 56;

  // One slider of the character section.
  struct Slider {
    const char* label;
    float VoiceParams::* field;
    float minimum, maximum;
    const char* format;  // printf-style, applied to value × scale
    float scale;
  };
  static const std::array<Slider, 6>& sliders();
  static QString valueText(const Slider& slider, float value);
  // The gallery replaces the sliders: Natural chosen, supported here, and a
  // catalogue to pick from.
  static bool showsGallery(const ScramblerEngine& engine);

  VoicePage(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent = nullptr);

  VoiceRow* row() const { return row_; }
  VoiceGallery* gallery() const { return gallery_; }
  QWidget* character() const { return character_; }
  ValueSlider* slider(int index) const { return controls_[size_t(index)]; }
  TextLabel* valueLabel(int index) const { return values_[size_t(index)]; }

 private:
  void refresh();
  void refreshValues();
  ScramblerEngine& engine_;
  VoiceRow* row_;
  VoiceGallery* gallery_;
  QWidget* character_;
  std::array<ValueSlider*, 6> controls_{};
  std::array<TextLabel*, 6> values_{};
};
