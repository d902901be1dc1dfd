// The session manager's metadata values, read as PipeWire writes them.
#include <gtest/gtest.h>

#include "CoreAudio/PipeWireMetadata.h"

namespace {

struct NameCase {
  const char* json;
  const char* name;
};

TEST(PipeWireMetadata, DefaultDeviceNames) {
  const NameCase cases[] = {
      {R"({"name":"alsa_input.pci-0000_00_1f.3.analog-stereo"})", "alsa_input.pci-0000_00_1f.3.analog-stereo"},
      {R"({ "name": "Desk \"Blue\" Mic" })", "Desk \"Blue\" Mic"},
      {R"({"name":"back\\slash"})", "back\\slash"},
      {R"({"name":"caf\u00e9"})", "caf\xc3\xa9"},
      {R"({"other":"x","name":"second"})", "second"},
      {R"({"description":"has \"name\" inside","name":"real"})", "real"},
      {R"({"name":42})", ""},
      {R"({"other":"x"})", ""},
      {R"(["name","x"])", ""},
      {"", ""},
      {"{", ""},
  };
  for (const NameCase& c : cases) EXPECT_EQ(hal::defaultDeviceName(c.json), c.name) << c.json;
  EXPECT_EQ(hal::defaultDeviceName(nullptr), "");
}

TEST(PipeWireMetadata, AllowedRates) {
  // Blanks and commas both separate rates, and a bare number reads as a list of one.
  EXPECT_EQ(hal::allowedRates("[ 44100 48000 ]"), (std::vector<Float64>{44100, 48000}));
  EXPECT_EQ(hal::allowedRates("[44100,48000,96000]"), (std::vector<Float64>{44100, 48000, 96000}));
  EXPECT_EQ(hal::allowedRates("48000"), (std::vector<Float64>{48000}));
  // Rates no device runs at, and words, are left out.
  EXPECT_EQ(hal::allowedRates("[ 0 4000 48000 fast ]"), (std::vector<Float64>{48000}));
  // An empty list and a null value give the same result, so callers cannot tell them apart.
  EXPECT_TRUE(hal::allowedRates("[]").empty());
  EXPECT_TRUE(hal::allowedRates(nullptr).empty());
}

}  // namespace
