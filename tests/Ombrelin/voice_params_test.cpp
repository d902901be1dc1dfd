/*
 * Checks the voice parameters as a value: defaults, equality, the record handed to the signal
 * processing, random draws, the four-digit tag and the JSON form, alone and in lists of saved
 * voices. Much of it rests on comparing floats by bit pattern, because a stored voice has to come
 * back exactly for its equality and tag to hold. The helpers at the top do that comparison and
 * count digits without using the encoder, so the number tests have something independent to
 * measure it against. Encoding and decoding return optionals, and the tests treat a refusal as a
 * result of its own, distinct from an empty list.
 */
#include "VoiceParams.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>

// Readable failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Tells -0.0f from 0.0f, which compare equal as floats.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Turns a refused encoding into text that no JSON can match, so a comparison fails with a readable
// message.
std::string text(const std::optional<QByteArray>& data) {
  return data ? data->toStdString() : std::string("<encoding failed>");
}

// Stricter than the equality operator, which accepts zeros of either sign as the same. The sizes
// are asserted first because the loop indexes both shapes; that assertion leaves only this helper,
// not the calling test.
void expectBitIdentical(const VoiceParams& a, const VoiceParams& b) {
  EXPECT_EQ(bits(a.pitch), bits(b.pitch));
  EXPECT_EQ(bits(a.formant), bits(b.formant));
  EXPECT_EQ(bits(a.scramble), bits(b.scramble));
  EXPECT_EQ(bits(a.flatten), bits(b.flatten));
  EXPECT_EQ(bits(a.drift), bits(b.drift));
  EXPECT_EQ(bits(a.tilt), bits(b.tilt));
  ASSERT_EQ(a.shape.size(), b.shape.size());
  for (size_t i = 0; i < a.shape.size(); ++i) EXPECT_EQ(bits(a.shape[i]), bits(b.shape[i])) << "shape " << i;
  EXPECT_EQ(a.natural, b.natural);
}

// The fewest significant digits (1-9) whose %g text reads back to f: an oracle
// independent of the writer under test.
int fewestDigits(float f) {
  // Tries 1 digit, then 2 and so on: 3.1f prints as "3", which reads back as another float, then
  // as "3.1", which fits, so the answer is 2. Nine digits are enough for any finite float, and 99
  // marks a value that did not read back.
  for (int digits = 1; digits <= 9; ++digits) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*g", digits, double(f));
    if (bits(std::strtof(buffer, nullptr)) == bits(f)) return digits;
  }
  return 99;
}

// Counts the digits that carry value, without sign, leading zeros or exponent: "-1.50e-7" is cut
// to "-1.50", then to "-1.5", and gives 2.
int significantDigits(const std::string& number) {
  // Without an exponent the search returns npos, and substr then takes the whole number.
  std::string mantissa = number.substr(0, number.find_first_of("eE"));
  // Zeros at the end are dropped here only after a decimal point. Those of an integer are part of
  // the magnitude and are handled once the digits are counted.
  if (mantissa.find('.') != std::string::npos) {
    while (!mantissa.empty() && mantissa.back() == '0') mantissa.pop_back();
  }
  int count = 0;
  bool leading = true;
  for (char c : mantissa) {
    if (c < '0' || c > '9') continue;
    if (c == '0' && leading) continue;
    leading = false;
    ++count;
  }
  // Trailing zeros of an integer mantissa ("100") are not significant either.
  if (mantissa.find('.') == std::string::npos) {
    // "100" has counted 3 and goes down to 1.
    for (auto it = mantissa.rbegin(); it != mantissa.rend() && *it == '0' && count > 1; ++it) --count;
  }
  // Zero has only leading zeros and would count 0. One digit matches what fewestDigits gives for
  // it.
  return std::max(count, 1);
}

}  // namespace

// These numbers are relied on elsewhere: the tag 1745 and the literal JSON in the tests below both
// follow from them, so a changed default changes those too. Tilt is compared by bits to pin a
// positive zero.
TEST(VoiceParams, DefaultVoice) {
  const VoiceParams v;
  EXPECT_EQ(v.pitch, 4.0f);
  EXPECT_EQ(v.formant, 3.1f);
  EXPECT_EQ(v.scramble, 0.7f);
  EXPECT_EQ(v.shape, (std::vector<float>{0.8f, -0.6f, 0.4f}));
  EXPECT_EQ(v.flatten, 0.45f);
  EXPECT_EQ(v.drift, 0.7f);
  EXPECT_EQ(bits(v.tilt), bits(0.0f));
  EXPECT_FALSE(v.natural.has_value());
}

// Each entry changes one thing in a fresh copy, down to a single float step in pitch and a tilt of
// 1e-30, so there is no tolerance. A natural id that is present but empty also differs from an
// absent one.
TEST(VoiceParams, EqualityIsExactOverEveryField) {
  const VoiceParams base;
  EXPECT_EQ(base, VoiceParams());
  const std::vector<std::pair<const char*, std::function<void(VoiceParams&)>>> changes = {
      {"pitch by one ulp", [](VoiceParams& v) { v.pitch = std::nextafter(v.pitch, 10.0f); }},
      {"formant", [](VoiceParams& v) { v.formant = 3.0f; }},
      {"scramble", [](VoiceParams& v) { v.scramble = 0.71f; }},
      {"flatten", [](VoiceParams& v) { v.flatten = 0.46f; }},
      {"drift", [](VoiceParams& v) { v.drift = 0.6f; }},
      {"tilt", [](VoiceParams& v) { v.tilt = 1e-30f; }},
      {"shape element", [](VoiceParams& v) { v.shape[2] = 0.41f; }},
      {"shape longer", [](VoiceParams& v) { v.shape.push_back(0.0f); }},
      {"shape shorter", [](VoiceParams& v) { v.shape.pop_back(); }},
      {"natural empty", [](VoiceParams& v) { v.natural = QString(); }},
      {"natural set", [](VoiceParams& v) { v.natural = "ab"; }},
  };
  for (const auto& [what, change] : changes) {
    VoiceParams changed = base;
    change(changed);
    EXPECT_NE(changed, base) << what;
  }
}

TEST(VoiceParams, DspRecord) {
  // Every scalar gets its own value, so two fields swapped in the copy would show.
  VoiceParams v;
  v.pitch = -4.5f;
  v.formant = 2.75f;
  v.flatten = 0.31f;
  v.drift = 0.92f;
  v.tilt = -1.25f;
  struct Case {
    std::vector<float> shape;
    float s0, s1, s2;
  };
  // The shape can have any length, but the record has three slots. Missing elements become 0 and a
  // fourth is dropped.
  const Case cases[] = {
      {{}, 0, 0, 0},
      {{0.5f}, 0.5f, 0, 0},
      {{0.5f, -0.25f}, 0.5f, -0.25f, 0},
      {{0.8f, -0.6f, 0.4f}, 0.8f, -0.6f, 0.4f},
      {{1, 2, 3, 4}, 1, 2, 3},
  };
  for (const auto& c : cases) {
    v.shape = c.shape;
    for (bool bypass : {false, true}) {
      SCOPED_TRACE(testing::Message() << "shape size " << c.shape.size() << " bypass " << bypass);
      const ScramblerParams p = v.dsp(bypass);
      EXPECT_EQ(p.pitch, -4.5f);
      EXPECT_EQ(p.formant, 2.75f);
      EXPECT_EQ(p.shape0, c.s0);
      EXPECT_EQ(p.shape1, c.s1);
      EXPECT_EQ(p.shape2, c.s2);
      EXPECT_EQ(p.tilt, -1.25f);
      EXPECT_EQ(p.flatten, 0.31f);
      EXPECT_EQ(p.drift, 0.92f);
      // Bypass is passed on as a number, and the other fields are filled in just the same when it
      // is set.
      EXPECT_EQ(p.bypass, bypass ? 1 : 0);
    }
  }
}

TEST(VoiceParams, DspScrambleIsTheFloatProduct) {
  const ScramblerParams p = VoiceParams().dsp(false);
  EXPECT_EQ(bits(p.scramble), bits(0.7f * 0.15f));
  // The double literal is the exact value of the float product. Multiplying in double and rounding
  // afterwards could differ in the last bit.
  EXPECT_EQ(double(p.scramble), 0.10500000417232513);
  // Values outside 0 to 1 are scaled like the rest and not clamped: -2 gives about -0.3.
  for (float scramble : {0.0f, 0.55f, 1.0f, 3.3f, -2.0f}) {
    VoiceParams v;
    v.scramble = scramble;
    EXPECT_EQ(bits(v.dsp(true).scramble), bits(scramble * 0.15f)) << scramble;
  }
}

TEST(VoiceParams, RandomVoicesStayInTheirRanges) {
  struct Range {
    const char* name;
    float lower, upper, seenMin, seenMax;
  };
  // The seen limits start far outside on the wrong side, so the first draw replaces both.
  Range ranges[] = {
      {"|pitch|", 3.0f, 5.5f, 1e9f, -1e9f},  {"|formant|", 2.5f, 4.4f, 1e9f, -1e9f},
      {"scramble", 0.55f, 1.0f, 1e9f, -1e9f}, {"shape", -1.0f, 1.0f, 1e9f, -1e9f},
      {"flatten", 0.3f, 0.6f, 1e9f, -1e9f},   {"drift", 0.5f, 1.0f, 1e9f, -1e9f},
      {"tilt", -2.0f, 2.0f, 1e9f, -1e9f},
  };
  int positive = 0;
  std::set<QString> tags;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    const VoiceParams v = VoiceParams::random();
    ASSERT_EQ(v.shape.size(), 3u);
    ASSERT_FALSE(v.natural.has_value());
    // Pitch keeps at least 3 semitones away from zero on either side, so a drawn voice is clearly
    // shifted.
    ASSERT_FALSE(v.pitch > -3.0f && v.pitch < 3.0f) << v.pitch;
    // Formant follows the direction of pitch; a voice goes up in both or down in both.
    ASSERT_EQ(std::signbit(v.pitch), std::signbit(v.formant)) << v.pitch << " " << v.formant;
    positive += v.pitch > 0;
    tags.insert(v.tag());
    // The rows must stay in the order of the ranges above, since both are read with the same
    // index. Only the shape row, index 3, uses its three columns; the others have one value and
    // zeros that are not looked at.
    const float values[][3] = {{std::fabs(v.pitch)},
                               {std::fabs(v.formant)},
                               {v.scramble},
                               {v.shape[0], v.shape[1], v.shape[2]},
                               {v.flatten},
                               {v.drift},
                               {v.tilt}};
    for (size_t r = 0; r < std::size(ranges); ++r) {
      for (int k = 0; k < (r == 3 ? 3 : 1); ++k) {
        const float x = values[r][k];
        ASSERT_GE(x, ranges[r].lower) << ranges[r].name;
        ASSERT_LE(x, ranges[r].upper) << ranges[r].name;
        ranges[r].seenMin = std::min(ranges[r].seenMin, x);
        ranges[r].seenMax = std::max(ranges[r].seenMax, x);
      }
    }
  }
  // Both signs, and the whole of every range is used (a fair coin and uniform draws).
  EXPECT_GT(positive, kDraws * 45 / 100);
  // A fair coin gives about 10000 positives with a standard deviation near 71, so the limits of
  // 9000 and 11000 lie some 14 deviations away and chance will not trip them.
  EXPECT_LT(positive, kDraws * 55 / 100);
  for (const auto& r : ranges) {
    const float span = r.upper - r.lower;
    // Some draw must fall in the outer hundredth at each end. For pitch that means below 3.025 and
    // above 5.475.
    EXPECT_LT(r.seenMin, r.lower + 0.01f * span) << r.name;
    EXPECT_GT(r.seenMax, r.upper - 0.01f * span) << r.name;
  }
  // Evenly spread tags would give around 17200 different ones, so the limit leaves plenty of room
  // while still catching a hash that clusters.
  EXPECT_GT(tags.size(), 10000u);  // 20000 draws over 65536 tags
}

// The tag names an unsaved voice and picks its catalogue entry. The literal values pin the hash,
// because another one would rename voices people already use.
TEST(VoiceParams, Tag) {
  VoiceParams withNatural;
  withNatural.natural = "ab";
  VoiceParams emptyShape;
  emptyShape.shape.clear();
  VoiceParams negativeZero;
  negativeZero.tilt = -0.0f;
  VoiceParams fourthElement;
  fourthElement.shape.push_back(0.0f);
  VoiceParams emptyNatural;
  emptyNatural.natural = QString();

  EXPECT_EQ(VoiceParams().tag(), "1745");
  EXPECT_EQ(withNatural.tag(), "DB4A");
  EXPECT_EQ(emptyShape.tag(), "3051");
  // Bit patterns are hashed, so an element the engine ignores still counts.
  EXPECT_NE(fourthElement.tag(), "1745");
  // A sign bit only reaches the upper bits of the hash, above the 16 printed.
  EXPECT_EQ(negativeZero.tag(), "1745");
  // An empty id adds no bytes, so it hashes like an absent one.
  EXPECT_EQ(emptyNatural.tag(), "1745");

  // Exactly four upper-case hex digits, so a small hash has to keep its leading zeros.
  for (int i = 0; i < 200; ++i) {
    const QString tag = VoiceParams::random().tag();
    ASSERT_EQ(tag.size(), 4);
    for (QChar c : tag) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << tag.toStdString();
  }
}

TEST(VoiceParamsJson, EncodesKeysInOrderAndLeavesOutAnAbsentNatural) {
  // The exact text is compared, so key order and number format are pinned along with the values.
  // Whole numbers carry no fraction: 4 and not 4.0.
  EXPECT_EQ(text(VoiceParams().encodeJson()),
            R"({"pitch":4,"formant":3.1,"scramble":0.7,"shape":[0.8,-0.6,0.4],"flatten":0.45,"drift":0.7,"tilt":0})");
  VoiceParams v;
  // The quotes inside the id have to be escaped, and the empty shape is still written, because the
  // decoder needs its key.
  v.natural = "p225 \"quoted\"";
  v.shape = {};
  EXPECT_EQ(text(v.encodeJson()),
            R"({"pitch":4,"formant":3.1,"scramble":0.7,"shape":[],"flatten":0.45,"drift":0.7,"tilt":0,)"
            R"("natural":"p225 \"quoted\""})");
}

TEST(VoiceParamsJson, Decoding) {
  struct Case {
    const char* json;
    bool decodes;
  };
  // The first case is complete, and most others change one thing in it. The seven parameters are
  // required and must have the right type, with no conversion from strings or booleans. Natural
  // may be absent or null but not a number, and unknown keys are ignored.
  const Case cases[] = {
      {R"({"pitch":1,"formant":1,"scramble":0.5,"shape":[],"flatten":0,"drift":0,"tilt":0})", true},
      {R"({"pitch":1,"formant":1,"scramble":0.5,"shape":[],"flatten":0,"drift":0})", false},
      {R"({"formant":1,"scramble":0.5,"shape":[],"flatten":0,"drift":0,"tilt":0})", false},
      {R"({"pitch":1,"formant":1,"scramble":0.5,"flatten":0,"drift":0,"tilt":0})", false},
      {R"({"pitch":1,"formant":1,"scramble":0.5,"shape":[],"flatten":0,"drift":0,"tilt":"0"})", false},
      {R"({"pitch":true,"formant":1,"scramble":0.5,"shape":[],"flatten":0,"drift":0,"tilt":0})", false},
      {R"({"pitch":null,"formant":1,"scramble":0.5,"shape":[],"flatten":0,"drift":0,"tilt":0})", false},
      {R"({"pitch":1,"formant":1,"scramble":0.5,"shape":0.3,"flatten":0,"drift":0,"tilt":0})", false},
      {R"({"pitch":1,"formant":1,"scramble":0.5,"shape":[1,"2"],"flatten":0,"drift":0,"tilt":0})", false},
      {R"({"pitch":1,"formant":1,"scramble":0.5,"shape":[],"flatten":0,"drift":0,"tilt":0,"natural":7})", false},
      {R"({"pitch":1,"formant":1,"scramble":0.5,"shape":[],"flatten":0,"drift":0,"tilt":0,"natural":null})", true},
      {R"({"pitch":1,"formant":1,"scramble":0.5,"shape":[],"flatten":0,"drift":0,"tilt":0,"extra":{"a":[1]}})", true},
      {R"([1,2,3])", false},
      {R"({"pitch":1,"formant":1,)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VoiceParams::decodeJson(QByteArray(c.json)).has_value(), c.decodes) << c.json;
  }

  // The keys come in another order here, and the shape is longer than the record for signal
  // processing can take, yet it is kept in full. The numbers were picked to be exact in binary, so
  // plain equality works.
  const auto plain = VoiceParams::decodeJson(
      R"({"tilt":-1.5,"extra":1,"drift":0.25,"flatten":0.5,"shape":[1,2,3,4,5],"scramble":0.5,"formant":-2,"pitch":3,"natural":"ab"})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->pitch, 3.0f);
  EXPECT_EQ(plain->formant, -2.0f);
  EXPECT_EQ(plain->scramble, 0.5f);
  EXPECT_EQ(plain->shape, (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ(plain->flatten, 0.5f);
  EXPECT_EQ(plain->drift, 0.25f);
  EXPECT_EQ(plain->tilt, -1.5f);
  EXPECT_EQ(plain->natural, QString("ab"));
  const auto nullNatural = VoiceParams::decodeJson(
      R"({"pitch":1,"formant":1,"scramble":0.5,"shape":[],"flatten":0,"drift":0,"tilt":0,"natural":null})");
  ASSERT_TRUE(nullNatural.has_value());
  EXPECT_FALSE(nullNatural->natural.has_value());
}

TEST(VoiceParamsJson, FloatsSurviveBitForBit) {
  std::vector<VoiceParams> voices;
  for (int i = 0; i < 500; ++i) voices.push_back(VoiceParams::random());
  // Gathers the values that lose bits most easily: the largest and smallest magnitudes,
  // subnormals, a negative zero and numbers that need many digits.
  VoiceParams extremes;
  extremes.pitch = FLT_MAX;
  extremes.formant = -FLT_MAX;
  extremes.scramble = std::numeric_limits<float>::denorm_min();
  extremes.flatten = FLT_MIN;
  extremes.drift = -0.0f;
  // This literal lies halfway between two floats and is rounded to 16777216 before the encoder
  // sees it.
  extremes.tilt = 16777217.0f;
  extremes.shape = {0.1f, 1e-38f, -3.4e38f, 1.0f / 3.0f, std::nextafter(1.0f, 2.0f), 123456789.0f};
  // The literal is split so that the digit 1 is not read as part of the hex escape. The "-0"
  // inside the id checks that text resembling a number is left as it is.
  extremes.natural = QString::fromUtf8("v\xc3\xa9" "1 -0");
  voices.push_back(extremes);
  for (const auto& v : voices) {
    const auto data = v.encodeJson();
    ASSERT_TRUE(data.has_value());
    const auto back = VoiceParams::decodeJson(*data);
    ASSERT_TRUE(back.has_value()) << data->toStdString();
    // The helper's messages name the field but not the voice, so the JSON is added to them.
    SCOPED_TRACE(data->toStdString());
    expectBitIdentical(v, *back);
  }
}

TEST(VoiceParamsJson, NumbersAreWrittenInTheirShortestForm) {
  std::vector<float> samples = {0.1f,    0.7f,    3.1f,   -0.6f,  1e-45f, FLT_MIN, FLT_MAX, 16777216.0f,
                                1.0e10f, 1.4344e10f, 5e-7f, 0.45f, 100.0f, 1.5e-5f, 2.5f,  123456.79f};
  // The fixed seed repeats the same samples on every run. Random bit patterns, unlike uniform
  // draws, spread over the whole range of exponents.
  std::mt19937 rng(7);
  for (int i = 0; i < 50000; ++i) {
    const float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    // NaN and infinities are skipped because encodeJson refuses them.
    if (std::isfinite(f)) samples.push_back(f);
  }
  for (float f : samples) {
    VoiceParams v;
    v.shape = {f};
    const auto data = v.encodeJson();
    ASSERT_TRUE(data.has_value());
    const std::string json = data->toStdString();
    // Nine is the length of the searched text, so start is the first character of the number,
    // which runs up to the closing bracket.
    const size_t start = json.find("\"shape\":[") + 9;
    const std::string number = json.substr(start, json.find(']', start) - start);
    ASSERT_EQ(bits(std::strtof(number.c_str(), nullptr)), bits(f)) << number;
    // Never longer than the exponent form with the fewest digits that read back;
    // a fraction or exponent carries exactly those digits (an integer-valued
    // float may instead be written out in full when that is no longer).
    char exponentForm[64];
    // One digit stands before the point in this form, hence the minus 1. For 0.1f it gives
    // "1e-01", 5 characters, and "0.1" with 3 is within the limit.
    std::snprintf(exponentForm, sizeof exponentForm, "%.*e", fewestDigits(f) - 1, double(f));
    ASSERT_LE(number.size(), std::strlen(exponentForm)) << number << " vs " << exponentForm;
    if (number.find_first_of(".e") != std::string::npos) {
      ASSERT_EQ(significantDigits(number), fewestDigits(f)) << number;
    }
  }
}

TEST(VoiceParamsJson, NonFiniteAndOutOfRangeValuesAreRefused) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  // JSON has no way to write these values. One of them anywhere refuses the whole voice, even in a
  // fourth shape element that the signal processing ignores, and one such voice refuses the whole
  // list.
  for (float value : bad) {
    VoiceParams v;
    v.tilt = value;
    EXPECT_FALSE(v.encodeJson().has_value()) << value;
    VoiceParams inShape;
    inShape.shape.push_back(value);
    EXPECT_FALSE(inShape.encodeJson().has_value()) << value;
    EXPECT_FALSE(SavedVoice::encodeList({SavedVoice::create("x", inShape)}).has_value()) << value;
  }

  const std::string prefix = R"({"pitch":1,"formant":1,"scramble":0.5,"shape":[],"flatten":0,"drift":0,"tilt":)";
  // The numbers run from just above the largest float to one too large even for a double, and the
  // long integer is 2 to the power of 128. The last two are not JSON numbers.
  const char* outOfRange[] = {"1e39", "-1e39", "3.5e38", "3.4028236e38", "1e400",
                              "340282366920938463463374607431768211456", "NaN", "Infinity"};
  for (const char* number : outOfRange) {
    EXPECT_FALSE(VoiceParams::decodeJson(QByteArray::fromStdString(prefix + number + "}")).has_value()) << number;
  }
  // This text is slightly above the exact value of FLT_MAX but rounds to it, so it must be
  // accepted. A plain comparison in double against FLT_MAX would turn it away.
  const auto largest = VoiceParams::decodeJson(QByteArray::fromStdString(prefix + "3.4028235e+38}"));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->tilt, FLT_MAX);
}

TEST(VoiceParamsJson, NegativeZeroFromAnotherWriterKeepsItsSign) {
  // A reader that takes -0 for an integer loses the sign, and with it the bit pattern. The zeros
  // appear before a comma, a space and an exponent, while the -0 in the exponents and in the
  // natural id must not be touched.
  const auto v = VoiceParams::decodeJson(
      R"({"pitch":-0,"formant":-0.0,"scramble":0,"shape":[-0, -0e0,0,1e-0,2E-0],"flatten":-0 ,"drift":0,"tilt":-0,"natural":"-0"})");
  ASSERT_TRUE(v.has_value());
  for (float f : {v->pitch, v->formant, v->shape[0], v->shape[1], v->flatten, v->tilt}) EXPECT_TRUE(std::signbit(f));
  for (float f : {v->scramble, v->shape[2], v->drift}) EXPECT_FALSE(std::signbit(f));
  EXPECT_EQ(v->natural, QString("-0"));
  EXPECT_EQ(v->shape[3], 1.0f);  // an exponent of -0 is left alone
  EXPECT_EQ(v->shape[4], 2.0f);
}

TEST(SavedVoice, CreateGivesAFreshUpperCaseUuid) {
  std::set<QString> ids;
  for (int i = 0; i < 50; ++i) {
    const SavedVoice voice = SavedVoice::create("Work", VoiceParams());
    // 32 hex digits and 4 hyphens make 36 characters, which leaves no room for braces around the
    // id.
    ASSERT_EQ(voice.id.size(), 36);
    EXPECT_EQ(voice.id, voice.id.toUpper());
    EXPECT_EQ(voice.id.count('-'), 4);
    EXPECT_EQ(voice.name, "Work");
    ids.insert(voice.id);
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST(SavedVoice, ListJsonForm) {
  VoiceParams second = VoiceParams::random();
  second.natural = "p300";
  const std::vector<SavedVoice> voices = {
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "Acme Corp", VoiceParams()},
      {"00000000-0000-4000-8000-000000000001", QString::fromUtf8("Caf\xc3\xa9"), second},
  };
  const auto data = SavedVoice::encodeList(voices);
  ASSERT_TRUE(data.has_value());
  // Pins the order of id, name and params, with the voice nested as an object.
  EXPECT_TRUE(data->startsWith(R"([{"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":"Acme Corp","params":{"pitch":4,)"))
      << data->toStdString();
  const auto back = SavedVoice::decodeList(*data);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, voices);
  // The list comparison above would accept a zero of the wrong sign, so the random voice is
  // checked by bits as well.
  expectBitIdentical((*back)[1].params, second);

  const auto empty = SavedVoice::decodeList("[]");
  // An empty list is a valid result and differs from a failed read, which gives no value.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(text(SavedVoice::encodeList({})), "[]");

  // An id that could not be read back would lose the whole list: refused.
  EXPECT_FALSE(SavedVoice::encodeList({voices[0], {"not-a-uuid", "Bad", VoiceParams()}}).has_value());
  // Ids are put into upper case on writing too, so both directions settle on one spelling.
  const auto lowerCase = SavedVoice::encodeList({{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "A", VoiceParams()}});
  ASSERT_TRUE(lowerCase.has_value());
  EXPECT_TRUE(lowerCase->contains("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
}

TEST(SavedVoice, Decoding) {
  const std::string params = R"({"pitch":1,"formant":1,"scramble":0.5,"shape":[],"flatten":0,"drift":0,"tilt":0})";
  const std::string good = R"({"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","name":"A","params":)" + params + "}";
  struct Case {
    std::string json;
    bool decodes;
  };
  // Reading is all or nothing: one bad entry after a good one gives no list rather than a shorter
  // one. Two entries with the same id are accepted, an id in braces is not, and a single object
  // outside an array is refused.
  const Case cases[] = {
      {"[" + good + "]", true},
      {"[" + good + "," + good + "]", true},
      {R"([{"name":"A","params":)" + params + "}]", false},
      {R"([{"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","params":)" + params + "}]", false},
      {R"([{"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":"A"}])", false},
      {R"([{"id":"not-a-uuid","name":"A","params":)" + params + "}]", false},
      {R"([{"id":"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}","name":"A","params":)" + params + "}]", false},
      {R"([{"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":5,"params":)" + params + "}]", false},
      {"[" + good + R"(,{"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":"B","params":{"pitch":1}}])", false},
      {good, false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SavedVoice::decodeList(QByteArray::fromStdString(c.json)).has_value(), c.decodes) << c.json;
  }
  // A lower-case id is read and kept in the standard upper-case form.
  const auto list = SavedVoice::decodeList(QByteArray::fromStdString("[" + good + "]"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->at(0).id, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
}
