#pragma once
// A painted text of the panel: one of the type roles, a colour token resolved
// against the appearance at paint time (so a theme change recolours it), and
// either one line or wrapping to as many lines as the width needs, with extra
// space between lines.
#include <QFont>
#include <QString>
#include <QWidget>

#include <functional>

#include "Theme.h"

class TextLabel : public QWidget {
  Q_OBJECT
 public:
  enum class Wrap { singleLine, wrap };

  TextLabel(const QString& text, const QFont& font, ThemeColor color, Qt::Alignment alignment = Qt::AlignHCenter,
            Wrap wrap = Wrap::wrap, double lineSpacing = 0, QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  ThemeColor color() const { return color_; }
  void setColor(ThemeColor color);
  const QFont& font() const { return font_; }
  // At most this many wrapped lines (0: no limit); the last one shown ends
  // with an ellipsis when the text goes on.
  void setMaximumLines(int lines);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return wrap_ == Wrap::wrap; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  // Lines broken at `width`, each with its text range.
  struct Line {
    int start, length;
    double width;
    bool cut = false;  // the text goes on past this last line shown
  };
  std::vector<Line> lines(double width) const;
  double lineHeight() const;

  QString text_;
  QFont font_;
  ThemeColor color_;
  Qt::Alignment alignment_;
  Wrap wrap_;
  double lineSpacing_;
  int maximumLines_ = 0;
};
