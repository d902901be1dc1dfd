#pragma once
// The voice setup page: the passage to read aloud, the recording with its
// live level and timer, the screening's progress and the result, driving the
// engine controller's voice setup. A recording never outlives the page; a
// screening goes on in the background and shows its result on the next visit.
#include <QWidget>

#include "PanelNavigation.h"

class ProgressBar;
class ScramblerEngine;
class StyledButton;
class TextLabel;
class QVBoxLayout;

class VoiceSetupPage : public QWidget {
  Q_OBJECT
 public:
  static const QString& passage();

  VoiceSetupPage(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent = nullptr);

  // The content of the phase now shown, and its parts (null when absent).
  QWidget* content() const { return content_; }
  TextLabel* failure() const { return failure_; }
  StyledButton* primaryButton() const { return primary_; }
  StyledButton* cancelButton() const { return cancel_; }
  TextLabel* headline() const { return headline_; }
  TextLabel* body() const { return body_; }
  TextLabel* caption() const { return caption_; }
  ProgressBar* progressBar() const { return progress_; }

  // The header's back action.
  void leave();

 private:
  void pageChanged();
  void rebuild();
  void refresh();
  QWidget* readingCard(QWidget* parent) const;

  ScramblerEngine& engine_;
  PanelNavigation& nav_;
  PanelNavigation::Page lastPage_;
  QVBoxLayout* column_;
  QWidget* content_ = nullptr;
  TextLabel* failure_ = nullptr;
  StyledButton* primary_ = nullptr;
  StyledButton* cancel_ = nullptr;
  TextLabel* headline_ = nullptr;
  TextLabel* body_ = nullptr;
  TextLabel* caption_ = nullptr;
  ProgressBar* progress_ = nullptr;
};
