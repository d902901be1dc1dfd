#pragma once
// The layout primitives of the panel's pages: section headers, hairlines,
// hover rows and the sub-page header.
#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>

#include "Motion.h"

class QShortcut;

class SectionHeader : public QWidget {
  Q_OBJECT
 public:
  explicit SectionHeader(const QString& title, QWidget* parent = nullptr);
  QString title() const { return title_; }
  QString shownText() const { return title_.toUpper(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString title_;
};

class Hairline : public QWidget {
  Q_OBJECT
 public:
  static constexpr double thickness = 0.5;
  explicit Hairline(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

class HoverRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int horizontalPadding = 20, verticalPadding = 2, minimumContentHeight = 36;

  explicit HoverRow(QWidget* content, QWidget* parent = nullptr);
  QWidget* content() const { return content_; }
  const HoverTracker& hover() const { return hover_; }
  QColor backgroundColor() const;  // what paintEvent fills with now

 signals:
  void clicked();

 protected:
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QWidget* content_;
  HoverTracker hover_;
  FrameTicker ticker_;
};

// The top row of a sub-page: a back chevron and the title; Ctrl+[ (the
// platform's Command-[) goes back while the header is visible.
class PageHeader : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int rowHeight = 44;
  PageHeader(const QString& title, std::function<void()> back, QWidget* parent = nullptr);
  QString title() const { return text(); }
  QShortcut* shortcut() const { return shortcut_; }
  QSize sizeHint() const override;
  static const QFont& titleFont();  // 13 semibold
  static double chevronStroke();    // the title's stem width

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::function<void()> back_;
  QShortcut* shortcut_;
};
