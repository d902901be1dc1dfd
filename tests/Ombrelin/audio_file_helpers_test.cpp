/*
 * Checks the helpers that write mono float WAV files and read audio files back as mono samples at
 * a requested rate. The tests generate sine tones, store them through the helper or directly
 * through libsndfile, and compare what the reader returns by bits, by level, or by frequency and
 * length where the rate was converted. Bad files and bad rates must end in an AudioFileError whose
 * text names the cause. Every test works in its own temporary folder.
 */
#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

#include "NeuralSelfTest.h"

namespace {

using ::testing::HasSubstr;

// The phase is computed from the index in double precision, so rounding errors do not add up over
// a long tone. The first sample is always 0.
std::vector<float> tone(double frequency, double rate, size_t count, float amplitude) {
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) {
    samples[i] = amplitude * float(std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
  }
  return samples;
}

// Writes interleaved frames with libsndfile directly, in any format, so the
// reader is checked against files it did not write itself.
void writeFile(const QString& path, int format, int rate, int channels, const std::vector<float>& interleaved) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(qPrintable(path), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  // A frame holds one sample per channel: 9600 values on 6 channels are 1600 frames.
  const sf_count_t frames = sf_count_t(interleaved.size()) / channels;
  ASSERT_EQ(sf_writef_float(file, interleaved.data(), frames), frames);
  sf_close(file);
}

// Frequency from upward zero crossings, away from the converter's edges.
double frequencyOf(const std::vector<float>& samples, double rate) {
  // A tenth is skipped at each end, 4800 of 48000 samples. For the tones measured here this also
  // keeps samples[i - 1] inside the vector.
  const size_t margin = samples.size() / 10;
  size_t first = 0, last = 0, crossings = 0;
  for (size_t i = margin; i + margin < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  // N crossings enclose N - 1 periods. A 440 Hz tone at 48000 has a period of about 109.09
  // samples, so 351 periods span about 38291 samples and give 440 again. Fewer than two crossings
  // enclose no period, and returning 0 avoids a division by zero.
  return crossings < 2 ? 0 : double(crossings - 1) * rate / double(last - first);
}

class AudioFileHelpersTest : public ::testing::Test {
 protected:
  // Only joins the names; the file need not exist, which the failure tests use.
  QString path(const char* name) const { return folder_.filePath(name); }
  QTemporaryDir folder_;
};

TEST_F(AudioFileHelpersTest, WritesMonoFloatWavThatReadsBackBitForBit) {
  std::vector<float> samples = tone(440, 48000, 4800, 0.8f);
  samples[10] = 1.5f;  // float files keep values beyond full scale
  // Far below the smallest step of an integer format, so it survives only if the samples are
  // stored as floats.
  samples[11] = -1e-30f;
  NeuralSelfTest::writeMono(samples, 48000, path("out.wav"));

  SF_INFO info{};
  SNDFILE* file = sf_open(qPrintable(path("out.wav")), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  sf_close(file);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.frames, 4800);

  // Read at the rate it was written with, so no conversion may touch the samples.
  const std::vector<float> back = NeuralSelfTest::readMono(path("out.wav"), 48000);
  ASSERT_EQ(back.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // Comparing bits is stricter than ==, which would accept -0.0 for 0.0.
    ASSERT_EQ(std::bit_cast<uint32_t>(back[i]), std::bit_cast<uint32_t>(samples[i])) << "sample " << i;
  }

  // No samples: a valid, empty file.
  NeuralSelfTest::writeMono({}, 16000, path("empty.wav"));
  EXPECT_TRUE(NeuralSelfTest::readMono(path("empty.wav"), 16000).empty());
}

TEST_F(AudioFileHelpersTest, ReadsAnyFormatAndAveragesItsChannels) {
  struct Case {
    const char* name;
    int format;
    int channels;
  };
  const Case cases[] = {
      {"pcm16-stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
      {"pcm24-6ch.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 6},
      {"stereo.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2},
      {"mono.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1},
  };
  const std::vector<float> voice = tone(300, 16000, 1600, 0.6f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The voice on the first channel, its inverse at a quarter on the second
    // (where there is one), silence elsewhere: the mean of the channels.
    std::vector<float> interleaved(voice.size() * size_t(c.channels), 0.0f);
    for (size_t i = 0; i < voice.size(); ++i) {
      interleaved[i * size_t(c.channels)] = voice[i];
      if (c.channels > 1) interleaved[i * size_t(c.channels) + 1] = -0.25f * voice[i];
    }
    writeFile(path(c.name), c.format, 16000, c.channels, interleaved);
    // The mean of v and -0.25v over all channels: 0.75 / 2 = 0.375 for stereo and 0.75 / 6 = 0.125
    // for six channels, where the four silent ones count too.
    const float gain = c.channels == 1 ? 1.0f : 0.75f / float(c.channels);

    const std::vector<float> mono = ScreeningSelfTest::readMono16k(path(c.name));
    ASSERT_EQ(mono.size(), voice.size());
    // One step of 16-bit audio is about 0.00003, so the tolerance covers the rounding of the file
    // format but no wrong gain.
    for (size_t i = 0; i < voice.size(); ++i) ASSERT_NEAR(mono[i], gain * voice[i], 1e-4) << "sample " << i;
  }
}

TEST_F(AudioFileHelpersTest, ConvertsTheRateKeepingPitchAndLength) {
  // Exactly one second of sound, so the expected length after conversion equals the target rate.
  NeuralSelfTest::writeMono(tone(440, 44100, 44100, 0.5f), 44100, path("a.wav"));
  const std::vector<float> at48 = NeuralSelfTest::readMono(path("a.wav"), 48000);
  EXPECT_NEAR(double(at48.size()), 48000, 1);
  EXPECT_NEAR(frequencyOf(at48, 48000), 440, 0.5);

  const std::vector<float> at16 = ScreeningSelfTest::readMono16k(path("a.wav"));
  EXPECT_NEAR(double(at16.size()), 16000, 1);
  EXPECT_NEAR(frequencyOf(at16, 16000), 440, 0.5);
  // Level is kept too, well inside the band.
  float peak = 0;
  // Leaves out 0.1 s at each end, where the converter's filter meets the silence outside the tone.
  for (size_t i = 1600; i + 1600 < at16.size(); ++i) peak = std::max(peak, std::abs(at16[i]));
  EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST_F(AudioFileHelpersTest, FailuresThrowNamingTheFile) {
  // Returns the error's text. Only AudioFileError is caught, so another exception type fails the
  // test, and the fallback text contains none of the expected parts.
  const auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const AudioFileError& error) {
      return error.what();
    }
    return "<nothing thrown>";
  };
  EXPECT_THAT(message([&] { NeuralSelfTest::readMono(path("missing.wav"), 48000); }),
              HasSubstr(path("missing.wav").toStdString()));

  QFile text(path("notes.wav"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("These are not samples, whatever the name says.\n");
  text.close();
  EXPECT_THAT(message([&] { NeuralSelfTest::readMono(path("notes.wav"), 48000); }), HasSubstr("notes.wav"));

  // A truncated header is not a WAV file either.
  NeuralSelfTest::writeMono(tone(440, 48000, 480, 0.5f), 48000, path("whole.wav"));
  QFile whole(path("whole.wav"));
  ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
  QFile cut(path("cut.wav"));
  ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
  // Twenty bytes cover the RIFF header and the start of the format chunk, but end before the
  // channel count and the rate.
  cut.write(whole.read(20));
  cut.close();
  EXPECT_THAT(message([&] { NeuralSelfTest::readMono(path("cut.wav"), 48000); }), HasSubstr("cut.wav"));

  // The writer is not expected to create missing folders.
  EXPECT_THAT(message([&] { NeuralSelfTest::writeMono({}, 48000, path("no/such/folder/out.wav")); }),
              HasSubstr("out.wav"));
  // Zero, negative, fractional and not-a-number. NAN needs its own case because every ordered
  // comparison with it is false, so a plain test for rate <= 0 would let it pass.
  for (double rate : {0.0, -48000.0, 44100.5, double(NAN)}) {
    EXPECT_THAT(message([&] { NeuralSelfTest::writeMono({}, rate, path("rate.wav")); }), HasSubstr("sample rate"))
        << rate;
    // This file is known to be complete, so only the rate can be the reason for the error.
    EXPECT_THAT(message([&] { NeuralSelfTest::readMono(path("whole.wav"), rate); }), HasSubstr("sample rate"))
        << rate;
  }
}

}  // namespace
