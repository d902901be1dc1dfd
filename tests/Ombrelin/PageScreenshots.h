#pragma once
// Screenshots of a panel page in both themes, written to screenshots/ of the
// test's working folder for a person to look at.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLayout>
#include <QPainter>
#include <QWidget>

#include <gtest/gtest.h>

#include "Visuals.h"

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
    QImage image(page->size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Theme::background().resolve(t.appearance));
    page->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_TRUE(image.save(QStringLiteral("screenshots/%1-%2.png").arg(name, QString::fromLatin1(t.theme))));
  }
  Appearance::set(host, Appearance::application());
}

}  // namespace page_screenshots
