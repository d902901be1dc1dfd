#pragma once
// Value controls: the progress bar, the menu picker, the switch and the
// chevron of a row that leads somewhere. Each shows a value its page hands
// it and never changes that value itself; only a person's choice is
// reported back.
#include <QAbstractButton>
#include <QString>
#include <QWidget>
#include <optional>
#include <utility>
#include <vector>

#include "Motion.h"
#include "Theme.h"

class QMenu;

// A linear progress bar at the small control size: a fraction of 1, or an
// indeterminate sweep while the amount of work is unknown.
class ProgressBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int barHeight = 4, rowHeight = 6;
  static constexpr double sweepPeriod = 1.2, sweepLength = 0.3;  // seconds; fraction of the track

  explicit ProgressBar(ThemeColor tint, QWidget* parent = nullptr);
  ThemeColor tint() const { return tint_; }
  // A fraction, kept within 0..1 (not a number reads 0); nothing makes the
  // bar indeterminate.
  void setValue(std::optional<double> fraction);
  std::optional<double> value() const { return value_; }
  bool indeterminate() const { return !value_; }
  // The filled part of the track now, as fractions of its length.
  std::pair<double, double> filledSpan() const;
  QSize sizeHint() const override { return {120, rowHeight}; }
  QSize minimumSizeHint() const override { return {barHeight, rowHeight}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  ThemeColor tint_;
  std::optional<double> value_ = 0.0;
  FrameTicker ticker_;
};

// A menu picker in the borderless style: the chosen entry's title and an
// up-down chevron; a click opens the entries as a pop-up menu with the chosen
// one checked. setSelection() and setItems() follow the published state and
// never report back; only an entry a person picks is reported, by chosen().
class Picker : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int maximumWidth = 180;
  static constexpr int menuTextWidth = 280;  // longer entry titles are elided in the menu
  static constexpr double chevronSize = 9, chevronGap = 5;

  struct Item {
    QString title;
    QString tag;
    bool divider = false;  // a separator line in place of an entry
    static Item entry(const QString& title, const QString& tag) { return {title, tag, false}; }
    static Item separator() { return {{}, {}, true}; }
  };

  Picker(const QString& title, ThemeColor tint, QWidget* parent = nullptr);
  QString title() const { return title_; }
  ThemeColor tint() const { return tint_; }
  // The entries; an open menu shows the new ones at once.
  void setItems(std::vector<Item> items);
  const std::vector<Item>& items() const { return items_; }
  void setSelection(const QString& tag);
  const QString& selection() const { return selection_; }
  // The title of the entry the selection names; empty when none does.
  QString shownTitle() const;
  // The open pop-up, or null.
  QMenu* menu() const { return menu_; }
  void openMenu();
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void chosen(const QString& tag);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void fillMenu();
  QString title_;
  ThemeColor tint_;
  std::vector<Item> items_;
  QString selection_;
  QMenu* menu_ = nullptr;
};

// An on-off switch at the mini control size. It shows the value it is given
// and never flips itself: a click asks for the other value with
// changeRequested(), and the page decides (bypass waits for a confirmation).
class Switch : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int trackWidth = 26, trackHeight = 15;
  static constexpr double knobInset = 1.5, slideDuration = 0.12;

  Switch(const QString& title, ThemeColor tint, QWidget* parent = nullptr);
  ThemeColor tint() const { return tint_; }
  // The track while off: opaque greys that keep 3:1 contrast against the
  // panel's background in both themes, so an off switch still reads.
  static const ThemeColor& offTrack();
  bool isOn() const { return on_; }
  void setOn(bool on);
  // 0 off .. 1 on, eased.
  double position() const { return slide_.value(); }
  QSize sizeHint() const override { return {trackWidth, trackHeight}; }

 signals:
  void changeRequested(bool on);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  ThemeColor tint_;
  bool on_ = false;
  Transition slide_{slideDuration};
  FrameTicker ticker_;
};

// The trailing chevron of a row that leads somewhere: the "chevron.right"
// symbol at 10 pt semibold in the third text colour.
class RowChevron : public QWidget {
 public:
  explicit RowChevron(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};
