#pragma once
// Which natural voices exist and where their data lives.
//
// The resource folder "Voices" ships with the application:
//   "voices.json"       the default gallery, a JSON array of NaturalVoiceInfo
//   "candidates.json"   the voices a setup may screen, a JSON array of {"id", "row"}
//   "fingerprints.f32"  two 192-float speaker fingerprints per candidate row r:
//                       vector 2 r for a low-pitched user, 2 r + 1 for a high one
//   "voices.f32"        one 2048-float target vector per row
//   "<id>.m4a"          a preview recording per default-gallery voice
// The .f32 files are raw little-endian 32-bit floats without a header. A
// finished voice setup stores its voices in the user defaults
// ("personalGallery", "naturalVoiceNames") and its previews as
// "<id>.caf" under Application Support + "Ombrelin/Previews".
//
// Voice ids become file names, so only ids of letters, digits, "-" and "_"
// are ever looked up, played or saved.
//
// Threads: directory, defaultGallery, candidates and fingerprints are read once
// (a thread-safe first use) and shared read-only; the screening reads them on
// its own thread. The rest runs on the main thread.
#include <QString>

#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "NaturalVoiceInfo.h"
#include "PersonalVoice.h"
#include "VoiceSetupRecords.h"

// A setup result that could not be saved; the message says what failed.
class NaturalVoicesError : public std::runtime_error {
 public:
  explicit NaturalVoicesError(const std::string& message) : std::runtime_error(message) {}
};

namespace NaturalVoices {

inline constexpr int kFingerprintSize = 192;
inline constexpr int kVectorSize = 2048;
// At or above this measured pitch a user is in the high pitch class.
inline constexpr float kHighPitchHz = 165.0f;

// The resource folder "Voices"; nothing when the application has none.
std::optional<QString> directory();
// "voices.json" decoded; empty when missing or not decodable.
const std::vector<NaturalVoiceInfo>& defaultGallery();
// "candidates.json" decoded; empty when missing or not decodable.
const std::vector<VoiceSetup::Candidate>& candidates();
// "fingerprints.f32" as floats; empty when missing or shorter than one float.
const std::vector<float>& fingerprints();

// "voices.f32" in the resource folder when it exists, else the one in the
// natural-voice models folder when that exists, else nothing. Looked up
// on every call.
std::optional<QString> vectorsURL();

// The fingerprint of candidate row `row` for a user whose measured pitch is
// `f0` (0 when none was found), as a slice of `table`; nothing when the slice
// lies outside the table.
std::optional<std::span<const float>> fingerprint(std::span<const float> table, qint64 row, float f0);

// Throws NeuralError "The candidate voices are missing from the app." unless
// the screening data hold together: at least one candidate, exactly 384
// floats of fingerprints per candidate, candidate rows unique and within the
// table, every default-gallery index a candidate row, and a target vector for
// every one of those rows (`vectorFloats`: the floats in "voices.f32").
void checkScreeningData(const std::vector<VoiceSetup::Candidate>& candidates, std::span<const float> fingerprints,
                        const std::vector<NaturalVoiceInfo>& gallery, qint64 vectorFloats);
// The same over the shipped files.
void checkScreeningData();

// "personalGallery" decoded; nothing when absent or not decodable. Every call.
std::optional<std::vector<PersonalVoice>> personal();
// How many times personal() has decoded the gallery, for tests and benchmarks.
quint64 personalDecodeCount();
// The personal gallery when there is one (even an empty one), else the default gallery.
std::vector<NaturalVoiceInfo> all();
// The same from a personal gallery already decoded.
std::vector<NaturalVoiceInfo> all(const std::optional<std::vector<PersonalVoice>>& personal);
// The voice with this id, also when it is no longer in `all`: from the
// candidates or the default gallery, named as an earlier setup named it.
std::optional<NaturalVoiceInfo> voice(const std::optional<QString>& id);

// Stores a finished setup: its previews replace the old ones, its voices
// become the personal gallery and their names join "naturalVoiceNames".
// Everything is checked and written aside first, so a failure (a bad id, a
// number that is not finite, a file that cannot be written) throws
// NaturalVoicesError and leaves the earlier previews and records as they were.
void savePersonal(const VoiceSetup::Result& result);

// The preview of a voice: its personal ".caf" while a personal gallery exists
// and the file does, else the resource folder's ".m4a" when it exists.
std::optional<QString> previewURL(const QString& id);
// The same, told whether a personal gallery exists, for callers that look up
// many voices against one decoded gallery.
std::optional<QString> previewURL(const QString& id, bool personalGallery);

// Application Support + "Ombrelin/Previews".
QString previewsFolder();

// Letters, digits, "-" and "_", at least one.
bool isValidId(const QString& id);

// A raw float file: the byte count divided by 4, rounded down; empty when the
// file is missing, unreadable or shorter than 4 bytes.
std::vector<float> readFloats(const QString& path);

// A JSON array of records; nothing unless the bytes are one and every
// element decodes.
std::optional<std::vector<NaturalVoiceInfo>> decodeGallery(const QByteArray& json);
std::optional<std::vector<PersonalVoice>> decodePersonal(const QByteArray& json);
std::optional<std::vector<VoiceSetup::Candidate>> decodeCandidates(const QByteArray& json);

}  // namespace NaturalVoices
