#pragma once
// The panel's design system: the persisted theme, colour and type tokens,
// the shared controls, the voice glyph and the pitch trace. Everything here
// runs on the main thread.
#include <QAbstractButton>
#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QLineEdit>
#include <QObject>
#include <QPalette>
#include <QPen>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "VoiceParams.h"
#include "scrambler.h"

class QGraphicsOpacityEffect;
class QPainter;
class QShortcut;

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

// Gives our painted widgets their accessibility roles (done by each once).
namespace Visuals {
void installAccessibility();
}  // namespace Visuals

// ---------------------------------------------------------------------------
// Motion: the clock that every animation of the panel reads, and Reduce
// Motion, which is our own static setting (no system one exists here).

namespace Motion {
double now();  // seconds on a monotonic clock
// Tests drive animations with a clock of their own; an empty function
// restores the real one.
void setClock(std::function<double()> clock);
bool reduceMotion();
void setReduceMotion(bool on);
// The platform's standard ease-out curve (cubic Bézier 0, 0, 0.58, 1).
double easeOut(double x);
}  // namespace Motion

// A value that eases from where it is to a target over a fixed duration.
class Transition {
 public:
  explicit Transition(double duration, double value = 0);
  void setTarget(double target);  // starts from the current value, now
  void jump(double value);        // no animation
  double value() const;
  double target() const { return to_; }
  bool running() const;

 private:
  double duration_;
  double from_, to_;
  double start_ = -1e300;
};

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

// ---------------------------------------------------------------------------
// Controls and layout primitives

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

// Shared hover tracking: a flag set by enter and leave, eased over 0.12 s.
class HoverTracker {
 public:
  static constexpr double duration = 0.12;
  bool hovering() const { return hovering_; }
  double amount() const { return amount_.value(); }  // 0 clear .. 1 hovered
  bool running() const { return amount_.running(); }
  void set(bool hovering);

 private:
  bool hovering_ = false;
  Transition amount_{duration};
};

// Repaints a widget at up to 60 frames a second while `active` says so and
// the widget is visible; its owner kicks it again when it is shown.
class FrameTicker : public QObject {
  Q_OBJECT
 public:
  FrameTicker(QWidget* widget, std::function<bool()> active);
  void kick();  // call after anything that may start an animation, and on show
  bool ticking() const { return timer_.isActive(); }

 private:
  bool wanted() const;
  void tick();
  QWidget* widget_;
  std::function<bool()> active_;
  QTimer timer_;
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

// What a button style is drawn from.
struct ButtonState {
  double hover = 0;  // eased hover amount, 0..1
  bool pressed = false;
  double press = 0;  // eased pressed amount, 0..1 (styles that animate it)
  bool enabled = true;
};

class ButtonStyle {
 public:
  virtual ~ButtonStyle() = default;
  virtual QSize sizeHint(const QAbstractButton& button) const = 0;
  // The least a layout may give the button; none by default.
  virtual QSize minimumSizeHint(const QAbstractButton&) const { return {}; }
  virtual void paint(QPainter& painter, const QAbstractButton& button, const ButtonState& state) const = 0;
  // Seconds over which the pressed state eases; 0 shows it at once.
  virtual double pressDuration() const { return 0; }
  // Whether a point of the button (its own coordinates) is in the hit shape.
  virtual bool hits(const QAbstractButton& button, QPointF point) const;
};

// A text button without chrome.
class QuietButtonStyle : public ButtonStyle {
 public:
  explicit QuietButtonStyle(ThemeColor color) : color_(color) {}
  QColor labelColor(const ButtonState& state, AppearanceName appearance) const;
  static double opacity(const ButtonState& state) { return state.pressed ? 0.6 : 1.0; }
  QSize sizeHint(const QAbstractButton& button) const override;
  // The whole label: a squeezed quiet button would cut its text.
  QSize minimumSizeHint(const QAbstractButton& button) const override { return sizeHint(button); }
  void paint(QPainter& painter, const QAbstractButton& button, const ButtonState& state) const override;

 private:
  ThemeColor color_;
};

// A round 28 x 28 pt icon button.
class IconButtonStyle : public ButtonStyle {
 public:
  static constexpr int diameter = 28;
  IconButtonStyle(SymbolIcon icon, double size, QFont::Weight weight) : icon_(icon), size_(size), weight_(weight) {}
  void setIcon(SymbolIcon icon) { icon_ = icon; }
  static QColor labelColor(const ButtonState& state, AppearanceName appearance);
  static QColor circleFill(const ButtonState& state, AppearanceName appearance);
  QSize sizeHint(const QAbstractButton&) const override { return {diameter, diameter}; }
  void paint(QPainter& painter, const QAbstractButton& button, const ButtonState& state) const override;
  bool hits(const QAbstractButton& button, QPointF point) const override;  // the circle only

 private:
  SymbolIcon icon_;
  double size_;
  QFont::Weight weight_;
};

// The one prominent button of a page.
class PrimaryButtonStyle : public ButtonStyle {
 public:
  static constexpr int height = 34;
  static constexpr double pressAnimation = 0.08;
  static double capsuleOpacity(const ButtonState& state);
  static double scale(const ButtonState& state) { return 1.0 - 0.015 * state.press; }
  static QFont labelFont();
  QSize sizeHint(const QAbstractButton& button) const override;
  void paint(QPainter& painter, const QAbstractButton& button, const ButtonState& state) const override;
  double pressDuration() const override { return pressAnimation; }
};

// A button painted by one of the styles above.
class StyledButton : public QAbstractButton {
  Q_OBJECT
 public:
  StyledButton(const QString& text, std::unique_ptr<ButtonStyle> style, QWidget* parent = nullptr);
  static StyledButton* quiet(const QString& text, ThemeColor color, QWidget* parent = nullptr);
  static StyledButton* icon(SymbolIcon icon, double size, QFont::Weight weight, QWidget* parent = nullptr);
  static StyledButton* primary(const QString& text, QWidget* parent = nullptr);

  ButtonStyle& style() const { return *style_; }
  ButtonState state() const;
  bool hovering() const { return hover_.hovering(); }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent*) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  void pressedChanged();
  std::unique_ptr<ButtonStyle> style_;
  HoverTracker hover_;
  Transition press_;
  FrameTicker ticker_;
};

// ---------------------------------------------------------------------------
// Value controls: the progress bar, the menu picker and the switch. Each
// shows a value its page hands it and never changes that value itself; only
// a person's choice is reported back.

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

// Fades a widget in the first time it is shown (at once under Reduce Motion).
class FadeInOnAppear : public QObject {
  Q_OBJECT
 public:
  static constexpr double duration = 0.18;
  explicit FadeInOnAppear(QWidget* target);
  bool shown() const { return shown_; }
  double opacity() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  QWidget* target_;
  QGraphicsOpacityEffect* effect_;
  bool shown_ = false;
  Transition fade_{duration};
  QTimer timer_;
};
FadeInOnAppear* fadeInOnAppear(QWidget* widget);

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

// ---------------------------------------------------------------------------
// Input controls

// A one-line text field without chrome, in a type role and a colour token
// resolved at paint time. Escape is left to the panel, which closes whatever
// the field edits; Return emits returnPressed().
class TextField : public QLineEdit {
  Q_OBJECT
 public:
  TextField(const QString& placeholder, const QFont& font, ThemeColor color, QWidget* parent = nullptr);
  ThemeColor color() const { return color_; }

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  ThemeColor color_;
};

// A continuous slider over a closed range of floats, at the platform's mini
// size. setValue() (the state speaking) keeps the exact float and emits
// nothing; only the user's drag or keys emit valueEdited(), so a value never
// comes back rounded to a pixel or an integer step.
class ValueSlider : public QWidget {
  Q_OBJECT
 public:
  static constexpr int controlHeight = 16, knobDiameter = 12;
  static constexpr double trackThickness = 3;
  static constexpr int keySteps = 100;  // an arrow key moves a hundredth of the range

  ValueSlider(float minimum, float maximum, QWidget* parent = nullptr);
  float minimum() const { return minimum_; }
  float maximum() const { return maximum_; }
  float value() const { return value_; }
  void setValue(float value);  // clamped into the range; never emits
  // The value under a point of the widget (its own x coordinate).
  float valueAt(double x) const;
  // The x coordinate of the knob's centre for a value.
  double positionOf(float value) const;
  QSize sizeHint() const override;

 signals:
  void valueEdited(float value);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void edit(float value);
  float minimum_, maximum_;
  float value_;
  bool dragging_ = false;
};

// ---------------------------------------------------------------------------
// Live values the glyph and the trace draw. The engine controller's live
// meters hand these over; the demo voice and tests fill them directly.

struct MeterReadings {
  static constexpr int historyLength = 180, bandCount = SCRAMBLER_DISPLAY_BANDS;
  float level = 0, inPitch = 0, outPitch = 0;
  std::vector<float> inHistory = std::vector<float>(historyLength, 0.f);
  std::vector<float> outHistory = std::vector<float>(historyLength, 0.f);
  std::vector<float> bands = std::vector<float>(bandCount, 0.f);
};

// ---------------------------------------------------------------------------
// Voice glyph

enum class GlyphTone { dormant, ready, live, caution };

namespace GlyphGeometry {
// Samples the polar curve `base` (times `modulation`) at `samples` angles
// and fits the unmodulated curve into `fill` of the rectangle's shorter side.
std::vector<QPointF> points(QRectF rect, double fill, int samples, const std::function<double(double)>& base,
                            const std::function<double(double)>& modulation = {});
}  // namespace GlyphGeometry

class VoiceGlyph : public QWidget {
  Q_OBJECT
 public:
  static constexpr double fill = 0.74;
  static constexpr int samples = 240;
  static constexpr double morphTail = 0.05;  // the timeline runs this long past a morph

  struct Stroke {
    ThemeColor color;
    double opacity;
    double width;
  };

  VoiceGlyph(const VoiceParams& voice, GlyphTone tone, bool highlighted, QWidget* parent = nullptr,
             double morphDuration = 0.6);

  const VoiceParams& voice() const { return voice_; }
  void setVoice(const VoiceParams& voice);  // a different voice morphs to it
  GlyphTone tone() const { return tone_; }
  void setTone(GlyphTone tone);
  bool highlighted() const { return highlighted_; }
  void setHighlighted(bool highlighted);
  void setMeters(const MeterReadings& meters);
  double morphDuration() const { return morphDuration_; }

  bool morphing() const;         // a morph is in progress (until its tail ends)
  bool timelineRunning() const;  // frames are being produced
  bool frameTimerActive() const { return ticker_.ticking(); }
  double morphProgress() const;
  // The outline as drawn at the current time in a canvas of this size.
  std::vector<QPointF> outline(QSizeF size) const;

  static Stroke stroke(GlyphTone tone, bool highlighted);
  static double easeInOut(double x);  // the morph's cubic ease-in-out
  // Gaussian smoothing (sigma 3 bands) of the bands, which are first made
  // finite and kept within 0..1.
  static std::vector<double> smoothBands(std::span<const float> bands);
  // The outline's breathing factor at an angle: band 0 at the top.
  static double modulation(double angle, std::span<const double> smooth, double t, bool wobble);

 protected:
  void paintEvent(QPaintEvent*) override;
  // The frame timer runs only while the glyph is on screen.
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  VoiceParams voice_;
  std::optional<VoiceParams> previous_;
  GlyphTone tone_;
  bool highlighted_;
  double morphDuration_;
  double morphStart_ = -1e300;
  void fillOutline(std::vector<QPointF>& out, QSizeF size) const;

  std::vector<double> smooth_;  // smoothBands() of the latest readings
  std::vector<QPointF> points_;
  QPen pen_;
  FrameTicker ticker_;
};

// ---------------------------------------------------------------------------
// Pitch trace

class PitchTrace : public QWidget {
  Q_OBJECT
 public:
  static constexpr double plotInset = 76, labelInset = 68, edge = 3, labelGap = 13, labelMargin = 6;

  struct Axis {
    float bottom, top;
  };
  struct Labels {
    double yIn, yOut;
    QString inText, outText;
  };

  explicit PitchTrace(QWidget* parent = nullptr);
  void setMeters(const MeterReadings& meters);
  const MeterReadings& meters() const { return meters_; }
  bool caution() const { return caution_; }
  void setCaution(bool caution);

  static Axis axis(std::span<const float> inHistory, std::span<const float> outHistory, float inPitch, float outPitch);
  static double y(double frequency, Axis axis, double height);
  // Sub-paths of one history curve (unvoiced points break it).
  static std::vector<std::vector<QPointF>> subpaths(std::span<const float> history, Axis axis, QSizeF size);
  static std::optional<Labels> labels(float inPitch, float outPitch, Axis axis, double height);
  static QString accessibilityValue(float inPitch, float outPitch);
  static QColor disguisedColor(bool caution, AppearanceName appearance);
  static QFont disguisedFont();
  // Whether a reading is a pitch: positive, finite and not subnormal.
  static bool voiced(float hz);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  // Calls visit(point, startsStretch) for each voiced point in order.
  template <class Visit>
  static void walkCurve(std::span<const float> history, Axis axis, QSizeF size, Visit&& visit);
  static std::optional<std::pair<double, double>> labelPositions(float inPitch, float outPitch, Axis axis,
                                                                 double height);

  MeterReadings meters_;
  bool caution_ = false;
  QString inLabel_ = QStringLiteral("you 0 Hz"), outLabel_ = QStringLiteral("0 Hz");
  std::vector<QPointF> stretch_;  // the voiced stretch being drawn
  QPen ownPen_, disguisedPen_;
};
