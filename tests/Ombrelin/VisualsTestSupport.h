#pragma once
// Shared set-up for the panel widget tests: an offscreen QApplication, a
// clock the tests move by hand, and rendering at device pixel ratio 2.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "Motion.h"
#include "Theme.h"

// fontconfig keeps a few of its own allocations until exit on purpose
// (its caches); they are not ours to free. Read by LeakSanitizer. Each test
// executable includes this header from exactly one file.
extern "C" __attribute__((used)) inline const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace visuals_test {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "visuals_test";
    static char* argv[] = {name, nullptr};
    // Kept for the life of the process: static fonts and tokens outlive tests.
    static QApplication* app = QApplication::instance() ? nullptr : new QApplication(argc, argv);
    (void)app;
  }
};

inline ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Animations read Motion::now(); this fixture owns that clock.
class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override {
    Motion::setClock([this] { return now; });
    Motion::setReduceMotion(false);
    Appearance::setApplication(AppearanceName::darkAqua);
  }
  void TearDown() override {
    Motion::setClock({});
    Motion::setReduceMotion(false);
    Appearance::setApplication(AppearanceName::other);
  }
  double now = 0.0;
  static constexpr double justAfter = 1e-9;  // past an end despite rounding
};

// Renders as a screen of this scale would (1.25, 1.5 and 1.75 are common
// desktop scales besides 1 and 2).
inline QImage renderAt(QWidget& widget, double scale) {
  const QSize pixels(static_cast<int>(std::ceil(widget.width() * scale)),
                     static_cast<int>(std::ceil(widget.height() * scale)));
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  image.fill(Qt::transparent);
  widget.render(&image);
  return image;
}

inline QImage renderAt2x(QWidget& widget) { return renderAt(widget, 2); }

// A panel-like host that fills itself with the theme's background.
class Backdrop : public QWidget {
 public:
  explicit Backdrop(AppearanceName appearance) { Appearance::set(this, appearance); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Theme::background().resolve(this));
  }
};

// Source-over of a colour on an opaque background, as the painter blends.
inline QColor over(QColor top, QColor bottom) {
  const double a = top.alphaF();
  return QColor::fromRgbF(top.redF() * a + bottom.redF() * (1 - a), top.greenF() * a + bottom.greenF() * (1 - a),
                          top.blueF() * a + bottom.blueF() * (1 - a), 1.0);
}

inline int channelDistance(QColor a, QColor b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

}  // namespace visuals_test
