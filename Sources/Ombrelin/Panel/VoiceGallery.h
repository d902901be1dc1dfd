#pragma once
// The voice page's lower half while the Natural engine can be used: the
// natural voices to switch to (the catalogue, or the user's own once a voice
// setup chose them) with the one in use marked and a preview of each, the
// way into the voice setup, and the model's download row while the model is
// missing. Previews are off during a call so that none reaches the microphone.
#include <QAbstractButton>
#include <QWidget>

#include <vector>

#include "NaturalVoiceInfo.h"

class HoverRow;
class NaturalVoiceDownloadRow;
class PanelNavigation;
class ScramblerEngine;
class SectionHeader;
class StyledButton;
class TextLabel;
class VoicePreviewPlayer;
class QVBoxLayout;

// A voice's check mark, name and description: selects it.
class GalleryVoiceButton : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int checkWidth = 12, spacing = 12;
  GalleryVoiceButton(const NaturalVoiceInfo& voice, QWidget* parent = nullptr);
  const NaturalVoiceInfo& voice() const { return voice_; }
  // The voice in use: the check mark shows.
  bool selected() const { return selected_; }
  void setSelected(bool selected);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  NaturalVoiceInfo voice_;
  bool selected_ = false;
};

class VoiceGallery : public QWidget {
  Q_OBJECT
 public:
  struct Row {
    QString id;
    HoverRow* row;
    GalleryVoiceButton* select;
    StyledButton* preview;  // null without a preview sound
  };

  VoiceGallery(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent = nullptr);

  static QString footerText(const ScramblerEngine& engine);

  VoicePreviewPlayer& preview() const { return *preview_; }
  const std::vector<Row>& rows() const { return rows_; }
  NaturalVoiceDownloadRow* downloadRow() const { return download_; }
  QWidget* callout() const { return callout_; }
  StyledButton* startButton() const { return start_; }
  TextLabel* calloutCaption() const { return calloutCaption_; }
  SectionHeader* header() const { return header_; }
  HoverRow* redoRow() const { return redo_; }
  TextLabel* footer() const { return footer_; }

  // Sets the current voice's natural voice, when that id names one.
  void select(const QString& id);

 protected:
  void hideEvent(QHideEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void rebuildRows();
  void refresh();

  ScramblerEngine& engine_;
  PanelNavigation& nav_;
  VoicePreviewPlayer* preview_;
  QWidget* downloadSlot_;
  NaturalVoiceDownloadRow* download_;
  QWidget* callout_;
  StyledButton* start_;
  TextLabel* calloutCaption_;
  QVBoxLayout* headerSlot_;
  SectionHeader* header_ = nullptr;
  QWidget* list_;
  HoverRow* redo_;
  TextLabel* footer_;
  std::vector<Row> rows_;
  std::vector<NaturalVoiceInfo> shown_;
  bool personalShown_ = false;
  std::vector<bool> previewsShown_;
};
