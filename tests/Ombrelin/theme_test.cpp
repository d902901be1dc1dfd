// The persisted theme, the colour tokens of both appearances and the fonts.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>

#include "Foundation/UserDefaults.h"
#include "PitchTrace.h"
#include "Theme.h"
#include "VisualsTestSupport.h"
#include "PrivateHome.h"

namespace {

// Every test gets a fresh defaults suite in a private configuration folder.
std::unique_ptr<UserDefaults> freshDefaults() {
  // Function statics are built on the first call, so the folder exists before any suite is opened,
  // and the suites of this process share it until exit.
  static PrivateHome home;
  static int n = 0;
  // The counter separates suites within one process and the process id separates test programs
  // running side by side: the first two calls give theme-test-<pid>-1 and theme-test-<pid>-2.
  return UserDefaults::suite(QStringLiteral("theme-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++n));
}

// Members initialise in declaration order, so the owning pointer has to stand before the reference
// that is bound to what it points at.
class ThemeSettingsTest : public ::testing::Test {
 protected:
  // The application appearance is shared by the whole process, so a test that changes it would
  // otherwise leak its value into the next one.
  void TearDown() override { Appearance::setApplication(AppearanceName::other); }
  std::unique_ptr<UserDefaults> owned = freshDefaults();
  UserDefaults& defaults = *owned;
};

TEST(AppThemeTest, RawValuesTitlesAndStrictParsing) {
  EXPECT_EQ(std::size(AppThemes::all), 2u);
  EXPECT_EQ(AppThemes::all[0], AppTheme::black);
  EXPECT_EQ(AppThemes::all[1], AppTheme::white);
  EXPECT_EQ(AppThemes::rawValue(AppTheme::black), "black");
  EXPECT_EQ(AppThemes::rawValue(AppTheme::white), "white");
  EXPECT_EQ(AppThemes::title(AppTheme::black), "Black");
  EXPECT_EQ(AppThemes::title(AppTheme::white), "White");
  EXPECT_EQ(AppThemes::fromRawValue("black"), AppTheme::black);
  EXPECT_EQ(AppThemes::fromRawValue("white"), AppTheme::white);
  // Parsing neither folds case nor trims: a capital letter or a leading space is enough to give no
  // theme at all.
  for (const char* bad : {"White", "BLACK", "dark", "", " white"}) EXPECT_FALSE(AppThemes::fromRawValue(bad)) << bad;
}

TEST_F(ThemeSettingsTest, OnlyTheExactWordWhiteReadsWhiteAndLoadingNeverWrites) {
  const std::vector<std::pair<std::optional<QString>, AppTheme>> cases = {
      {std::nullopt, AppTheme::black}, {"black", AppTheme::black}, {"white", AppTheme::white},
      {"White", AppTheme::black},      {"dark", AppTheme::black},  {"", AppTheme::black},
  };
  for (const auto& [stored, expected] : cases) {
    // A suite of its own for each case, so that the case with nothing stored cannot see the value
    // written by an earlier one.
    auto d = freshDefaults();
    if (stored) d->set(*stored, "theme");
    ThemeSettings settings(*d, true);
    EXPECT_EQ(settings.theme(), expected) << stored.value_or("<none>").toStdString();
    // Loading writes nothing: "White" stays as it was until the user picks.
    EXPECT_EQ(d->objectForKey("theme").isValid(), stored.has_value());
    // Both sides are optional, so a missing key must come back as missing and the empty string as
    // an empty string, although both read as black.
    EXPECT_EQ(d->stringForKey("theme"), stored);
    EXPECT_EQ(Appearance::application(), Theme::appearanceFor(expected));
  }
}

TEST_F(ThemeSettingsTest, EveryAssignmentWritesAndReapplies) {
  ThemeSettings settings(defaults, true);
  // Counts the signals, to tell below whether assigning an unchanged value still publishes.
  int published = 0;
  QObject::connect(&settings, &ThemeSettings::themeChanged, [&](AppTheme) { ++published; });

  settings.setTheme(AppTheme::white);
  EXPECT_EQ(defaults.stringForKey("theme"), "white");
  EXPECT_EQ(Appearance::application(), AppearanceName::aqua);

  // The same value again: written and applied again.
  defaults.removeObject("theme");
  // Together with the removed key this undoes both effects of the first assignment by hand. If the
  // setter returned early on an equal value, the two checks after it would fail.
  Appearance::setApplication(AppearanceName::other);
  settings.setTheme(AppTheme::white);
  EXPECT_EQ(defaults.stringForKey("theme"), "white");
  EXPECT_EQ(Appearance::application(), AppearanceName::aqua);
  // It survives a restart.
  EXPECT_EQ(ThemeSettings(*UserDefaults::suite(defaults.domainName()), false).theme(), AppTheme::white);

  settings.setTheme(AppTheme::black);
  EXPECT_EQ(defaults.stringForKey("theme"), "black");
  EXPECT_EQ(Appearance::application(), AppearanceName::darkAqua);
  // White, white again and black make three assignments and three signals.
  EXPECT_EQ(published, 3);
}

TEST_F(ThemeSettingsTest, NotAppliedToTheAppWhenAskedNotTo) {
  // Neither theme maps to this value, so finding it unchanged at the end shows that neither the
  // constructor nor the setter touched the application. The stored word is still read and written.
  Appearance::setApplication(AppearanceName::other);
  defaults.set(QStringLiteral("white"), "theme");
  ThemeSettings settings(defaults, false);
  EXPECT_EQ(settings.theme(), AppTheme::white);
  settings.setTheme(AppTheme::black);
  EXPECT_EQ(defaults.stringForKey("theme"), "black");
  EXPECT_EQ(Appearance::application(), AppearanceName::other);
}

// One token with its expected colour under darkAqua and under aqua; the second also serves for an
// appearance that is neither.
struct TokenCase {
  const char* name;
  const ThemeColor& token;
  QColor dark, light;
};

// QColor compares its stored components exactly, without a tolerance, so expected values are built
// from fractions by the same kind of call rather than from rounded bytes.
QColor grey(double w, double a) { return QColor::fromRgbF(w, w, w, a); }

TEST(ThemeTokensTest, BothAppearancesAndTheUnmatchedOne) {
  const TokenCase cases[] = {
      {"background", Theme::background(), grey(0, 1), grey(1, 1)},
      {"text", Theme::text(), grey(1, 1), grey(0, 1)},
      {"text2", Theme::text2(), grey(1, 0.58), grey(0, 0.56)},
      {"text3", Theme::text3(), grey(1, 0.34), grey(0, 0.38)},
      {"hairline", Theme::hairline(), grey(1, 0.1), grey(0, 0.1)},
      {"hover", Theme::hover(), grey(1, 0.06), grey(0, 0.045)},
      {"caution", Theme::caution(), QColor::fromRgbF(1.0, 0.8, 0.1, 1), QColor::fromRgbF(0.82, 0.52, 0.0, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.token.isDynamic());
    EXPECT_EQ(c.token.resolve(AppearanceName::darkAqua), c.dark);
    EXPECT_EQ(c.token.resolve(AppearanceName::aqua), c.light);
    // An appearance that is neither named one draws the light value.
    EXPECT_EQ(c.token.resolve(AppearanceName::other), c.light);
  }
  const QColor signal = QColor::fromRgbF(1.0, 0.4, 0.16, 1);
  // A token that is not dynamic has a single value, which all three appearances must return.
  EXPECT_FALSE(Theme::signal().isDynamic());
  for (auto a : {AppearanceName::darkAqua, AppearanceName::aqua, AppearanceName::other})
    EXPECT_EQ(Theme::signal().resolve(a), signal);
  EXPECT_EQ(Theme::panelBorder(AppTheme::black), grey(1, 0.14));
  EXPECT_EQ(Theme::panelBorder(AppTheme::white), grey(0, 0.12));
}

TEST(ThemeTokensTest, WidgetsResolveAgainstTheNearestAppearance) {
  // Parents are declared first, so the children are destroyed before them and detach themselves.
  // In the other order a parent would delete a child that lives on the stack.
  QWidget root, middle(&root), leaf(&middle);
  Appearance::setApplication(AppearanceName::darkAqua);
  // No widget has an appearance of its own yet, so the lookup climbs from leaf through middle and
  // root and ends at the application's.
  EXPECT_EQ(Theme::text().resolve(&leaf), grey(1, 1));
  Appearance::set(&root, AppearanceName::aqua);
  EXPECT_EQ(Theme::text().resolve(&leaf), grey(0, 1));
  // The middle widget is nearer to leaf than root is, so leaf turns white again while root keeps
  // its own black text.
  Appearance::set(&middle, AppearanceName::darkAqua);
  EXPECT_EQ(Theme::text().resolve(&leaf), grey(1, 1));
  EXPECT_EQ(Theme::text().resolve(&root), grey(0, 1));
  // This test has no fixture to restore the shared value, so it does so itself.
  Appearance::setApplication(AppearanceName::other);
}

TEST(TypoTest, SizesAreLogicalPixelsInTheInterfaceFamily) {
  // fonts-inter is a listed package; without it the system sans-serif is used.
  if (QFontDatabase::families().contains("Inter")) {
    EXPECT_EQ(Typo::family(), "Inter");
  }
  struct FontCase {
    const char* name;
    const QFont& font;
    int pixels;
    QFont::Weight weight;
  };
  const FontCase cases[] = {
      {"display", Typo::display(), 22, QFont::DemiBold},     {"body", Typo::body(), 13, QFont::Normal},
      {"bodyStrong", Typo::bodyStrong(), 13, QFont::Medium}, {"caption", Typo::caption(), 11, QFont::Normal},
      {"header", Typo::header(), 11, QFont::DemiBold},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // QFont reports -1 here for a font that was sized in points, so this also proves that the size
    // was set in pixels.
    EXPECT_EQ(c.font.pixelSize(), c.pixels);
    EXPECT_EQ(c.font.weight(), c.weight);
    EXPECT_EQ(c.font.family(), Typo::family());
  }
  const double dpi = QGuiApplication::primaryScreen()->logicalDotsPerInchY();
  // This font is sized in points, which allow fractions, and pixels are points times dpi over 72.
  // At 96 dpi, 10.5 pixels are 7.875 points.
  EXPECT_NEAR(Typo::numeric().pointSizeF() * dpi / 72.0, 10.5, 1e-6);
  EXPECT_TRUE(QFontInfo(Typo::numeric()).fixedPitch());
  EXPECT_EQ(Typo::numeric().weight(), QFont::Normal);
}

TEST(TypoTest, MonospacedRolesUseAFamilyWithARealMedium) {
  // fonts-jetbrains-mono is a listed package; the bundle ships the same files.
  if (!QFontDatabase::families().contains("JetBrains Mono")) GTEST_SKIP() << "JetBrains Mono not installed";
  EXPECT_EQ(Typo::monospacedFamily(), "JetBrains Mono");
  // QFontInfo describes the font that was matched, whereas QFont only repeats what was asked for.
  const QFontInfo numeric(Typo::numeric()), disguised(PitchTrace::disguisedFont());
  EXPECT_EQ(numeric.family(), "JetBrains Mono");
  EXPECT_TRUE(numeric.fixedPitch());
  // The face really drawn: a family without a medium would fall back to
  // its regular or bold face here.
  EXPECT_EQ(disguised.family(), "JetBrains Mono");
  EXPECT_EQ(disguised.styleName(), "Medium");
  EXPECT_EQ(numeric.styleName(), "Regular");
}

// The ink extent of text drawn by Typo::drawText, in logical pixels.
QRectF inkOf(const QString& text, const QFont& font, double scale) {
  const QSize logical(400, 40);
  // The image is sized in device pixels and the ratio set on it lets the painter work in logical
  // ones: at scale 1.5, 400 by 40 becomes 600 by 60.
  QImage image(logical * scale, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  image.fill(Qt::transparent);
  {
    // The inner block ends the painter before the pixels are read.
    QPainter p(&image);
    p.setPen(Qt::black);
    Typo::drawText(p, QRectF(10, 0, 380, 40), Qt::AlignLeft | Qt::AlignVCenter, text, font);
  }
  // The bounds start inside out, so the first inked pixel sets all four. If nothing was drawn, the
  // width comes out negative and no comparison can pass by accident.
  int left = image.width(), right = -1, top = image.height(), bottom = -1;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(image.pixel(x, y)) > 127)
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
  // Right and bottom are the last inked pixels, hence the added one: columns 20 to 29 at scale 2
  // give a left edge of 10 and a width of 5.
  return QRectF(left / scale, top / scale, (right + 1 - left) / scale, (bottom + 1 - top) / scale);
}

TEST(TypoTest, FractionalSizesRenderAtTheirOwnSize) {
  // Qt rounds a point size to whole pixels before it picks a font engine:
  // 10.5 drew as 11. Compare the drawn ink with the font's outlines scaled
  // exactly to 10.5 and to 11 pixels.
  const QString digits = QStringLiteral("0123456789012345678901234567890123456789");
  const QFont numeric = Typo::numeric(), disguised = PitchTrace::disguisedFont();
  for (const QFont* font : {&numeric, &disguised}) {
    EXPECT_DOUBLE_EQ(Typo::pixelSize(*font), 10.5);
    QRawFont raw = QRawFont::fromFont(*font);
    // Width from the first digit's left edge to the last one's right edge. The advances of all but
    // the last glyph give where the last one starts; its right edge is added and the first one's
    // left bearing taken off. With two glyphs, an advance of 6, a left edge of 0.5 and a right
    // edge of 5.5, that is 11.
    auto outlineWidth = [&](double pixels) {
      raw.setPixelSize(pixels);
      const QList<quint32> glyphs = raw.glyphIndexesForString(digits);
      const QList<QPointF> advances = raw.advancesForGlyphIndexes(glyphs);
      double x = 0;
      for (int i = 0; i + 1 < advances.size(); ++i) x += advances[i].x();
      return x + raw.boundingRect(glyphs.back()).right() - raw.boundingRect(glyphs.front()).left();
    };
    const double exact = outlineWidth(10.5), rounded = outlineWidth(11);
    // The ink is allowed to be 3 pixels off, so a gap above 8 keeps text drawn at 11 well out of
    // range. Without that gap the comparison below would prove nothing, so the test stops here.
    ASSERT_GT(rounded - exact, 8);  // forty digits tell the two sizes apart
    // The lambda works on this same raw font and its last call left it at 11, so the size has to
    // be set back before measuring.
    raw.setPixelSize(10.5);
    double advance = 0;
    for (const QPointF& a : raw.advancesForGlyphIndexes(raw.glyphIndexesForString(digits))) advance += a.x();
    // Unlike the ink width, this counts the full advance of the last digit too.
    EXPECT_NEAR(Typo::horizontalAdvance(*font, digits), advance, 0.5);
    // The ink is returned in logical pixels, so one expected width holds for all three scales, the
    // fractional one included.
    for (double scale : {1.0, 1.5, 2.0}) {
      SCOPED_TRACE(scale);
      // Antialiased edges under half coverage fall outside the ink.
      EXPECT_NEAR(inkOf(digits, *font, scale).width(), exact, 3);
    }
  }
}

}  // namespace
