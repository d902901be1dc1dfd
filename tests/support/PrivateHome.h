#pragma once
// A home of the test's own: HOME and every XDG base folder (configuration,
// data, cache, state, runtime) point into one temporary folder, so that
// nothing a test reads or writes is the user's, nor left by another test.
// The variables go back to what they were when the object goes. A test
// executable's environment holds one for the whole run; a fixture that wants
// empty folders for every test holds its own.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <array>
#include <optional>
#include <utility>
#include <vector>

class PrivateHome {
 public:
  PrivateHome() {
    if (!dir_.isValid()) return;
    for (const auto& [variable, folder] : kFolders) {
      const char* name = variable;
      saved_.push_back({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
      qputenv(name, (folder ? dir_.filePath(QString::fromLatin1(folder)) : dir_.path()).toUtf8());
    }
    // Only the runtime folder must exist beforehand (owned, 0700); the others
    // appear when the code under test makes them.
    QDir().mkpath(runtime());
    QFile::setPermissions(runtime(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  ~PrivateHome() {
    for (const auto& [name, value] : saved_) {
      if (value)
        qputenv(name, *value);
      else
        qunsetenv(name);
    }
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  bool isValid() const { return dir_.isValid(); }
  // The folder itself, which is also HOME.
  QString path() const { return dir_.path(); }
  QString filePath(const QString& name) const { return dir_.filePath(name); }
  QString config() const { return filePath(QStringLiteral("config")); }
  QString data() const { return filePath(QStringLiteral("data")); }
  QString cache() const { return filePath(QStringLiteral("cache")); }
  QString state() const { return filePath(QStringLiteral("state")); }
  QString runtime() const { return filePath(QStringLiteral("runtime")); }

 private:
  static constexpr std::array<std::pair<const char*, const char*>, 6> kFolders{{{"HOME", nullptr},
                                                                              {"XDG_CONFIG_HOME", "config"},
                                                                              {"XDG_DATA_HOME", "data"},
                                                                              {"XDG_CACHE_HOME", "cache"},
                                                                              {"XDG_STATE_HOME", "state"},
                                                                              {"XDG_RUNTIME_DIR", "runtime"}}};

  QTemporaryDir dir_;
  std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

// A HAL plug-in folder in `home` for the audio server to load from, as it
// would from the system's: empty, or holding `bundle` (the built plug-in)
// under its installed name. The folder, or nothing when it can't be made.
inline QString usePrivateHalFolder(const PrivateHome& home, const char* bundle = nullptr) {
  const QString hal = home.filePath(QStringLiteral("hal"));
  if (!QDir().mkpath(hal)) return {};
  if (bundle != nullptr && !QFile::link(QString::fromUtf8(bundle), hal + QStringLiteral("/OmbrelinMic.driver")))
    return {};
  qputenv("OMBRELIN_HAL_PLUGIN_DIR", hal.toUtf8());
  return hal;
}
