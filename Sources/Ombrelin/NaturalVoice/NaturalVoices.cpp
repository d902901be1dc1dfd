/*
 * Joins two sources of voices: the shipped catalogue, cached on first use, and the personal
 * gallery, decoded from the user defaults whenever it is asked for. A stored personal gallery
 * replaces the default one in all(), while voice() still resolves ids outside it through the
 * candidates and the default gallery. savePersonal() validates everything, stages the previews,
 * swaps the folders, stores the gallery and commits last, so previews and gallery change together.
 * Ids become file names and rows become table offsets, which is why both are checked before use.
 */
#include "NaturalVoices.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QVariantMap>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <set>

#include "AVFoundation/AVAudioFile.h"
#include "AppResources.h"
#include "StagedFolder.h"
#include "Foundation/UserDefaults.h"
#include "NaturalModel.h"
#include "NeuralError.h"

namespace NaturalVoices {

namespace {

const QString kGalleryKey = QStringLiteral("personalGallery");
const QString kNamesKey = QStringLiteral("naturalVoiceNames");
constexpr double kPreviewRate = 16000.0;
constexpr float kPreviewPeak = 0.7f;

// Without a resource folder the path is empty, which readAll() answers with empty bytes.
QString resourceFile(const QString& name) {
  const auto folder = directory();
  return folder ? *folder + '/' + name : QString();
}

QByteArray readAll(const QString& path) {
  QFile file(path);
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// One bad element refuses the whole array, so no caller works with a list that silently lost
// entries. An empty array is valid and gives an empty vector, which is not the same as nothing.
template <typename Record>
std::optional<std::vector<Record>> decodeArray(const QByteArray& json) {
  const auto parsed = Json::parse(std::string_view(json.constData(), static_cast<size_t>(json.size())));
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Record> records;
  for (const Json::Value& element : *parsed) {
    auto record = Record::fromJson(element);
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

// "naturalVoiceNames", provided every value in it is text.
std::optional<QVariantMap> storedNames() {
  auto names = UserDefaults::standard().dictionaryForKey(kNamesKey);
  if (!names) return std::nullopt;
  for (const QVariant& value : *names) {
    // A single value of another type discards all the names, and savePersonal() then starts from
    // an empty map.
    if (value.typeId() != QMetaType::QString) return std::nullopt;
  }
  return names;
}

bool finite(const VoiceAnalysis& a) {
  return std::isfinite(a.f0) && std::isfinite(a.drops) && std::isfinite(a.jumps) && std::isfinite(a.clarity) &&
         std::isfinite(a.movement) && std::isfinite(a.brightness);
}

}  // namespace

std::optional<QString> directory() {
  // Resolved once per process: a folder that appears later is not noticed, and the tables cached
  // below depend on this answer.
  static const std::optional<QString> folder = AppResources::url(QStringLiteral("Voices"));
  return folder;
}

const std::vector<NaturalVoiceInfo>& defaultGallery() {
  static const std::vector<NaturalVoiceInfo> gallery =
      decodeGallery(readAll(resourceFile(QStringLiteral("voices.json")))).value_or(std::vector<NaturalVoiceInfo>());
  return gallery;
}

const std::vector<VoiceSetup::Candidate>& candidates() {
  static const std::vector<VoiceSetup::Candidate> list =
      decodeCandidates(readAll(resourceFile(QStringLiteral("candidates.json"))))
          .value_or(std::vector<VoiceSetup::Candidate>());
  return list;
}

const std::vector<float>& fingerprints() {
  static const std::vector<float> table = readFloats(resourceFile(QStringLiteral("fingerprints.f32")));
  return table;
}

// Looks at the disk on every call, unlike the cached tables, because the copy in the models folder
// can come and go while the application runs. A copy in the resources wins over it.
std::optional<QString> vectorsURL() {
  static const QString kVectors = QStringLiteral("voices.f32");
  if (const auto voices = AppResources::url(QStringLiteral("Voices"))) {
    const QString path = *voices + '/' + kVectors;
    if (QFileInfo::exists(path)) return path;
  }
  const QString installed = NaturalModel::modelsFolder() + '/' + kVectors;
  if (QFileInfo::exists(installed)) return installed;
  return std::nullopt;
}

std::optional<std::span<const float>> fingerprint(std::span<const float> table, qint64 row, float f0) {
  // Each row owns two neighbouring vectors, the second for pitches from kHighPitchHz up. Row 3
  // with a high f0 is vector 7, which starts at float 7 * kFingerprintSize.
  const qint64 vector = 2 * row + (f0 >= kHighPitchHz ? 1 : 0);
  const qint64 vectors = static_cast<qint64>(table.size()) / kFingerprintSize;
  // A negative row has to stop here, before the cast to size_t makes a huge offset of it. The span
  // returned below borrows the table's storage and must not outlive it.
  if (row < 0 || vector >= vectors) return std::nullopt;
  return table.subspan(static_cast<size_t>(vector) * kFingerprintSize, kFingerprintSize);
}

void checkScreeningData(const std::vector<VoiceSetup::Candidate>& candidates, std::span<const float> fingerprints,
                        const std::vector<NaturalVoiceInfo>& gallery, qint64 vectorFloats) {
  const NeuralError missing("The candidate voices are missing from the app.");
  const qint64 count = static_cast<qint64>(candidates.size());
  if (count == 0 || static_cast<qint64>(fingerprints.size()) != 2 * kFingerprintSize * count) throw missing;
  // A length that is not a whole number of vectors counts as none, so a truncated table fails at
  // the first candidate.
  const qint64 vectors = vectorFloats % kVectorSize == 0 ? vectorFloats / kVectorSize : 0;
  std::set<qint64> rows;
  for (const auto& candidate : candidates) {
    // Since the rows are distinct and lie in 0 to count - 1, `count` candidates cover every row
    // exactly once, and each has its fingerprint pair and its voice vector. With 3 candidates,
    // rows 2, 0, 1 pass, while 0, 1, 1 and 1, 2, 3 throw.
    if (candidate.row < 0 || candidate.row >= count || candidate.row >= vectors || !rows.insert(candidate.row).second) {
      throw missing;
    }
  }
  for (const auto& voice : gallery) {
    if (!rows.contains(voice.index)) throw missing;
  }
}

void checkScreeningData() {
  const auto vectors = vectorsURL();
  // Only the file's size is needed, at 4 bytes a float, so the table is not loaded. A missing file
  // counts as 0 bytes and makes the check throw.
  const qint64 bytes = vectors ? QFileInfo(*vectors).size() : 0;
  checkScreeningData(candidates(), fingerprints(), defaultGallery(), bytes / 4);
}

namespace {
std::atomic<quint64> personalDecodes{0};
}  // namespace

// Gives nothing both when no gallery is stored and when the stored one does not decode; all() then
// falls back to the default gallery.
std::optional<std::vector<PersonalVoice>> personal() {
  const auto data = UserDefaults::standard().dataForKey(kGalleryKey);
  if (!data) return std::nullopt;
  // A plain tally that orders no other memory, so relaxed access is enough.
  personalDecodes.fetch_add(1, std::memory_order_relaxed);
  return decodePersonal(*data);
}

quint64 personalDecodeCount() { return personalDecodes.load(std::memory_order_relaxed); }

std::vector<NaturalVoiceInfo> all() { return all(personal()); }

// Only an absent gallery falls back to the default: a stored but empty one gives an empty list.
std::vector<NaturalVoiceInfo> all(const std::optional<std::vector<PersonalVoice>>& voices) {
  if (!voices) return defaultGallery();
  std::vector<NaturalVoiceInfo> infos;
  for (const PersonalVoice& voice : *voices) infos.push_back(voice.info());
  return infos;
}

std::optional<NaturalVoiceInfo> voice(const std::optional<QString>& id) {
  if (!id || !isValidId(*id)) return std::nullopt;
  for (const NaturalVoiceInfo& info : all()) {
    if (info.id == *id) return info;
  }
  // The id is not in the current gallery, but a setting may still hold it from an earlier one. Its
  // row is looked up among the candidates first, then in the default gallery.
  std::optional<qint64> row;
  for (const auto& candidate : candidates()) {
    if (candidate.id == *id) {
      row = candidate.row;
      break;
    }
  }
  if (!row) {
    for (const auto& info : defaultGallery()) {
      if (info.id == *id) {
        row = info.index;
        break;
      }
    }
  }
  if (!row) return std::nullopt;
  // The id's first character is dropped, so "v12" without a stored name reads "Voice 12".
  QString name = QStringLiteral("Voice ") + id->mid(1);
  if (const auto names = storedNames(); names && names->contains(*id)) name = names->value(*id).toString();
  return NaturalVoiceInfo{*id, name, QStringLiteral("From an earlier voice setup"), *row};
}

void savePersonal(const VoiceSetup::Result& result) {
  // Everything that can be refused is refused before anything is written.
  Json::Value gallery = Json::Value::array();
  for (const PersonalVoice& voice : result.voices) {
    if (!isValidId(voice.id)) {
      throw NaturalVoicesError("The voice id \"" + voice.id.toStdString() + "\" cannot name a file.");
    }
    // JSON has no form for NaN or infinity, so such a measure could not be read back.
    if (!std::isfinite(voice.hide) || !finite(voice.analysis)) {
      throw NaturalVoicesError("The voice \"" + voice.id.toStdString() + "\" has a measure that is not a number.");
    }
    gallery.push_back(voice.toJson());
  }
  const std::optional<std::string> galleryText = Json::write(gallery);
  if (!galleryText) throw NaturalVoicesError("The voice gallery could not be encoded.");
  for (const auto& [id, samples] : result.previews) {
    // Preview ids are checked apart from the voices' ids: they name the files written below, and
    // nothing here requires them to match a voice.
    if (!isValidId(id)) throw NaturalVoicesError("The voice id \"" + id.toStdString() + "\" cannot name a file.");
    for (float sample : samples) {
      if (!std::isfinite(sample)) {
        throw NaturalVoicesError("The preview of \"" + id.toStdString() + "\" holds samples that are not numbers.");
      }
    }
  }

  // The new previews go into a folder of their own beside the old one.
  std::optional<StagedFolder> staged;
  try {
    staged.emplace(previewsFolder());
  } catch (const StagedFolder::Error&) {
    throw NaturalVoicesError("The previews folder could not be created.");
  }
  const QString staging = staged->path();
  try {
    for (const auto& [id, samples] : result.previews) {
      // No file is written for an empty preview, so previewURL() goes on to a shipped one if there
      // is any.
      if (samples.empty()) continue;
      std::vector<float> scaled(samples);
      float peak = 0;
      for (float sample : scaled) peak = std::max(peak, std::fabs(sample));
      // Silence has a peak of 0 and stays as it is, since dividing by it would give NaN. Otherwise
      // the loudest sample lands at 0.7: with a peak of 0.35, -0.35 becomes -0.7 and 0.1 becomes
      // 0.2.
      if (peak > 0) {
        for (float& sample : scaled) sample = sample / peak * kPreviewPeak;
      }
      AVAudioFile::writeFloatCAF((staging + '/' + id + QStringLiteral(".caf")).toStdString(), scaled, kPreviewRate);
    }
  } catch (const AVAudioFileError& error) {
    throw NaturalVoicesError(error.what());
  }

  // Swap the folders, keeping the old one until the records are stored.
  try {
    staged->swap();
  } catch (const StagedFolder::Error& error) {
    throw NaturalVoicesError(error.step() == StagedFolder::Error::Step::setAside
                                 ? "The old previews could not be replaced."
                                 : "The new previews could not be put in place.");
  }

  UserDefaults& defaults = UserDefaults::standard();
  // Read before the write so that a failed store can put the earlier value back; an empty QVariant
  // stands for no earlier gallery.
  const std::optional<QByteArray> earlierGallery = defaults.dataForKey(kGalleryKey);
  if (!defaults.set(QByteArray::fromStdString(*galleryText), kGalleryKey)) {
    defaults.set(earlierGallery ? QVariant(*earlierGallery) : QVariant(), kGalleryKey);
    throw NaturalVoicesError("The voice gallery could not be stored.");  // the swap is undone
  }
  // New names are merged over the stored ones, not put in their place, so voice() can still name
  // ids from earlier galleries.
  QVariantMap names = storedNames().value_or(QVariantMap());
  for (const PersonalVoice& voice : result.voices) names.insert(voice.id, voice.name);
  // The names only help later lookups; the gallery and its previews stand.
  defaults.set(names, kNamesKey);
  // Must stay the last step: a throw before it leaves the old previews beside the old gallery.
  staged->commit();
}

std::optional<QString> previewURL(const QString& id) {
  if (!isValidId(id)) return std::nullopt;
  // The whole gallery is decoded just to learn whether there is one. A caller with many ids can
  // find that out once and use the other overload.
  return previewURL(id, personal().has_value());
}

std::optional<QString> previewURL(const QString& id, bool personalGallery) {
  if (!isValidId(id)) return std::nullopt;
  const QString own = previewsFolder() + '/' + id + QStringLiteral(".caf");
  // Files in the previews folder count only while a personal gallery is in use; otherwise the
  // shipped preview is taken even if a personal file exists.
  if (personalGallery && QFileInfo::exists(own)) return own;
  if (const auto folder = directory()) {
    const QString shipped = *folder + '/' + id + QStringLiteral(".m4a");
    if (QFileInfo::exists(shipped)) return shipped;
  }
  return std::nullopt;
}

QString previewsFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Ombrelin/Previews");
}

// With no dot or slash allowed, an id cannot lead out of the folder it is joined to: "../x" is
// refused. Comparing ranges instead of asking QChar for letters also refuses accented ones.
bool isValidId(const QString& id) {
  if (id.isEmpty()) return false;
  for (QChar c : id) {
    const char16_t u = c.unicode();
    const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<float> readFloats(const QString& path) {
  const QByteArray bytes = readAll(path);
  // Only whole floats are kept: 10 bytes give 2 values and the last 2 bytes are dropped. The bytes
  // are taken in the machine's own order, and an unreadable file gives an empty vector.
  std::vector<float> values(static_cast<size_t>(bytes.size()) / sizeof(float));
  if (!values.empty()) std::memcpy(values.data(), bytes.constData(), values.size() * sizeof(float));
  return values;
}

std::optional<std::vector<NaturalVoiceInfo>> decodeGallery(const QByteArray& json) {
  return decodeArray<NaturalVoiceInfo>(json);
}

std::optional<std::vector<PersonalVoice>> decodePersonal(const QByteArray& json) {
  return decodeArray<PersonalVoice>(json);
}

std::optional<std::vector<VoiceSetup::Candidate>> decodeCandidates(const QByteArray& json) {
  return decodeArray<VoiceSetup::Candidate>(json);
}

}  // namespace NaturalVoices
