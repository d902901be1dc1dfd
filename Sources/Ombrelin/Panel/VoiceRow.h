#pragma once
// The row at the top of the voice page: the current voice's name and
// description, which open the menu of saved voices, and "New Voice"; while
// the navigation has a name editor open, the same row edits the name of a
// new or a saved voice inline.
#include <QAbstractButton>
#include <QWidget>

#include <memory>
#include <optional>

#include "PanelNavigation.h"

class QMenu;
class QShortcut;
class ScramblerEngine;
class StyledButton;
class TextField;
class TextLabel;

// The voice's name with the menu chevron over its description, one button.
class VoiceNameButton : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int spacing = 4, chevronGap = 5;
  static constexpr double chevronSize = 8.5;
  explicit VoiceNameButton(QWidget* parent = nullptr);
  QString description() const { return description_; }
  void setVoice(const QString& name, const QString& description);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString description_;
};

class VoiceRow : public QWidget {
  Q_OBJECT
 public:
  // Menu titles are cut short past this width, so that a long name cannot
  // make the menu wider than the screen.
  static constexpr int menuTitleWidth = 360;

  VoiceRow(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent = nullptr);

  bool editing() const { return nav_.editingVoice().has_value(); }
  VoiceNameButton* nameButton() const { return name_; }
  StyledButton* newVoiceButton() const { return newVoice_; }
  TextField* field() const { return field_; }
  TextLabel* hint() const { return hint_; }
  StyledButton* saveButton() const { return save_; }
  QShortcut* newVoiceShortcut() const { return shortcut_; }
  // The saved-voice menu while it is open, else null.
  QMenu* menu() const { return menu_; }

  // The draft, trimmed of spaces and tabs, names another saved voice.
  bool nameTaken() const;
  // Pops the saved-voice menu up at the pointer; returns when it closes.
  void showMenu();
  // Saves or renames with the draft; the editor stays open when refused.
  void commit();

 private:
  void editingChanged();
  void refresh();
  void refreshEditor();
  std::optional<QString> exceptedID() const;

  ScramblerEngine& engine_;
  PanelNavigation& nav_;
  QWidget* display_;
  VoiceNameButton* name_;
  StyledButton* newVoice_;
  QShortcut* shortcut_;
  QWidget* editor_;
  TextField* field_;
  TextLabel* hint_;
  StyledButton* save_;
  QMenu* menu_ = nullptr;
};
