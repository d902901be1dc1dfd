// Offscreen rendering at device pixel ratio 2: theme backgrounds, glyph
// strokes where the geometry puts them, the pitch trace where its mapping
// puts it, and a contact sheet for people to look at.
#include <gtest/gtest.h>

#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <cmath>

#include "VisualsTestSupport.h"

namespace {

using visuals_test::Backdrop;
using visuals_test::channelDistance;
using visuals_test::ManualClock;
using visuals_test::over;
using visuals_test::renderAt2x;

constexpr AppearanceName kAppearances[] = {AppearanceName::darkAqua, AppearanceName::aqua};

QColor deviceColorAt(const QImage& image, QPointF logical) {
  return image.pixelColor(static_cast<int>(std::floor(logical.x() * 2)), static_cast<int>(std::floor(logical.y() * 2)));
}

MeterReadings speakingMeters() {
  MeterReadings m;
  for (int i = 0; i < MeterReadings::bandCount; ++i) m.bands[i] = 0.5f + 0.5f * std::sin(i * 0.7f);
  for (int i = 0; i < MeterReadings::historyLength; ++i) {
    const bool voiced = (i / 25) % 3 != 2;  // a pause every third stretch
    m.inHistory[i] = voiced ? 118.f + 12.f * std::sin(i * 0.09f) : 0.f;
    m.outHistory[i] = voiced ? 205.f + 20.f * std::sin(i * 0.09f + 0.4f) : 0.f;
  }
  m.inPitch = 121.4f, m.outPitch = 212.6f;
  return m;
}

class RenderTest : public ManualClock {};

TEST_F(RenderTest, EachThemeFillsItsBackground) {
  const std::pair<AppearanceName, QColor> cases[] = {{AppearanceName::darkAqua, Qt::black},
                                                     {AppearanceName::aqua, Qt::white}};
  for (const auto& [appearance, color] : cases) {
    Backdrop panel(appearance);
    panel.resize(40, 30);
    const QImage image = renderAt2x(panel);
    ASSERT_EQ(image.size(), QSize(80, 60));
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
        auto* glyph = new VoiceGlyph(VoiceParams::brandMark(), tone, highlighted, &panel);
        glyph->setGeometry(0, 0, 152, 152);
        glyph->setMeters(speakingMeters());
        const QImage image = renderAt2x(panel);
        const auto stroke = VoiceGlyph::stroke(tone, highlighted);
        QColor ink = stroke.color.resolve(appearance);
        ink.setAlphaF(ink.alphaF() * stroke.opacity);
        const QColor expected = over(ink, Theme::background().resolve(appearance));
        const auto outline = glyph->outline(QSizeF(152, 152));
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
      const double step = (280 - 76) / 179.0;
      const QColor disguised = over(PitchTrace::disguisedColor(caution, appearance), bg);
      const QColor own = over(Theme::text3().resolve(appearance), bg);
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
  m.bands.assign(32, std::numeric_limits<float>::infinity());
  glyph->setMeters(m);
  const QImage image = renderAt2x(panel);
  EXPECT_EQ(image.pixelColor(90, 90), QColor(Qt::black));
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
      grid->setColumnMinimumWidth(column, 130);
      grid->addWidget(new SectionHeader(name), 1, column++);
    }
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
    rows->addWidget(panel);
  }
  sheet.adjustSize();
  now += 0.3;  // the morph is halfway
  const QImage image = renderAt2x(sheet);
  const QString path = QDir::current().filePath("visuals_contact_sheet.png");
  ASSERT_TRUE(image.save(path)) << path.toStdString();
  const QImage back(path);
  EXPECT_EQ(back.size(), sheet.size() * 2);
  // And at a fractional desktop scale, where hairlines and text sizes are
  // most fragile.
  const QString fractional = QDir::current().filePath("visuals_contact_sheet_1.5x.png");
  ASSERT_TRUE(visuals_test::renderAt(sheet, 1.5).save(fractional)) << fractional.toStdString();
}

}  // namespace
