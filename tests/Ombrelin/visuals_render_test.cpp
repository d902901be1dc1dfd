// Offscreen rendering at device pixel ratio 2: theme backgrounds, glyph
// strokes where the geometry puts them, the pitch trace where its mapping
// puts it, and a contact sheet for people to look at.
#include <gtest/gtest.h>

#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <cmath>

#include "Buttons.h"
#include "Controls.h"
#include "Layout.h"
#include "MeterReadings.h"
#include "PitchTrace.h"
#include "Theme.h"
#include "VisualsTestSupport.h"
#include "VoiceGlyph.h"

namespace {

using visuals_test::Backdrop;
using visuals_test::channelDistance;
using visuals_test::ManualClock;
using visuals_test::over;
using visuals_test::renderAt2x;

constexpr AppearanceName kAppearances[] = {AppearanceName::darkAqua, AppearanceName::aqua};

// At ratio 2 the floor picks the device pixel that contains the point: logical (10.3, 4.75) reads
// pixel (20, 9). The point must lie inside the widget, since QImage has no valid colour outside
// its bounds.
QColor deviceColorAt(const QImage& image, QPointF logical) {
  return image.pixelColor(static_cast<int>(std::floor(logical.x() * 2)), static_cast<int>(std::floor(logical.y() * 2)));
}

// Fixed readings with no randomness, so that each render can be compared with computed positions.
// The bands stay within 0 to 1, the incoming pitch within 106 to 130 and the outgoing one within
// 185 to 225, which keeps the two curves apart.
MeterReadings speakingMeters() {
  MeterReadings m;
  for (int i = 0; i < MeterReadings::bandCount; ++i) m.bands[i] = 0.5f + 0.5f * std::sin(i * 0.7f);
  for (int i = 0; i < MeterReadings::historyLength; ++i) {
    // Samples 50 to 74 form the first pause: 50 / 25 is 2, while 49 / 25 is 1 and 75 / 25 is 3,
    // both voiced. The trace test relies on this when it expects bare background at sample 62. A
    // pitch of 0 marks the pause.
    const bool voiced = (i / 25) % 3 != 2;  // a pause every third stretch
    m.inHistory[i] = voiced ? 118.f + 12.f * std::sin(i * 0.09f) : 0.f;
    m.outHistory[i] = voiced ? 205.f + 20.f * std::sin(i * 0.09f + 0.4f) : 0.f;
  }
  m.inPitch = 121.4f, m.outPitch = 212.6f;
  return m;
}

// Gives these tests the manual clock; the contact sheet moves it by adding to now, and the other
// tests leave it alone.
class RenderTest : public ManualClock {};

TEST_F(RenderTest, EachThemeFillsItsBackground) {
  const std::pair<AppearanceName, QColor> cases[] = {{AppearanceName::darkAqua, Qt::black},
                                                     {AppearanceName::aqua, Qt::white}};
  for (const auto& [appearance, color] : cases) {
    Backdrop panel(appearance);
    panel.resize(40, 30);
    const QImage image = renderAt2x(panel);
    ASSERT_EQ(image.size(), QSize(80, 60));
    // These are device pixels: the first and last corner of the 80 by 60 image and its centre.
    for (QPoint p : {QPoint(0, 0), QPoint(79, 59), QPoint(40, 30)}) EXPECT_EQ(image.pixelColor(p), color);
  }
}

TEST_F(RenderTest, GlyphStrokesEachToneOnItsOutline) {
  const GlyphTone tones[] = {GlyphTone::dormant, GlyphTone::ready, GlyphTone::live, GlyphTone::caution};
  for (AppearanceName appearance : kAppearances) {
    for (GlyphTone tone : tones) {
      for (bool highlighted : {false, true}) {
        SCOPED_TRACE(testing::Message() << "appearance " << int(appearance) << " tone " << int(tone) << " hl "
                                        << highlighted);
        Backdrop panel(appearance);
        panel.resize(152, 152);
        // The panel is the parent, so it deletes the glyph when it leaves scope at the end of each
        // pass. It also supplies the opaque background that a translucent stroke blends with.
        auto* glyph = new VoiceGlyph(VoiceParams::brandMark(), tone, highlighted, &panel);
        glyph->setGeometry(0, 0, 152, 152);
        glyph->setMeters(speakingMeters());
        const QImage image = renderAt2x(panel);
        const auto stroke = VoiceGlyph::stroke(tone, highlighted);
        QColor ink = stroke.color.resolve(appearance);
        // The colour's own alpha and the tone's opacity multiply, so an alpha of 0.5 at opacity
        // 0.6 would leave 0.3. Only then is the ink laid over the background, which gives the
        // opaque colour a pixel should show.
        ink.setAlphaF(ink.alphaF() * stroke.opacity);
        const QColor expected = over(ink, Theme::background().resolve(appearance));
        const auto outline = glyph->outline(QSizeF(152, 152));
        // Every twentieth outline point is sampled at the centre line of the stroke, where ink is
        // full. The clock does not move between the render and the call to outline, so both
        // describe the same frame. The tolerance of 4 leaves room for rounding in the blend.
        for (size_t i = 0; i < outline.size(); i += 20)
          EXPECT_LE(channelDistance(deviceColorAt(image, outline[i]), expected), 4) << "point " << i;
        // The middle stays background.
        EXPECT_EQ(image.pixelColor(152, 152), Theme::background().resolve(appearance));
      }
    }
  }
}

TEST_F(RenderTest, PitchTraceDrawsWhereItsMappingSays) {
  for (AppearanceName appearance : kAppearances) {
    for (bool caution : {false, true}) {
      SCOPED_TRACE(testing::Message() << "appearance " << int(appearance) << " caution " << caution);
      Backdrop panel(appearance);
      panel.resize(280, 48);
      auto* trace = new PitchTrace(&panel);
      trace->setGeometry(panel.rect());
      trace->setCaution(caution);
      const MeterReadings m = speakingMeters();
      trace->setMeters(m);
      const QImage image = renderAt2x(panel);
      const QColor bg = Theme::background().resolve(appearance);
      const auto axis = PitchTrace::axis(m.inHistory, m.outHistory, m.inPitch, m.outPitch);
      // The plot takes the width less 76 points for the labels, and 180 samples span 179
      // intervals: 204 / 179 is about 1.14 points a sample, so sample 160 sits near x = 182.
      const double step = (280 - 76) / 179.0;
      const QColor disguised = over(PitchTrace::disguisedColor(caution, appearance), bg);
      const QColor own = over(Theme::text3().resolve(appearance), bg);
      // All five samples are voiced and lie inside their stretches (0, 1, 3, 4 and 6), away from
      // the ends of the sub-paths. An index from a pause, such as 60, would have no curve to find.
      for (int i : {10, 30, 80, 110, 160}) {
        const double x = i * step;
        EXPECT_LE(channelDistance(deviceColorAt(image, {x, PitchTrace::y(m.outHistory[i], axis, 48)}), disguised), 6)
            << i;
        EXPECT_LE(channelDistance(deviceColorAt(image, {x, PitchTrace::y(m.inHistory[i], axis, 48)}), own), 6) << i;
      }
      // The pause leaves a gap.
      EXPECT_EQ(deviceColorAt(image, {62 * step, PitchTrace::y(m.outHistory[49], axis, 48)}), bg);
      // The labels are written right of the plot.
      bool labelInk = false;
      // The scan covers device columns 424 to 559 over the full height of 96 rows and stops at the
      // first pixel that differs. It starts 8 points right of the plot, which ends at 204, so the
      // curves cannot pass for a label.
      for (int x = 212 * 2; x < 280 * 2 && !labelInk; ++x)
        for (int y = 0; y < 96 && !labelInk; ++y) labelInk = image.pixelColor(x, y) != bg;
      EXPECT_TRUE(labelInk);
    }
  }
}

TEST_F(RenderTest, NonFiniteVoicesAndBandsRenderWithoutHarm) {
  VoiceParams broken;
  broken.pitch = std::numeric_limits<float>::quiet_NaN();
  Backdrop panel(AppearanceName::darkAqua);
  panel.resize(90, 90);
  auto* glyph = new VoiceGlyph(broken, GlyphTone::live, false, &panel);
  glyph->setGeometry(panel.rect());
  MeterReadings m;
  // Every band is infinite here while the pitch is not a number, so both inputs to the outline are
  // spoiled in the same render.
  m.bands.assign(32, std::numeric_limits<float>::infinity());
  glyph->setMeters(m);
  const QImage image = renderAt2x(panel);
  // Device pixel (90, 90) is the centre of the 180 by 180 image. It stays black only if the bad
  // values neither fill the shape nor drag a stroke across the middle.
  EXPECT_EQ(image.pixelColor(90, 90), QColor(Qt::black));
}

// How far each device row of a column band strays from the background at
// most, as a fraction of the ink's own distance from it (1 = full ink).
std::vector<double> rowInk(const QImage& image, int x0, int x1, QColor background, QColor ink) {
  // The ink must differ from the background, or this divisor is zero. With a full distance of 255,
  // a pixel that strays by 51 counts as 0.2.
  const double full = channelDistance(ink, background);
  std::vector<double> rows(static_cast<size_t>(image.height()), 0.0);
  // Each row keeps its strongest pixel, not an average, so a single inked pixel is enough to stop
  // a row from counting as clear. Columns outside the image are clipped.
  for (int y = 0; y < image.height(); ++y)
    for (int x = std::max(0, x0); x < std::min(image.width(), x1); ++x)
      rows[static_cast<size_t>(y)] =
          std::max(rows[static_cast<size_t>(y)], channelDistance(image.pixelColor(x, y), background) / full);
  return rows;
}

// The up and the down stroke of an up-down chevron: each clearly inked, with
// a clear device row (under a tenth of the ink) between them. Returns the
// inked height in device rows.
int expectTwoStrokes(const std::vector<double>& rows) {
  // For rows 0, 0.7, 0.9, 0.05, 0.8, 0 the top is 1, the bottom 4 and the clear row 3, and the
  // height returned is 4. A value of -1 means not found.
  int top = -1, bottom = -1;
  for (int y = 0; y < static_cast<int>(rows.size()); ++y)
    if (rows[static_cast<size_t>(y)] > 0.1) {
      if (top < 0) top = y;
      bottom = y;
    }
  // The ASSERT macros need a function that returns void, so this one records the failure with
  // EXPECT and then returns by hand before the missing index is used.
  EXPECT_GE(top, 0) << "no ink";
  if (top < 0) return 0;
  int clear = -1;
  // Both end rows are inked and therefore left out of the search. With several clear rows the last
  // one wins, which does no harm, since the others only add faint values to the upper range.
  for (int y = top + 1; y < bottom; ++y)
    if (rows[static_cast<size_t>(y)] <= 0.1) clear = y;
  EXPECT_GE(clear, 0) << "the strokes run together between rows " << top << " and " << bottom;
  if (clear < 0) return bottom - top + 1;
  // The range is half open. As the clear row lies strictly between top and bottom, neither call
  // gets an empty range, and max_element has an element to return.
  const auto strongest = [&](int from, int to) {
    return *std::max_element(rows.begin() + from, rows.begin() + to);
  };
  EXPECT_GE(strongest(top, clear), 0.6) << "the up stroke is faint";
  EXPECT_GE(strongest(clear + 1, bottom + 1), 0.6) << "the down stroke is faint";
  return bottom - top + 1;
}

TEST_F(RenderTest, UpDownChevronKeepsItsStrokesApartAtEveryScale) {
  // 8.5 pt beside a voice name, 9 pt on a picker; wherever the centre lands
  // on the device grid.
  for (double size : {8.5, Picker::chevronSize}) {
    for (double scale : {1.0, 1.25, 1.5, 2.0}) {
      for (double offset : {0.0, 0.25, 0.5, 1.0 / 3, 0.75}) {
        SCOPED_TRACE(testing::Message() << "size " << size << " scale " << scale << " offset " << offset);
        // Twenty points give a whole number of pixels at each scale (20, 25, 30 and 40), so the
        // image size needs no rounding.
        QImage image(QSize(20, 20) * scale, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(scale);
        image.fill(Qt::white);
        {
          // The painter lives in its own block so that painting has ended before the pixels are
          // read.
          QPainter p(&image);
          p.translate(0, offset);  // as a widget's own offset would
          Symbols::draw(p, SymbolIcon::chevronUpChevronDown, QPointF(10, 10 + offset), size, QFont::DemiBold,
                        Qt::black);
        }
        const int rows = expectTwoStrokes(rowInk(image, 0, image.width(), Qt::white, Qt::black));
        // The symbol keeps about its design height, within the picker's box.
        EXPECT_GE(rows / scale, 0.6 * size);
        // Rows are device pixels, so they are divided by the scale first. At size 9 and scale 2
        // the two bounds admit 11 to 18 rows.
        EXPECT_LE(rows / scale, size);
      }
    }
  }
}

TEST_F(RenderTest, PickerChevronKeepsItsStrokesApartInBothThemes) {
  for (AppearanceName appearance : kAppearances) {
    for (double scale : {1.0, 1.5, 2.0}) {
      // At scale 1.5 a top of 1 moves the picker by one and a half device rows, so the chevron is
      // tried both on and between whole rows.
      for (int top : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "appearance " << int(appearance) << " scale " << scale << " top " << top);
        Backdrop panel(appearance);
        panel.resize(140, 24);
        auto* picker = new Picker(QStringLiteral("Theme"), Theme::text2(), &panel);
        picker->setItems({Picker::Item::entry(QStringLiteral("White"), QStringLiteral("white"))});
        picker->setSelection(QStringLiteral("white"));
        // The size hint is read after the items and the selection are set, so it can account for
        // the title shown.
        picker->setGeometry(QRect(QPoint(7, top), picker->sizeHint()));
        const QImage image = visuals_test::renderAt(panel, scale);
        // The chevron's box, right of the title.
        const int right = picker->geometry().right() + 1;
        const QColor bg = Theme::background().resolve(appearance);
        // Only the last 10 points of the picker are scanned, because ink from the title would fill
        // the clear row between the strokes. The returned height is not needed here.
        expectTwoStrokes(rowInk(image, static_cast<int>((right - 10) * scale), static_cast<int>(right * scale), bg,
                                over(Theme::text2().resolve(appearance), bg)));
      }
    }
  }
}

// WCAG 2 contrast ratio of two opaque colours.
double contrast(QColor a, QColor b) {
  // Each channel is turned back from sRGB encoding to linear light before the weighted sum;
  // weighing the encoded values would give a different ratio.
  auto luminance = [](QColor c) {
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  // The lighter colour goes on top whatever the order of the arguments. White against black gives
  // 1.05 / 0.05 = 21, and equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST_F(RenderTest, OffSwitchTrackStandsOutFromThePanel) {
  for (AppearanceName appearance : kAppearances) {
    for (double scale : {1.0, 2.0}) {
      SCOPED_TRACE(testing::Message() << "appearance " << int(appearance) << " scale " << scale);
      Backdrop panel(appearance);
      panel.resize(40, 25);
      auto* toggle = new Switch(QStringLiteral("Bypass"), Theme::signal(), &panel);
      toggle->move(7, 5);
      // The sampled point shows bare track only while the knob rests at the left, so a switch that
      // starts on must stop the test here.
      ASSERT_FALSE(toggle->isOn());
      const QImage image = visuals_test::renderAt(panel, scale);
      // The track right of the knob, which sits at the left while off.
      const QPointF track(7 + Switch::trackWidth - 5, 5 + Switch::trackHeight / 2.0);
      const QColor drawn = image.pixelColor(QPoint(static_cast<int>(track.x() * scale),
                                                   static_cast<int>(track.y() * scale)));
      // The pixel comes from the finished panel, so a translucent track is already blended with
      // the background and can be compared as an opaque colour.
      EXPECT_GE(contrast(drawn, Theme::background().resolve(appearance)), 3.0) << drawn.name().toStdString();
    }
  }
}

// Writes visuals_contact_sheet.png into the working directory (the build
// tree): every tone in both themes, a morph midway and a pitch trace.
TEST_F(RenderTest, WritesAContactSheet) {
  QWidget sheet;
  auto* rows = new QVBoxLayout(&sheet);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  const MeterReadings meters = speakingMeters();
  for (AppearanceName appearance : kAppearances) {
    // Created without a parent; adding it to the sheet's layout at the end of the pass hands it to
    // the sheet, which deletes it with all its children.
    auto* panel = new Backdrop(appearance);
    auto* grid = new QGridLayout(panel);
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setSpacing(12);
    const std::pair<const char*, GlyphTone> tones[] = {{"dormant", GlyphTone::dormant},
                                                       {"ready", GlyphTone::ready},
                                                       {"live", GlyphTone::live},
                                                       {"caution", GlyphTone::caution}};
    int column = 0;
    for (const auto& [name, tone] : tones) {
      auto* glyph = new VoiceGlyph(VoiceParams::brandMark(), tone, false);
      glyph->setFixedSize(90, 90);
      glyph->setMeters(meters);
      grid->addWidget(glyph, 0, column);
      // Three such columns and their two gaps make 414 points, enough for the 280 point traces
      // that span columns 0 to 2.
      grid->setColumnMinimumWidth(column, 130);
      grid->addWidget(new SectionHeader(name), 1, column++);
    }
    // The loop leaves column at 4, so the morph takes the fifth place. It starts from the default
    // voice, and setVoice then gives it a different target to move towards.
    auto* morph = new VoiceGlyph(VoiceParams(), GlyphTone::ready, true);
    morph->setFixedSize(90, 90);
    VoiceParams other = VoiceParams::brandMark();
    other.pitch = -5, other.formant = -4.4f, other.shape = {-1, -1, 1};
    morph->setVoice(other);
    grid->addWidget(morph, 0, column);
    grid->addWidget(new SectionHeader("morph"), 1, column);
    auto* trace = new PitchTrace;
    trace->setFixedSize(280, 48);
    trace->setMeters(meters);
    grid->addWidget(trace, 2, 0, 1, 3);
    auto* bypassed = new PitchTrace;
    bypassed->setFixedSize(280, 48);
    bypassed->setMeters(meters);
    bypassed->setCaution(true);
    grid->addWidget(bypassed, 3, 0, 1, 3);
    auto* header = new PageHeader("Settings", [] {});
    grid->addWidget(header, 2, 3, 1, 2);
    auto* primary = StyledButton::primary("Get Started");
    grid->addWidget(primary, 3, 3, 1, 2);
    grid->addWidget(new Hairline, 4, 0, 1, 5);
    grid->addWidget(StyledButton::quiet("Try Again", Theme::signal()), 5, 0);
    auto* picker = new Picker("Theme", Theme::text2());
    picker->setItems({Picker::Item::entry("White", "white")});
    picker->setSelection("white");
    grid->addWidget(picker, 5, 1);
    auto* off = new Switch("Off", Theme::signal());
    grid->addWidget(off, 5, 2);
    auto* on = new Switch("On", Theme::signal());
    on->setOn(true);
    grid->addWidget(on, 5, 3);
    rows->addWidget(panel);
  }
  // The layouts must settle the sheet's size before it is rendered, and the clock must move after
  // setVoice, or the morph would be drawn at its start.
  sheet.adjustSize();
  now += 0.3;  // the morph is halfway
  const QImage image = renderAt2x(sheet);
  const QString path = QDir::current().filePath("visuals_contact_sheet.png");
  ASSERT_TRUE(image.save(path)) << path.toStdString();
  // Reading the file back shows that a whole image reached the disk; its size is in device pixels,
  // hence twice the sheet's.
  const QImage back(path);
  EXPECT_EQ(back.size(), sheet.size() * 2);
  // And at a fractional desktop scale, where hairlines and text sizes are
  // most fragile, and at 1x, where small symbols are.
  const QString fractional = QDir::current().filePath("visuals_contact_sheet_1.5x.png");
  ASSERT_TRUE(visuals_test::renderAt(sheet, 1.5).save(fractional)) << fractional.toStdString();
  const QString single = QDir::current().filePath("visuals_contact_sheet_1x.png");
  ASSERT_TRUE(visuals_test::renderAt(sheet, 1).save(single)) << single.toStdString();
}

}  // namespace
