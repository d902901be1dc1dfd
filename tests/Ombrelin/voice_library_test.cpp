// The current voice, its name and description, and the user's saved voices,
// all persisted in the user defaults.
// Test needs: plugin-bundle
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "CoreAudio/SimulatedDevices.h"
#include "EngineFixture.h"
#include "ScramblerEngine.h"

namespace {

// The initialiser at namespace scope makes the call while the program loads, ahead of the first
// test body.
EngineTestEnvironment* const kEnvironment = addEngineEnvironment(true);

using Mode = ScramblerEngine::VoiceEngineMode;

// The order counts: where a voice has no usable natural id, its tag modulo the size picks the
// entry by position, so adding or moving an entry changes what the tests expect.
const std::vector<NaturalVoiceInfo> kCatalogue{
    {"nv-amber", "Amber", "Warm and low", 4},
    {"nv-basil", "Basil", "Clear and quick", 9},
    {"nv-cedar", "Cedar", "Soft and even", 2},
};

// Scramble, drift, shape and natural keep their defaults. Two voices made here differ only in the
// four arguments.
VoiceParams voiceWith(float pitch, float formant, float flatten, float tilt) {
  VoiceParams v;
  v.pitch = pitch;
  v.formant = formant;
  v.flatten = flatten;
  v.tilt = tilt;
  return v;
}

class VoiceLibraryTest : public EngineFixture {
 protected:
  // The source holds lambdas that outlive this call, so they capture the catalogue and the flag by
  // value. With the default arguments there is no natural voice to name and the hardware counts as
  // unable. The source's separate lookup by id stays unset; ids are then found in the list itself.
  std::unique_ptr<ScramblerEngine> makeEngine(std::vector<NaturalVoiceInfo> catalogue = {}, bool supported = false) {
    auto engine = newEngine();
    ScramblerEngine::NaturalVoiceSource source;
    source.all = [catalogue] { return catalogue; };
    source.supported = [supported] { return supported; };
    engine->setNaturalVoiceSource(std::move(source));
    return engine;
  }
  // Reads the defaults directly instead of asking the engine, so a change kept only in memory
  // shows up as a difference. A missing entry and an undecodable one both come back as an empty
  // list, which is why the tests compare against lists that hold something.
  std::vector<SavedVoice> storedVoices() const {
    const auto data = defaults->dataForKey("savedVoices");
    if (!data) return {};
    return SavedVoice::decodeList(*data).value_or(std::vector<SavedVoice>{});
  }
};

}  // namespace

// Pitch and formant count from 0.5 and -0.5 inclusive and give a word even in between. Flatten and
// tilt are exclusive and may give none: Calm starts above 0.25, Flat above 0.5, Bright and Warm
// beyond 1 and -1. So 0.25 with -1.0 leaves only two words.
TEST(VoiceTraits, WordsForPitchFormantFlattenAndTilt) {
  struct Case {
    VoiceParams voice;
    QStringList words;
  };
  const Case cases[] = {
      {VoiceParams{}, {"Higher", "Petite", "Calm"}},
      {voiceWith(0.5f, 0.5f, 0.5f, 1.0f), {"Higher", "Petite", "Calm"}},  // the bounds
      {voiceWith(-0.5f, -0.5f, 0.51f, 1.01f), {"Deeper", "Broad", "Flat", "Bright"}},
      {voiceWith(0.49f, -0.49f, 0.25f, -1.0f), {"Even", "Natural"}},
      {voiceWith(-3, 2, 0.26f, -1.01f), {"Deeper", "Petite", "Calm", "Warm"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.voice.traits(), c.words) << c.words.join(' ').toStdString();
}

TEST_F(VoiceLibraryTest, AnUnsavedVoiceIsNamedByItsTagAndDescribedByItsTraits) {
  auto engine = makeEngine(kCatalogue, true);
  engine->setVoiceEngine(Mode::efficient);
  engine->setVoice(VoiceParams{});
  ASSERT_EQ(VoiceParams{}.tag(), "1745");
  EXPECT_EQ(engine->voiceName(), "Voice 1745");
  EXPECT_EQ(engine->voiceDescription(), "Higher · Petite · Calm");
  EXPECT_FALSE(engine->currentSavedVoice());

  // Natural chosen on hardware that cannot run it: still the Efficient naming.
  engine = makeEngine(kCatalogue, false);
  // The mode alone is not enough: with supported returning false, the catalogue is left out of the
  // name and the description.
  engine->setVoiceEngine(Mode::natural);
  EXPECT_EQ(engine->voiceName(), "Voice 1745");
  EXPECT_EQ(engine->voiceDescription(), "Higher · Petite · Calm");
}

TEST_F(VoiceLibraryTest, TheNaturalEngineNamesTheNaturalVoiceTheCurrentVoiceUses) {
  auto engine = makeEngine(kCatalogue, true);
  engine->setVoiceEngine(Mode::natural);

  // Without a natural id, the tag picks the catalogue entry: 0x1745 mod 3.
  engine->setVoice(VoiceParams{});
  // 0x1745 is 5957, and 5957 mod 3 is 2, so the third entry, Cedar, is expected.
  const NaturalVoiceInfo& byTag = kCatalogue[0x1745 % 3];
  EXPECT_EQ(engine->naturalVoice(), byTag);
  EXPECT_EQ(engine->voiceName(), byTag.name);
  EXPECT_EQ(engine->voiceDescription(), byTag.description);

  // An id held by the catalogue goes before the tag rule.
  VoiceParams withNatural;
  withNatural.natural = QStringLiteral("nv-cedar");
  engine->setVoice(withNatural);
  EXPECT_EQ(engine->voiceName(), "Cedar");
  EXPECT_EQ(engine->voiceDescription(), "Soft and even");

  // Saved, the name line shows the saved name and the natural voice moves down.
  ASSERT_TRUE(engine->saveVoice("Acme"));
  EXPECT_EQ(engine->voiceName(), "Acme");
  EXPECT_EQ(engine->voiceDescription(), "Cedar · Soft and even");

  // An id the catalogue does not hold falls back to the tag; no catalogue, no natural voice.
  withNatural.natural = QStringLiteral("nv-gone");
  engine->setVoice(withNatural);
  // The natural id is part of what the tag hashes, so the index has to be worked out from this
  // voice's own tag and not from 1745.
  EXPECT_EQ(engine->naturalVoice(), kCatalogue[size_t(withNatural.tag().toUInt(nullptr, 16) % 3)]);
  engine = makeEngine({}, true);
  engine->setVoice(withNatural);
  EXPECT_FALSE(engine->naturalVoice());
  EXPECT_EQ(engine->voiceName(), "Voice " + withNatural.tag());

  // The catalogue still knows a voice that has left the gallery.
  const NaturalVoiceInfo retired{"nv-retired", "Retired", "No longer listed", 7};
  // Ids are resolved through voice and the choice by tag through all. A voice that is saved with
  // an id no longer listed therefore keeps its name instead of falling back to another entry.
  engine->setNaturalVoiceSource({.all = [] { return kCatalogue; },
                                 .voice = [retired](const QString& id) {
                                   return id == retired.id ? std::optional(retired) : std::nullopt;
                                 },
                                 .supported = [] { return true; }});
  withNatural.natural = retired.id;
  engine->setVoice(withNatural);
  EXPECT_EQ(engine->voiceName(), "Retired");
}

TEST_F(VoiceLibraryTest, NamesAreTrimmedUniqueWithoutCaseAndNeverBlank) {
  auto engine = makeEngine();
  ASSERT_TRUE(engine->saveVoice("  Acme \n"));
  ASSERT_EQ(engine->savedVoices().size(), 1u);
  const QString acme = engine->savedVoices()[0].id;
  EXPECT_EQ(engine->savedVoices()[0].name, "Acme");

  engine->setVoice(voiceWith(-2, -1, 0, 0));
  ASSERT_TRUE(engine->saveVoice("Zenith"));
  const QString zenith = engine->savedVoices()[1].id;

  // The id in except is the voice being renamed, whose own name does not count as taken. That
  // makes "acme" free for acme itself, while "zenith" stays taken because another voice holds it.
  struct Case {
    const char* name;
    std::optional<QString> except;
    bool available;
  };
  const Case cases[] = {
      {"acme", std::nullopt, false},   {"ACME ", std::nullopt, false}, {"Acme Corp", std::nullopt, true},
      {"", std::nullopt, false},       {" \t\n ", std::nullopt, false}, {"acme", acme, true},
      {"zenith", acme, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(engine->voiceNameAvailable(c.name, c.except), c.available) << '"' << c.name << '"';

  // Saving and renaming apply the same rules as voiceNameAvailable. A refusal returns false and
  // leaves the list as it was, which the size and names below confirm.
  EXPECT_FALSE(engine->saveVoice("acme"));
  EXPECT_FALSE(engine->saveVoice("\n"));
  EXPECT_TRUE(engine->renameVoice(acme, " ACME ")) << "a change of case only";
  EXPECT_FALSE(engine->renameVoice(acme, "zenith"));
  EXPECT_FALSE(engine->renameVoice("no-such-id", "Fresh"));
  EXPECT_FALSE(engine->renameVoice(zenith, "  "));

  ASSERT_EQ(engine->savedVoices().size(), 2u);
  EXPECT_EQ(engine->savedVoices()[0].name, "ACME");
  EXPECT_EQ(engine->savedVoices()[1].name, "Zenith");
  EXPECT_EQ(storedVoices(), engine->savedVoices()) << "every change is stored at once";
}

TEST_F(VoiceLibraryTest, UseDeleteAndTheCurrentSavedVoice) {
  auto engine = makeEngine();
  const VoiceParams first = voiceWith(-2, -1, 0.1f, 0);
  engine->setVoice(first);
  ASSERT_TRUE(engine->saveVoice("Acme"));
  const SavedVoice acme = engine->savedVoices().back();
  // The current saved voice is found by comparing parameters, not by remembering which one was
  // picked.
  EXPECT_EQ(engine->currentSavedVoice(), acme);
  EXPECT_EQ(acme.params, first);

  engine->setVoice(voiceWith(3, 2, 0.6f, 2));
  ASSERT_TRUE(engine->saveVoice("Beta"));
  const SavedVoice beta = engine->savedVoices().back();

  // Any move of a slider leaves the saved voice; moving back exactly returns.
  VoiceParams moved = beta.params;
  // One step to the next float is the smallest change there is, so a comparison with any tolerance
  // would fail here.
  moved.drift = std::nextafter(moved.drift, 10.0f);
  engine->setVoice(moved);
  EXPECT_FALSE(engine->currentSavedVoice());
  engine->setVoice(beta.params);
  EXPECT_EQ(engine->currentSavedVoice(), beta);

  engine->useVoice(acme.id);
  EXPECT_EQ(engine->voice(), first);
  // A missing entry becomes empty text, which does not decode, so the comparison fails instead of
  // reading an absent value.
  EXPECT_EQ(VoiceParams::decodeJson(defaults->dataForKey("voice").value_or(QByteArray())), first);
  engine->useVoice("no-such-id");
  EXPECT_EQ(engine->voice(), first);

  // Deleting the current saved voice keeps the voice itself.
  engine->deleteVoice(acme.id);
  engine->deleteVoice("no-such-id");
  EXPECT_EQ(engine->voice(), first);
  EXPECT_FALSE(engine->currentSavedVoice());
  EXPECT_EQ(engine->savedVoices(), std::vector<SavedVoice>{beta});
  EXPECT_EQ(storedVoices(), std::vector<SavedVoice>{beta});

  // The library and the voice come back with the next launch.
  engine.reset();
  // The old engine is gone before this line. Plain assignment would build the new one while the
  // old one still existed, and that would not be a relaunch.
  engine = makeEngine();
  EXPECT_EQ(engine->savedVoices(), std::vector<SavedVoice>{beta});
  EXPECT_EQ(engine->voice(), first);
}

TEST_F(VoiceLibraryTest, ShuffleDrawsANewVoiceWithADifferentNaturalVoice) {
  auto engine = makeEngine(kCatalogue, true);
  std::set<QString> seen;
  for (int i = 0; i < 30; ++i) {
    // The catalogue is not empty, so there is a natural voice to dereference even before the first
    // shuffle has set an id.
    const auto before = engine->naturalVoice();
    const VoiceParams old = engine->voice();
    engine->shuffleVoice();
    ASSERT_TRUE(engine->voice().natural);
    EXPECT_NE(*engine->voice().natural, before->id);
    EXPECT_NE(engine->voice(), old);
    seen.insert(*engine->voice().natural);
  }
  // Each draw has two candidates. If they are equally likely, missing one of the three voices in
  // 30 draws means swapping between the same two throughout, a chance of about one in 2^28.
  EXPECT_EQ(seen.size(), 3u) << "every other voice gets drawn";
  EXPECT_EQ(VoiceParams::decodeJson(defaults->dataForKey("voice").value_or(QByteArray())), engine->voice());

  // A one-voice catalogue whose voice is current leaves no other to choose.
  const std::vector<NaturalVoiceInfo> single{kCatalogue[1]};
  engine = makeEngine(single, true);
  VoiceParams current;
  current.natural = single[0].id;
  engine->setVoice(current);
  engine->shuffleVoice();
  // With no other candidate the id is cleared rather than set to the same voice again. Any tag
  // modulo 1 is 0, which leads back to the only entry.
  EXPECT_FALSE(engine->voice().natural);
  EXPECT_EQ(engine->naturalVoice(), single[0]) << "the tag rule then maps to it";

  engine = makeEngine({}, true);
  engine->shuffleVoice();
  EXPECT_FALSE(engine->voice().natural);
}
