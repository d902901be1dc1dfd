/*
 * Keeps settings by domain, in memory as QVariants and on disk through DefaultsFile. A typical
 * call finds its domain, locks it, refreshes it if the file's stamp has moved, and then reads or
 * changes the values; a change rewrites the whole file through persist. Objects of the same domain
 * share one Domain from a process-wide table. Stored values first pass through toValue and
 * toVariant, which leaves the typed readers only a few types to tell apart. When writing a change
 * fails, the domain stays dirty, and memory takes precedence over the file until a write succeeds
 * or the domain is removed.
 */
#include "Foundation/UserDefaults.h"

#include "Foundation/DefaultsFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>

namespace {

// Identity of a domain file as last seen: every write renames a new file into
// place, so a change by anyone shows as another inode or time stamp.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec modified {};
  struct timespec changed {};
  off_t size = 0;

  // Any failure of stat, not just absence, gives the default stamp. Two such stamps compare equal,
  // so a file that stays absent is not looked at again.
  static FileStamp of(const QString& path) {
    FileStamp stamp;
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return stamp;
    stamp.exists = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.modified = info.st_mtim;
    stamp.changed = info.st_ctim;
    stamp.size = info.st_size;
    return stamp;
  }

  // A file system may reuse an inode number soon after a file is replaced, so the times and the
  // size are compared too.
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec && size == o.size;
  }
};

// --- Values as the file form holds them, and back. ----------------------

std::optional<DefaultsFile::Value> toValue(const QVariant& value);

// All or nothing: one value without a file form makes the whole map fail. Calls toValue, which
// calls back here for nested maps.
std::optional<DefaultsFile::Value::Dictionary> toDictionary(const QVariantMap& values) {
  DefaultsFile::Value::Dictionary map;
  for (auto it = values.begin(); it != values.end(); ++it) {
    auto converted = toValue(it.value());
    if (!converted) return std::nullopt;
    map.insert_or_assign(it.key().toStdString(), std::move(*converted));
  }
  return map;
}

// Gives nullopt for a type the file has no form for, such as a QDateTime, and for a list or map
// that holds one at any depth.
std::optional<DefaultsFile::Value> toValue(const QVariant& value) {
  using DefaultsFile::Value;
  switch (value.typeId()) {
    case QMetaType::Bool:
      return Value{value.toBool()};
    // These integer types all become one 64-bit integer, so an int 5 is later read back as a
    // qlonglong 5.
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::SChar:
    case QMetaType::UChar:
      return Value{std::int64_t(value.toLongLong())};
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
      const qulonglong u = value.toULongLong();
      // Values from 2^63 up do not fit the signed form and are refused, where a plain cast would
      // turn them negative.
      if (u > qulonglong(std::numeric_limits<qint64>::max())) return std::nullopt;
      return Value{std::int64_t(u)};
    }
    case QMetaType::Float:
    case QMetaType::Double:
      return Value{value.toDouble()};
    case QMetaType::QString:
      return Value{value.toString().toStdString()};
    case QMetaType::QByteArray:
      return Value{DefaultsFile::Data{value.toByteArray().toStdString()}};
    // A string list has no form of its own: it is stored as an array and comes back as a
    // QVariantList.
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
      Value::Array array;
      for (const QVariant& element : value.toList()) {
        auto converted = toValue(element);
        if (!converted) return std::nullopt;
        array.push_back(std::move(*converted));
      }
      return Value{std::move(array)};
    }
    case QMetaType::QVariantMap: {
      auto map = toDictionary(value.toMap());
      if (!map) return std::nullopt;
      return Value{std::move(*map)};
    }
    default:
      return std::nullopt;
  }
}

QVariant toVariant(const DefaultsFile::Value& value);

QVariantMap toVariantMap(const DefaultsFile::Value::Dictionary& map) {
  QVariantMap values;
  for (const auto& [key, element] : map) values.insert(QString::fromStdString(key), toVariant(element));
  return values;
}

QVariant toVariant(const DefaultsFile::Value& value) {
  struct Converter {
    QVariant operator()(bool b) const { return QVariant(b); }
    // The cast decides the QVariant's type: std::int64_t may be long, which Qt gives another type
    // id than the LongLong that the typed readers test for.
    QVariant operator()(std::int64_t n) const { return QVariant(qlonglong(n)); }
    QVariant operator()(double d) const { return QVariant(d); }
    QVariant operator()(const std::string& s) const { return QVariant(QString::fromStdString(s)); }
    QVariant operator()(const DefaultsFile::Data& d) const { return QVariant(QByteArray::fromStdString(d.bytes)); }
    QVariant operator()(const DefaultsFile::Value::Array& a) const {
      QVariantList list;
      for (const DefaultsFile::Value& element : a) list.append(toVariant(element));
      return QVariant(list);
    }
    QVariant operator()(const DefaultsFile::Value::Dictionary& m) const { return QVariant(toVariantMap(m)); }
  };
  return std::visit(Converter{}, value.held);
}

// DefaultsFile takes file names as raw bytes, so the path is put into the encoding Qt uses for
// file names.
std::string localPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

QString besideName(const QString& path, const char* suffix) {
  return QFile::decodeName(QByteArray::fromStdString(DefaultsFile::besideName(localPath(path), suffix)));
}

bool validDomainName(const QString& name) {
  return !name.contains(QChar(0)) && DefaultsFile::validDomainName(name.toStdString());
}

// The name set by setStandardDomainName, kept with the mutex that guards it; empty means none was
// set.
struct StandardName {
  std::mutex mutex;
  QString name;
};

StandardName& standardName() {
  static StandardName instance;
  return instance;
}

}  // namespace

// The values of one domain file and what is known of that file. The methods call one another and
// never lock, so the caller must already hold the mutex; std::mutex cannot be locked twice by the
// same thread.
struct UserDefaults::Domain {
  QString path;
  std::mutex mutex;
  QVariantMap values;
  // The file's stamp as of the last read or write here; a different one on disk makes refresh read
  // again.
  FileStamp seen;
  bool loaded = false;
  bool dirty = false;  // values changed here that are not yet on disk

  // Re-reads the file when someone else replaced it. Caller holds the mutex.
  void refresh() {
    if (dirty) return;  // our unsaved change is newer than the file
    // Taken before the file is read: if the file is replaced in between, the stored stamp is the
    // older one and the next call reads again.
    const FileStamp now = FileStamp::of(path);
    if (loaded && now == seen) return;
    loaded = true;
    seen = now;
    // Emptied before the existence check, so that a file deleted by another program also empties
    // the domain here.
    values.clear();
    if (!now.exists) return;
    const DefaultsFile::Contents contents = DefaultsFile::read(localPath(path));
    // The file can vanish between the stamp and the read; that counts as an empty domain, not as
    // damage.
    if (contents.state == DefaultsFile::Contents::State::missing) return;
    if (contents.state == DefaultsFile::Contents::State::damaged) {
      keepAside();
      return;
    }
    // Key by key: one value this build cannot read costs only that value.
    DefaultsFile::Json unreadable = DefaultsFile::Json::object();
    for (const auto& [key, entry] : contents.entries.items()) {
      if (auto decoded = DefaultsFile::decode(entry))
        values.insert(QString::fromStdString(key), toVariant(*decoded));
      else
        unreadable[key] = entry;
    }
    if (!unreadable.empty()) keepKeysAside(unreadable);
  }

  // A damaged file reads as empty; it is moved out of the way, not overwritten.
  void keepAside() {
    const QString aside = besideName(path, ".damaged-");
    if (QFile::rename(path, aside)) {
      qWarning("user defaults: %s could not be read; kept as %s", qPrintable(path), qPrintable(aside));
    } else {
      qWarning("user defaults: %s could not be read nor moved aside", qPrintable(path));
    }
    // Stamped again after the move, so the next refresh finds the state it already knows and does
    // not read again.
    seen = FileStamp::of(path);
  }

  // Values that could not be read go to a file of their own beside the
  // domain, as they were; the domain is then written without them, so the
  // next read does not set them aside again. If they cannot be saved, the
  // file stays as it is.
  void keepKeysAside(const DefaultsFile::Json& unreadable) {
    const QString aside = besideName(path, ".unreadable-");
    QStringList keys;
    for (const auto& [key, entry] : unreadable.items()) keys << QString::fromStdString(key);
    // Saved before the domain is rewritten without these keys. The other way round, a failure here
    // would lose them.
    if (!DefaultsFile::write(localPath(aside), unreadable)) {
      qWarning("user defaults: %s holds values that could not be read (%s), nor kept aside", qPrintable(path),
               qPrintable(keys.join(", ")));
      return;
    }
    qWarning("user defaults: %s holds values that could not be read (%s); kept as %s", qPrintable(path),
             qPrintable(keys.join(", ")), qPrintable(aside));
    // persist leaves the domain dirty when it fails, which would make refresh ignore the file from
    // then on. Clearing the flag and taking the stamp also keeps the next refresh from setting the
    // same keys aside once more.
    if (!persist()) {
      // What is in memory is what the file holds minus the values kept aside.
      dirty = false;
      seen = FileStamp::of(path);
    }
  }

  // Writes every value: a temporary file renamed over the old one.
  bool persist() {
    // Set before anything can fail and cleared only after the write. On failure the values
    // therefore stay in memory, refresh leaves them alone and synchronize tries again.
    dirty = true;
    const auto map = toDictionary(values);
    if (!map) return false;
    DefaultsFile::Json entries = DefaultsFile::Json::object();
    for (const auto& [key, value] : *map) entries[key] = DefaultsFile::encode(value);
    std::string error;
    if (!DefaultsFile::write(localPath(path), entries, &error)) {
      qWarning("user defaults: could not write %s: %s", qPrintable(path), error.c_str());
      return false;
    }
    dirty = false;
    // Without the new stamp the next refresh would take this write for someone else's and read the
    // file back.
    seen = FileStamp::of(path);
    return true;
  }

  // Drops unsaved changes along with the file. `loaded` stays true, because the empty state is
  // known and not still to be read.
  void remove() {
    QFile::remove(path);
    values.clear();
    dirty = false;
    loaded = true;
    seen = FileStamp::of(path);
  }
};

namespace {

// One shared state per domain file, so that every object of a domain in this
// process sees the same values at once.
std::shared_ptr<UserDefaults::Domain> domainNamed(const QString& name) {
  static std::mutex mutex;
  static std::map<QString, std::shared_ptr<UserDefaults::Domain>> domains;
  // An invalid name gives a null pointer, which callers have to check for.
  if (!validDomainName(name)) return nullptr;
  const QString path = UserDefaults::storageDirectory() + "/" + name + ".json";
  std::lock_guard lock(mutex);
  // The key is the full path, so a change of XDG_CONFIG_HOME leads to another Domain for the same
  // name. Entries are never removed, so a path keeps one Domain, and one mutex, for the life of
  // the process.
  auto& domain = domains[path];
  if (!domain) {
    domain = std::make_shared<UserDefaults::Domain>();
    domain->path = path;
  }
  return domain;
}

}  // namespace

UserDefaults& UserDefaults::standard() {
  // A null domain marks the standard object, which looks its domain up anew on each call.
  static UserDefaults instance{nullptr};
  return instance;
}

void UserDefaults::setStandardDomainName(const QString& name) {
  auto& standard = standardName();
  std::lock_guard lock(standard.mutex);
  // An empty name brings the application name back as the standard one.
  standard.name = name;
}

QString UserDefaults::standardDomainName() {
  auto& standard = standardName();
  {
    std::lock_guard lock(standard.mutex);
    if (!standard.name.isEmpty()) return standard.name;
  }
  const QString application = QCoreApplication::applicationName();
  return application.isEmpty() ? QStringLiteral("application") : application;
}

std::unique_ptr<UserDefaults> UserDefaults::suite(const QString& name) {
  // The standard domain is refused as a suite, as is an invalid name. Both give nullptr.
  if (!validDomainName(name) || name == standardDomainName()) return nullptr;
  return std::unique_ptr<UserDefaults>(new UserDefaults(domainNamed(name)));
}

QString UserDefaults::storageDirectory() {
  // The same folder the watchdog, which has no Qt, finds.
  return QFile::decodeName(QByteArray::fromStdString(DefaultsFile::storageDirectory()));
}

UserDefaults::UserDefaults(std::shared_ptr<Domain> domain) : domain_(std::move(domain)) {}
UserDefaults::~UserDefaults() = default;

QString UserDefaults::domainName() const {
  if (!domain_) return standardDomainName();
  // Strips only the last extension, so a dotted name survives: "org.example.app.json" gives
  // "org.example.app".
  return QFileInfo(domain_->path).completeBaseName();
}

namespace {

// The standard object follows the standard name and the storage folder as
// they are now; a suite keeps its own domain.
std::shared_ptr<UserDefaults::Domain> resolve(const std::shared_ptr<UserDefaults::Domain>& own) {
  // The result can still be null, for instance when the standard name contains a slash.
  return own ? own : domainNamed(UserDefaults::standardDomainName());
}

}  // namespace

// Returns a copy made under the lock; an invalid QVariant stands for a missing key and for a
// domain that cannot be resolved.
QVariant UserDefaults::objectForKey(const QString& key) const {
  auto domain = resolve(domain_);
  if (!domain) return {};
  std::lock_guard lock(domain->mutex);
  domain->refresh();
  return domain->values.value(key);
}

// Needs only the types that toVariant produces; data, arrays, dictionaries and missing keys read
// as false. Of the texts, " TRUE " and "0.5" are true, while "0" and "on" are false.
bool UserDefaults::boolForKey(const QString& key) const {
  const QVariant value = objectForKey(key);
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::LongLong:
      return value.toLongLong() != 0;
    case QMetaType::Double:
      return value.toDouble() != 0;
    case QMetaType::QString: {
      const QString text = value.toString().trimmed().toLower();
      if (text == "yes" || text == "true") return true;
      bool ok = false;
      const double number = text.toDouble(&ok);
      return ok && number != 0;
    }
    default:
      return false;
  }
}

qlonglong UserDefaults::integerForKey(const QString& key) const {
  const QVariant value = objectForKey(key);
  double number = 0;
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool() ? 1 : 0;
    case QMetaType::LongLong:
      return value.toLongLong();
    case QMetaType::Double:
      number = value.toDouble();
      break;
    case QMetaType::QString: {
      bool ok = false;
      const QString text = value.toString().trimmed();
      // Tried as a whole number first, because a double cannot hold every integer above 2^53:
      // "9007199254740993" would come back as 9007199254740992. Text such as "1.9" takes the
      // second way and gives 1.
      const qlonglong whole = text.toLongLong(&ok);
      if (ok) return whole;
      number = text.toDouble(&ok);
      if (!ok) return 0;
      break;
    }
    default:
      return 0;
  }
  // NaN is answered first: it would fail both range checks below and reach the cast, which is
  // undefined for it.
  if (std::isnan(number)) return 0;
  // Truncated toward zero, clamped to the integer range.
  if (number >= 9223372036854775807.0) return std::numeric_limits<qlonglong>::max();
  // -2^63 is exact as a double and is also the smallest qlonglong, so the cast below only sees
  // values that fit.
  if (number <= -9223372036854775808.0) return std::numeric_limits<qlonglong>::min();
  return static_cast<qlonglong>(number);
}

double UserDefaults::doubleForKey(const QString& key) const {
  const QVariant value = objectForKey(key);
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool() ? 1.0 : 0.0;
    case QMetaType::LongLong:
      return double(value.toLongLong());
    case QMetaType::Double:
      return value.toDouble();
    case QMetaType::QString: {
      bool ok = false;
      const double number = value.toString().trimmed().toDouble(&ok);
      // Text that is not a number throughout, such as "3 px", gives 0 and not its leading digits.
      return ok ? number : 0.0;
    }
    default:
      return 0.0;
  }
}

namespace {

template <typename T>
std::optional<T> valueOfType(const QVariant& value) {
  // The type has to match exactly. QVariant's own conversion would, for example, turn text into a
  // QByteArray and make a string pass for data.
  if (value.metaType() != QMetaType::fromType<T>()) return std::nullopt;
  return value.value<T>();
}

}  // namespace

std::optional<QString> UserDefaults::stringForKey(const QString& key) const {
  const QVariant value = objectForKey(key);
  switch (value.typeId()) {
    case QMetaType::QString:
      return value.toString();
    case QMetaType::LongLong:
      return QString::number(value.toLongLong());
    case QMetaType::Double:
      // The shortest form that reads back as the same double: 0.1 gives "0.1", not a long row of
      // digits.
      return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    default:
      return std::nullopt;
  }
}

std::optional<QByteArray> UserDefaults::dataForKey(const QString& key) const {
  return valueOfType<QByteArray>(objectForKey(key));
}

// Also finds what was stored as a QStringList, since that is kept as a QVariantList.
std::optional<QVariantList> UserDefaults::arrayForKey(const QString& key) const {
  return valueOfType<QVariantList>(objectForKey(key));
}

std::optional<QVariantMap> UserDefaults::dictionaryForKey(const QString& key) const {
  return valueOfType<QVariantMap>(objectForKey(key));
}

std::optional<QStringList> UserDefaults::stringArrayForKey(const QString& key) const {
  const auto array = arrayForKey(key);
  if (!array) return std::nullopt;
  QStringList strings;
  for (const QVariant& element : *array) {
    // One element that is not text fails the whole list, so a caller never gets a shortened one.
    // An empty array gives an empty list, not nullopt.
    if (element.typeId() != QMetaType::QString) return std::nullopt;
    strings.append(element.toString());
  }
  return strings;
}

// An invalid QVariant removes the key. A value without a file form changes nothing and gives
// false. After a failed write the result is also false, but the new value stays in memory and
// later reads in this process see it.
bool UserDefaults::set(const QVariant& value, const QString& key) {
  if (!value.isValid()) return removeObject(key);
  // Normalise to the types that come back from the file, so that a value
  // reads the same before and after a restart.
  const auto converted = toValue(value);
  std::optional<QVariant> stored = converted ? std::optional(toVariant(*converted)) : std::nullopt;
  if (!stored) {
    qWarning("user defaults: a value of type %s cannot be stored under %s", value.typeName(), qPrintable(key));
    return false;
  }
  auto domain = resolve(domain_);
  if (!domain) return false;
  std::lock_guard lock(domain->mutex);
  // persist writes the whole map, so changes that others made to other keys have to be read in
  // first or they would be overwritten with old values.
  domain->refresh();
  domain->values.insert(key, std::move(*stored));
  return domain->persist();
}

bool UserDefaults::removeObject(const QString& key) {
  auto domain = resolve(domain_);
  if (!domain) return false;
  std::lock_guard lock(domain->mutex);
  domain->refresh();
  // Nothing to remove means no write, unless an earlier change is still unsaved; then the write is
  // tried again.
  if (!domain->values.contains(key) && !domain->dirty) return true;
  domain->values.remove(key);
  return domain->persist();
}

std::optional<QVariantMap> UserDefaults::persistentDomain(const QString& name) const {
  auto domain = domainNamed(name);
  if (!domain) return std::nullopt;
  std::lock_guard lock(domain->mutex);
  domain->refresh();
  // Tells a missing domain from an empty one: after its last key is removed the file still exists,
  // and the result is an empty map. Unsaved values count as existing too.
  if (!domain->seen.exists && !domain->dirty) return std::nullopt;
  return domain->values;
}

bool UserDefaults::setPersistentDomain(const QVariantMap& values, const QString& name) {
  auto domain = domainNamed(name);
  if (!domain) return false;
  // Normalised as set() does each value.
  const auto converted = toDictionary(values);
  if (!converted) return false;
  std::optional<QVariantMap> stored = toVariantMap(*converted);
  std::lock_guard lock(domain->mutex);
  // No refresh comes first because the new values replace the whole domain. `loaded` is set so
  // that the next refresh goes by the stamp that persist takes.
  domain->values = std::move(*stored);
  domain->loaded = true;
  return domain->persist();
}

void UserDefaults::removePersistentDomain(const QString& name) {
  auto domain = domainNamed(name);
  if (!domain) return;
  std::lock_guard lock(domain->mutex);
  domain->remove();
}

bool UserDefaults::synchronize() {
  auto domain = resolve(domain_);
  if (!domain) return false;
  std::lock_guard lock(domain->mutex);
  // Unsaved changes are written first; refresh would return at once while the domain is dirty.
  // With none pending, this picks up what others have written.
  if (domain->dirty) return domain->persist();
  domain->refresh();
  return true;
}
