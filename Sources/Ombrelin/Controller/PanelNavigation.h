#pragma once
// The panel's page and transient state: which page of the page stack shows,
// which inline confirmation strip is open, whether a saved voice's name is
// being edited, and the onboarding page. One per panel, main thread only;
// views keep none of this themselves.
#include <QObject>
#include <QString>

#include <optional>

class PanelNavigation final : public QObject {
  Q_OBJECT
 public:
  enum class Page { main, voice, voiceSetup, settings, about };
  Q_ENUM(Page)

  // A value that needs the user's consent, written only by its strip's
  // confirm action. The monitor cases carry the output's device UID.
  struct Confirmation {
    enum class Kind { monitorSpeakers, monitorAsk, bypass, install, uninstall, removeNaturalVoice };
    Kind kind;
    QString deviceUID;
    bool operator==(const Confirmation&) const = default;
    static Confirmation monitorSpeakers(const QString& uid) { return {Kind::monitorSpeakers, uid}; }
    static Confirmation monitorAsk(const QString& uid) { return {Kind::monitorAsk, uid}; }
    static Confirmation bypass() { return {Kind::bypass, {}}; }
    static Confirmation install() { return {Kind::install, {}}; }
    static Confirmation uninstall() { return {Kind::uninstall, {}}; }
    static Confirmation removeNaturalVoice() { return {Kind::removeNaturalVoice, {}}; }
  };

  // The saved-voice name editor: renaming the voice with this id, or naming
  // a new one.
  struct VoiceEditing {
    enum class Kind { rename, saveNew };
    Kind kind;
    QString voiceID;
    bool operator==(const VoiceEditing&) const = default;
    static VoiceEditing rename(const QString& id) { return {Kind::rename, id}; }
    static VoiceEditing saveNew() { return {Kind::saveNew, {}}; }
  };

  explicit PanelNavigation(QObject* parent = nullptr);

  Page page() const { return page_; }
  // Observers hear every assignment; a real change also closes the open
  // confirmation and name editor.
  void setPage(Page page);

  const std::optional<Confirmation>& confirming() const { return confirming_; }
  void setConfirming(const std::optional<Confirmation>& confirmation);
  bool isConfirming(Confirmation::Kind kind) const { return confirming_ && confirming_->kind == kind; }

  const std::optional<VoiceEditing>& editingVoice() const { return editingVoice_; }
  void setEditingVoice(const std::optional<VoiceEditing>& editing);

  int onboardingPage() const { return onboardingPage_; }
  void setOnboardingPage(int page);

  // Closes the confirmation, then the name editor, publishing only what was
  // open; whether either was.
  bool dismissTransient();

 signals:
  void pageChanged();
  void confirmingChanged();
  void editingVoiceChanged();
  void onboardingPageChanged();

 private:
  Page page_ = Page::main;
  std::optional<Confirmation> confirming_;
  std::optional<VoiceEditing> editingVoice_;
  int onboardingPage_ = 0;
};
