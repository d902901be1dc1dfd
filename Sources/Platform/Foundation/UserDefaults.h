#pragma once
// Persistent user defaults: typed values (Bool, integer, double, string, data,
// array, dictionary) in named domains, one JSON file per domain under the
// user's configuration folder. Every value carries its type in the file, so a
// Bool reads back as a Bool, data as bytes and an array of doubles as one after
// a restart. Every change is on disk when the call returns (written to a
// temporary file, then renamed over the old one). Changes that another process
// makes to a domain are picked up on the next read. A value that cannot be
// read (an unknown type, a broken one) reads as absent and is kept in a file
// beside the domain's; a file that is not a JSON object is kept aside whole.
//
// Thread-safe; the application uses it from the main thread.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

class UserDefaults {
 public:
  // The application's own domain. Its name is set once at start-up (the
  // application's identifier); until then the application name is used.
  static UserDefaults& standard();
  static void setStandardDomainName(const QString& name);
  static QString standardDomainName();

  // Defaults of a named suite; null when the name cannot name a domain (empty,
  // a path, or the standard domain's own name).
  static std::unique_ptr<UserDefaults> suite(const QString& name);

  // The folder holding one file per domain.
  static QString storageDirectory();

  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  QString domainName() const;

  // The stored value with its type (bool, qlonglong, double, QString,
  // QByteArray, QVariantList, QVariantMap); invalid when absent.
  QVariant objectForKey(const QString& key) const;

  // Typed reads with the platform's conversions: numbers convert to one
  // another, numeric or yes/true text reads as a number or Bool; absent or
  // unconvertible values read as false, 0 or 0.0.
  bool boolForKey(const QString& key) const;
  qlonglong integerForKey(const QString& key) const;
  double doubleForKey(const QString& key) const;
  // A string (numbers give their text), data, array, dictionary or an array of
  // strings only; nullopt otherwise.
  std::optional<QString> stringForKey(const QString& key) const;
  std::optional<QByteArray> dataForKey(const QString& key) const;
  std::optional<QVariantList> arrayForKey(const QString& key) const;
  std::optional<QVariantMap> dictionaryForKey(const QString& key) const;
  std::optional<QStringList> stringArrayForKey(const QString& key) const;

  // Stores the value and writes the domain to disk before returning. An
  // invalid QVariant removes the key. Returns false, storing nothing, for a
  // type the defaults cannot hold; also false when the value is kept in memory
  // but could not be written (synchronize() retries).
  bool set(const QVariant& value, const QString& key);
  // Removes the key and writes the domain; false when the removal is made in
  // memory but could not be written (synchronize() retries).
  bool removeObject(const QString& key);

  // Whole domains by name (any domain, e.g. an earlier version's).
  std::optional<QVariantMap> persistentDomain(const QString& name) const;
  bool setPersistentDomain(const QVariantMap& values, const QString& name);
  void removePersistentDomain(const QString& name);

  // Writes anything not yet on disk and picks up other processes' changes;
  // true when this domain's values are all on disk.
  bool synchronize();

  struct Domain;

 private:
  explicit UserDefaults(std::shared_ptr<Domain> domain);
  std::shared_ptr<Domain> domain_;
};
