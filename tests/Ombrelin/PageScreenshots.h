#pragma once
// Screenshots of a panel page in both themes, written to screenshots/ of the
// test's working folder for a person to look at.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLayout>
#include <QPainter>
#include <QWidget>

#include <cmath>

#include <gtest/gtest.h>

#include "Theme.h"

namespace page_screenshots {

// The page at its content's height, in the black and the white theme.
inline void shoot(QWidget* page, const QString& name) {
  QWidget* host = page->window();
  const struct {
    AppearanceName appearance;
    const char* theme;
  } themes[] = {{AppearanceName::darkAqua, "black"}, {AppearanceName::aqua, "white"}};
  QDir().mkpath(QStringLiteral("screenshots"));
  for (const auto& t : themes) {
    Appearance::set(host, t.appearance);
    QCoreApplication::processEvents();
    const int h = page->layout()->hasHeightForWidth() ? page->layout()->totalHeightForWidth(page->width())
                                                       : page->layout()->totalSizeHint().height();
    host->resize(page->width(), h);
    page->resize(page->width(), h);
    QCoreApplication::processEvents();
    // 2x under the plain name; 1x and 1.5x, where small symbols and
    // hairlines are most fragile, beside it.
    for (const double scale : {2.0, 1.0, 1.5}) {
      QImage image(QSize(static_cast<int>(std::ceil(page->width() * scale)),
                         static_cast<int>(std::ceil(page->height() * scale))),
                   QImage::Format_ARGB32_Premultiplied);
      image.setDevicePixelRatio(scale);
      image.fill(Theme::background().resolve(t.appearance));
      page->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
      const QString suffix = scale == 2.0 ? QString() : QStringLiteral("-%1x").arg(scale);
      EXPECT_TRUE(
          image.save(QStringLiteral("screenshots/%1-%2%3.png").arg(name, QString::fromLatin1(t.theme), suffix)));
    }
  }
  Appearance::set(host, Appearance::application());
}

}  // namespace page_screenshots
