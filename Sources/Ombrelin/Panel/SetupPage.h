#pragma once
// Shown instead of the pages while the virtual microphone is missing or older
// than the copy inside the application: one sentence about the product and
// one button that installs or updates it, after an inline confirmation
// (installing restarts the audio server, which interrupts every app's sound).
#include <QString>
#include <QWidget>

class PanelNavigation;
class ScramblerEngine;
class StyledButton;
class TextLabel;
class VoiceGlyph;

// The warning of every action that restarts the audio server.
QString audioRestartWarning(bool callActive, const QString& action);

class SetupPage : public QWidget {
  Q_OBJECT
 public:
  SetupPage(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent = nullptr);

  bool callActive() const { return callActive_; }
  TextLabel* title() const { return title_; }
  StyledButton* installButton() const { return install_; }
  TextLabel* caption() const { return caption_; }
  StyledButton* confirmButton() const { return confirm_; }
  TextLabel* warning() const { return warning_; }
  StyledButton* cancelButton() const { return cancel_; }
  QWidget* spinner() const { return spinner_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  bool outdated() const;
  void placeSpinner();
  void refresh();
  ScramblerEngine& engine_;
  PanelNavigation& nav_;
  bool callActive_ = false;
  TextLabel* title_;
  QWidget* normal_;
  StyledButton* install_;
  QWidget* spinner_;
  TextLabel* caption_;
  QWidget* confirmBlock_ = nullptr;
  StyledButton* confirm_ = nullptr;
  TextLabel* warning_ = nullptr;
  StyledButton* cancel_ = nullptr;
};
