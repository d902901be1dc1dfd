// The voice screening: a real reading (flite's speakers) screened with the
// generated models, and hand-made inputs for what one recording can't reach:
// the length floors, the screening order and its cap, cancellation, broken
// models and data, and every branch of the choice and the descriptions.
// Test needs: models
#include "VoiceSetup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <random>
#include <set>

#include "NaturalVoices.h"
#include "NeuralError.h"
#include "NeuralVoice.h"
#include "SetupTestSupport.h"
#include "SpeakerModel.h"
#include "PrivateHome.h"

namespace fs = std::filesystem;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A voiced tone with a few harmonics, as a converted clip might sound.
std::vector<float> voiced(double f0, size_t count, float level = 0.3f) {
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) {
    const double t = double(i) / 16000;
    double v = 0;
    for (int h = 1; h <= 4; ++h) v += std::sin(2 * std::numbers::pi * f0 * h * t) / h;
    // The four harmonics add up to at most 1 + 1/2 + 1/3 + 1/4, about 2.08, so the default level
    // of 0.3 keeps samples below about 0.63, inside the usual range of ±1.
    out[i] = float(level * v);
  }
  return out;
}

// The axis wraps at the size, and `along` is the length of the vector, so the result has unit
// length only for ±1. Callers overwrite single entries afterwards to mix in a second axis.
std::vector<float> unitVector(size_t size, size_t axis, float along = 1) {
  std::vector<float> v(size, 0.0f);
  v[axis % size] = along;
  return v;
}

// --------------------------------------------------------------- real models

class RealScreening : public ::testing::Test {
 protected:
  // Runs once for the suite, since copying and loading the models is slow to repeat. The home has
  // to exist first because the models folder lies in it, and the packages are copied there before
  // either model is loaded.
  static void SetUpTestSuite() {
    home_ = new PrivateHome;
    const fs::path models = home_->filePath("data/Ombrelin/Models").toStdString();
    fs::create_directories(models);
    for (const char* package : {"OmbrelinVC_40ms_fp32.mlpackage", SpeakerModel::kPackage})
      fs::copy(fs::path(OMBRELIN_MODELS_DIR) / package, models / package, fs::copy_options::recursive);
    // release() gives up the smart pointer's ownership, so these raw statics own the models until
    // TearDownTestSuite deletes them.
    neural_ = NeuralVoice::load(NeuralVoice::Processor::cpu).release();
    speaker_ = SpeakerModel::load(&NeuralVoice::compiledModel).release();
  }
  // The home goes last, after the models that were set up from files inside it.
  static void TearDownTestSuite() {
    delete neural_;
    delete speaker_;
    delete home_;
  }
  // The real models over the shipped catalogue, counting conversions.
  VoiceSetup::Models counting() {
    // The conversion callback captures the fixture to reach its counter, so the returned models
    // must not outlive the test that asked for them.
    return {[this](const std::vector<float>& clip, qint64 row) {
              ++conversions;
              return neural_->convert(clip, int(row));
            },
            [](std::span<const float> clip) { return speaker_->embedding(clip); }};
  }
  static VoiceSetup::Catalogue shipped() {
    VoiceSetup::Catalogue c;
    c.candidates = NaturalVoices::candidates();
    c.fingerprints = NaturalVoices::fingerprints();
    for (const auto& voice : NaturalVoices::defaultGallery()) c.galleryRows.push_back(voice.index);
    return c;
  }

  static inline PrivateHome* home_ = nullptr;
  static inline NeuralVoice* neural_ = nullptr;
  static inline SpeakerModel* speaker_ = nullptr;
  // Not static like the models: gtest builds a new fixture object for each test, so the count
  // starts at zero every time.
  int conversions = 0;
};

TEST_F(RealScreening, AReadingGivesVoicesThatHideTheSpeakerNamedInPitchOrder) {
  const std::vector<float>& reading = setup_test::reading("rms");
  ASSERT_GT(reading.size(), size_t(20 * 16000)) << "flite missing";
  std::vector<VoiceSetup::Progress> reports;
  const VoiceSetup::Result result = VoiceSetup::run(
      reading, *neural_, *speaker_, [&](VoiceSetup::Progress p) { reports.push_back(p); }, [] { return false; });

  // The expected total is the whole candidate list. This holds only while that list fits within
  // the cap of sixty conversions which the hand-made catalogue of seventy rows runs into further
  // down.
  const qint64 total = qint64(NaturalVoices::candidates().size());
  // One report comes before the first conversion and one after each, so the run goes from {0,
  // total} to {total, total} and has one more entry than there are candidates.
  ASSERT_EQ(reports.size(), size_t(total + 1));
  for (qint64 i = 0; i <= total; ++i) EXPECT_EQ(reports[size_t(i)], (VoiceSetup::Progress{i, total}));

  ASSERT_FALSE(result.voices.empty());
  EXPECT_LE(result.voices.size(), VoiceSetup::kMaxChosen);
  // insert() returns false in `second` for an id that is already there, which is how a voice
  // chosen twice would show.
  std::set<QString> ids;
  for (size_t i = 0; i < result.voices.size(); ++i) {
    const PersonalVoice& v = result.voices[i];
    SCOPED_TRACE(v.id.toStdString());
    EXPECT_TRUE(ids.insert(v.id).second);
    EXPECT_EQ(v.name, VoiceSetup::names[i]);
    EXPECT_EQ(v.id, QStringLiteral("x%1").arg(v.index));
    EXPECT_TRUE(std::isfinite(v.hide));
    // Hidden voices when there are any, else the fallback of at most three.
    if (result.voices.size() > 3) {
      EXPECT_LT(v.hide, VoiceSetup::kHiddenBelow);
    }
    // Compares two truth values, so it fails both when the remark is missing from a voice that
    // hides partly and when it appears on one that hides well.
    EXPECT_EQ(v.description.endsWith(QStringLiteral(" \u00B7 hides you partly")), v.hide >= VoiceSetup::kPartlyFrom);
    // The voices come sorted by pitch and not in the order they were picked. Equal pitches are
    // allowed.
    if (i > 0) {
      EXPECT_LE(result.voices[i - 1].analysis.f0, v.analysis.f0);
    }
    // Has to be an ASSERT, because at() in the next check would throw if the preview were missing.
    ASSERT_TRUE(result.previews.count(v.id));
    // Analysing the preview again must give exactly the stored figures, so the preview has to be
    // the very audio that was judged, not a trimmed or rescaled copy.
    EXPECT_EQ(VoiceAnalysis::analyze(result.previews.at(v.id)), v.analysis);
  }
  // Each voice has its own id and a preview under it, so equal sizes mean that no previews of
  // unchosen candidates are left in the result.
  EXPECT_EQ(result.previews.size(), result.voices.size());
  // What the catalogue saves must take the result as it is.
  EXPECT_NO_THROW(NaturalVoices::savePersonal(result));
}

TEST_F(RealScreening, TheClearestStretchIsTheSpokenOne) {
  const std::vector<float>& reading = setup_test::reading("kal");
  ASSERT_GT(reading.size(), size_t(6 * 16000)) << "flite missing";
  // Three seconds of near silence, six of speech, four of silence.
  std::vector<float> padded(3 * 16000, 1e-4f);
  // The speech now fills samples 48000 to 144000 of 208000, and a five second window fits into it
  // with a second to spare.
  padded.insert(padded.end(), reading.begin(), reading.begin() + 6 * 16000);
  padded.insert(padded.end(), 4 * 16000, 0.0f);
  const std::vector<float> clip = VoiceSetup::clearestStretch(padded, 5.0);
  ASSERT_EQ(clip.size(), size_t(5 * 16000));
  // Looks for the clip sample by sample, so it must be an unaltered piece of the input. If it
  // isn't found, `at` becomes 208000 and the upper bound below fails.
  const auto at = std::search(padded.begin(), padded.end(), clip.begin(), clip.end()) - padded.begin();
  // The 640 samples, 40 ms, leave room for a window that starts on a block boundary just outside
  // the speech. The start may therefore lie between 47360 and 64640.
  EXPECT_GE(at, 3 * 16000 - 640);
  EXPECT_LE(at + ptrdiff_t(clip.size()), 9 * 16000 + 640);
}

TEST_F(RealScreening, CancellingMidScreeningStopsWithinOneCandidate) {
  const std::vector<float>& reading = setup_test::reading("awb");
  ASSERT_FALSE(reading.empty()) << "flite missing";
  // Set from inside the progress callback and read by the cancel query, so the cancellation falls
  // at a known point: right after the third conversion was reported.
  bool cancelled = false;
  qint64 lastDone = -1;
  EXPECT_THROW(VoiceSetup::run(
                   reading, counting(), shipped(),
                   [&](VoiceSetup::Progress p) {
                     lastDone = p.done;
                     if (p.done == 3) cancelled = true;
                   },
                   [&] { return cancelled; }),
               VoiceSetup::Cancelled);
  // A fourth conversion would mean that the query isn't asked between a report and the next
  // candidate. The last report stays at 3 for the same reason.
  EXPECT_EQ(conversions, 3);
  EXPECT_EQ(lastDone, 3);
}

// --------------------------------------------------------------- hand-made

// Rows convert to tones at 100 + 10 row Hz; the user's embedding is axis 0
// and a converted row's embedding comes from `hides`.
struct FakeModels {
  // Rows in the order they were converted. The embedding callback also reads the last entry to
  // know whose clip it is given, so this fake works only if each conversion is followed by its own
  // embedding before the next one.
  std::vector<qint64> converted;
  std::function<float(qint64 row)> hide = [](qint64) { return 0.1f; };
  std::function<std::vector<float>(const std::vector<float>&, qint64)> convert = [](const std::vector<float>& clip,
                                                                                    qint64 row) {
    return voiced(100 + 10 * double(row), clip.size());
  };

  VoiceSetup::Models models() {
    return {[this](const std::vector<float>& clip, qint64 row) {
              // Noted before converting, so a row whose conversion throws is in the list too.
              converted.push_back(row);
              return convert(clip, row);
            },
            [this](std::span<const float> clip) {
              // The whole recording is far longer than a converted clip.
              if (clip.size() > 100000) return unitVector(192, 0);
              // The user's embedding is axis 0, so the value placed there is the cosine between
              // the user and the converted voice.
              const float h = hide(converted.back());
              // Axis 1 takes the remainder so that the vector keeps length 1: a hide of 0.1 gives
              // about 0.995 here. With NaN as the hide, std::max returns its first argument, 0,
              // and the NaN ends up on axis 0 alone.
              std::vector<float> v = unitVector(192, 1, std::sqrt(std::max(0.0f, 1 - h * h)));
              v[0] = h;
              return v;
            }};
  }
};

// `count` candidates x0 … with fingerprints whose user-axis value is `estimate(row)`.
VoiceSetup::Catalogue catalogue(int count, const std::function<float(int)>& estimate = [](int) { return 0.0f; }) {
  // The catalogue holds only a view of its fingerprints, so the data is kept here until the
  // program ends. When the outer vector grows it moves the inner ones, and their buffers stay
  // where earlier catalogues point.
  static std::vector<std::vector<float>> keep;
  std::vector<float> prints;
  VoiceSetup::Catalogue c;
  for (int r = 0; r < count; ++r) {
    c.candidates.push_back({QStringLiteral("x%1").arg(r), r});
    // Each candidate has two fingerprints in a row, for low-pitched users and then for
    // high-pitched ones. Both are the same here, so the pitch of the recording makes no difference
    // to these catalogues.
    for (int pitchClass = 0; pitchClass < 2; ++pitchClass) {
      // Starts at axis 2 to stay clear of the user's axis 0 and the remainder on axis 1. Row 189
      // gets axis 191, and row 190 would wrap round to 2.
      std::vector<float> v = unitVector(192, size_t(2 + r % 190));
      v[0] = estimate(r);
      prints.insert(prints.end(), v.begin(), v.end());
    }
  }
  keep.push_back(std::move(prints));
  c.fingerprints = keep.back();
  return c;
}

std::vector<float> recording(size_t samples) { return voiced(140, samples); }

// Progress and cancellation default to empty functions, so the tests that leave them out also show
// that run() copes without either.
VoiceSetup::Result screen(FakeModels& fake, const VoiceSetup::Catalogue& c, size_t samples = 20 * 16000,
                          const VoiceSetup::ProgressCallback& progress = {},
                          const VoiceSetup::CancelledQuery& cancelled = {}) {
  return VoiceSetup::run(recording(samples), fake.models(), c, progress, cancelled);
}

TEST(VoiceScreening, RefusesRecordingsAndDataItCannotUse) {
  struct Case {
    const char* name;
    std::vector<float> recording;
    VoiceSetup::Catalogue catalogue;
    std::function<std::vector<float>(const std::vector<float>&, qint64)> convert;
    const char* message;
  };
  auto broken = catalogue(4);
  // Four candidates need 4 × 2 × 192 = 1536 values. Dropping one leaves 1535, which no longer
  // matches the candidate list.
  broken.fingerprints = broken.fingerprints.first(broken.fingerprints.size() - 1);
  const auto shortConversion = [](const std::vector<float>& clip, qint64) { return voiced(150, clip.size() / 3); };
  const auto failing = [](const std::vector<float>&, qint64) -> std::vector<float> { throw NeuralError("no output"); };
  // The floor is eight seconds: 128000 samples pass and 127999 don't. The later cases use exactly
  // 128000, so they get past the length check and fail for their own reason. An error thrown by a
  // model must arrive with its message unchanged.
  const Case cases[] = {
      {"empty", {}, catalogue(4), {}, "The recording is too short."},
      {"127,999 samples", recording(127999), catalogue(4), {}, "The recording is too short."},
      {"silent", std::vector<float>(20 * 16000, 0.0f), catalogue(4), {}, "No voice was heard in the recording."},
      {"no candidates", recording(128000), catalogue(0), {}, "The candidate voices are missing from the app."},
      {"a fingerprint short", recording(128000), broken, {}, "The candidate voices are missing from the app."},
      {"conversion too short", recording(128000), catalogue(4), shortConversion,
       "The natural voice returned too little audio for voice 0."},
      {"conversion throws", recording(128000), catalogue(4), failing, "no output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModels fake;
    // An empty function in the table means the fake keeps its own conversion.
    if (c.convert) fake.convert = c.convert;
    try {
      VoiceSetup::run(c.recording, fake.models(), c.catalogue, {}, {});
      ADD_FAILURE() << "screened";
    } catch (const NeuralError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// Only a recording without any sound is refused. One with a level but no
// pitch (whispered, breathy) is screened as a low-pitched user.
TEST(VoiceScreening, ARecordingWithoutPitchIsScreenedAsTheLowPitchClass) {
  // 70 candidates whose estimates fall with the row for a low-pitched user
  // and rise with it for a high-pitched one, so the order of the screening
  // shows which fingerprints were used.
  static std::vector<float> prints;
  VoiceSetup::Catalogue c;
  for (int r = 0; r < 70; ++r) {
    c.candidates.push_back({QStringLiteral("x%1").arg(r), r});
    // The first value is for the low pitch class and the second for the high one. Row 0 gets 1.0
    // and 0.0, row 69 gets 0.31 and 0.69.
    for (float estimate : {1.0f - float(r) / 100, float(r) / 100}) {
      std::vector<float> v = unitVector(192, size_t(2 + r % 190));
      v[0] = estimate;
      prints.insert(prints.end(), v.begin(), v.end());
    }
  }
  c.fingerprints = prints;
  // The lowest estimates come first and sixty of the seventy rows are screened: rows 69 down to 10
  // for a low-pitched user, rows 0 up to 59 for a high-pitched one.
  std::vector<qint64> lowOrder, highOrder;
  for (qint64 r = 69; r >= 10; --r) lowOrder.push_back(r);
  for (qint64 r = 0; r < 60; ++r) highOrder.push_back(r);

  // A fixed seed, so that the noise doesn't change from run to run.
  std::mt19937 random(3);
  std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
  std::vector<float> whisper(20 * 16000);
  for (float& v : whisper) v = noise(random);
  struct Case {
    const char* name;
    std::vector<float> recording;
    std::vector<qint64> order;
  };
  const Case cases[] = {
      {"whispered", whisper, lowOrder},
      {"voiced at 140 Hz", voiced(140, 20 * 16000), lowOrder},
      {"voiced at 220 Hz", voiced(220, 20 * 16000), highOrder},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeModels fake;
    VoiceSetup::Result result;
    ASSERT_NO_THROW(result = VoiceSetup::run(k.recording, fake.models(), c, {}, {}));
    EXPECT_EQ(fake.converted, k.order);
    EXPECT_FALSE(result.voices.empty());
  }
}

TEST(VoiceScreening, EightSecondsAreEnough) {
  FakeModels fake;
  EXPECT_FALSE(screen(fake, catalogue(4), 128000).voices.empty());
  EXPECT_EQ(fake.converted.size(), 4u);
}

TEST(VoiceScreening, GalleryFirstThenTheLowestEstimatesUpToSixty) {
  FakeModels fake;
  // Estimates fall with the row, so the later rows are the least like the user.
  auto c = catalogue(70, [](int r) { return 1.0f - float(r) / 100; });
  // Deliberately unsorted, and with rows 0 to 5 that have the highest estimates. They must still
  // come first and in this order, so the gallery isn't ranked by estimate.
  c.galleryRows = {5, 3, 60, 1, 2, 40, 0, 4};
  std::vector<VoiceSetup::Progress> reports;
  screen(fake, c, 20 * 16000, [&](VoiceSetup::Progress p) { reports.push_back(p); });
  // Eight gallery rows leave room for 52 more. Counting down from 69 and skipping 60 and 40, which
  // are already in, the last one is row 16.
  std::vector<qint64> expected = c.galleryRows;
  for (qint64 r = 69; expected.size() < 60; --r)
    if (std::find(expected.begin(), expected.end(), r) == expected.end()) expected.push_back(r);
  EXPECT_EQ(fake.converted, expected);
  ASSERT_EQ(reports.size(), 61u);
  for (qint64 i = 0; i <= 60; ++i) EXPECT_EQ(reports[size_t(i)], (VoiceSetup::Progress{i, 60}));
}

TEST(VoiceScreening, CancelledBeforeTheFirstConversionConvertsNothing) {
  FakeModels fake;
  EXPECT_THROW(screen(fake, catalogue(4), 20 * 16000, {}, [] { return true; }), VoiceSetup::Cancelled);
  EXPECT_TRUE(fake.converted.empty());
}

TEST(VoiceScreening, UnvoicedConversionsAndUnusableHidesChooseNothing) {
  FakeModels unvoiced;
  // Silence of the full length, so the conversion passes the check for too little audio and the
  // voice drops out only because it has no pitch.
  unvoiced.convert = [](const std::vector<float>& clip, qint64) { return std::vector<float>(clip.size(), 0.0f); };
  const auto none = screen(unvoiced, catalogue(4));
  EXPECT_TRUE(none.voices.empty());
  EXPECT_TRUE(none.previews.empty());

  FakeModels notANumber;
  notANumber.hide = [](qint64) { return kNaN; };
  EXPECT_TRUE(screen(notANumber, catalogue(4)).voices.empty());
}

// ------------------------------------------------------------------- choice

VoiceSetup::Screened triple(qint64 row, float hide, float f0, float clarity = 0.9f, float drops = 0.0f) {
  VoiceSetup::Screened s;
  s.row = row;
  s.hide = hide;
  s.analysis.f0 = f0;
  s.analysis.clarity = clarity;
  s.analysis.drops = drops;
  return s;
}

std::vector<qint64> rows(const std::vector<VoiceSetup::Screened>& chosen) {
  std::vector<qint64> out;
  for (const auto& s : chosen) out.push_back(s.row);
  return out;
}

// Rows that differ by their number: distance |a − b| / 10.
double character(qint64 a, qint64 b) { return std::fabs(double(a - b)) / 10; }

TEST(VoiceChoice, PicksInTheOrderOfTheRules) {
  struct Case {
    const char* name;
    std::vector<VoiceSetup::Screened> screened;
    std::function<double(qint64, qint64)> character;
    std::vector<qint64> chosen;
  };
  std::vector<VoiceSetup::Screened> many;
  // Hides rise from 0.1 to 0.119, so row 0 is picked first and, where two rows are equally far
  // from those chosen, the lower row wins. After 0 and 19, rows 9 and 10 are both 0.9 from their
  // nearest pick, and 9 is taken.
  for (int r = 0; r < 20; ++r) many.push_back(triple(r, 0.1f + 0.001f * float(r), 150));
  // In the first case row 1 has the lowest hide, row 9 is 0.8 away from it, row 5 is then 0.4 from
  // both, and row 0 comes last. When none is hidden the order is by hide alone: after row 3, row 1
  // comes before row 0 although row 0 is farther away.
  const Case cases[] = {
      // Lowest hide first, then each the farthest from those chosen.
      {"hidden voices", {triple(0, 0.2f, 150), triple(1, 0.1f, 150), triple(5, 0.15f, 150), triple(9, 0.3f, 150)},
       character, {1, 9, 5, 0}},
      {"at most twelve", many, character, {0, 19, 9, 14, 4, 2, 6, 11, 16, 1, 3, 5}},
      {"equal hide: the clearer first", {triple(0, 0.1f, 150, 0.5f), triple(1, 0.1f, 150, 0.7f)}, character, {1, 0}},
      {"unvoiced and drop-prone voices left out",
       {triple(0, 0.1f, 0), triple(1, 0.2f, 150, 0.9f, 0.2f), triple(2, 0.3f, 150)}, character, {2}},
      {"the murkier third of pitch neighbours left out",
       {triple(0, 0.1f, 150, 0.2f), triple(1, 0.2f, 152, 0.8f), triple(2, 0.25f, 148, 0.9f)}, character, {1, 2}},
      {"no good voice: the three clearest",
       {triple(0, 0.1f, 150, 0.5f, 0.5f), triple(1, 0.2f, 150, 0.9f, 0.5f), triple(2, 0.3f, 150, 0.7f, 0.5f),
        triple(3, 0.05f, 150, 0.6f, 0.5f)},
       character, {3, 1, 2}},
      {"none hidden: the three lowest hides",
       {triple(0, 0.5f, 150), triple(1, 0.4f, 150), triple(2, 0.6f, 150), triple(3, 0.35f, 150)}, character,
       {3, 1, 0}},
      {"nothing voiced", {triple(0, 0.1f, 0), triple(1, 0.1f, kNaN)}, character, {}},
      {"a hide that is not a number is never picked, not even as a fallback",
       {triple(0, kNaN, 150), triple(1, 0.5f, 150), triple(2, kNaN, 150)}, character, {1}},
      {"a distance that is not a number ends the pick",
       {triple(0, 0.1f, 150), triple(1, 0.2f, 150)}, [](qint64, qint64) { return double(kNaN); }, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows(VoiceSetup::choose(c.screened, c.character)), c.chosen);
  }
}

// --------------------------------------------------------------- describing

PersonalVoice voice(float f0, float brightness, float clarity, float movement, float hide = 0.1f) {
  PersonalVoice v;
  v.analysis.f0 = f0;
  v.analysis.brightness = brightness;
  v.analysis.clarity = clarity;
  v.analysis.movement = movement;
  v.hide = hide;
  return v;
}

TEST(VoiceDescription, RegisterAndStrongestTraitsWithLongerTextsOnCollisions) {
  std::vector<PersonalVoice> voices = {
      voice(100, 3000, 0.5f, 1.0f),       voice(140, 3000, 0.5f, 1.0f), voice(140, 3000, 0.5f, 1.0f),
      voice(140, 3000, 0.5f, 1.0f, 0.3f), voice(250, 1000, 0.6f, 1.1f), voice(250, 2500, 0.55f, 2.0f)};
  // Register boundaries on their own.
  const std::pair<float, const char*> registers[] = {{103.9f, "Deep"},       {104, "Low"},        {120, "Low-middle"},
                                                     {135, "Middle"},        {155, "Middle-high"}, {180, "High"},
                                                     {214.9f, "High"},       {215, "Very high"}};
  for (const auto& [f0, word] : registers) {
    // Described on its own, so no other voice can force a longer text. The " and " in the check
    // keeps "Low" from also matching "Low-middle".
    std::vector<PersonalVoice> one = {voice(f0, 1000, 0.5f, 1)};
    VoiceSetup::describe(one);
    EXPECT_TRUE(one[0].description.startsWith(QString::fromUtf8(word) + " and ")) << f0;
  }
  VoiceSetup::describe(voices);
  // The first four stand out by clarity most, then brightness, then movement.
  EXPECT_EQ(voices[0].description, "Deep and breathy");
  EXPECT_EQ(voices[1].description, "Middle and breathy");
  EXPECT_EQ(voices[2].description, "Middle, breathy and bright");
  // The remark about hiding doesn't count when texts are compared. With it, "Middle and breathy"
  // would already be unique here, yet the voice gets two more traits to differ from the two before
  // it.
  EXPECT_EQ(voices[3].description, "Middle, breathy, bright and steady \u00B7 hides you partly");
  EXPECT_EQ(voices[4].description, "Very high and warm");
  EXPECT_EQ(voices[5].description, "Very high and lively");
  for (size_t i = 0; i < voices.size(); ++i) EXPECT_EQ(voices[i].name, VoiceSetup::names[i]);

  std::vector<PersonalVoice> none;
  VoiceSetup::describe(none);
  // Twenty-five identical voices can't be told apart by any trait, so describe() has to finish
  // without unique texts, and the names must reach well past the number of voices a screening
  // chooses.
  std::vector<PersonalVoice> many(25, voice(140, 1000, 0.5f, 1));
  VoiceSetup::describe(many);
  EXPECT_EQ(many[20].name, "Alex");
  EXPECT_EQ(many[24].name, "Casey");
}

TEST(VoiceScreening, ClearestStretchOfAShortRecordingIsAllOfItInWholeBlocks) {
  // The 100 samples past four seconds don't fill a block and are dropped. The 300 samples below
  // don't make up even one block, so nothing is left of them.
  const std::vector<float> samples = voiced(150, 4 * 16000 + 100);
  EXPECT_EQ(VoiceSetup::clearestStretch(samples, 5).size(), size_t(4 * 16000));
  EXPECT_TRUE(VoiceSetup::clearestStretch(std::vector<float>(300, 0.1f), 5).empty());
  // A loud burst late in the recording wins over the quiet start.
  std::vector<float> quiet(10 * 16000, 0.0f);
  const std::vector<float> burst = voiced(150, 5 * 16000);
  // The burst covers samples 64000 to 144000, exactly five seconds starting on a whole block, so
  // the chosen window can match it to the sample.
  std::copy(burst.begin(), burst.end(), quiet.begin() + 4 * 16000);
  const auto clip = VoiceSetup::clearestStretch(quiet, 5);
  EXPECT_TRUE(std::equal(clip.begin(), clip.end(), burst.begin()));
}

}  // namespace
