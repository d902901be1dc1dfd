#pragma once
// The persisted theme and the tokens everything is drawn from: the
// appearance a colour resolves against, the colours, the fonts and the drawn
// symbols. Everything here runs on the main thread.
#include <QColor>
#include <QFont>
#include <QObject>
#include <QPalette>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <optional>

class QPainter;
class QWidget;
class UserDefaults;

// ---------------------------------------------------------------------------
// Appearance: what a dynamic colour resolves against. A widget takes the
// appearance set on it or on its nearest ancestor, else the application's.

enum class AppearanceName {
  other,  // matches neither named appearance: dynamic colours draw light
  aqua,
  darkAqua,
};

namespace Appearance {
AppearanceName of(const QWidget* widget);
void set(QWidget* widget, AppearanceName name);
AppearanceName application();
// Sets the application-wide appearance and repaints every widget.
void setApplication(AppearanceName name);
}  // namespace Appearance

// ---------------------------------------------------------------------------
// Theme and tokens

enum class AppTheme { black, white };

namespace AppThemes {
constexpr AppTheme all[] = {AppTheme::black, AppTheme::white};
QString rawValue(AppTheme theme);
std::optional<AppTheme> fromRawValue(const QString& raw);  // exact, case-sensitive
QString title(AppTheme theme);
}  // namespace AppThemes

class ThemeSettings final : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* key = "theme";

  ThemeSettings(UserDefaults& defaults, bool appliesToApp, QObject* parent = nullptr);

  AppTheme theme() const { return theme_; }
  // Every assignment, also of the current value, stores and re-applies.
  void setTheme(AppTheme theme);
  bool appliesToApp() const { return appliesToApp_; }

 signals:
  void themeChanged(AppTheme theme);

 private:
  void apply();

  AppTheme theme_ = AppTheme::black;
  UserDefaults& defaults_;
  bool appliesToApp_;
};

// One colour token: either fixed, or a dark and a light value picked by the
// appearance being drawn.
class ThemeColor {
 public:
  static ThemeColor fixed(QColor color);
  static ThemeColor dynamic(QColor dark, QColor light);

  QColor resolve(AppearanceName appearance) const;
  QColor resolve(const QWidget* widget) const { return resolve(Appearance::of(widget)); }
  QColor dark() const { return dark_; }
  QColor light() const { return light_; }
  bool isDynamic() const { return dynamic_; }

 private:
  ThemeColor(QColor dark, QColor light, bool dynamic) : dark_(dark), light_(light), dynamic_(dynamic) {}
  QColor dark_, light_;
  bool dynamic_;
};

namespace Theme {
const ThemeColor& background();
const ThemeColor& text();
const ThemeColor& text2();
const ThemeColor& text3();
const ThemeColor& hairline();
const ThemeColor& hover();
const ThemeColor& signal();
const ThemeColor& caution();
// The panel window's border (drawn 0.5 pt wide by the status-bar controller).
QColor panelBorder(AppTheme theme);
AppearanceName appearanceFor(AppTheme theme);
// The stock widgets' colours (menus, tooltips, text fields) for an
// appearance, from the tokens; `other` is the style's own palette.
QPalette palette(AppearanceName appearance);
// A colour with its alpha scaled by a factor kept within 0..1.
QColor scaledAlpha(QColor color, double factor);
// The colour a fraction t (kept within 0..1) of the way from a to b.
QColor mix(QColor a, QColor b, double t);
}  // namespace Theme

// Fonts. Sizes are logical pixels: a 13-point font is 13 logical pixels tall.
namespace Typo {
const QFont& display();     // 22 semibold
const QFont& body();        // 13 regular
const QFont& bodyStrong();  // 13 medium
const QFont& caption();     // 11 regular
const QFont& header();      // 11 semibold
const QFont& numeric();     // 10.5 regular, monospaced
// The interface family at any size and weight (monospaced: the fixed family).
QFont system(double size, QFont::Weight weight, bool monospaced = false);
// Register the shipped interface (Inter) and monospaced (JetBrains Mono)
// fonts once; each falls back to the system's sans-serif or fixed font when
// it cannot be found. Return the family in use.
QString family();
QString monospacedFamily();
// The size a font was asked for, in logical pixels (10.5 for numeric()).
double pixelSize(const QFont& font);
// Text at its font's requested size, also a fractional one, which QPainter
// alone would round to whole pixels.
void drawText(QPainter& painter, const QRectF& rect, int flags, const QString& text, const QFont& font);
double horizontalAdvance(const QFont& font, const QString& text);
// The width of the font's vertical stem, in logical pixels, for drawn
// symbols that sit beside its text.
double stemWidth(const QFont& font);
}  // namespace Typo

// ---------------------------------------------------------------------------
// Drawn icons in place of the platform's symbol images.

enum class SymbolIcon { chevronLeft, chevronRight, chevronUpChevronDown, checkmark, gearshape, playFill, stopFill };

namespace Symbols {
// Draws the symbol as it would appear in a font of `size` logical pixels and
// `weight`, centred on `centre`.
void draw(QPainter& painter, SymbolIcon icon, QPointF centre, double size, QFont::Weight weight, QColor color);
// The stroke width that draw() gives a symbol of this size and weight.
double strokeWidth(double size, QFont::Weight weight);
// The same symbol with a stroke of a given width (logical pixels).
void draw(QPainter& painter, SymbolIcon icon, QPointF centre, double size, double stroke, QColor color);
}  // namespace Symbols
