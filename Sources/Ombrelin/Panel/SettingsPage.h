#pragma once
// The settings page: the Sound section (voice engine, the processor of the
// natural voice, its download, the microphone, hear-yourself with its safety
// strips and two captions), the Behavior section (automatic mode, bypass with
// its confirmation), the App section (theme, launch at login, removal of the
// natural voice, the update check) and the About and Quit rows. It keeps
// nothing of its own: each control shows the published state of the engine
// controller, the navigation, the update wrapper and the theme settings, and
// writes straight back to them; every text is computed from that state on
// each refresh. Values without a change signal (the login item, the installed
// model and its size) are read again whenever the page shows or refreshes.
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "PanelNavigation.h"

class ConfirmStrip;
class HoverRow;
class NaturalVoiceDownloadRow;
class Picker;
class QVBoxLayout;
class ScramblerEngine;
class Switch;
class TextLabel;
class ThemeSettings;
class Updates;

class SettingsPage : public QWidget {
  Q_OBJECT
 public:
  SettingsPage(ScramblerEngine& engine, PanelNavigation& nav, Updates& updates, ThemeSettings& themes,
               QWidget* parent = nullptr);

  // The texts and flags of the page, from the current state.
  QString engineCaption() const;
  bool downloadFailed() const;
  QString microphoneCaption() const;
  QString naturalEntryTitle() const;
  // A person's choice of a hear-yourself output ("" is Off): selected when
  // safe, else the matching safety strip opens and nothing is selected.
  void chooseMonitor(const QString& uid);

  Picker* enginePicker() const { return enginePicker_; }
  HoverRow* processorRow() const { return processorRow_; }
  Picker* processorPicker() const { return processorPicker_; }
  NaturalVoiceDownloadRow* downloadRow() const { return downloadRow_; }
  TextLabel* engineCaptionLabel() const { return engineCaption_; }
  Picker* microphonePicker() const { return microphonePicker_; }
  TextLabel* microphoneCaptionLabel() const { return microphoneCaption_; }
  Picker* monitorPicker() const { return monitorPicker_; }
  Switch* automaticSwitch() const { return automatic_; }
  Switch* bypassSwitch() const { return bypass_; }
  Picker* themePicker() const { return themePicker_; }
  Switch* loginSwitch() const { return login_; }
  HoverRow* removalRow() const { return removalRow_; }
  TextLabel* removalSize() const { return removalSize_; }
  HoverRow* updateRow() const { return updateRow_; }
  HoverRow* aboutRow() const { return aboutRow_; }
  HoverRow* quitRow() const { return quitRow_; }
  // The open confirmation strip of each place, or null.
  ConfirmStrip* monitorStrip() const { return monitorStrip_.strip; }
  ConfirmStrip* bypassStrip() const { return bypassStrip_.strip; }
  ConfirmStrip* removalStrip() const { return removalStrip_.strip; }

  void refresh();

 protected:
  void showEvent(QShowEvent*) override;

 private:
  // One place on the page where a confirmation strip may open.
  struct StripSlot {
    QVBoxLayout* layout = nullptr;
    ConfirmStrip* strip = nullptr;
    std::optional<PanelNavigation::Confirmation> shows;  // what the strip was made for
    QString message;
  };
  struct StripPlan {
    QString message;
    bool caution;
    QString confirmTitle;
    bool cautionTint;  // else the text colour
    std::function<void()> confirm;
    bool cancellable;
  };
  void refreshSound(bool modelInstalled);
  void refreshStrips(bool modelInstalled, const QString& sizeText);
  void placeStrip(StripSlot& slot, const std::optional<StripPlan>& plan);
  std::optional<StripPlan> monitorStripPlan() const;

  ScramblerEngine& engine_;
  PanelNavigation& nav_;
  Updates& updates_;
  ThemeSettings& themes_;

  Picker* enginePicker_;
  HoverRow* processorRow_;
  Picker* processorPicker_;
  NaturalVoiceDownloadRow* downloadRow_;
  TextLabel* engineCaption_;
  Picker* microphonePicker_;
  TextLabel* microphoneCaption_;
  Picker* monitorPicker_;
  Switch* automatic_;
  Switch* bypass_;
  Picker* themePicker_;
  Switch* login_;
  HoverRow* removalRow_;
  TextLabel* removalSize_;
  HoverRow* updateRow_ = nullptr;
  HoverRow* aboutRow_;
  HoverRow* quitRow_;
  StripSlot monitorStrip_, bypassStrip_, removalStrip_;
};
