#pragma once
// The earlier version's settings and saved voices, copied once into the
// application's own defaults before the engine controller reads them. The
// earlier domain itself stays; only the uninstall removes it.
#include <QStringList>

#include "Foundation/UserDefaults.h"

namespace LegacyMigration {

// The earlier version's defaults domains.
extern const QStringList legacyIDs;

// Copies every key of the earlier domains that `defaults` has no value for
// (the watchdog's own keys excepted), values unchanged; then marks the
// migration done, so later launches copy nothing. Main thread, at launch.
void run(UserDefaults& defaults);

}  // namespace LegacyMigration
