#pragma once
// The desktop's own settings that the panel follows, read through the
// desktop portal's settings interface on the session bus. Without a portal
// (no session bus, no desktop) nothing can be read and each gives nothing.
#include <QObject>
#include <QVariant>

#include <optional>

class QDBusVariant;

namespace DesktopSettings {

// A portal setting, nothing when it cannot be read.
std::optional<QVariant> read(const QString& nameSpace, const QString& key);

// Reduce Motion: the desktop's animations turned off (GNOME's
// "enable-animations"); false when unknown.
bool reduceMotion();

// Keeps the application's palette as the desktop gave it. Called once the
// application object exists and before our own theme first replaces it;
// later calls keep the first.
void saveDesktopPalette();

// Whether the desktop is dark (its tray then is too, and the status icon is
// drawn white): the portal's colour scheme, else the desktop's palette as
// saved (our theme's palette says nothing about the desktop). The tray draws
// the icon as given, so its colour has to be chosen here.
bool prefersDark();

}  // namespace DesktopSettings

// Tells when the portal announces a new colour scheme.
class DesktopAppearanceWatcher : public QObject {
  Q_OBJECT
 public:
  explicit DesktopAppearanceWatcher(QObject* parent = nullptr);

 signals:
  void colorSchemeChanged();

 private slots:
  void settingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);
};
