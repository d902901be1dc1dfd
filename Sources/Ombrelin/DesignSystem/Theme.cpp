// The appearance, the theme and its setting, the colour tokens, the fonts and
// the drawn symbols.
#include "Theme.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyle>
#include <QToolTip>
#include <QTransform>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <utility>
#include <vector>

#include "Foundation/UserDefaults.h"

// ---------------------------------------------------------------------------
// Appearance

namespace {
constexpr const char* kAppearanceProperty = "ombrelinAppearance";
AppearanceName applicationAppearance = AppearanceName::other;
}  // namespace

AppearanceName Appearance::of(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    const QVariant v = w->property(kAppearanceProperty);
    if (v.isValid()) return static_cast<AppearanceName>(v.toInt());
  }
  return applicationAppearance;
}

void Appearance::set(QWidget* widget, AppearanceName name) {
  widget->setProperty(kAppearanceProperty, static_cast<int>(name));
  widget->update();
  for (QWidget* child : widget->findChildren<QWidget*>()) child->update();
}

AppearanceName Appearance::application() { return applicationAppearance; }

void Appearance::setApplication(AppearanceName name) {
  applicationAppearance = name;
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  // Stock widgets (menus, tooltips) paint with the palette, not our tokens.
  const QPalette palette = Theme::palette(name);
  QApplication::setPalette(palette);
  QToolTip::setPalette(palette);
  for (QWidget* w : QApplication::allWidgets()) w->update();
}

// ---------------------------------------------------------------------------
// Theme

QString AppThemes::rawValue(AppTheme theme) {
  return theme == AppTheme::white ? QStringLiteral("white") : QStringLiteral("black");
}

std::optional<AppTheme> AppThemes::fromRawValue(const QString& raw) {
  if (raw == QLatin1String("black")) return AppTheme::black;
  if (raw == QLatin1String("white")) return AppTheme::white;
  return std::nullopt;
}

QString AppThemes::title(AppTheme theme) {
  return theme == AppTheme::white ? QStringLiteral("White") : QStringLiteral("Black");
}

ThemeSettings::ThemeSettings(UserDefaults& defaults, bool appliesToApp, QObject* parent)
    : QObject(parent), defaults_(defaults), appliesToApp_(appliesToApp) {
  // Only the exact word "white" picks white; reading never writes back.
  theme_ = AppThemes::fromRawValue(defaults_.stringForKey(QString::fromLatin1(key)).value_or(QString()))
               .value_or(AppTheme::black);
  apply();
}

void ThemeSettings::setTheme(AppTheme theme) {
  theme_ = theme;
  defaults_.set(AppThemes::rawValue(theme), QString::fromLatin1(key));
  apply();
  emit themeChanged(theme);
}

void ThemeSettings::apply() {
  if (!appliesToApp_) return;
  Appearance::setApplication(Theme::appearanceFor(theme_));
}

ThemeColor ThemeColor::fixed(QColor color) { return ThemeColor(color, color, false); }
ThemeColor ThemeColor::dynamic(QColor dark, QColor light) { return ThemeColor(dark, light, true); }

QColor ThemeColor::resolve(AppearanceName appearance) const {
  if (!dynamic_) return dark_;
  // Best match among [darkAqua, aqua]: dark only for darkAqua, light otherwise.
  return appearance == AppearanceName::darkAqua ? dark_ : light_;
}

namespace {
QColor grey(double white, double alpha) { return QColor::fromRgbF(white, white, white, alpha); }
ThemeColor ink(double alpha) { return ThemeColor::dynamic(grey(1, alpha), grey(0, alpha)); }
}  // namespace

const ThemeColor& Theme::background() {
  static const ThemeColor c = ThemeColor::dynamic(grey(0, 1), grey(1, 1));
  return c;
}
const ThemeColor& Theme::text() {
  static const ThemeColor c = ink(1.0);
  return c;
}
const ThemeColor& Theme::text2() {
  static const ThemeColor c = ThemeColor::dynamic(grey(1, 0.58), grey(0, 0.56));
  return c;
}
const ThemeColor& Theme::text3() {
  static const ThemeColor c = ThemeColor::dynamic(grey(1, 0.34), grey(0, 0.38));
  return c;
}
const ThemeColor& Theme::hairline() {
  static const ThemeColor c = ink(0.1);
  return c;
}
const ThemeColor& Theme::hover() {
  static const ThemeColor c = ThemeColor::dynamic(grey(1, 0.06), grey(0, 0.045));
  return c;
}
const ThemeColor& Theme::signal() {
  static const ThemeColor c = ThemeColor::fixed(QColor::fromRgbF(1.0, 0.4, 0.16, 1.0));
  return c;
}
const ThemeColor& Theme::caution() {
  static const ThemeColor c =
      ThemeColor::dynamic(QColor::fromRgbF(1.0, 0.8, 0.1, 1), QColor::fromRgbF(0.82, 0.52, 0.0, 1));
  return c;
}

QColor Theme::panelBorder(AppTheme theme) { return theme == AppTheme::black ? grey(1, 0.14) : grey(0, 0.12); }

AppearanceName Theme::appearanceFor(AppTheme theme) {
  return theme == AppTheme::black ? AppearanceName::darkAqua : AppearanceName::aqua;
}

QPalette Theme::palette(AppearanceName a) {
  if (a == AppearanceName::other) return QApplication::style()->standardPalette();
  // Translucent tokens are flattened onto the background: stock widgets
  // fill with these colours rather than blending them.
  const QColor back = background().resolve(a);
  auto flat = [&](const ThemeColor& token) {
    const QColor c = token.resolve(a);
    const double k = c.alphaF();
    return QColor::fromRgbF(c.redF() * k + back.redF() * (1 - k), c.greenF() * k + back.greenF() * (1 - k),
                            c.blueF() * k + back.blueF() * (1 - k));
  };
  // Menus and tooltips sit one step off the panel so that their edge shows.
  const QColor raised = a == AppearanceName::darkAqua ? QColor::fromRgbF(0.12, 0.12, 0.12) : back;
  QPalette p;
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool disabled = group == QPalette::Disabled;
    const QColor ink = disabled ? flat(text3()) : text().resolve(a);
    p.setColor(group, QPalette::Window, raised);
    p.setColor(group, QPalette::Base, raised);
    p.setColor(group, QPalette::AlternateBase, flat(hover()));
    p.setColor(group, QPalette::Button, raised);
    p.setColor(group, QPalette::ToolTipBase, raised);
    p.setColor(group, QPalette::WindowText, ink);
    p.setColor(group, QPalette::Text, ink);
    p.setColor(group, QPalette::ButtonText, ink);
    p.setColor(group, QPalette::ToolTipText, ink);
    p.setColor(group, QPalette::BrightText, ink);
    p.setColor(group, QPalette::PlaceholderText, flat(text3()));
    p.setColor(group, QPalette::Highlight, signal().resolve(a));
    p.setColor(group, QPalette::HighlightedText, QColor(Qt::white));
    p.setColor(group, QPalette::Light, flat(hairline()));
    p.setColor(group, QPalette::Midlight, flat(hairline()));
    p.setColor(group, QPalette::Mid, flat(text3()));
    p.setColor(group, QPalette::Dark, flat(text3()));
    p.setColor(group, QPalette::Shadow, QColor(0, 0, 0, 90));
    p.setColor(group, QPalette::Link, signal().resolve(a));
  }
  return p;
}

// ---------------------------------------------------------------------------
// Colour arithmetic

QColor Theme::scaledAlpha(QColor c, double factor) {
  c.setAlphaF(static_cast<float>(c.alphaF() * std::clamp(factor, 0.0, 1.0)));
  return c;
}
QColor Theme::mix(QColor a, QColor b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                          static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                          static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t),
                          static_cast<float>(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// ---------------------------------------------------------------------------
// Typography

namespace {
struct ShippedFamily {
  const char* family;
  std::initializer_list<const char*> files;
  const char* systemFolder;  // where the Debian package puts the same files
};
const ShippedFamily kInterface{"Inter", {"Inter-Regular.otf", "Inter-Medium.otf", "Inter-SemiBold.otf"},
                               "/usr/share/fonts/opentype/inter"};
const ShippedFamily kMonospaced{"JetBrains Mono", {"JetBrainsMono-Regular.ttf", "JetBrainsMono-Medium.ttf"},
                                "/usr/share/fonts/truetype/jetbrains-mono"};

QStringList fontFolders(const ShippedFamily& shipped) {
  QStringList folders;
  if (QCoreApplication::instance()) {
    const QString app = QCoreApplication::applicationDirPath();
    folders << app + QStringLiteral("/../Resources/fonts") << app + QStringLiteral("/resources/fonts");
  }
  folders << QString::fromLatin1(shipped.systemFolder);
  return folders;
}

// Registers the bundle's copy of a family unless the system already has it.
bool registerShipped(const ShippedFamily& shipped) {
  bool have = QFontDatabase::families().contains(QLatin1String(shipped.family));
  for (const QString& folder : fontFolders(shipped)) {
    if (have) break;
    for (const char* file : shipped.files) {
      const QString path = QDir(folder).filePath(QLatin1String(file));
      if (QFileInfo::exists(path) && QFontDatabase::addApplicationFont(path) >= 0) have = true;
    }
  }
  return have;
}

double logicalDpi() {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    if (QScreen* screen = app->primaryScreen()) return screen->logicalDotsPerInchY();
  return 96.0;
}

// Qt picks a font engine for a point size only after rounding it to whole
// pixels, so a 10.5-pixel font would be drawn and measured at 11. A
// fractional size is therefore drawn from a font this many times larger (a
// whole number of pixels) under a painter scaled down by the same factor.
double oversampling(double pixels) {
  for (double k : {1.0, 2.0, 4.0, 8.0})
    if (std::abs(pixels * k - std::round(pixels * k)) < 1e-6) return k;
  return 8.0;
}

struct Oversampled {
  QFont font;
  double factor;
};

// Kept per requested font so that painting makes no fonts of its own.
const Oversampled& oversampled(const QFont& font) {
  static std::vector<std::pair<QFont, Oversampled>> cache;
  for (const auto& [requested, big] : cache)
    if (requested == font) return big;
  const double pixels = Typo::pixelSize(font);
  const double k = oversampling(pixels);
  QFont big = font;
  if (k > 1) big.setPixelSize(static_cast<int>(std::lround(pixels * k)));
  cache.emplace_back(font, Oversampled{big, k});
  return cache.back().second;
}
}  // namespace

QString Typo::family() {
  static const QString chosen = registerShipped(kInterface)
                                    ? QString::fromLatin1(kInterface.family)
                                    : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  return chosen;
}

QString Typo::monospacedFamily() {
  static const QString chosen = registerShipped(kMonospaced)
                                    ? QString::fromLatin1(kMonospaced.family)
                                    : QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  return chosen;
}

QFont Typo::system(double size, QFont::Weight weight, bool monospaced) {
  QFont font(monospaced ? monospacedFamily() : family());
  if (monospaced) font.setStyleHint(QFont::Monospace);
  // Pixel sizes keep "13 pt is 13 logical pixels" whatever the screen's DPI;
  // a fractional size goes through points at the logical DPI (and is drawn
  // by Typo::drawText at that size).
  if (std::floor(size) == size)
    font.setPixelSize(static_cast<int>(size));
  else
    font.setPointSizeF(size * 72.0 / logicalDpi());
  font.setWeight(weight);
  return font;
}

double Typo::pixelSize(const QFont& font) {
  if (font.pixelSize() > 0) return font.pixelSize();
  return font.pointSizeF() * logicalDpi() / 72.0;
}

void Typo::drawText(QPainter& painter, const QRectF& rect, int flags, const QString& text, const QFont& font) {
  const Oversampled& o = oversampled(font);
  if (o.factor == 1) {
    painter.setFont(font);
    painter.drawText(rect, flags, text);
    return;
  }
  const QTransform before = painter.worldTransform();
  painter.scale(1 / o.factor, 1 / o.factor);
  painter.setFont(o.font);
  painter.drawText(QRectF(rect.topLeft() * o.factor, rect.size() * o.factor), flags, text);
  painter.setWorldTransform(before);
}

double Typo::horizontalAdvance(const QFont& font, const QString& text) {
  const Oversampled& o = oversampled(font);
  return QFontMetricsF(o.font).horizontalAdvance(text) / o.factor;
}

double Typo::stemWidth(const QFont& font) {
  // The lower-case l of the interface family is one plain vertical stem.
  QPainterPath path;
  path.addText(0, 0, oversampled(font).font, QStringLiteral("l"));
  return path.boundingRect().width() / oversampled(font).factor;
}

const QFont& Typo::display() {
  static const QFont f = system(22, QFont::DemiBold);
  return f;
}
const QFont& Typo::body() {
  static const QFont f = system(13, QFont::Normal);
  return f;
}
const QFont& Typo::bodyStrong() {
  static const QFont f = system(13, QFont::Medium);
  return f;
}
const QFont& Typo::caption() {
  static const QFont f = system(11, QFont::Normal);
  return f;
}
const QFont& Typo::header() {
  static const QFont f = system(11, QFont::DemiBold);
  return f;
}
const QFont& Typo::numeric() {
  static const QFont f = system(10.5, QFont::Normal, true);
  return f;
}

// ---------------------------------------------------------------------------
// Drawn symbols

double Symbols::strokeWidth(double size, QFont::Weight weight) {
  // Stroke weight grows with the font weight, as a symbol font's strokes do.
  return std::max(0.5, size * (0.075 + 0.00013 * (static_cast<int>(weight) - 400)));
}

void Symbols::draw(QPainter& p, SymbolIcon icon, QPointF c, double size, QFont::Weight weight, QColor color) {
  draw(p, icon, c, size, strokeWidth(size, weight), color);
}

void Symbols::draw(QPainter& p, SymbolIcon icon, QPointF c, double size, double stroke, QColor color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const double h = size * 0.36;  // half the symbol's cap height
  QPainterPath path;
  switch (icon) {
    case SymbolIcon::chevronLeft:
      path.moveTo(c.x() + h * 0.45, c.y() - h);
      path.lineTo(c.x() - h * 0.45, c.y());
      path.lineTo(c.x() + h * 0.45, c.y() + h);
      break;
    case SymbolIcon::chevronRight:
      path.moveTo(c.x() - h * 0.45, c.y() - h);
      path.lineTo(c.x() + h * 0.45, c.y());
      path.lineTo(c.x() - h * 0.45, c.y() + h);
      break;
    case SymbolIcon::chevronUpChevronDown: {
      // At 8 to 9 pt the two chevrons are less than a pixel apart at 1x and
      // antialiasing runs them into one blob. So the pair is laid out on the
      // device grid: a stroke of at least one device pixel, whole-pixel arm
      // heights, and at least one clear device row between the inner ends.
      const QTransform toDevice = p.deviceTransform();
      const bool gridAligned = toDevice.type() <= QTransform::TxScale && toDevice.m11() > 0 && toDevice.m22() > 0;
      const double sx = gridAligned ? toDevice.m11() : 1, sy = gridAligned ? toDevice.m22() : 1;
      const QPointF d = gridAligned ? toDevice.map(c) : c;
      const double weight = std::max(1.0, stroke * sy);
      const double gap = std::max(1.0, std::round((h * 0.5 - stroke) * sy));
      const double arm = std::max(1.0, std::round(h * 0.6 * sy));
      const double half = h * 0.5 * sx;
      // An odd pixel count of stroke centres on a pixel, an even one on an edge.
      const double x = std::lround(weight) % 2 ? std::floor(d.x()) + 0.5 : std::round(d.x());
      const double gapTop = std::round(d.y() - gap / 2), gapBottom = gapTop + gap;
      // A round cap reaches half the stroke past its end point.
      const double upEnd = gapTop - weight / 2, downEnd = gapBottom + weight / 2;
      const QTransform back = gridAligned ? toDevice.inverted() : QTransform();
      auto at = [&](double px, double py) { return back.map(QPointF(px, py)); };
      pen.setWidthF(weight / sy);
      p.setPen(pen);
      path.moveTo(at(x - half, upEnd));
      path.lineTo(at(x, upEnd - arm));
      path.lineTo(at(x + half, upEnd));
      path.moveTo(at(x - half, downEnd));
      path.lineTo(at(x, downEnd + arm));
      path.lineTo(at(x + half, downEnd));
      break;
    }
    case SymbolIcon::checkmark:
      path.moveTo(c.x() - h * 0.8, c.y() + h * 0.05);
      path.lineTo(c.x() - h * 0.25, c.y() + h * 0.7);
      path.lineTo(c.x() + h * 0.85, c.y() - h * 0.75);
      break;
    case SymbolIcon::gearshape: {
      const double outer = h * 1.15, inner = h * 0.82, hole = h * 0.38;
      const int teeth = 8;
      for (int i = 0; i < teeth * 4; ++i) {
        const double a = (i - 0.5) * std::numbers::pi / (teeth * 2);
        const double r = (i % 4 < 2) ? outer : inner;
        const QPointF q(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
        i == 0 ? path.moveTo(q) : path.lineTo(q);
      }
      path.closeSubpath();
      path.addEllipse(c, hole, hole);
      break;
    }
    case SymbolIcon::playFill:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      path.moveTo(c.x() - h * 0.7, c.y() - h);
      path.lineTo(c.x() + h * 0.95, c.y());
      path.lineTo(c.x() - h * 0.7, c.y() + h);
      path.closeSubpath();
      break;
    case SymbolIcon::stopFill:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      path.addRoundedRect(QRectF(c.x() - h * 0.85, c.y() - h * 0.85, h * 1.7, h * 1.7), h * 0.25, h * 0.25);
      break;
  }
  p.drawPath(path);
  p.restore();
}
