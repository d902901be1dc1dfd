/*
 * Measures, breaks and paints a text with one shared line breaker, lines(), so the height reported
 * to the layout and the lines drawn follow the same rules. Lines are ranges into the full text,
 * worked out afresh on each call from the current text, font, wrap mode and line limit. Changes to
 * text or line limit therefore both notify the layout and repaint, while a colour change only
 * repaints.
 */
#include "TextLabel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

TextLabel::TextLabel(const QString& text, const QFont& font, ThemeColor color, Qt::Alignment alignment, Wrap wrap,
                     double lineSpacing, QWidget* parent)
    : QWidget(parent),
      text_(text),
      font_(font),
      color_(color),
      alignment_(alignment),
      wrap_(wrap),
      lineSpacing_(lineSpacing) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // The height depends on the width only when wrapping, so the layout is told to ask
  // heightForWidth() just then.
  policy.setHeightForWidth(wrap == Wrap::wrap);
  setSizePolicy(policy);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleName(text);
}

void TextLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text);
  updateGeometry();
  update();
}

void TextLabel::setColor(ThemeColor color) {
  color_ = color;
  update();
}

void TextLabel::setMaximumLines(int lines) {
  // Negative limits become 0, which means no limit.
  maximumLines_ = std::max(0, lines);
  updateGeometry();
  update();
}

double TextLabel::lineHeight() const { return QFontMetricsF(font_).height(); }

std::vector<TextLabel::Line> TextLabel::lines(double width) const {
  std::vector<Line> out;
  // Explicit line breaks first, then the width.
  int offset = 0;
  for (const QString& paragraph : text_.split(QLatin1Char('\n'))) {
    QTextLayout layout(paragraph, font_);
    QTextOption option;
    option.setWrapMode(wrap_ == Wrap::wrap ? QTextOption::WordWrap : QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      if (wrap_ == Wrap::wrap) line.setLineWidth(width);
      // Line positions count from the start of their paragraph; the offset turns them into
      // positions in the whole text.
      out.push_back({offset + line.textStart(), line.textLength(), line.naturalTextWidth()});
    }
    layout.endLayout();
    // The extra one is the newline that split() removed: in "ab\ncd" the second paragraph starts
    // at 3.
    offset += paragraph.size() + 1;
  }
  if (maximumLines_ > 0 && out.size() > static_cast<size_t>(maximumLines_)) {
    out.resize(maximumLines_);
    Line& last = out.back();
    // The last line kept is stretched to the end of the text, so that painting has an overflow to
    // cut with an ellipsis. With 20 characters and a last line starting at 8, its length becomes
    // 12.
    last.length = static_cast<int>(text_.size()) - last.start;
    last.cut = true;
  }
  return out;
}

int TextLabel::heightForWidth(int width) const {
  const auto n = static_cast<double>(lines(width).size());
  // Spacing goes between lines only: three lines of 16 with a spacing of 2 take 3 * 16 + 2 * 2 =
  // 52.
  return static_cast<int>(std::ceil(n * lineHeight() + std::max(0.0, n - 1) * lineSpacing_));
}

QSize TextLabel::sizeHint() const {
  double widest = 0;
  for (const QString& paragraph : text_.split(QLatin1Char('\n')))
    widest = std::max(widest, QFontMetricsF(font_).horizontalAdvance(paragraph));
  const int w = static_cast<int>(std::ceil(widest));
  return {w, wrap_ == Wrap::wrap ? heightForWidth(w) : static_cast<int>(std::ceil(lineHeight()))};
}

QSize TextLabel::minimumSizeHint() const {
  // A minimum width of 0 lets the layout narrow the label and wrap it further. The height follows
  // the current width, or the hint's width while that is 0.
  if (wrap_ == Wrap::wrap) return {0, heightForWidth(width() > 0 ? width() : sizeHint().width())};
  return sizeHint();
}

void TextLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(color_.resolve(this));
  const double lh = lineHeight();
  double y = 0;
  if (alignment_ & Qt::AlignVCenter) {
    const auto n = static_cast<double>(lines(width()).size());
    // Centres the whole block: 52 of text in a height of 60 starts at 4.
    y = (height() - (n * lh + std::max(0.0, n - 1) * lineSpacing_)) / 2;
  }
  for (const Line& line : lines(width())) {
    // Trimming drops the space left at a break, which would otherwise shift centred or
    // right-aligned text.
    QString part = text_.mid(line.start, line.length).trimmed();
    // A cut line can reach over later paragraphs, so their newlines become spaces to keep it on
    // one row.
    if (line.cut) part = QFontMetricsF(font_).elidedText(part.replace(QLatin1Char('\n'), QLatin1Char(' ')),
                                                        Qt::ElideRight, width());
    const double w = QFontMetricsF(font_).horizontalAdvance(part);
    double x = 0;
    if (alignment_ & Qt::AlignHCenter) x = (width() - w) / 2;
    if (alignment_ & Qt::AlignRight) x = width() - w;
    // One line never wraps: a single-line label too narrow for its text is
    // cut with an ellipsis rather than broken.
    const QString shown = wrap_ == Wrap::singleLine
                              ? QFontMetricsF(font_).elidedText(part, Qt::ElideRight, width())
                              : part;
    // The text is left-aligned in its rectangle because x already holds the alignment. A text
    // wider than the label gives a negative x, which is raised to 0 so that its beginning stays
    // visible.
    Typo::drawText(p, QRectF(std::max(0.0, x), y, width(), lh), Qt::AlignLeft | Qt::AlignTop, shown, font_);
    y += lh + lineSpacing_;
  }
}
