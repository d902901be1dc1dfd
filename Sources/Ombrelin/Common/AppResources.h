#pragma once
// The application's resource folder (the "Voices" data and the like). Inside
// the application bundle it is the bundle's Contents/Resources, beside the
// executable's Contents/MacOS; run from the build tree, before any bundle
// exists, it is the source tree's resources/ folder, fixed when the
// application is built. Tests point it at a folder of their own.
//
// Thread-safe.
#include <QString>

#include <optional>

namespace AppResources {

// The folder in use: the override, else the bundle's, else the build-time one.
QString folder();

// The resource `name` (a file or folder directly in the resource folder);
// nothing when it does not exist.
std::optional<QString> url(const QString& name);

// Replaces the folder until reset with nothing. For tests.
void setFolderOverride(const std::optional<QString>& folder);

}  // namespace AppResources
