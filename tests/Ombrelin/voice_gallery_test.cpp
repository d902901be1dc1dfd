// The natural-voice gallery: the catalogue or the personal voices with the
// one in use marked, selection, previews one at a time and never during a
// call, the callout, the redo row, the download row while the model is
// missing and the footer's words; previews that are missing or unreadable.
// Test needs: plugin-bundle
#include <QAccessible>
#include <QDir>
#include <QFile>

#include "Buttons.h"
#include "Layout.h"
#include "NaturalModel.h"
#include "NaturalVoiceDownloadRow.h"
#include "NaturalVoices.h"
#include "PageScreenshots.h"
#include "PanelTestSupport.h"
#include "SpeakerModel.h"
#include "TextLabel.h"
#include "VoiceGallery.h"
#include "VoicePreviewPlayer.h"

namespace {

using panel_test::PanelFixture;
using Page = PanelNavigation::Page;

const char* const kDownloadFooter =
    "Download the natural voice above to use these voices in calls. Until then, calls use Efficient.";

// What assistive technology is told: the voice in use is selected.
bool spokenSelected(QWidget* w) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  return a && a->state().selected;
}

class VoiceGalleryTest : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    uninstall();
    gallery = show(new VoiceGallery(*engine, nav));
  }
  void TearDown() override {
    UserDefaults::standard().removeObject(QStringLiteral("personalGallery"));
    QDir(NaturalVoices::previewsFolder()).removeRecursively();
    uninstall();
    PanelFixture::TearDown();
  }
  // The CPU model's marker and the speaker model: what the gallery reads.
  static void install() {
    QDir().mkpath(NaturalModel::modelsFolder());
    QFile marker(NaturalModel::marker());
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write("2");
    marker.close();
    QDir().mkpath(QString::fromStdString(SpeakerModel::packagePath().string()));
  }
  static void uninstall() { QDir(NaturalModel::modelsFolder()).removeRecursively(); }
  // Hidden and shown again: the gallery reads everything anew.
  void reshow() {
    gallery->hide();
    gallery->show();
  }
  // A finished voice setup, stored as the engine stores one.
  void finishSetup(const std::vector<std::pair<const char*, float>>& voices, bool previews = true) {
    VoiceSetup::Result result;
    for (const auto& [id, hide] : voices) {
      PersonalVoice v;
      v.id = QString::fromLatin1(id);
      v.name = QStringLiteral("Own ") + v.id;
      v.description = QStringLiteral("Tested on you");
      v.index = v.id.mid(1).toLongLong();
      v.hide = hide;
      result.voices.push_back(v);
      if (previews && v.id != "x4") result.previews[v.id] = std::vector<float>(8000, 0.1f);
    }
    engine->voiceSetup().onFinished(result);
  }
  const VoiceGallery::Row& row(const QString& id) {
    for (const auto& r : gallery->rows())
      if (r.id == id) return r;
    ADD_FAILURE() << "no row " << id.toStdString();
    return gallery->rows().front();
  }
  VoiceGallery* gallery = nullptr;
};

TEST_F(VoiceGalleryTest, TheCatalogueWithTheVoiceInUseAndTheDownloadFirst) {
  const auto& catalogue = NaturalVoices::defaultGallery();
  ASSERT_FALSE(catalogue.empty());
  ASSERT_EQ(gallery->rows().size(), catalogue.size());
  EXPECT_EQ(gallery->header()->title(), QStringLiteral("Voices"));
  for (size_t i = 0; i < catalogue.size(); ++i) {
    EXPECT_EQ(gallery->rows()[i].id, catalogue[i].id);
    EXPECT_EQ(gallery->rows()[i].select->selected(), engine->naturalVoice()->id == catalogue[i].id);
    EXPECT_EQ(gallery->rows()[i].select->accessibleName(), catalogue[i].name + ", " + catalogue[i].description);
    EXPECT_EQ(spokenSelected(gallery->rows()[i].select), gallery->rows()[i].select->selected());
  }
  // The model is missing: its download row heads the list and the footer asks for it.
  EXPECT_TRUE(gallery->downloadRow()->isVisible());
  EXPECT_EQ(gallery->footer()->text(), QString::fromUtf8(kDownloadFooter));
  EXPECT_FALSE(gallery->callout()->isVisible());
  page_screenshots::shoot(gallery, QStringLiteral("voice-gallery-download"));

  // Selecting a voice sets the current voice's natural voice.
  const QString other = catalogue.back().id;
  QTest::mouseClick(row(other).select, Qt::LeftButton);
  EXPECT_EQ(engine->voice().natural, other);
  EXPECT_TRUE(row(other).select->selected());
  EXPECT_FALSE(gallery->rows().front().select->selected());
  EXPECT_TRUE(spokenSelected(row(other).select));
  EXPECT_FALSE(spokenSelected(gallery->rows().front().select));
  const VoiceParams before = engine->voice();
  gallery->select(QStringLiteral("nobody"));
  EXPECT_EQ(engine->voice(), before);

  install();
  reshow();
  EXPECT_FALSE(gallery->downloadRow()->isVisible());
  EXPECT_TRUE(gallery->callout()->isVisible());
  EXPECT_EQ(gallery->footer()->text(),
            QStringLiteral("Previews are a sample sentence in each voice. Saved voices remember which one they use."));
  // The GPU's model missing: no download row, but calls would still use Efficient.
  engine->setNeuralProcessor(NeuralVoice::Processor::gpu);
  EXPECT_FALSE(gallery->downloadRow()->isVisible());
  EXPECT_EQ(gallery->footer()->text(), QString::fromUtf8(kDownloadFooter));
  engine->setNeuralProcessor(NeuralVoice::Processor::cpu);
  QTest::mouseClick(gallery->startButton(), Qt::LeftButton);
  EXPECT_EQ(nav.page(), Page::voiceSetup);
  page_screenshots::shoot(gallery, QStringLiteral("voice-gallery-catalogue"));
}

TEST_F(VoiceGalleryTest, PreviewsPlayOneAtATimeAndNeverDuringACall) {
  install();
  reshow();
  const auto& rows = gallery->rows();
  ASSERT_GE(rows.size(), 2u);
  ASSERT_TRUE(rows[0].preview && rows[1].preview);
  QTest::mouseClick(rows[0].preview, Qt::LeftButton);
  EXPECT_EQ(gallery->preview().playing(), rows[0].id);
  EXPECT_EQ(rows[0].preview->accessibleName(), QStringLiteral("Stop preview"));
  QTest::mouseClick(rows[1].preview, Qt::LeftButton);
  EXPECT_EQ(gallery->preview().playing(), rows[1].id);
  EXPECT_EQ(rows[0].preview->accessibleName(), "Preview " + rows[0].select->voice().name);
  EXPECT_EQ(rows[0].preview->toolTip(), "Preview " + rows[0].select->voice().name);
  QTest::mouseClick(rows[1].preview, Qt::LeftButton);
  EXPECT_FALSE(gallery->preview().playing());

  QTest::mouseClick(rows[0].preview, Qt::LeftButton);
  ASSERT_TRUE(gallery->preview().playing());
  engine->setPreviewState(DriverState::installed, true);  // a call starts
  ASSERT_TRUE(engine->running());
  EXPECT_FALSE(gallery->preview().playing());
  for (const auto& r : rows) {
    EXPECT_FALSE(r.preview->isEnabled());
    EXPECT_EQ(r.preview->toolTip(),
              QStringLiteral("Previews are off during a call, so they can’t leak into your microphone."));
  }
  EXPECT_FALSE(gallery->startButton()->isEnabled());
  EXPECT_EQ(gallery->calloutCaption()->text(), QStringLiteral("Available after your call."));
  EXPECT_EQ(gallery->footer()->text(), QStringLiteral("Pick a voice to switch the call to it right away."));
  QTest::mouseClick(rows[1].select, Qt::LeftButton);  // switching still works
  EXPECT_EQ(engine->voice().natural, rows[1].id);
  page_screenshots::shoot(gallery, QStringLiteral("voice-gallery-during-call"));
  engine->setPreviewState(DriverState::installed, false);
  EXPECT_TRUE(rows[0].preview->isEnabled());
  // Leaving the page stops a preview too.
  QTest::mouseClick(rows[0].preview, Qt::LeftButton);
  gallery->hide();
  EXPECT_FALSE(gallery->preview().playing());
}

TEST_F(VoiceGalleryTest, AFinishedSetupBringsThePersonalVoices) {
  install();
  reshow();
  finishSetup({{"x4", 0.3f}, {"x3", 0.1f}});
  ASSERT_EQ(gallery->rows().size(), 2u);
  EXPECT_EQ(gallery->header()->title(), QStringLiteral("Your voices"));
  EXPECT_EQ(row("x3").select->voice().name, QStringLiteral("Own x3"));
  EXPECT_TRUE(row("x3").select->selected());  // the one that hides best
  EXPECT_FALSE(gallery->callout()->isVisible());
  EXPECT_TRUE(gallery->redoRow()->isVisible());
  EXPECT_EQ(gallery->footer()->text(), QStringLiteral("Tested on your voice. Previews are your own words in each voice."));
  // Without a preview sound there is no preview button.
  EXPECT_FALSE(row("x4").preview);
  ASSERT_TRUE(row("x3").preview);
  page_screenshots::shoot(gallery, QStringLiteral("voice-gallery-personal"));
  // An unreadable preview plays nothing and breaks nothing.
  QFile caf(NaturalVoices::previewURL(QStringLiteral("x3")).value());
  ASSERT_TRUE(caf.open(QIODevice::WriteOnly | QIODevice::Truncate));
  caf.write("not a sound");
  caf.close();
  QTest::mouseClick(row("x3").preview, Qt::LeftButton);
  EXPECT_FALSE(gallery->preview().playing());

  // A new setup keeps the same voices, now without preview sounds.
  finishSetup({{"x4", 0.3f}, {"x3", 0.25f}}, false);
  EXPECT_FALSE(row("x3").preview);
  EXPECT_EQ(gallery->footer()->text(),
            QStringLiteral("None of these fully hides you: speaker-recognition software may still match them to your "
                           "voice. Previews are your own words in each voice."));
  engine->setPreviewState(DriverState::installed, true);
  EXPECT_FALSE(gallery->redoRow()->isEnabled());
  engine->setPreviewState(DriverState::installed, false);
  QTest::mouseClick(gallery->redoRow(), Qt::LeftButton);
  EXPECT_EQ(nav.page(), Page::voiceSetup);
}

// Showing the gallery reads the personal gallery as often for 200 voices as
// for 3: the rows' preview lookups share the one copy each rebuild decodes.
TEST_F(VoiceGalleryTest, ShowingReadsThePersonalGalleryNoMoreOftenForMoreVoices) {
  install();
  const auto decodesToShow = [&](size_t voices) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < voices; ++i) ids.push_back("x" + std::to_string(i));
    std::vector<std::pair<const char*, float>> setup;
    for (const std::string& id : ids) setup.emplace_back(id.c_str(), 0.1f);
    finishSetup(setup, false);
    gallery->hide();
    const quint64 before = NaturalVoices::personalDecodeCount();
    gallery->show();
    const quint64 decodes = NaturalVoices::personalDecodeCount() - before;
    EXPECT_EQ(gallery->rows().size(), voices);
    return decodes;
  };
  const quint64 few = decodesToShow(3);
  EXPECT_EQ(decodesToShow(200), few);
}

}  // namespace
