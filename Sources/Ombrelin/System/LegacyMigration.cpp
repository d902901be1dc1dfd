/*
 * Fills gaps in the given defaults from each earlier domain in turn, guarded by a stored flag that
 * makes later runs return at once.
 */
#include "LegacyMigration.h"

namespace LegacyMigration {

const QStringList legacyIDs{QStringLiteral("local.lumbrovaskelin")};

namespace {

const QString kKeyMigrated = QStringLiteral("migratedLegacySettings");

}  // namespace

void run(UserDefaults& defaults) {
  if (defaults.boolForKey(kKeyMigrated)) return;
  for (const QString& id : legacyIDs) {
    const auto domain = defaults.persistentDomain(id);
    if (!domain) continue;
    for (auto it = domain->cbegin(); it != domain->cend(); ++it) {
      // The watchdog's state belongs to the process that wrote it.
      if (it.key().startsWith(QLatin1String("watchdog"))) continue;
      if (defaults.objectForKey(it.key()).isValid()) continue;
      defaults.set(it.value(), it.key());
    }
  }
  // Set last, so a run cut short starts over and skips the keys already copied.
  defaults.set(true, kKeyMigrated);
}

}  // namespace LegacyMigration
