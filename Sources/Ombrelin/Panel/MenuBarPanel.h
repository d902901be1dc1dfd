#pragma once
// The panel's root view, 320 pt wide: the first-run onboarding, then the
// plug-in setup page while the microphone is missing or outdated, afterwards
// the stack of five pages of which one shows; under it the one error or
// notice line. Its height follows its content (contentHeightChanged), which
// the status-bar controller turns into the panel window's height.
#include <QWidget>

#include <array>

#include "PanelNavigation.h"

class ErrorLine;
class ScramblerEngine;
class ThemeSettings;
class Updates;
class QVBoxLayout;

class MenuBarPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 320;
  static constexpr double hiddenPageOpacity = 0.55;
  static constexpr int pageSwitchMs = 160;

  enum class Gate { onboarding, setup, pages };

  MenuBarPanel(ScramblerEngine& engine, PanelNavigation& nav, ThemeSettings& themes, Updates& updates,
               QWidget* parent = nullptr);

  Gate gate() const { return gate_; }
  static Gate gateFor(const ScramblerEngine& engine);
  QWidget* gateContent() const { return gateContent_; }
  // The page widgets in the order of PanelNavigation::Page (null before the
  // page stack first shows).
  QWidget* page(PanelNavigation::Page page) const;
  ErrorLine* errorLine() const { return errorLine_; }
  // The height the content asks for at the panel's width.
  int contentHeight() const;

 signals:
  void contentHeightChanged(double height);

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void refreshGate();
  void refreshPages();
  void refreshErrorLine();
  void applyTheme();
  void measure();

  ScramblerEngine& engine_;
  PanelNavigation& nav_;
  ThemeSettings& themes_;
  Updates& updates_;
  QVBoxLayout* column_;
  Gate gate_;
  QWidget* gateContent_ = nullptr;
  QWidget* pageStack_ = nullptr;
  std::array<QWidget*, 5> pages_{};
  PanelNavigation::Page shownPage_ = PanelNavigation::Page::main;
  ErrorLine* errorLine_ = nullptr;
  bool errorShown_ = false;  // the line shows the error (else the notice)
  QString lineText_;
  double reported_ = -1;
};
