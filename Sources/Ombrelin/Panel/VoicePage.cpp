#include "VoicePage.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Inputs.h"
#include "Layout.h"
#include "NaturalVoices.h"
#include "PanelNavigation.h"
#include "ScramblerEngine.h"
#include "TextLabel.h"
#include "Theme.h"
#include "VoiceGallery.h"
#include "VoiceRow.h"
#include "VoiceSetupController.h"

const std::array<VoicePage::Slider, 6>& VoicePage::sliders() {
  static const std::array<Slider, 6> all{{
      {"Pitch", &VoiceParams::pitch, -8, 8, "%+.1f st", 1},
      {"Build", &VoiceParams::formant, -5, 5, "%+.1f st", 1},
      {"Scramble", &VoiceParams::scramble, 0, 1, "%.0f %%", 100},
      {"Flatten", &VoiceParams::flatten, 0, 1, "%.0f %%", 100},
      {"Wander", &VoiceParams::drift, 0, 2, "%.1f st", 1},
      {"Brightness", &VoiceParams::tilt, -4, 4, "%+.1f dB", 1},
  }};
  return all;
}

QString VoicePage::valueText(const Slider& slider, float value) {
  // The product in single precision, as the value is stored.
  const float shown = value * slider.scale;
  return QString::asprintf(slider.format, double(shown));
}

bool VoicePage::showsGallery(const ScramblerEngine& engine) {
  return engine.voiceEngine() == ScramblerEngine::VoiceEngineMode::natural && engine.neuralSupported() &&
         !NaturalVoices::all().empty();
}

VoicePage::VoicePage(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent)
    : QWidget(parent), engine_(engine) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new PageHeader(QStringLiteral("Voice"), [&nav] { nav.setPage(PanelNavigation::Page::main); }, this));
  column->addWidget(new Hairline(this));
  row_ = new VoiceRow(engine, nav, this);
  column->addWidget(row_);
  column->addWidget(new Hairline(this));

  gallery_ = new VoiceGallery(engine, nav, this);
  column->addWidget(gallery_);

  character_ = new QWidget(this);
  auto* character = new QVBoxLayout(character_);
  character->setContentsMargins(0, 16, 0, 0);
  character->setSpacing(0);
  character->addWidget(new SectionHeader(QStringLiteral("Character"), character_));
  character->addSpacing(8);
  auto* rows = new QVBoxLayout;
  rows->setContentsMargins(20, 0, 20, 0);
  rows->setSpacing(12);
  for (size_t i = 0; i < sliders().size(); ++i) {
    const Slider& s = sliders()[i];
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    auto* label = new TextLabel(QString::fromUtf8(s.label), Typo::body(), Theme::text2(), Qt::AlignLeft,
                                TextLabel::Wrap::singleLine, 0, character_);
    label->setFixedWidth(labelWidth);
    line->addWidget(label, 0, Qt::AlignVCenter);
    controls_[i] = new ValueSlider(s.minimum, s.maximum, character_);
    controls_[i]->setAccessibleName(QString::fromUtf8(s.label));
    line->addWidget(controls_[i], 1, Qt::AlignVCenter);
    values_[i] = new TextLabel(QString(), Typo::numeric(), Theme::text2(), Qt::AlignRight,
                               TextLabel::Wrap::singleLine, 0, character_);
    values_[i]->setFixedWidth(valueWidth);
    line->addWidget(values_[i], 0, Qt::AlignVCenter);
    rows->addLayout(line);
    // Each step of a drag stores the whole voice with this one field changed.
    connect(controls_[i], &ValueSlider::valueEdited, this, [this, field = s.field](float v) {
      VoiceParams voice = engine_.voice();
      voice.*field = v;
      engine_.setVoice(voice);
    });
  }
  character->addLayout(rows);
  auto* caption = new TextLabel(
      QStringLiteral("Moving a slider makes an unsaved copy, so a saved voice never changes by accident."),
      Typo::caption(), Theme::text3(), Qt::AlignLeft, TextLabel::Wrap::wrap, 2, character_);
  auto* captionRow = new QHBoxLayout;
  captionRow->setContentsMargins(20, 16, 20, 16);
  captionRow->addWidget(caption);
  character->addLayout(captionRow);
  column->addWidget(character_);

  connect(&engine, &ScramblerEngine::voiceChanged, this, &VoicePage::refreshValues);
  connect(&engine, &ScramblerEngine::voiceEngineChanged, this, &VoicePage::refresh);
  // A finished voice setup may bring a catalogue where there was none.
  connect(&engine.voiceSetup(), &VoiceSetupController::phaseChanged, this, &VoicePage::refresh);
  refresh();
  refreshValues();
}

void VoicePage::refresh() {
  const bool gallery = showsGallery(engine_);
  gallery_->setVisible(gallery);
  character_->setVisible(!gallery);
}

void VoicePage::refreshValues() {
  const VoiceParams& voice = engine_.voice();
  for (size_t i = 0; i < sliders().size(); ++i) {
    // The state speaks: the slider takes the exact value and echoes nothing.
    controls_[i]->setValue(voice.*(sliders()[i].field));
    values_[i]->setText(valueText(sliders()[i], voice.*(sliders()[i].field)));
  }
}
