#pragma once
// The application's login item, shaped like the service-management object of
// the main application. Here it is an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<name>.desktop) that starts the main bundle's
// executable when the user logs in. The entry is written to a temporary file
// and renamed into place, and removed in one step, so a reader never sees
// half an entry.
//
// Main thread (like every settings write).
#include <QString>

enum class SMAppServiceStatus { notRegistered, enabled, requiresApproval, notFound };

class SMAppService {
 public:
  // The running application's login item, named after its bundle identifier
  // (else its executable).
  static SMAppService mainApp();
  // A login item of the given name starting the given executable.
  SMAppService(QString name, QString executable);

  SMAppServiceStatus status() const;
  // false with a sentence in *error (when given) when the entry cannot be
  // written or removed. Unregistering an absent item is not an error.
  bool registerAndReturnError(QString* error = nullptr) const;
  bool unregisterAndReturnError(QString* error = nullptr) const;

  // Where the entry lives.
  QString entryPath() const;
  // The Exec= value: the executable quoted as desktop entries require.
  static QString execLine(const QString& executable);

 private:
  QString name_;
  QString executable_;
};
