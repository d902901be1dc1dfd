#pragma once
// The desktop's own settings that the panel follows, read through the
// desktop portal's settings interface on the session bus. Without a portal
// (no session bus, no desktop) nothing can be read and each gives nothing.
#include <QVariant>

#include <optional>

namespace DesktopSettings {

// A portal setting, nothing when it cannot be read.
std::optional<QVariant> read(const QString& nameSpace, const QString& key);

// Reduce Motion: the desktop's animations turned off (GNOME's
// "enable-animations"); false when unknown.
bool reduceMotion();

// Whether the desktop is dark (its tray then is too, and the status icon is
// drawn white): the portal's colour scheme, else the desktop's palette. The
// tray draws the icon as given, so its colour has to be chosen here.
bool prefersDark();

}  // namespace DesktopSettings
