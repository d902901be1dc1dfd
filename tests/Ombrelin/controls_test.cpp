// The shared controls: hover, press and disabled looks, their easing over
// time, the fade-in on first appearance and the page header's shortcut.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QEnterEvent>
#include <QLabel>
#include <QPainter>
#include <QStackedWidget>
#include <QTest>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Buttons.h"
#include "Layout.h"
#include "Motion.h"
#include "Theme.h"
#include "VisualsTestSupport.h"

namespace {

using visuals_test::ManualClock;

// Hands a made-up QEnterEvent straight to the widget, so no real pointer is needed. sendEvent
// returns only once the widget has handled the event, so a test may read the hover state on the
// very next line.
void enter(QWidget& w) {
  QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&w, &e);
}
// The counterpart of enter(). Leave carries no position, so a plain QEvent with that type is
// enough.
void leave(QWidget& w) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(&w, &e);
}

// The fixture supplies `now`, which the tests move forward by hand. Eased values can therefore be
// checked at exact moments without waiting, and nothing advances between two lines that leave
// `now` alone.
class ControlsTest : public ManualClock {};

TEST_F(ControlsTest, SectionHeaderShowsAndSpeaksTheTitleUpperCased) {
  // "ALREADY" equals its own upper-case form, so it covers a title that must come through
  // unchanged.
  for (const char* title : {"voice", "Natural Voices", "ALREADY"}) {
    SectionHeader header(title);
    const QString upper = QString(title).toUpper();
    EXPECT_EQ(header.shownText(), upper);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&header);
    // An assertion rather than an expectation, because the next lines dereference the pointer.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::Heading);
    EXPECT_EQ(a->text(QAccessible::Name), upper);
  }
}

TEST_F(ControlsTest, HoverEasesOutOverTwelveHundredthsBothWays) {
  auto* label = new QLabel("Row");
  HoverRow row(label);
  row.resize(280, 40);
  const QColor hover = Theme::hover().resolve(&row);
  // Only alpha is compared: a fully transparent colour looks the same whatever its red, green and
  // blue.
  EXPECT_EQ(row.backgroundColor().alpha(), 0);

  enter(row);
  EXPECT_TRUE(row.hover().hovering());
  // Hovering is true at once, while the eased amount still stands at its start because the clock
  // has not moved.
  EXPECT_DOUBLE_EQ(row.hover().amount(), 0.0);
  now += 0.06;
  EXPECT_NEAR(row.hover().amount(), Motion::easeOut(0.5), 1e-6);
  EXPECT_GT(Motion::easeOut(0.5), 0.5);  // an ease-out is past halfway at half time
  // Completes the 0.12 s. The added justAfter keeps the reading off the exact end, where rounding
  // in the summed clock could decide whether the easing counts as finished.
  now += 0.06 + justAfter;
  EXPECT_DOUBLE_EQ(row.hover().amount(), 1.0);
  EXPECT_FALSE(row.hover().running());
  EXPECT_EQ(row.backgroundColor(), hover);

  leave(row);
  now += 0.03;
  // Leaving runs its own ease-out from 1 downwards rather than playing the entry backwards. A
  // quarter of the way in (0.03 of 0.12 s) the amount is 1 - easeOut(0.25), not easeOut(0.75).
  EXPECT_NEAR(row.hover().amount(), 1 - Motion::easeOut(0.25), 1e-6);
  now += 0.09 + justAfter;
  EXPECT_EQ(row.backgroundColor().alpha(), 0);
}

TEST_F(ControlsTest, HoverRowPadsItsContentAndCountsClicksAnywhere) {
  auto* label = new QLabel("Row");
  HoverRow row(label);
  // Asks for a height of 10 on purpose: the row's own minimum has to win over it.
  row.resize(280, 10);
  row.show();
  EXPECT_GE(row.height(), 40);  // 36 pt content frame plus 2 pt above and below
  EXPECT_EQ(label->x(), 20);
  // 20 points of padding on each side leave 280 - 2 * 20 = 240 for the label.
  EXPECT_EQ(label->width(), 240);
  int clicks = 0;
  QObject::connect(&row, &HoverRow::clicked, [&] { ++clicks; });
  // x = 3 is left of the label, which starts at 20, so the click lands on the row itself.
  QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(3, 1));  // in the padding
  EXPECT_EQ(clicks, 1);
}

// The braced states here and in the tests below read in this order: eased hover amount, pressed
// flag, eased press amount, enabled.
TEST_F(ControlsTest, QuietButtonLooks) {
  QuietButtonStyle style(Theme::signal());
  const QColor text = Theme::text().resolve(AppearanceName::darkAqua);
  // Hovered is always the text colour, whatever the colour given.
  EXPECT_EQ(style.labelColor({1, false, 0, true}, AppearanceName::darkAqua), text);
  // A second style built with another colour gives the same hovered result, so the outcome cannot
  // depend on the colour passed in.
  EXPECT_EQ(QuietButtonStyle(Theme::text2()).labelColor({1, false, 0, true}, AppearanceName::darkAqua), text);
  EXPECT_EQ(style.labelColor({0, false, 0, true}, AppearanceName::darkAqua), Theme::signal().dark());
  EXPECT_DOUBLE_EQ(QuietButtonStyle::opacity({0, true, 1, true}), 0.6);
  EXPECT_DOUBLE_EQ(QuietButtonStyle::opacity({1, false, 0, true}), 1.0);
}

TEST_F(ControlsTest, IconButtonPressedWinsOverHovered) {
  const auto a = AppearanceName::darkAqua;
  struct Case {
    double hover;
    bool pressed;
    QColor fill;
  };
  // The last case sets hover and press together and expects the pressed colour, which fixes the
  // precedence. The first is fully transparent, so the loop compares its alpha only.
  const Case cases[] = {
      {0, false, QColor::fromRgbF(1, 1, 1, 0)},
      {1, false, Theme::hover().resolve(a)},
      {0, true, Theme::hairline().resolve(a)},
      {1, true, Theme::hairline().resolve(a)},
  };
  for (const auto& c : cases) {
    const QColor fill = IconButtonStyle::circleFill({c.hover, c.pressed, 0, true}, a);
    EXPECT_EQ(fill.alpha(), c.fill.alpha()) << c.hover << c.pressed;
    if (c.fill.alpha() > 0) {
      EXPECT_EQ(fill, c.fill);
    }
  }
  EXPECT_EQ(IconButtonStyle::labelColor({1, false, 0, true}, a), Theme::text().resolve(a));
  // Pressing without hovering leaves the label in its resting colour; only the circle behind it
  // answers the press.
  EXPECT_EQ(IconButtonStyle::labelColor({0, true, 0, true}, a), Theme::text2().resolve(a));

  // Only the circle is the hit shape: a corner of the square does nothing.
  std::unique_ptr<StyledButton> button(StyledButton::icon(SymbolIcon::gearshape, 14, QFont::Medium));
  button->resize(button->sizeHint());
  EXPECT_EQ(button->size(), QSize(28, 28));
  button->show();
  int clicks = 0;
  QObject::connect(button.get(), &QAbstractButton::clicked, [&] { ++clicks; });
  // The circle has its centre at (14, 14) and radius 14. The point (1, 1) is about 18.4 away and
  // misses, while (14, 3) is 11 away and hits.
  QTest::mouseClick(button.get(), Qt::LeftButton, {}, QPoint(1, 1));
  EXPECT_EQ(clicks, 0);
  QTest::mouseClick(button.get(), Qt::LeftButton, {}, QPoint(14, 3));
  EXPECT_EQ(clicks, 1);
}

TEST_F(ControlsTest, PrimaryButtonOpacityAndPressScale) {
  struct Case {
    double hover;
    bool enabled;
    double opacity;
  };
  // Hover matters only while the button is enabled: both disabled cases expect 0.5.
  for (const Case c : {Case{1, true, 1.0}, Case{0, true, 0.92}, Case{1, false, 0.5}, Case{0, false, 0.5}})
    EXPECT_DOUBLE_EQ(PrimaryButtonStyle::capsuleOpacity({c.hover, false, 0, c.enabled}), c.opacity)
        << c.hover << c.enabled;
  EXPECT_NEAR(PrimaryButtonStyle::scale({0, true, 1, true}), 0.985, 1e-12);
  EXPECT_DOUBLE_EQ(PrimaryButtonStyle::scale({0, false, 0, true}), 1.0);
}

TEST_F(ControlsTest, StyledButtonsTrackRealInput) {
  std::unique_ptr<StyledButton> primary(StyledButton::primary("Continue"));
  primary->resize(280, 34);
  primary->show();
  int clicks = 0;
  QObject::connect(primary.get(), &QAbstractButton::clicked, [&] { ++clicks; });

  enter(*primary);
  now += 0.12 + justAfter;
  EXPECT_DOUBLE_EQ(PrimaryButtonStyle::capsuleOpacity(primary->state()), 1.0);

  // The press eases in over 0.08 s.
  QTest::mousePress(primary.get(), Qt::LeftButton, {}, QPoint(10, 10));
  // The flag flips with the event, while the eased press amount follows the clock, as the next
  // check shows halfway through.
  EXPECT_TRUE(primary->state().pressed);
  now += 0.04;
  EXPECT_NEAR(primary->state().press, Motion::easeOut(0.5), 1e-6);
  now += 0.04 + justAfter;
  EXPECT_NEAR(PrimaryButtonStyle::scale(primary->state()), 0.985, 1e-12);
  QTest::mouseRelease(primary.get(), Qt::LeftButton, {}, QPoint(10, 10));
  // The click is counted on release, not on press, and does not wait for the scale to ease back.
  EXPECT_EQ(clicks, 1);
  now += 0.08 + justAfter;
  EXPECT_DOUBLE_EQ(PrimaryButtonStyle::scale(primary->state()), 1.0);

  // Disabled: half opacity even while hovered, and clicks do nothing.
  primary->setEnabled(false);
  EXPECT_DOUBLE_EQ(PrimaryButtonStyle::capsuleOpacity(primary->state()), 0.5);
  QTest::mouseClick(primary.get(), Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(clicks, 1);

  // A quiet button's label reaches the text colour once the hover has eased in.
  std::unique_ptr<StyledButton> quiet(StyledButton::quiet("Skip", Theme::text2()));
  // The cast is unchecked. It relies on StyledButton::quiet giving the button a QuietButtonStyle
  // and would be undefined behaviour for a button with another style.
  auto& quietStyle = static_cast<QuietButtonStyle&>(quiet->style());
  enter(*quiet);
  // Read before the clock moves, so the hover amount is still 0 and the label keeps the colour it
  // was given.
  EXPECT_EQ(quietStyle.labelColor(quiet->state(), AppearanceName::darkAqua), Theme::text2().dark());
  now += 0.12 + justAfter;
  EXPECT_EQ(quietStyle.labelColor(quiet->state(), AppearanceName::darkAqua), Theme::text().dark());
}

TEST_F(ControlsTest, FadeInOnAppearRunsOnceOverEighteenHundredths) {
  QWidget w;
  FadeInOnAppear* fade = fadeInOnAppear(&w);
  // The widget is transparent from the moment the fade is attached, before it is shown, so there
  // is no opaque first frame.
  EXPECT_DOUBLE_EQ(fade->opacity(), 0.0);
  w.show();
  EXPECT_TRUE(fade->shown());
  // Being shown only starts the fade; the opacity stays 0 until the clock moves.
  EXPECT_DOUBLE_EQ(fade->opacity(), 0.0);
  now += 0.09;
  EXPECT_NEAR(fade->opacity(), Motion::easeOut(0.5), 1e-6);
  now += 0.09 + justAfter;
  EXPECT_DOUBLE_EQ(fade->opacity(), 1.0);
  // Hidden and shown again: stays visible, no second fade.
  w.hide();
  w.show();
  EXPECT_DOUBLE_EQ(fade->opacity(), 1.0);
}

TEST_F(ControlsTest, FadeInOnAppearIsOpaqueAtOnceUnderReduceMotion) {
  Motion::setReduceMotion(true);
  visuals_test::Backdrop w(AppearanceName::aqua);
  w.resize(20, 20);
  FadeInOnAppear* fade = fadeInOnAppear(&w);
  w.show();
  EXPECT_DOUBLE_EQ(fade->opacity(), 1.0);
  // The clock is not advanced in this test, so the first frame has to be fully white already.
  const QImage first = visuals_test::renderAt2x(w);
  EXPECT_EQ(first.pixelColor(10, 10), QColor(Qt::white));
}

TEST_F(ControlsTest, BackShortcutGoesBackOnlyFromTheVisiblePage) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* pages = new QStackedWidget;
  layout->addWidget(pages);
  int voiceBacks = 0, settingsBacks = 0;
  auto* voice = new PageHeader("Voice", [&] { ++voiceBacks; });
  auto* settings = new PageHeader("Settings", [&] { ++settingsBacks; });
  pages->addWidget(voice);
  pages->addWidget(settings);
  // A stacked widget starts on the first page added, so choosing the second shows that visibility
  // decides which header answers, not the order of adding.
  pages->setCurrentWidget(settings);
  window.show();
  QApplication::setActiveWindow(&window);
  // Qt delivers window shortcuts only in the active window. Without activation the key presses
  // below would prove nothing, so the test stops here.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  QTest::keyClick(&window, Qt::Key_BracketLeft, Qt::ControlModifier);
  EXPECT_EQ(settingsBacks, 1);
  EXPECT_EQ(voiceBacks, 0);

  pages->setCurrentWidget(voice);
  QTest::keyClick(&window, Qt::Key_BracketLeft, Qt::ControlModifier);
  EXPECT_EQ(voiceBacks, 1);
  EXPECT_EQ(settingsBacks, 1);

  // The voice page is still the current one, yet with its window hidden the shortcut must not
  // reach it.
  window.hide();
  QTest::keyClick(&window, Qt::Key_BracketLeft, Qt::ControlModifier);
  EXPECT_EQ(voiceBacks, 1);

  // Assistive tools hear the action, "Back", rather than the page's title.
  EXPECT_EQ(voice->accessibleName(), "Back");
  EXPECT_EQ(voice->height(), PageHeader::rowHeight);
}

TEST_F(ControlsTest, HairlineIsOneDevicePixelAtDoubleDensity) {
  visuals_test::Backdrop host(AppearanceName::darkAqua);
  host.resize(40, 4);
  auto* line = new Hairline(&host);
  // At 2x this one-point widget covers device rows 2 and 3. The line fills row 2 only, and rows 1
  // and 3 must stay black.
  line->setGeometry(0, 1, 40, 1);
  const QImage image = visuals_test::renderAt2x(host);
  // The expected colour is the hairline composited over the black backdrop; the tolerance of 1 per
  // channel absorbs rounding.
  const QColor expected = visuals_test::over(Theme::hairline().dark(), Qt::black);
  EXPECT_LE(visuals_test::channelDistance(image.pixelColor(20, 2), expected), 1);
  EXPECT_EQ(image.pixelColor(20, 3), QColor(Qt::black));
  EXPECT_EQ(image.pixelColor(20, 1), QColor(Qt::black));
}

}  // namespace

namespace {

TEST_F(ControlsTest, HairlineStaysVisibleAtEveryScale) {
  // At 1.25x to 1.75x half a point is less than a device pixel; wherever the
  // line lands it must still colour a row.
  const QColor background(Qt::black);
  for (double scale : {1.0, 1.25, 1.5, 1.75, 2.0, 3.0}) {
    // Different tops give the line different fractional starts: at 1.25x, 1 begins at 1.25 device
    // rows and 3 at 3.75.
    for (int top : {0, 1, 3, 7}) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << " top " << top);
      visuals_test::Backdrop host(AppearanceName::darkAqua);
      host.resize(40, 10);
      auto* line = new Hairline(&host);
      line->setGeometry(0, top, 40, 1);
      const QImage image = visuals_test::renderAt(host, scale);
      // Counts the coloured device rows in one column. The expected number is half the scale,
      // rounded: 0.5 becomes 1 at 1x, and 1.5 becomes 2 at 3x, since lround rounds halves away
      // from zero.
      int rows = 0;
      for (int y = 0; y < image.height(); ++y)
        if (image.pixelColor(20, y) != background) {
          ++rows;
          // Inside the line's widget, and the same colour across its width.
          EXPECT_GE(y + 1, top * scale);
          // The bounds admit partly covered edge rows. At 1.25x and top 3 the widget spans 3.75 to
          // 5, so rows 3 to 5 pass.
          EXPECT_LE(y, (top + 1) * scale);
          EXPECT_EQ(image.pixelColor(0, y), image.pixelColor(20, y));
          EXPECT_EQ(image.pixelColor(image.width() - 1, y), image.pixelColor(20, y));
          // Differing from black is not enough; a channel distance of at least 20 keeps a barely
          // tinted row from passing as visible.
          EXPECT_GE(visuals_test::channelDistance(image.pixelColor(20, y), background), 20);
        }
      // Half a point: one device row up to 2x, more only at higher scales.
      EXPECT_EQ(rows, std::max(1, static_cast<int>(std::lround(Hairline::thickness * scale))));
    }
  }
}

}  // namespace

namespace {

TEST_F(ControlsTest, QuietButtonsAreNeverSqueezedBelowTheirLabel) {
  // A row too narrow for everything squeezes what may shrink, not the label.
  QWidget row;
  auto* layout = new QHBoxLayout(&row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* filler = new QLabel("A long message that wants the whole row to itself");
  // Lets the layout shrink the message far below its text width, so the filler can give up the
  // space the button needs.
  filler->setMinimumWidth(10);
  auto* quiet = StyledButton::quiet("Try Again", Theme::text2());
  layout->addWidget(filler, 1);
  layout->addWidget(quiet);
  row.resize(90, 30);
  row.show();
  const double label = QFontMetricsF(Typo::bodyStrong()).horizontalAdvance("Try Again");
  // A minimum equal to the preferred size is what stops the layout from squeezing the button.
  EXPECT_EQ(quiet->minimumSizeHint(), quiet->sizeHint());
  EXPECT_GE(quiet->width(), label);
  EXPECT_GE(quiet->height(), QFontMetricsF(Typo::bodyStrong()).height());
  // The other styles keep their own sizing.
  std::unique_ptr<StyledButton> primary(StyledButton::primary("Continue"));
  // An invalid size hint means that the widget recommends no minimum, so layouts may shrink it.
  EXPECT_FALSE(primary->minimumSizeHint().isValid());
}

}  // namespace

namespace {

TEST_F(ControlsTest, PageHeaderChevronIsAsHeavyAsItsTitle) {
  // The title's stem, measured on the rendered letter l at 8x: the widest
  // run of ink at half its height, counting partial coverage.
  constexpr double scale = 8;
  QImage image(QSize(40, 40) * scale, QImage::Format_ARGB32_Premultiplied);
  // With the ratio set, the painter works in points on a 40 by 40 area while the image holds 320
  // by 320 pixels.
  image.setDevicePixelRatio(scale);
  image.fill(Qt::transparent);
  {
    // The enclosing block ends the painter before the image's pixels are read.
    QPainter p(&image);
    p.setFont(PageHeader::titleFont());
    p.setPen(Qt::black);
    p.drawText(QPointF(10, 30), QStringLiteral("l"));
  }
  double stem = 0;
  // Half an x-height above the baseline at y = 30, turned from points into a device row.
  const int row = static_cast<int>((30 - QFontMetricsF(PageHeader::titleFont()).xHeight() / 2) * scale);
  // Each pixel adds its coverage. Ten full pixels and two half-covered ones, for example, make 11,
  // which the division by 8 turns into 1.375 points.
  for (int x = 0; x < image.width(); ++x) stem += qAlpha(image.pixel(x, row)) / 255.0;
  stem /= scale;
  EXPECT_NEAR(PageHeader::chevronStroke(), stem, 0.1);
  // The chevron's own weight rule would have drawn it visibly lighter.
  EXPECT_GT(stem - Symbols::strokeWidth(11, QFont::DemiBold), 0.15);
}

}  // namespace

#include "TextLabel.h"

namespace {

TEST(TextLabelTest, AMaximumOfLinesCapsTheHeightAndAShortTextKeepsItsOwn) {
  const QString longText = QStringLiteral("Warm and even, a little lower, ").repeated(8);
  TextLabel capped(longText, Typo::caption(), Theme::text2(), Qt::AlignLeft);
  TextLabel free(longText, Typo::caption(), Theme::text2(), Qt::AlignLeft);
  TextLabel oneLine(longText, Typo::caption(), Theme::text2(), Qt::AlignLeft);
  TextLabel shortText(QStringLiteral("Clear and airy"), Typo::caption(), Theme::text2(), Qt::AlignLeft);
  capped.setMaximumLines(2);
  oneLine.setMaximumLines(1);
  shortText.setMaximumLines(2);
  const int lineHeight = static_cast<int>(std::ceil(QFontMetricsF(Typo::caption()).height()));
  // Without a maximum the text needs more than three lines at this width, so the limits of one and
  // two lines really do cut it.
  EXPECT_GT(free.heightForWidth(200), 3 * lineHeight);
  // Rounding up happens once, on the total. With a line height of 14.2 two lines give 29, whereas
  // doubling the rounded lineHeight would give 30.
  EXPECT_EQ(capped.heightForWidth(200), static_cast<int>(std::ceil(2 * QFontMetricsF(Typo::caption()).height())));
  EXPECT_EQ(oneLine.heightForWidth(200), lineHeight);
  // The maximum is a ceiling, not a reserved height: a text that fits on one line takes one line
  // even when two are allowed.
  EXPECT_EQ(shortText.heightForWidth(200), lineHeight);
  // The capped text still paints (its last line cut with an ellipsis).
  capped.resize(200, capped.heightForWidth(200));
  QImage image(capped.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  capped.render(&image);
  bool inkOnSecondLine = false;
  // Starts at the first pixel row beneath the first line, and both loops stop at the first pixel
  // that is not fully transparent.
  for (int y = lineHeight; y < image.height() && !inkOnSecondLine; ++y)
    for (int x = 0; x < image.width() && !inkOnSecondLine; ++x) inkOnSecondLine = qAlpha(image.pixel(x, y)) > 0;
  EXPECT_TRUE(inkOnSecondLine);
}

}  // namespace
