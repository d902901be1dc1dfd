// The shipped "Voices" folder as the catalogue reads it: every format and
// invariant the screening and the neural voice rely on, and previews that play.
// Test needs: models
#include <gtest/gtest.h>

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "AVFoundation/AVAudioFile.h"
#include "NaturalVoices.h"

namespace {

TEST(VoiceCatalogueData, GalleryCandidatesFingerprintsAndVectorsHoldTogether) {
  ASSERT_TRUE(NaturalVoices::directory().has_value());
  const auto& gallery = NaturalVoices::defaultGallery();
  const auto& candidates = NaturalVoices::candidates();
  const auto& fingerprints = NaturalVoices::fingerprints();
  ASSERT_FALSE(gallery.empty());
  ASSERT_FALSE(candidates.empty());
  const auto n = static_cast<qint64>(candidates.size());

  // Candidate rows are a permutation of 0 ... N - 1, ids unique file-safe names.
  std::set<qint64> rows;
  std::set<QString> ids;
  for (const auto& candidate : candidates) {
    EXPECT_TRUE(candidate.row >= 0 && candidate.row < n) << candidate.row;
    EXPECT_TRUE(rows.insert(candidate.row).second) << "row " << candidate.row << " twice";
    EXPECT_TRUE(NaturalVoices::isValidId(candidate.id) && ids.insert(candidate.id).second) << qPrintable(candidate.id);
  }

  // Exactly two unit-length fingerprints per candidate, and they tell voices apart.
  ASSERT_EQ(static_cast<qint64>(fingerprints.size()), 384 * n);
  double closest = -1;
  for (qint64 v = 0; v < 2 * n; ++v) {
    const float* a = fingerprints.data() + 192 * v;
    EXPECT_TRUE(std::all_of(a, a + 192, [](float x) { return std::isfinite(x); }));
    EXPECT_NEAR(std::inner_product(a, a + 192, a, 0.0), 1.0, 1e-4) << "vector " << v;
    // A voice replaces its reader's envelope, so the low and the high reader's
    // fingerprints of one row agree closely; different rows must not.
    for (qint64 w = v + 1; w < 2 * n; ++w) {
      if (w / 2 == v / 2) continue;
      closest = std::max(closest, std::inner_product(a, a + 192, fingerprints.data() + 192 * w, 0.0));
    }
  }
  EXPECT_LT(closest, 0.99);

  // A whole number of target vectors, one for every row the catalogue names.
  const auto vectors = NaturalVoices::vectorsURL();
  ASSERT_TRUE(vectors.has_value());
  const qint64 bytes = QFileInfo(*vectors).size();
  ASSERT_EQ(bytes % (2048 * 4), 0);
  const qint64 vectorRows = bytes / (2048 * 4);
  EXPECT_GE(vectorRows, 1);
  EXPECT_GE(vectorRows, n);

  // Every default voice is a candidate's row, with a name, a description and its own id.
  std::set<QString> galleryIds;
  for (const auto& voice : gallery) {
    SCOPED_TRACE(voice.id.toStdString());
    EXPECT_TRUE(rows.contains(voice.index));
    EXPECT_LT(voice.index, vectorRows);
    EXPECT_TRUE(NaturalVoices::isValidId(voice.id) && galleryIds.insert(voice.id).second);
    EXPECT_FALSE(voice.name.isEmpty());
    EXPECT_FALSE(voice.description.isEmpty());
  }
  EXPECT_NO_THROW(NaturalVoices::checkScreeningData());
}

TEST(VoiceCatalogueData, EveryDefaultVoiceHasAPreviewThatDecodes) {
  for (const auto& voice : NaturalVoices::defaultGallery()) {
    SCOPED_TRACE(voice.id.toStdString());
    const auto url = NaturalVoices::previewURL(voice.id);
    ASSERT_TRUE(url.has_value());
    EXPECT_TRUE(url->endsWith(voice.id + ".m4a"));
    const auto samples = AVAudioFile::readFloat(url->toStdString(), 16000, 1);
    EXPECT_GT(samples.size(), 3u * 16000);
    EXPECT_LT(samples.size(), 30u * 16000);
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    // Peak-normalised to 0.7 before encoding; AAC moves peaks a little.
    EXPECT_GT(peak, 0.6f);
    EXPECT_LT(peak, 0.9f);
  }
}

}  // namespace
