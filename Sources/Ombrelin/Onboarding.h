#pragma once
// The first-run introduction: three pages with animated pictures, driven by a
// synthetic talker (DemoVoice) and a glyph that changes to a random voice
// every 1.6 s (MorphingGlyph). It does no audio work of its own; finishing or
// skipping it sets the controller's onboardingDone.
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <array>
#include <memory>
#include <vector>

#include "LiveMeters.h"
#include "PacedTimer.h"
#include "VoiceParams.h"
#include "Visuals.h"

class PacedTimer;
class PanelNavigation;
class ScramblerEngine;
class StyledButton;
class TextLabel;

// Meter values of a talker that speaks in stretches, with a wavering pitch
// and a spectrum of three formant-like humps.
class DemoVoice final : public QObject {
  Q_OBJECT
 public:
  static constexpr int kPreTicks = 180;  // full pitch histories before the first frame

  struct Company {
    QString name;
    VoiceParams voice;
  };
  static const std::vector<Company>& companies();

  explicit DemoVoice(QObject* parent = nullptr);
  ~DemoVoice() override;

  LiveMeters& meters() { return *meters_; }
  LiveMeters& idle() { return *idle_; }  // never fed
  double t() const { return t_; }
  bool running() const { return timer_ != nullptr; }

  void start();  // 30 ticks a second; a second start adds no timer
  void stop();
  void tick();

 private:
  LiveMeters* meters_;
  LiveMeters* idle_;
  QPointer<PacedTimer> timer_;
  double t_ = 0;
};

// A still glyph that changes to a random voice every 1.6 s while on screen
// (never under Reduce Motion).
class MorphingGlyph : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kIntervalMs = 1600;
  MorphingGlyph(const VoiceParams& initial, QWidget* parent = nullptr);
  VoiceGlyph* glyph() const { return glyph_; }
  bool changing() const { return timer_.isActive(); }

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  LiveMeters idle_;
  VoiceGlyph* glyph_;
  QTimer timer_;
};

class OnboardingView : public QWidget {
  Q_OBJECT
 public:
  struct Page {
    QString title, body;
  };
  static const std::array<Page, 3>& pages();
  static constexpr int last = 2;

  OnboardingView(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent = nullptr);

  DemoVoice& demo() { return demo_; }
  int shownPage() const;
  bool needsInstall() const;
  void next();
  void go(int target);

  QWidget* visual() const { return visual_; }
  TextLabel* title() const { return title_; }
  TextLabel* body() const { return body_; }
  QWidget* dots() const { return dots_; }
  StyledButton* primaryButton() const { return primary_; }
  StyledButton* skipButton() const { return skip_; }

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void refresh();
  void showVisual(int page);

  ScramblerEngine& engine_;
  PanelNavigation& nav_;
  DemoVoice demo_;
  QWidget* visualSlot_;
  QWidget* visual_ = nullptr;
  int visualPage_ = -1;
  QWidget* textBlock_;
  TextLabel* title_;
  TextLabel* body_;
  QWidget* dots_;
  StyledButton* primary_;
  StyledButton* skip_;
};
