#include "DesktopSettings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>

namespace DesktopSettings {

namespace {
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
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QString::fromLatin1(method));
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

bool prefersDark() {
  // 0 no preference, 1 dark, 2 light; without a preference the desktop's
  // own palette (which Qt's platform theme reads) decides.
  const auto scheme = read(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"));
  if (scheme && scheme->toUInt() == 1) return true;
  if (scheme && scheme->toUInt() == 2) return false;
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

}  // namespace DesktopSettings
