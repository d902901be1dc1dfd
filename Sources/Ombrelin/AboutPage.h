#pragma once
// The about page: the product's glyph, name and version (a click copies the
// version), the maker, a pre-filled feedback e-mail, the removal of the whole
// application with its inline confirmation, and the privacy and dated lines.
// Build values come from the bundle's information dictionary, read once when
// the page is made; nothing here is stored.
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

#include "PanelNavigation.h"

class ConfirmStrip;
class HoverRow;
class QAbstractButton;
class QVBoxLayout;
class ScramblerEngine;
class TextLabel;

class AboutPage : public QWidget {
  Q_OBJECT
 public:
  static constexpr int copiedMs = 1200;

  AboutPage(ScramblerEngine& engine, PanelNavigation& nav, QWidget* parent = nullptr);

  // From the information dictionary: a missing key, or a value that is not
  // text, gives "—" for the version and build, nothing for the maker and the
  // address. Text that is empty is shown as it is.
  QString version() const;
  QString build() const;
  QString email() const;
  // The mailto: address with subject and body, when one can be formed.
  std::optional<QUrl> feedbackURL() const;
  QString mailBody() const;
  // The line naming this system: its product name and version and its
  // processor architecture.
  static QString systemText();
  void copyVersion();
  // Hands the feedback mail to the desktop; when nothing takes it, puts the
  // address on the clipboard and says so in the panel's error line.
  void sendFeedback();
  // What hands a URL to the desktop (QDesktopServices::openUrl unless a test
  // sets its own; an empty function restores it).
  using UrlOpener = std::function<bool(const QUrl&)>;
  static void setUrlOpener(UrlOpener opener);

  bool copied() const { return copied_; }
  bool callActive() const { return callActive_; }
  QAbstractButton* versionButton() const { return versionButton_; }
  HoverRow* authorRow() const { return authorRow_; }
  HoverRow* feedbackRow() const { return feedbackRow_; }
  HoverRow* uninstallRow() const { return uninstallRow_; }
  TextLabel* uninstallLabel() const { return uninstallLabel_; }
  ConfirmStrip* uninstallStrip() const { return strip_; }
  TextLabel* privacyLine() const { return privacy_; }
  TextLabel* datedLine() const { return dated_; }

 private:
  void refresh();

  ScramblerEngine& engine_;
  PanelNavigation& nav_;
  // The dictionary's values this page reads, as they were at construction.
  std::optional<QString> version_, build_;
  QString author_, email_;
  bool copied_ = false;
  bool callActive_ = false;
  bool stripCallActive_ = false;  // what the open strip's warning was written for
  QAbstractButton* versionButton_;
  HoverRow* authorRow_ = nullptr;
  HoverRow* feedbackRow_ = nullptr;
  HoverRow* uninstallRow_;
  TextLabel* uninstallLabel_;
  QVBoxLayout* stripSlot_;
  ConfirmStrip* strip_ = nullptr;
  TextLabel* privacy_;
  TextLabel* dated_;
};
