// Test needs: source-tree

#include "NaturalVoices.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "AVFoundation/AVAudioFile.h"
#include "AppResources.h"
#include "Foundation/UserDefaults.h"
#include "NeuralError.h"
#include "PrivateHome.h"

namespace {

// Tests how the voice catalogue finds, decodes, checks and saves its data. Gallery records and
// voice names are kept in the user defaults, while vectors and previews are files looked up in the
// user's data folder and the resource folder. Both fixtures hold a home_ per test and set
// process-wide state, the resource folder or the defaults domain, before a test body runs. The
// save tests write through savePersonal, then read back through personal, voice, previewURL and
// the folder itself, so that records, names and files are checked against each other.
class VectorsURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    // The folder does not exist yet, so the lookup starts with nothing to find until a test
    // creates files below it.
    AppResources::setFolderOverride(home_.filePath("resources"));
  }
  // The override is static state that outlives the fixture. Without this reset, later tests in the
  // same process would look for resources in a home that is gone.
  void TearDown() override { AppResources::setFolderOverride(std::nullopt); }

  // Creates an empty file and its parent folders; the lookup tests need only existence, not
  // content. A failed ASSERT here leaves this helper alone, and the calling test goes on.
  static void touch(const QString& path) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }

  QString resourceVectors() const { return home_.filePath("resources/Voices/voices.f32"); }
  QString installedVectors() const { return home_.filePath("data/Ombrelin/Models/voices.f32"); }

  // googletest builds a new fixture object for each test, so no test sees another's files. The
  // member is destroyed after TearDown, when the override no longer points into it.
  PrivateHome home_;
};

TEST_F(VectorsURLTest, ResourcesFirstThenTheModelsFolderThenNothing) {
  EXPECT_EQ(NaturalVoices::vectorsURL(), std::nullopt);
  // A Voices folder without the file does not count.
  ASSERT_TRUE(QDir().mkpath(home_.filePath("resources/Voices")));
  EXPECT_EQ(NaturalVoices::vectorsURL(), std::nullopt);

  // The installed copy is created first, so that the next step shows the resource copy winning
  // over one that is already there.
  touch(installedVectors());
  EXPECT_EQ(NaturalVoices::vectorsURL(), installedVectors());
  touch(resourceVectors());
  EXPECT_EQ(NaturalVoices::vectorsURL(), resourceVectors());
  // Looked up on every call: removing the file is seen at once.
  ASSERT_TRUE(QFile::remove(resourceVectors()));
  EXPECT_EQ(NaturalVoices::vectorsURL(), installedVectors());
}

// Checks both directions of the override: a set folder is used as given, and std::nullopt brings
// the source tree's folder back. The url checks show that a name is returned only if it exists in
// the current folder.
TEST(AppResources, TheSourceTreesFolderServesUntilOverridden) {
  // Built and tested from the source tree: no bundle around the executable.
  EXPECT_EQ(AppResources::folder(), QStringLiteral(OMBRELIN_SOURCE_DIR "/resources"));
  EXPECT_TRUE(AppResources::url("fonts").has_value());
  EXPECT_EQ(AppResources::url("no-such-resource"), std::nullopt);

  // An empty folder: "fonts", found a moment ago in the source tree, must now be missing, so there
  // is no fallback to the earlier folder.
  QTemporaryDir other;
  AppResources::setFolderOverride(other.path());
  EXPECT_EQ(AppResources::folder(), other.path());
  EXPECT_EQ(AppResources::url("fonts"), std::nullopt);
  AppResources::setFolderOverride(std::nullopt);
  EXPECT_EQ(AppResources::folder(), QStringLiteral(OMBRELIN_SOURCE_DIR "/resources"));
}

// The catalogue over the shipped resource folder, with the user's defaults
// and data folder in a temporary home.
class CatalogueTest : public ::testing::Test {
 protected:
  // The domain name is fixed, so both keys are removed by hand; a gallery or names stored by one
  // test would otherwise change what the next one looks up.
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    UserDefaults::setStandardDomainName(QStringLiteral("org.ombrelin.catalogue-test"));
    defaults().removeObject(QStringLiteral("personalGallery"));
    defaults().removeObject(QStringLiteral("naturalVoiceNames"));
  }

  static UserDefaults& defaults() { return UserDefaults::standard(); }
  static void storeGallery(const QByteArray& json) { defaults().set(json, QStringLiteral("personalGallery")); }
  static void storeNames(const QVariantMap& names) { defaults().set(names, QStringLiteral("naturalVoiceNames")); }

  // The outer braces fill id, name, description, index, hide and analysis in that order; the inner
  // ones fill f0, drops, jumps, clarity, movement and brightness. A reordered field in
  // PersonalVoice would shift these values without a compile error where the types still convert.
  static PersonalVoice personalVoice(const QString& id, const QString& name, qint64 row) {
    return {id, name, name + " from the setup", row, 0.125f, {142.5f, 0.02f, 0.05f, 0.9f, 1.5f, 1800.0f}};
  }
  // A sine wave with a period of about 628 samples. It first comes near the given peak at sample
  // 157, so a shorter buffer would have a lower peak than asked for; the callers use 1600 samples
  // or more.
  static std::vector<float> ramp(size_t n, float peak) {
    std::vector<float> samples(n);
    for (size_t i = 0; i < n; ++i) samples[i] = peak * std::sin(0.01f * static_cast<float>(i));
    return samples;
  }
  // Sorted by name, so tests can compare with a fixed list. A folder that does not exist gives an
  // empty list, and subfolders are not counted.
  QStringList previewFiles() const {
    return QDir(NaturalVoices::previewsFolder()).entryList(QDir::Files, QDir::Name);
  }

  PrivateHome home_;
};

// One array with one record, split over two raw literals that the compiler joins. It has "extra"
// as an unknown key, and every key that the test below removes is followed by a comma.
const char* const kPersonalJson =
    R"([{"id":"x3","name":"Ada","description":"Low","index":3,"hide":0.1,"extra":1,)"
    R"("analysis":{"f0":120,"drops":0,"jumps":0.1,"clarity":0.9,"movement":1.5,"brightness":1500}}])";

TEST_F(CatalogueTest, RecordsDecodeOnlyWhenEveryRequiredKeyIsThere) {
  struct Case {
    const char* what;
    const char* json;
    bool decodes;
  };
  const std::string personal = kPersonalJson;
  // Cuts from the key's opening quote up to and including the comma after its value: "hide":0.1,
  // goes as a whole and the rest stays valid JSON. For the last key of an object the cut would
  // take the closing brace instead, and the text would fail for the wrong reason.
  auto without = [&](const std::string& key) {
    std::string text = personal;
    const size_t at = text.find("\"" + key + "\":");
    const size_t end = text.find_first_of(",}", text.find(':', at) + 1);
    text.erase(at, end - at + 1);
    return text;
  };
  const std::string noAnalysis = R"([{"id":"x3","name":"Ada","description":"Low","index":3,"hide":0.1}])";
  // These strings must stay alive as long as the cases, which hold only their c_str() pointers.
  const std::string noClarity = without("clarity");
  const std::string noHide = without("hide");
  const std::vector<Case> cases = {
      {"a complete record, extra keys ignored", kPersonalJson, true},
      {"an empty array", "[]", true},
      {"no analysis", noAnalysis.c_str(), false},
      {"an analysis without clarity", noClarity.c_str(), false},
      {"no hide", noHide.c_str(), false},
      {"an index with a fraction",
       R"([{"id":"x3","name":"A","description":"","index":3.5,"hide":0,"analysis":{}}])", false},
      {"not JSON", "\x01\x02 not json", false},
      {"an object, not an array", "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NaturalVoices::decodePersonal(QByteArray(c.json)).has_value(), c.decodes);
  }
  // Success alone does not show that values land in the right fields, so the record is decoded
  // again and compared field by field.
  const auto decoded = NaturalVoices::decodePersonal(QByteArray(kPersonalJson));
  ASSERT_TRUE(decoded && decoded->size() == 1);
  EXPECT_EQ((*decoded)[0], (PersonalVoice{"x3", "Ada", "Low", 3, 0.1f, {120, 0, 0.1f, 0.9f, 1.5f, 1500}}));

  // Gallery entries and candidates: strings and integers, all required.
  EXPECT_EQ(NaturalVoices::decodeGallery(R"([{"id":"a","name":"A","description":"d","index":2,"x":[]}])"),
            (std::vector<NaturalVoiceInfo>{{"a", "A", "d", 2}}));
  // One entry with a number as its name makes the whole result nullopt; entries are not skipped
  // one by one.
  EXPECT_EQ(NaturalVoices::decodeGallery(R"([{"id":"a","name":7,"description":"d","index":2}])"), std::nullopt);
  EXPECT_EQ(NaturalVoices::decodeCandidates(R"([{"id":"x0","row":0},{"id":"x1","row":1}])"),
            (std::vector<VoiceSetup::Candidate>{{"x0", 0}, {"x1", 1}}));
  EXPECT_EQ(NaturalVoices::decodeCandidates(R"([{"id":"x0"}])"), std::nullopt);
}

// personal() tells two states apart: an empty vector is a gallery the user has, with no voices,
// and all() is then empty too. With nullopt, for a missing or undecodable gallery, all() falls
// back to the default one.
TEST_F(CatalogueTest, AnEmptyPersonalGalleryHidesTheDefaultOneAndABrokenOneDoesNot) {
  // With an empty default gallery the fallback and the empty personal gallery would look the same,
  // and the checks below would prove nothing.
  ASSERT_FALSE(NaturalVoices::defaultGallery().empty());
  EXPECT_EQ(NaturalVoices::personal(), std::nullopt);
  EXPECT_EQ(NaturalVoices::all(), NaturalVoices::defaultGallery());

  storeGallery("[]");
  EXPECT_EQ(NaturalVoices::personal(), std::vector<PersonalVoice>());
  EXPECT_TRUE(NaturalVoices::all().empty());

  storeGallery("[{\"id\": ");
  EXPECT_EQ(NaturalVoices::personal(), std::nullopt);
  EXPECT_EQ(NaturalVoices::all(), NaturalVoices::defaultGallery());

  storeGallery(kPersonalJson);
  EXPECT_EQ(NaturalVoices::all(), (std::vector<NaturalVoiceInfo>{{"x3", "Ada", "Low", 3}}));
}

TEST_F(CatalogueTest, LookupFallsBackToCandidatesAndDefaultVoicesUnderTheirEarlierNames) {
  // With this gallery stored, the default voices are no longer listed, which is what makes x7 a
  // hidden one. Only x3 is found with its own description; the other hits get the "earlier" text.
  storeGallery(kPersonalJson);
  const QString earlier = QStringLiteral("From an earlier voice setup");
  struct Case {
    const char* what;
    std::optional<QString> id;
    std::optional<QVariantMap> names;
    std::optional<NaturalVoiceInfo> expected;
  };
  const QVariantMap ada{{"x12", "Ada"}};
  // The number under x5 spoils the whole map: x12 is expected as "Voice 12" although its own entry
  // is a proper string.
  const QVariantMap mixed{{"x12", "Ada"}, {"x5", 5}};
  const std::vector<Case> cases = {
      {"no id", std::nullopt, std::nullopt, std::nullopt},
      {"in the personal gallery", "x3", ada, NaturalVoiceInfo{"x3", "Ada", "Low", 3}},
      {"a candidate, no names", "x12", std::nullopt, NaturalVoiceInfo{"x12", "Voice 12", earlier, 12}},
      {"a candidate, named", "x12", ada, NaturalVoiceInfo{"x12", "Ada", earlier, 12}},
      {"names holding a number", "x12", mixed, NaturalVoiceInfo{"x12", "Voice 12", earlier, 12}},
      {"named, but not this one", "x13", ada, NaturalVoiceInfo{"x13", "Voice 13", earlier, 13}},
      {"a hidden default voice", "x7", std::nullopt, NaturalVoiceInfo{"x7", "Voice 7", earlier, 7}},
      {"nowhere", "x999", ada, std::nullopt},
      {"not an id", "../x12", ada, std::nullopt},
      {"empty", "", ada, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.names) {
      storeNames(*c.names);
    } else {
      // The defaults keep their value from one case to the next, so a case without names has to
      // remove those of the case before.
      defaults().removeObject(QStringLiteral("naturalVoiceNames"));
    }
    EXPECT_EQ(NaturalVoices::voice(c.id), c.expected);
  }
}

TEST_F(CatalogueTest, RawFloatFilesDropTheBytesThatFillNoFloat) {
  QTemporaryDir folder;
  struct Case {
    int bytes;
    size_t floats;
  };
  // 770 bytes hold 192 floats and 2 bytes over, which are dropped; 3 bytes hold no float at all.
  for (const Case c : {Case{0, 0}, Case{3, 0}, Case{4, 1}, Case{770, 192}}) {
    SCOPED_TRACE(c.bytes);
    // One float more than the whole ones, so that writing c.bytes bytes never reads past the
    // buffer: for 770 bytes there are 193 floats, or 772 bytes.
    std::vector<float> values(static_cast<size_t>(c.bytes / 4 + 1));
    for (size_t i = 0; i < values.size(); ++i) values[i] = 0.5f + static_cast<float>(i);
    QFile file(folder.filePath("table.f32"));
    // The same file serves every case; Truncate keeps a longer earlier content from showing
    // through.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(reinterpret_cast<const char*>(values.data()), c.bytes);
    file.close();
    const std::vector<float> read = NaturalVoices::readFloats(file.fileName());
    ASSERT_EQ(read.size(), c.floats);
    EXPECT_TRUE(std::equal(read.begin(), read.end(), values.begin()));
  }
  // A missing file reads as empty, the same as a file of zero bytes; the caller cannot tell them
  // apart by the result.
  EXPECT_TRUE(NaturalVoices::readFloats(folder.filePath("missing.f32")).empty());
}

TEST_F(CatalogueTest, FingerprintsAreReadOnlyWithinTheTable) {
  std::vector<float> table(4 * NaturalVoices::kFingerprintSize);  // two candidates
  // Each float holds its own index, so the first value of a slice tells where in the table it
  // starts.
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i);
  struct Case {
    qint64 row;
    float f0;
    std::optional<size_t> start;
  };
  // A row has two fingerprints of 192 floats, the first for an f0 below 165 Hz and the second from
  // 165 Hz up. Row 1 at 300 Hz thus starts at (1 * 2 + 1) * 192 = 576. Row 2 would start at 768,
  // the end of the table, and gives nullopt, as does a negative row.
  for (const Case c : {Case{0, 0, 0}, Case{0, 164.9f, 0}, Case{0, 165, 192}, Case{1, 120, 384}, Case{1, 300, 576},
                       Case{2, 120, std::nullopt}, Case{-1, 300, std::nullopt}}) {
    SCOPED_TRACE(testing::Message() << "row " << c.row << " at " << c.f0 << " Hz");
    const auto slice = NaturalVoices::fingerprint(table, c.row, c.f0);
    ASSERT_EQ(slice.has_value(), c.start.has_value());
    if (slice) {
      EXPECT_EQ(slice->size(), 192u);
      EXPECT_EQ(slice->front(), static_cast<float>(*c.start));
    }
  }
  // A table cut short in the middle of row 1's high fingerprint.
  table.resize(500);
  // At 100 Hz row 1 needs the floats 384 to 575, but only 500 are left. Row 0 at 300 Hz ends at
  // 383 and still fits, so the bound is checked per slice and not for the table as a whole.
  EXPECT_FALSE(NaturalVoices::fingerprint(table, 1, 100).has_value());
  EXPECT_TRUE(NaturalVoices::fingerprint(table, 0, 300).has_value());
}

// A whole set has 2 * 192 fingerprint floats per candidate, 768 for two, and 2048 vector floats
// per row. The broken cases mostly leave the other inputs large enough: row 2 comes with vectors
// for three rows, so that only the fingerprint table is too short for it.
TEST_F(CatalogueTest, ScreeningDataThatDoNotHoldTogetherAreMissing) {
  using Candidates = std::vector<VoiceSetup::Candidate>;
  const Candidates two{{"x0", 0}, {"x1", 1}};
  const std::vector<float> table(768);
  const std::vector<NaturalVoiceInfo> gallery{{"x1", "A", "", 1}};
  struct Case {
    const char* what;
    Candidates candidates;
    size_t fingerprints;
    std::vector<NaturalVoiceInfo> gallery;
    qint64 vectorFloats;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"whole", two, 768, gallery, 2 * 2048, true},
      {"no candidates", {}, 0, {}, 2048, false},
      {"fingerprints short", two, 767, gallery, 2 * 2048, false},
      {"fingerprints long", two, 769, gallery, 2 * 2048, false},
      {"a row twice", {{"x0", 1}, {"x1", 1}}, 768, gallery, 2 * 2048, false},
      {"a row past the table", {{"x0", 0}, {"x2", 2}}, 768, {}, 3 * 2048, false},
      {"a negative row", {{"x0", 0}, {"x1", -1}}, 768, {}, 2 * 2048, false},
      {"a gallery voice no candidate has", two, 768, {{"g", "G", "", 5}}, 6 * 2048, false},
      {"vectors for one row only", two, 768, gallery, 2048, false},
      {"vectors not whole", two, 768, gallery, 2 * 2048 + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> fingerprints(c.fingerprints);
    try {
      NaturalVoices::checkScreeningData(c.candidates, fingerprints, c.gallery, c.vectorFloats);
      // A normal return is right only for the case that holds, and the catch block covers the
      // reverse. Another exception type is not caught here and fails the test.
      EXPECT_TRUE(c.holds);
    } catch (const NeuralError& error) {
      EXPECT_FALSE(c.holds);
      EXPECT_STREQ(error.what(), "The candidate voices are missing from the app.");
    }
  }
}

TEST_F(CatalogueTest, SavingWritesPeakNormalisedPreviewsTheGalleryAndTheNames) {
  storeNames({{"x2", "Earlier"}});
  VoiceSetup::Result first;
  first.voices = {personalVoice("x4", "Ada", 4), personalVoice("x9", "Bea", 9), personalVoice("x11", "Cy", 11)};
  // Three kinds of preview: a normal one, a silent one whose peak of zero cannot be scaled up, and
  // one without samples.
  first.previews = {{"x4", ramp(16000, 0.25f)}, {"x9", std::vector<float>(8000, 0.0f)}, {"x11", {}}};
  NaturalVoices::savePersonal(first);

  EXPECT_EQ(NaturalVoices::personal(), first.voices);
  EXPECT_EQ(previewFiles(), (QStringList{"x4.caf", "x9.caf"}));  // no samples, no file
  const auto loud = AVAudioFile::readFloat((NaturalVoices::previewsFolder() + "/x4.caf").toStdString(), 16000, 1);
  ASSERT_EQ(loud.size(), 16000u);
  const std::vector<float> expected = ramp(16000, 0.25f);
  // The peak of 0.25 is brought to 0.7, so each sample grows by the factor 2.8. Steps of 997 check
  // 17 samples spread over the file and at differing points of the wave.
  for (size_t i = 0; i < loud.size(); i += 997) EXPECT_NEAR(loud[i], expected[i] / 0.25f * 0.7f, 1e-6f);
  const auto silent = AVAudioFile::readFloat((NaturalVoices::previewsFolder() + "/x9.caf").toStdString(), 16000, 1);
  // Silence stays exactly zero; a division by its peak would have given NaN.
  EXPECT_EQ(silent, std::vector<float>(8000, 0.0f));
  EXPECT_EQ(NaturalVoices::previewURL("x4"), NaturalVoices::previewsFolder() + "/x4.caf");

  // A second setup with fewer voices replaces every preview; the names only grow.
  VoiceSetup::Result second;
  second.voices = {personalVoice("x9", "Dee", 9)};
  second.previews = {{"x9", ramp(4000, 2.0f)}};
  NaturalVoices::savePersonal(second);
  EXPECT_EQ(NaturalVoices::personal(), second.voices);
  EXPECT_EQ(previewFiles(), QStringList{"x9.caf"});
  // x9 takes its new name, while x2, x4 and x11 keep theirs although the second gallery has none
  // of them.
  EXPECT_EQ(defaults().dictionaryForKey("naturalVoiceNames"),
            (QVariantMap{{"x2", "Earlier"}, {"x4", "Ada"}, {"x9", "Dee"}, {"x11", "Cy"}}));
  // x4 has left the personal gallery, so this goes through the candidate lookup and finds the
  // stored name there.
  EXPECT_EQ(NaturalVoices::voice(QStringLiteral("x4"))->name, "Ada");
  // No folder is left beside the previews.
  EXPECT_EQ(QDir(home_.filePath("data/Ombrelin")).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
            QStringList{"Previews"});
}

// A crash between the folder swap's renames left no previews folder, the
// earlier one aside and a staged one; the next save sweeps both.
TEST_F(CatalogueTest, ASaveSweepsTheFoldersACrashLeftBesideThePreviews) {
  VoiceSetup::Result first;
  first.voices = {personalVoice("x4", "Ada", 4)};
  first.previews = {{"x4", ramp(1600, 0.5f)}};
  NaturalVoices::savePersonal(first);
  const QString folder = NaturalVoices::previewsFolder();
  // Builds the state after a crash by hand: the real folder goes aside under the ".old-" name, and
  // an empty ".new-" one stands beside it.
  ASSERT_TRUE(QDir().rename(folder, folder + ".old-crashed"));
  ASSERT_TRUE(QDir().mkpath(folder + ".new-crashed"));

  VoiceSetup::Result second;
  second.voices = {personalVoice("x9", "Bea", 9)};
  second.previews = {{"x9", ramp(1600, 0.5f)}};
  NaturalVoices::savePersonal(second);
  EXPECT_EQ(previewFiles(), QStringList{"x9.caf"});
  // Hidden folders are listed too, so a leftover cannot go unnoticed because its name starts with
  // a dot.
  EXPECT_EQ(QDir(home_.filePath("data/Ombrelin"))
                .entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"Previews"});
}

// Each case spoils one thing in an otherwise good result, then checks records, names and files
// together: a refusal must come before any of the three is changed.
TEST_F(CatalogueTest, ASaveThatIsRefusedLosesNothing) {
  VoiceSetup::Result good;
  good.voices = {personalVoice("x4", "Ada", 4)};
  good.previews = {{"x4", ramp(1600, 0.5f)}};
  NaturalVoices::savePersonal(good);
  // Taken after the good save, as the state that each refused save has to leave untouched.
  const QVariant names = defaults().objectForKey("naturalVoiceNames");

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::function<void(VoiceSetup::Result&)> spoil;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"an id with a slash", [](auto& r) { r.voices[0].id = "x/5"; }, "cannot name a file"},
      {"an id with a dot", [](auto& r) { r.previews = {{"..", {0.1f}}}; }, "cannot name a file"},
      {"an empty id", [](auto& r) { r.voices[0].id = ""; }, "cannot name a file"},
      {"a hide that is not a number", [=](auto& r) { r.voices[0].hide = nan; }, "not a number"},
      {"an infinite brightness", [=](auto& r) { r.voices[0].analysis.brightness = inf; }, "not a number"},
      {"a preview sample that is not a number", [=](auto& r) { r.previews["x5"][3] = nan; }, "not numbers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VoiceSetup::Result bad;
    // Built anew for each case, so one case's damage does not carry over. It uses x5 rather than
    // x4, so a partly done save would show in the gallery, the names or the files.
    bad.voices = {personalVoice("x5", "Bea", 5)};
    bad.previews = {{"x5", ramp(1600, 0.5f)}};
    c.spoil(bad);
    try {
      NaturalVoices::savePersonal(bad);
      ADD_FAILURE() << "saved";
    } catch (const NaturalVoicesError& error) {
      EXPECT_THAT(error.what(), testing::HasSubstr(c.message));
    }
    EXPECT_EQ(NaturalVoices::personal(), good.voices);
    EXPECT_EQ(defaults().objectForKey("naturalVoiceNames"), names);
    EXPECT_EQ(previewFiles(), QStringList{"x4.caf"});
  }

  // A previews folder that cannot be made: the earlier records stand.
  ASSERT_TRUE(QDir(home_.filePath("data/Ombrelin")).removeRecursively());
  // A plain file now stands where the data folder belongs, so no folder can be made below it. The
  // gallery is kept in the defaults, not in this folder, and is still there to compare.
  QFile blocker(home_.filePath("data/Ombrelin"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_THROW(NaturalVoices::savePersonal(good), NaturalVoicesError);
  EXPECT_EQ(NaturalVoices::personal(), good.voices);
}

TEST_F(CatalogueTest, PreviewsComeFromThePersonalGalleryThenTheResourceFolder) {
  const QString shipped = *NaturalVoices::directory() + "/x2.m4a";
  ASSERT_TRUE(QFile::exists(shipped));
  ASSERT_TRUE(QDir().mkpath(NaturalVoices::previewsFolder()));
  // Empty files are enough, since previewURL is checked only for the path it returns. x2 also has
  // a shipped preview and x4 has none, which separates the two fallbacks.
  for (const char* leftover : {"x2.caf", "x4.caf"}) {
    QFile file(NaturalVoices::previewsFolder() + '/' + leftover);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  // Without a personal gallery a leftover ".caf" is never used.
  EXPECT_EQ(NaturalVoices::previewURL("x2"), shipped);
  EXPECT_EQ(NaturalVoices::previewURL("x4"), std::nullopt);

  // Even an empty personal gallery turns the previews folder on: what counts is that a gallery is
  // stored, not that it lists the voice.
  storeGallery("[]");
  EXPECT_EQ(NaturalVoices::previewURL("x2"), NaturalVoices::previewsFolder() + "/x2.caf");
  ASSERT_TRUE(QFile::remove(NaturalVoices::previewsFolder() + "/x2.caf"));
  EXPECT_EQ(NaturalVoices::previewURL("x2"), shipped);
  EXPECT_EQ(NaturalVoices::previewURL("x4"), NaturalVoices::previewsFolder() + "/x4.caf");
  EXPECT_EQ(NaturalVoices::previewURL("x5"), std::nullopt);
  // The id is refused as it is no plain name; joined to a folder it would lead out of it.
  EXPECT_EQ(NaturalVoices::previewURL("../Voices/x2"), std::nullopt);
}

}  // namespace
