#pragma once
// The page the panel shows once the microphone is installed: the voice glyph
// that is also the on/off button, what is happening in a title and a
// sentence, the live pitch comparison while the disguise runs, the current
// voice's chip (to the voice page) and the settings button.
#include <QAbstractButton>
#include <QWidget>

#include "Visuals.h"

class PanelNavigation;
class ScramblerEngine;
class StyledButton;
class TextLabel;
class QVBoxLayout;

// The glyph as the start/stop button; Space toggles while no voice name is
// being edited.
class HeroGlyph : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int kSize = 152;
  HeroGlyph(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent = nullptr);
  VoiceGlyph* glyph() const { return glyph_; }
  static GlyphTone tone(const ScramblerEngine& engine);
  static QString accessibilityValue(const ScramblerEngine& engine);

 protected:
  void paintEvent(QPaintEvent*) override {}
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  bool hitButton(const QPoint& pos) const override;  // the circle

 private:
  void refresh();
  ScramblerEngine& engine_;
  PanelNavigation& nav_;
  VoiceGlyph* glyph_;
  QShortcut* space_;
};

// The current voice's name in a capsule; opens the voice page.
class VoiceChip : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int kHeight = 28, kPadding = 12, kSpacing = 6;
  static constexpr double kChevron = 9;
  VoiceChip(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent = nullptr);
  // The name as drawn at the chip's width: cut short with "…" when the
  // whole name does not fit between the side paddings.
  QString shownName() const;
  QSize sizeHint() const override;
  // A long name shrinks the chip rather than widening the page.
  QSize minimumSizeHint() const override;
  const HoverTracker& hover() const { return hover_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  void refresh();
  ScramblerEngine& engine_;
  HoverTracker hover_;
  FrameTicker ticker_;
};

class MainPage : public QWidget {
  Q_OBJECT
 public:
  MainPage(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent = nullptr);

  struct Words {
    QString title, subtitle;
  };
  static Words words(const ScramblerEngine& engine);

  HeroGlyph* hero() const { return hero_; }
  TextLabel* title() const { return title_; }
  TextLabel* subtitle() const { return subtitle_; }
  QWidget* liveDot() const { return dot_; }
  PitchTrace* pitchTrace() const { return trace_; }  // null while stopped
  VoiceChip* chip() const { return chip_; }
  StyledButton* settingsButton() const { return settings_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void refresh();
  ScramblerEngine& engine_;
  PanelNavigation& nav_;
  HeroGlyph* hero_;
  TextLabel* title_;
  TextLabel* subtitle_;
  QWidget* dot_;
  QWidget* traceSlot_;
  PitchTrace* trace_ = nullptr;
  VoiceChip* chip_;
  StyledButton* settings_;
};
