#pragma once
// Where the downloaded natural voice lives on disk, whether it is installed
// and in which version, how much disk it takes, and how it is removed. Nothing
// is kept in memory: every answer is read from the file system when asked, so
// the store is stateless and may be asked from any thread. The only writer is
// the download's install, which writes the version marker last.
//
// The models folder is the user's data folder ($XDG_DATA_HOME, standing in for
// Application Support) + "Ombrelin/Models"; the compiled-model cache is the
// user's cache folder ($XDG_CACHE_HOME) + "Ombrelin". Neither is created here.
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>

#include <mutex>
#include <optional>

namespace NaturalModel {

// The package version the application expects in the marker.
inline constexpr qint64 kCurrentVersion = 2;

// The installed package, in install order: each a file or package directly
// inside the models folder.
extern const QStringList items;

QString modelsFolder();
QString cacheFolder();

// The version marker, models folder + "natural.version".
QString marker();

// The marker's text read as a decimal integer (optional "+" or "-", digits
// 0-9 only, within 64 bits, white space around it ignored); nothing when the
// file cannot be read or the text is not such a number.
std::optional<qint64> installedVersion();

// Installed exactly when the marker reads the current version: an interrupted
// install has no marker, whatever items it left behind.
bool isInstalled();

// Total allocated size of everything under the models folder, for display in
// decimal units ("337.4 MB"); unreadable entries count 0, and a missing or
// unreadable folder reads as zero bytes.
QString installedSizeText();

// The default download address: the release server of the build settings +
// "releases/download/model-2/OmbrelinNatural-2.zip".
QUrl publishedURL();
// OMBRELIN_MODEL_URL when it is set and parses as an address, else
// publishedURL(); read on every call. The archive is checked against the
// built-in size and digest whatever its address.
QUrl url();

// Deletes the models folder and then the compiled-model cache, each with all
// its contents; a failure of the first (it may not exist) does not stop the
// second, and nothing is reported.
void remove();

// A compile into the cache runs for seconds, and a removal may come while it
// does. Compiles hold this lock while they make their folder in the cache and
// while they store their result, and remove() holds it while it deletes the
// cache and counts itself in removalCount (read under the lock): a compile
// that sees the count changed since it began stores nothing, so a removal
// leaves no compiled copy behind, whenever the compile ends.
std::unique_lock<std::mutex> lockCache();
quint64 removalCount();

}  // namespace NaturalModel
