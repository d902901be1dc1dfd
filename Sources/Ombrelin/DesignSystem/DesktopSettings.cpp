#include "DesktopSettings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>

namespace DesktopSettings {

namespace {
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

std::optional<QPalette>& savedPalette() {
  static std::optional<QPalette> palette;
  return palette;
}

QVariant unwrap(QVariant v) {
  // The older Read call wraps the value in a second variant.
  while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
    v = v.value<QDBusVariant>().variant();
  return v;
}
}  // namespace

std::optional<QVariant> read(const QString& nameSpace, const QString& key) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  for (const char* method : {"ReadOne", "Read"}) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QString::fromLatin1(method));
    call << nameSpace << key;
    // Start-up waits for this, so a portal that does not answer is given up soon.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 300);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
      return unwrap(reply.arguments().first());
  }
  return std::nullopt;
}

bool reduceMotion() {
  const auto on = read(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"));
  return on && on->canConvert<bool>() && !on->toBool();
}

void saveDesktopPalette() {
  if (!savedPalette() && qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    savedPalette() = QGuiApplication::palette();
}

bool prefersDark() {
  // 0 no preference, 1 dark, 2 light; without a preference the desktop's
  // own palette (which Qt's platform theme reads) decides.
  const auto scheme = read(kAppearance, kColorScheme);
  if (scheme && scheme->toUInt() == 1) return true;
  if (scheme && scheme->toUInt() == 2) return false;
  // Unsaved, the application's palette is the desktop's only while nothing
  // has set one of its own.
  if (!savedPalette() && QCoreApplication::testAttribute(Qt::AA_SetPalette)) return false;
  const QPalette palette = savedPalette().value_or(QGuiApplication::palette());
  return palette.color(QPalette::Window).lightness() < 128;
}

}  // namespace DesktopSettings

DesktopAppearanceWatcher::DesktopAppearanceWatcher(QObject* parent) : QObject(parent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  bus.connect(DesktopSettings::kService, DesktopSettings::kPath, DesktopSettings::kInterface,
              QStringLiteral("SettingChanged"), this, SLOT(settingChanged(QString, QString, QDBusVariant)));
}

void DesktopAppearanceWatcher::settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant&) {
  if (nameSpace == DesktopSettings::kAppearance && key == DesktopSettings::kColorScheme) emit colorSchemeChanged();
}
