// The settings page over a real engine controller on simulated devices: the
// engine rows and captions by state, the download row against a loopback
// server, the device pickers as devices come and go, the hear-yourself
// safety strips, the behaviour and app rows, and a screenshot of the page in
// each main state and both themes (screenshots/).
// Test needs: plugin-bundle model-archive
#include <QDesktopServices>
#include <QDir>
#include <QMenu>
#include <QLayout>
#include <QPainter>
#include <QSignalSpy>
#include <QThreadPool>
#include <QToolTip>
#include <QTimer>

#include <atomic>
#include <cstdlib>

#include "Buttons.h"
#include "ConfirmStrip.h"
#include "Controls.h"
#include "Foundation/Bundle.h"
#include "Foundation/ByteCountFormatter.h"
#include "Layout.h"
#include "ModelServerTestSupport.h"
#include "NaturalModel.h"
#include "NaturalVoiceDownloadRow.h"
#include "NeuralError.h"
#include "PanelTestSupport.h"
#include "SettingsPage.h"
#include "TextLabel.h"
#include "Theme.h"
#include "Updates.h"

namespace {

using panel_test::PanelFixture;
using Confirmation = PanelNavigation::Confirmation;
using Mode = ScramblerEngine::VoiceEngineMode;
using Processor = NeuralVoice::Processor;

// Describes a one-channel microphone or a two-channel output, never both. A microphone also gets a
// steady tone as its source, so it delivers sound.
hal::SimulatedDeviceConfig device(const char* name, const char* uid, UInt32 transport, bool input) {
  hal::SimulatedDeviceConfig d;
  d.name = name;
  d.uid = uid;
  d.transportType = transport;
  (input ? d.inputChannels : d.outputChannels) = input ? 1 : 2;
  if (input) d.source = hal::SampleSource::tone(200);
  return d;
}

// A divider becomes a dash, so comparing the result also checks where the dividers stand.
std::vector<QString> titles(const Picker* picker) {
  std::vector<QString> out;
  for (const Picker::Item& item : picker->items()) out.push_back(item.divider ? QStringLiteral("—") : item.title);
  return out;
}

// Counts the checks instead of making them. The count is static because the factory hands the
// object over as a unique_ptr and the test keeps no pointer to it; a test has to set it back to 0
// before counting.
class FakeUpdater : public Updater {
 public:
  void startUpdater() override {}
  void checkForUpdates() override { ++checks; }
  bool canCheckForUpdates() const override { return true; }
  static inline int checks = 0;
};

// Adds controlled model loading, model files and screenshots to the panel fixture. Tests set the
// engine's state first and then call page(), which builds the page on first use.
class SettingsPageTest : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    // Loads wait until a test lets them fail, so that "loading" lasts.
    engine->setNeuralLoader([this](Processor) -> std::unique_ptr<NeuralVoice> {
      while (!loadsEnd.load()) QThread::msleep(2);
      // A load in these tests either lasts or fails, and never gives a usable voice. The
      // exception's text is what the failure caption is checked against.
      throw NeuralError("the model file is damaged");
    });
    // Made without an updater, so the shared page has no update row.
    updates = std::make_unique<Updates>(nullptr, false);
  }
  // The order matters. The loads must be released before the wait, or the wait would never end;
  // the host goes before the Updates object that its page refers to; and the model files and the
  // variable are removed so that the next test starts without them.
  void TearDown() override {
    // Lets the loader leave its loop. Without this, waitForDone() would hang in any test that left
    // a load pending.
    loadsEnd = true;
    QThreadPool::globalInstance()->waitForDone();
    host.reset();
    updates.reset();
    NaturalModel::remove();
    unsetenv("OMBRELIN_MODEL_URL");
    PanelFixture::TearDown();
  }

  // Builds the page on the first call and returns the same one afterwards, so what a test sets up
  // before that call is what the page finds when it is constructed.
  SettingsPage* page() {
    if (!page_) page_ = show(new SettingsPage(*engine, nav, *updates, *themes));
    return page_;
  }
  // The CPU model as an install leaves it (the marker is what counts).
  static void installModel(bool gpu = false) {
    ASSERT_TRUE(QDir().mkpath(NaturalModel::modelsFolder() + "/OmbrelinVC_40ms_fp32.mlpackage"));
    if (gpu) {
      ASSERT_TRUE(QDir().mkpath(NaturalModel::modelsFolder() + "/OmbrelinVC_40ms_fp16.mlpackage"));
    }
    // The 5000 bytes give the installed model a size to display.
    QFile weights(NaturalModel::modelsFolder() + "/OmbrelinVC_40ms_fp32.mlpackage/model.pt");
    ASSERT_TRUE(weights.open(QIODevice::WriteOnly));
    weights.write(QByteArray(5000, 'w'));
    QFile marker(NaturalModel::marker());
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write("2\n");
  }
  // Fixes the answer to whether this Mac can run the natural voice, whatever machine the test runs
  // on. The flag is captured by value because the function is called after this one has returned.
  void setSupported(bool supported) {
    engine->setNaturalVoiceSource({.all = [] { return std::vector<NaturalVoiceInfo>(); },
                                   .voice = {},
                                   .supported = [supported] { return supported; }});
  }
  // Saves one picture per theme under the given state name. It changes the theme on the way and
  // sets it back, so a test can call it between two checks.
  void shoot(const QString& state) {
    QDir().mkpath(QStringLiteral("screenshots"));
    SettingsPage* p = page();
    pump(300);  // pending layouts, and strips fading in
    // The height the layout needs at a width of 320, so the picture shows the whole page and not
    // just the part that fits a window.
    const int height = p->layout()->totalHeightForWidth(320);
    host->resize(320, height);
    p->resize(320, height);
    QCoreApplication::processEvents();
    const AppTheme chosen = themes->theme();
    for (const AppTheme theme : AppThemes::all) {
      themes->setTheme(theme);  // the theme row names the theme the picture is in
      QCoreApplication::processEvents();
      Appearance::set(host.get(), Theme::appearanceFor(theme));
      // Twice the size with a pixel ratio of 2: a page of 320 by 700 gives a sharp image of 640 by
      // 1400 pixels.
      QImage shot(host->size() * 2, QImage::Format_ARGB32_Premultiplied);
      shot.setDevicePixelRatio(2);
      // The render call below draws child widgets without the window's background, so the image is
      // filled with the theme's background first.
      shot.fill(Theme::background().resolve(Theme::appearanceFor(theme)));
      host->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
      EXPECT_TRUE(shot.save(QStringLiteral("screenshots/settings-%1-%2.png").arg(state, AppThemes::rawValue(theme))));
    }
    // Puts back the theme the test had chosen, since the loop ends on the last one in the list.
    themes->setTheme(chosen);
  }

  // Atomic because the test's thread sets it while a loader on another thread is polling it.
  std::atomic<bool> loadsEnd{false};
  std::unique_ptr<Updates> updates;
  SettingsPage* page_ = nullptr;
};

// Each row sets the installed files, the system support, the mode and the processor, then checks
// which rows show, what the pickers list and what the caption says. A failing load and the
// handling of unknown tags follow after the table.
TEST_F(SettingsPageTest, EngineRowsAndCaptionFollowTheState) {
  struct Case {
    const char* name;
    bool supported, installed, gpuInstalled;
    Mode mode;
    Processor processor;
    const char* naturalTitle;
    bool runOn, download;
    std::vector<QString> processors;
    const char* caption;  // null: the download's own sentence
    bool caution;
  } cases[] = {
      {"efficient", true, false, false, Mode::efficient, Processor::cpu, "Natural (not downloaded)", false, false, {"CPU"},
       "About 50 ms of delay. Works on every Mac.", false},
      {"unsupported", false, true, false, Mode::natural, Processor::cpu, "Natural (unavailable)", false, false, {"CPU"},
       "Natural needs macOS 15 or later on a Mac with Apple silicon. Efficient is used instead.", false},
      {"missing", true, false, false, Mode::natural, Processor::cpu, "Natural (not downloaded)", false, true, {"CPU"},
       nullptr, false},
      {"loading", true, true, false, Mode::natural, Processor::cpu, "Natural", true, false, {"CPU"},
       "Preparing the natural voice…", false},
      {"gpu missing", true, true, false, Mode::natural, Processor::gpu, "Natural", true, false, {"CPU"},
       "The GPU model isn’t installed. Choose CPU.", false},
  };
  // The page is created in the first round and reused, so the later rows also check that it moves
  // from one state to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NaturalModel::remove();
    if (c.installed) installModel(c.gpuInstalled);
    setSupported(c.supported);
    engine->setNeuralProcessor(c.processor);
    // The mode passes through Efficient first so that choosing Natural is a real change. The
    // setter ignores an equal value, and several rows in a row use Natural.
    engine->setVoiceEngine(Mode::efficient);
    engine->setVoiceEngine(c.mode);
    SettingsPage* p = page();
    // The model files were changed behind the page's back, so it is told to look again before the
    // checks.
    p->refresh();
    EXPECT_EQ(titles(p->enginePicker()), (std::vector<QString>{QString::fromUtf8(c.naturalTitle), "Efficient"}));
    EXPECT_EQ(p->enginePicker()->selection(), ScramblerEngine::rawValue(c.mode));
    EXPECT_EQ(p->processorRow()->isVisible(), c.runOn);
    EXPECT_EQ(p->downloadRow()->isVisible(), c.download);
    EXPECT_EQ(titles(p->processorPicker()), c.processors);
    // In the "gpu missing" row the list holds CPU alone while the selection is still gpu: the
    // person's choice is kept and shown as missing, not silently replaced.
    EXPECT_EQ(p->processorPicker()->selection(), ScramblerEngine::rawValue(c.processor));
    // A row with a null caption expects the download sentence, whose size is taken from the
    // download itself, so the test does not depend on the size of the model.
    const QString expected =
        c.caption ? QString::fromUtf8(c.caption)
                  : QStringLiteral("Sounds like a real person, with about 100 ms of delay. A one-time ") +
                        ByteCountFormatter::string(engine->modelDownload().expected().size) +
                        QStringLiteral(" download; Efficient is used until it’s done.");
    EXPECT_EQ(p->engineCaptionLabel()->text(), expected);
    // Colours are compared by their dark variant, which is enough to tell the caution colour from
    // the normal text.
    EXPECT_EQ(p->engineCaptionLabel()->color().dark(), (c.caution ? Theme::caution() : Theme::text3()).dark());
    if (std::string(c.name) == "missing") shoot(QStringLiteral("natural-missing"));
  }
  // A load that fails: its sentence, in the caution colour.
  loadsEnd = true;
  // The last row left the processor on gpu, whose model is not there. Going back to CPU, which is
  // installed, leads to a load that can now end with its error.
  engine->setNeuralProcessor(Processor::cpu);
  ASSERT_TRUE(pumpUntil([&] { return engine->neuralError().has_value(); }, 5000));
  EXPECT_EQ(page()->engineCaptionLabel()->text(), *engine->neuralError());
  EXPECT_EQ(page()->engineCaptionLabel()->color().dark(), Theme::caution().dark());
  // Picking goes through the controller's setters; an unknown tag is Efficient.
  emit page()->enginePicker()->chosen(QStringLiteral("natural"));
  EXPECT_EQ(engine->voiceEngine(), Mode::natural);
  emit page()->enginePicker()->chosen(QStringLiteral("Natural"));
  // Tags are compared with their case: natural is known, while Natural is not and so gives
  // Efficient.
  EXPECT_EQ(engine->voiceEngine(), Mode::efficient);
  emit page()->processorPicker()->chosen(QStringLiteral("gpu"));
  EXPECT_EQ(engine->neuralProcessor(), Processor::gpu);
  emit page()->processorPicker()->chosen(QStringLiteral("metal"));
  // An unknown processor tag falls back to the CPU in the same way.
  EXPECT_EQ(engine->neuralProcessor(), Processor::cpu);
}

// Takes one download through a failure and a retry on the same page and the same button, first
// with a server that answers 404 and then with one that delivers the archive.
TEST_F(SettingsPageTest, DownloadFailureIsShownThenTheInstallReplacesTheRow) {
  ModelServer server(ModelTest::builtArchive());
  server.handler = [](const ModelServer::Request&) { return ModelServer::Response{404, {}, {}, -1, false}; };
  // Set before the page is made and the download starts, so that the request goes to the local
  // server.
  setenv("OMBRELIN_MODEL_URL", qPrintable(server.url().toString()), 1);
  setSupported(true);
  engine->setVoiceEngine(Mode::natural);
  SettingsPage* p = page();
  ASSERT_TRUE(p->downloadRow()->isVisible());
  QTest::mouseClick(p->downloadRow()->offerButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return p->downloadFailed(); }, 10'000));
  EXPECT_EQ(p->engineCaptionLabel()->text(), QStringLiteral("The natural voice isn’t available for download yet."));
  EXPECT_EQ(p->engineCaptionLabel()->color().dark(), Theme::caution().dark());
  // The failure renames the button that offered the download. The second click below presses that
  // same button.
  EXPECT_EQ(p->downloadRow()->offerButton()->text(), QStringLiteral("Try Again"));
  EXPECT_FALSE(p->removalRow()->isVisible());
  shoot(QStringLiteral("download-failed"));

  // Without a handler the server goes back to serving the archive it was made with.
  server.handler = nullptr;
  QTest::mouseClick(p->downloadRow()->offerButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return NaturalModel::isInstalled(); }, 20'000));
  // The files are in place a little before the download reports that it is idle. The rows below
  // depend on both, so the test waits for each in turn.
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->modelDownload().state().kind() == ModelDownload::State::Case::idle; }, 10'000));
  EXPECT_FALSE(p->downloadRow()->isVisible());
  EXPECT_TRUE(p->processorRow()->isVisible());
  EXPECT_FALSE(p->downloadFailed());
  // The "(not downloaded)" ending is gone from the title once the model is installed.
  EXPECT_EQ(titles(p->enginePicker()).front(), QStringLiteral("Natural"));
  EXPECT_TRUE(p->removalRow()->isVisible());
  EXPECT_EQ(p->removalSize()->text(), NaturalModel::installedSizeText());
}

// Separates changes that come from the hardware or the engine from a person's pick: only the pick
// may emit chosen. The two spies and the counter are checked after each kind of change.
TEST_F(SettingsPageTest, DevicePickersFollowTheHardwareAndWriteOnlyAPersonsChoice) {
  SettingsPage* p = page();
  Picker* mic = p->microphonePicker();
  EXPECT_EQ(titles(mic), (std::vector<QString>{"Desk Mic"}));
  EXPECT_EQ(titles(p->monitorPicker()), (std::vector<QString>{"Off", "—", "Speakers"}));
  // The spies are made after the page is built, so signals from filling the pickers for the first
  // time are not counted.
  QSignalSpy micChoices(mic, &Picker::chosen);
  QSignalSpy monitorChoices(p->monitorPicker(), &Picker::chosen);
  int inputWrites = 0;
  QObject::connect(engine.get(), &ScramblerEngine::inputUIDChanged, [&] { ++inputWrites; });

  // Devices come and go while the menu is open: it shows them as they are,
  // odd names included, and nothing is written back.
  mic->openMenu();
  ASSERT_TRUE(mic->menu());
  // Much longer than a menu could show, to force the title to be shortened.
  const std::string longName(300, 'L');
  hal::SimulatedDevices::add(device("", "test.nameless", kAudioDeviceTransportTypeUSB, true));
  hal::SimulatedDevices::add(device(longName.c_str(), "test.long", kAudioDeviceTransportTypeUSB, true));
  hal::SimulatedDevices::add(device("Q&A Mic", "test.qa", kAudioDeviceTransportTypeBluetooth, true));
  // Desk Mic and the three added devices make four. The menu is open all the while and must not
  // close when the list changes.
  ASSERT_TRUE(pumpUntil([&] { return mic->items().size() == 4; }, 3000));
  ASSERT_TRUE(mic->menu());
  QStringList shown;
  for (QAction* a : mic->menu()->actions()) shown << a->text();
  EXPECT_EQ(shown.size(), 4);
  // A single ampersand in an action's text marks a keyboard shortcut and is not drawn, so the name
  // needs it doubled to show one.
  EXPECT_TRUE(shown.contains(QStringLiteral("Q&&A Mic")));
  // The device without a name keeps its row, with an empty text.
  EXPECT_TRUE(shown.contains(QString()));
  // The 300-character name has to be cut, so no text reaches 200 characters.
  for (const QString& s : shown) EXPECT_LT(s.size(), 200);
  hal::SimulatedDevices::remove("test.nameless");
  ASSERT_TRUE(pumpUntil([&] { return mic->items().size() == 3; }, 3000));
  EXPECT_EQ(mic->menu()->actions().size(), 3);
  // Four devices came or went without a pick, so both counts must still be 0. Otherwise refilling
  // the menu would overwrite the stored microphone.
  EXPECT_EQ(micChoices.count(), 0);
  EXPECT_EQ(inputWrites, 0);

  // A person's pick writes the input; the picker then shows it, cut to fit.
  for (QAction* a : mic->menu()->actions())
    if (a->data().toString() == QLatin1String("test.long")) a->trigger();
  EXPECT_EQ(engine->inputUID(), QStringLiteral("test.long"));
  EXPECT_EQ(mic->selection(), QStringLiteral("test.long"));
  EXPECT_LE(mic->sizeHint().width(), Picker::maximumWidth);
  shoot(QStringLiteral("long-device-name"));
  // A change from the state moves the selection without a write back.
  engine->setInputUID(QStringLiteral("test.mic"));
  EXPECT_EQ(mic->selection(), QStringLiteral("test.mic"));
  // Still the single pick from the menu: moving the selection from the engine's side must not emit
  // chosen, or the two would answer each other.
  EXPECT_EQ(micChoices.count(), 1);
  EXPECT_EQ(monitorChoices.count(), 0);

  // Bluetooth: the caption's wording depends on automatic mode.
  engine->setInputUID(QStringLiteral("test.qa"));
  ASSERT_TRUE(engine->inputIsBluetooth());
  // Each click flips the switch, so the order true, then false, relies on automatic mode being off
  // when the loop starts.
  for (const bool automatic : {true, false}) {
    QTest::mouseClick(p->automaticSwitch(), Qt::LeftButton);
    EXPECT_EQ(engine->autoMode(), automatic);
    EXPECT_EQ(p->automaticSwitch()->isOn(), automatic);
    EXPECT_EQ(p->microphoneCaptionLabel()->text(),
              automatic ? QStringLiteral("Sounds best. It switches to call mode when Ombrelin starts, which briefly "
                                         "interrupts other audio and video: before recording a video, start "
                                         "Ombrelin first.")
                        : QStringLiteral("Sounds best. It switches to call mode when Ombrelin starts, which briefly "
                                         "interrupts other audio and video."));
  }
  // Leaving the Bluetooth microphone changes the caption at once, with no event loop run in
  // between.
  engine->setInputUID(QStringLiteral("test.mic"));
  EXPECT_EQ(p->microphoneCaptionLabel()->text(),
            QStringLiteral("A headset microphone sounds better: it’s close to your mouth and picks up less of the "
                           "room."));
  EXPECT_FALSE(mic->menu()) << "a choice closes the menu";
}

// Follows the three answers to a chosen output: speakers are refused, headphones are taken at
// once, and an output that could be either asks first. The monitor may change only in the last
// two, and for the asking strip only after its confirm button.
TEST_F(SettingsPageTest, HearYourselfGoesThroughTheSafetyStrips) {
  // These three share the same transport type and channels, so what tells the headphones, the
  // speaker and the unknown output apart is how they are named.
  hal::SimulatedDevices::add(device("Studio Out", "test.studio", kAudioDeviceTransportTypeUSB, false));
  hal::SimulatedDevices::add(device("USB Headphones", "test.phones", kAudioDeviceTransportTypeUSB, false));
  hal::SimulatedDevices::add(device("Living Room Speaker", "test.loud", kAudioDeviceTransportTypeUSB, false));
  SettingsPage* p = page();
  // Six entries: Off, the divider, Speakers and the three outputs just added.
  ASSERT_TRUE(pumpUntil([&] { return p->monitorPicker()->items().size() == 6; }, 3000));
  // Both refusals end with this text. Only the beginning differs, depending on whether the
  // speakers are the Mac's own.
  const QString howl = QStringLiteral(
      "into a loud, rising howl that can damage speakers and hurt your ears. Hear yourself only works with "
      "headphones.");

  // Speakers: refused, the old choice stays, OK closes.
  p->chooseMonitor(QStringLiteral("test.speakers"));
  ASSERT_TRUE(p->monitorStrip());
  EXPECT_EQ(p->monitorStrip()->message()->text(),
            QStringLiteral("Your Mac’s speakers sit right next to its microphone, so the sound would feed straight "
                           "back ") + howl);
  EXPECT_EQ(p->monitorStrip()->message()->color().dark(), Theme::caution().dark());
  // There is nothing to decide in a refusal, so the strip has just its confirm button.
  EXPECT_FALSE(p->monitorStrip()->cancelButton());
  // The empty string is the Off entry. The picker must show it again although speakers were
  // chosen.
  EXPECT_EQ(p->monitorPicker()->selection(), QString());
  shoot(QStringLiteral("speakers-strip"));
  // Chosen while the first strip is open: the strip is rewritten for the new device, and one click
  // then closes it.
  p->chooseMonitor(QStringLiteral("test.loud"));
  EXPECT_EQ(p->monitorStrip()->message()->text(),
            QStringLiteral("Living Room Speaker plays out loud, so your microphone would pick up the sound and feed it "
                           "back ") + howl);
  QTest::mouseClick(p->monitorStrip()->confirmButton(), Qt::LeftButton);
  EXPECT_FALSE(nav.confirming());
  EXPECT_FALSE(p->monitorStrip());

  // Headphones go at once and close a speakers strip.
  p->chooseMonitor(QStringLiteral("test.speakers"));
  // Headphones need no question, so the engine has the new UID when the call returns and the
  // refusal has closed by itself.
  p->chooseMonitor(QStringLiteral("test.phones"));
  EXPECT_EQ(engine->monitorUID(), QStringLiteral("test.phones"));
  EXPECT_EQ(p->monitorPicker()->selection(), QStringLiteral("test.phones"));
  EXPECT_FALSE(nav.confirming());

  // An output of unknown kind asks; headphones chosen meanwhile leave the question open.
  p->chooseMonitor(QStringLiteral("test.studio"));
  ASSERT_TRUE(p->monitorStrip());
  EXPECT_EQ(p->monitorStrip()->message()->text(),
            QStringLiteral("Is Studio Out a pair of headphones? If it’s speakers, your microphone will pick up the "
                           "sound and feed it back into a loud howl that can damage them."));
  EXPECT_EQ(p->monitorStrip()->message()->color().dark(), Theme::text2().dark());
  // The empty UID, Off, takes effect at once while the question about the other output stays open.
  // Cancelling afterwards must leave Off in place.
  p->chooseMonitor(QString());
  EXPECT_EQ(engine->monitorUID(), QString());
  EXPECT_EQ(nav.confirming(), Confirmation::monitorAsk(QStringLiteral("test.studio")));
  QTest::mouseClick(p->monitorStrip()->cancelButton(), Qt::LeftButton);
  EXPECT_FALSE(nav.confirming());
  EXPECT_EQ(engine->monitorUID(), QString());
  // The same output is asked about again, as the cancel was not remembered. Confirming now sets it
  // as the monitor.
  p->chooseMonitor(QStringLiteral("test.studio"));
  QTest::mouseClick(p->monitorStrip()->confirmButton(), Qt::LeftButton);
  EXPECT_EQ(engine->monitorUID(), QStringLiteral("test.studio"));
  EXPECT_FALSE(nav.confirming());
  // A strip whose device went: the general wording.
  nav.setConfirming(Confirmation::monitorAsk(QStringLiteral("gone")));
  EXPECT_TRUE(p->monitorStrip()->message()->text().startsWith(QStringLiteral("Is This output a pair")));
  // The state is set directly because the page offers no device with this UID. With no name to
  // show, the sentences begin with "This output" and "That output".
  nav.setConfirming(Confirmation::monitorSpeakers(QStringLiteral("gone")));
  EXPECT_TRUE(p->monitorStrip()->message()->text().startsWith(QStringLiteral("That output plays out loud")));
}

// Turning bypass on takes two steps and turning it off takes one, so the real voice is never sent
// by a single click.
TEST_F(SettingsPageTest, BypassWaitsForItsConfirmationAndTurnsOffAtOnce) {
  engine->setPreviewState(DriverState::installed, true);
  SettingsPage* p = page();
  QTest::mouseClick(p->bypassSwitch(), Qt::LeftButton);
  EXPECT_EQ(nav.confirming(), Confirmation::bypass());
  EXPECT_FALSE(engine->bypass());
  // The switch shows the engine's state and not the click, so it stays off until the strip is
  // confirmed.
  EXPECT_FALSE(p->bypassSwitch()->isOn());
  ASSERT_TRUE(p->bypassStrip());
  EXPECT_EQ(p->bypassStrip()->message()->text(),
            QStringLiteral("Your real voice will go to the call. Anyone recording it keeps it. Bypass turns off when "
                           "you close this panel."));
  EXPECT_EQ(p->bypassStrip()->confirmButton()->text(), QStringLiteral("Send Real Voice"));
  shoot(QStringLiteral("bypass-strip"));
  QTest::mouseClick(p->bypassStrip()->cancelButton(), Qt::LeftButton);
  EXPECT_FALSE(nav.confirming());
  EXPECT_FALSE(engine->bypass());
  // The cancelled strip is gone, so the switch has to be clicked again to open a new one.
  QTest::mouseClick(p->bypassSwitch(), Qt::LeftButton);
  QTest::mouseClick(p->bypassStrip()->confirmButton(), Qt::LeftButton);
  EXPECT_TRUE(engine->bypass());
  EXPECT_TRUE(p->bypassSwitch()->isOn());
  EXPECT_FALSE(nav.confirming());
  // Turning off takes effect with this click and opens no strip.
  QTest::mouseClick(p->bypassSwitch(), Qt::LeftButton);
  EXPECT_FALSE(engine->bypass());
  EXPECT_FALSE(nav.confirming());
  // Undoes the preview state set at the start before the fixture tears the engine down.
  engine->setPreviewState(DriverState::installed, false);
}

// Walks through the app rows one after another on the same page. The model is installed halfway
// through because the removal row must first be seen hidden, and the update row needs a second
// page, since the first was built without an updater.
TEST_F(SettingsPageTest, AppRowsThemeLoginRemovalAndUpdates) {
  SettingsPage* p = page();
  // Theme: a person's choice applies at once; an unknown tag is black.
  EXPECT_EQ(titles(p->themePicker()), (std::vector<QString>{"Black", "White"}));
  p->themePicker()->openMenu();
  ASSERT_TRUE(p->themePicker()->menu());
  // Index 1 is White, following the order of the titles checked above.
  p->themePicker()->menu()->actions().at(1)->trigger();
  EXPECT_EQ(themes->theme(), AppTheme::white);
  EXPECT_EQ(p->themePicker()->selection(), QStringLiteral("white"));
  EXPECT_EQ(defaults->stringForKey(QStringLiteral("theme")), QStringLiteral("white"));
  // The tag is lower case, so White with a capital is unknown and gives black, which also undoes
  // the pick before it.
  emit p->themePicker()->chosen(QStringLiteral("White"));
  EXPECT_EQ(themes->theme(), AppTheme::black);
  // Stock widgets follow too: the menu takes the panel's theme, and the
  // application's palette (tooltips included) the application's.
  Appearance::set(host.get(), AppearanceName::aqua);
  // Opened again after the panel's appearance changed, so that the new menu takes the light
  // palette. The application's theme is black at this point, which shows that the menu follows the
  // panel.
  p->themePicker()->openMenu();
  EXPECT_EQ(p->themePicker()->menu()->palette().color(QPalette::Text), Theme::text().light());
  p->themePicker()->menu()->close();
  Appearance::setApplication(AppearanceName::darkAqua);
  EXPECT_EQ(QApplication::palette().color(QPalette::Text), Theme::text().dark());
  EXPECT_EQ(QToolTip::palette().color(QPalette::ToolTipText), Theme::text().dark());
  // The appearance belongs to the whole application, so it is put back for the tests that follow.
  Appearance::setApplication(AppearanceName::other);

  // Launch at login: the autostart entry appears and goes.
  const QString autostart = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart");
  // Reads the folder again on each call. A folder that does not exist yet counts as 0 entries.
  auto entries = [&] { return QDir(autostart).entryList({QStringLiteral("*.desktop")}, QDir::Files).size(); };
  EXPECT_FALSE(p->loginSwitch()->isOn());
  QTest::mouseClick(p->loginSwitch(), Qt::LeftButton);
  EXPECT_TRUE(p->loginSwitch()->isOn());
  EXPECT_EQ(entries(), 1);
  QTest::mouseClick(p->loginSwitch(), Qt::LeftButton);
  EXPECT_FALSE(p->loginSwitch()->isOn());
  EXPECT_EQ(entries(), 0);

  // Removal: only while the model is installed, measured when shown.
  EXPECT_FALSE(p->removalRow()->isVisible());
  installModel();
  // The page looks for the model when it is shown. Hiding and showing it makes it notice the files
  // that installModel() has just written.
  p->hide();
  p->show();
  ASSERT_TRUE(p->removalRow()->isVisible());
  EXPECT_EQ(p->removalSize()->text(), NaturalModel::installedSizeText());
  QTest::mouseClick(p->removalRow(), Qt::LeftButton);
  ASSERT_TRUE(p->removalStrip());
  EXPECT_EQ(p->removalStrip()->message()->text(), QStringLiteral("Frees ") + NaturalModel::installedSizeText() +
                                                      QStringLiteral(". Ombrelin uses Efficient until you download it "
                                                                     "again."));
  shoot(QStringLiteral("remove-strip"));
  // Confirming removes the whole models folder, after which the row and the strip disappear
  // without another refresh.
  QTest::mouseClick(p->removalStrip()->confirmButton(), Qt::LeftButton);
  EXPECT_FALSE(nav.confirming());
  EXPECT_FALSE(QFileInfo::exists(NaturalModel::modelsFolder()));
  EXPECT_FALSE(p->removalRow()->isVisible());
  EXPECT_FALSE(p->removalStrip());

  // No updater: no update row. With one, the row asks it to check.
  EXPECT_FALSE(p->updateRow());
  // Builds a minimal application bundle whose property list has a feed address and a public key,
  // so that an Updates object made on it finds itself configured.
  QTemporaryDir bundle;
  QDir().mkpath(bundle.filePath("Contents"));
  QFile info(bundle.filePath("Contents/Info.plist"));
  ASSERT_TRUE(info.open(QIODevice::WriteOnly));
  info.write("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>SUFeedURL</key><string>https://u/f</string>"
             "<key>SUPublicEDKey</key><string>k</string></dict></plist>");
  // Closing writes the buffered text to disk before the bundle is read.
  info.close();
  // The override and the factory are global. Both are set before the Updates object is made and
  // cleared at the end, so that later tests see the normal bundle and updater.
  Bundle::setMainOverride(bundle.path());
  StandardUpdaterController::setUpdaterFactory([](UpdaterDelegate*) { return std::make_unique<FakeUpdater>(); });
  Updates configured(engine.get(), true);
  // A second page on the same host and engine, because whether the update row exists is settled
  // when a page is constructed.
  auto* withUpdates = new SettingsPage(*engine, nav, configured, *themes, host.get());
  ASSERT_TRUE(withUpdates->updateRow());
  FakeUpdater::checks = 0;
  withUpdates->show();
  QTest::mouseClick(withUpdates->updateRow(), Qt::LeftButton);
  EXPECT_EQ(FakeUpdater::checks, 1);
  // Deleted by hand because it refers to the local Updates object. Left to the host, it would
  // outlive that object until TearDown().
  delete withUpdates;
  StandardUpdaterController::setUpdaterFactory({});
  Bundle::setMainOverride(std::nullopt);
}

// Runs the application's real event loop to test quitting, then goes on using the same page, so
// the loop's end must not destroy it.
TEST_F(SettingsPageTest, FooterOpensAboutAndQuits) {
  SettingsPage* p = page();
  shoot(QStringLiteral("default"));
  nav.setPage(PanelNavigation::Page::settings);
  QTest::mouseClick(p->aboutRow(), Qt::LeftButton);
  EXPECT_EQ(nav.page(), PanelNavigation::Page::about);
  QSignalSpy quits(qApp, &QCoreApplication::aboutToQuit);
  // exec() blocks, so the click is queued first and happens once the loop is running.
  QTimer::singleShot(0, p, [p] { QTest::mouseClick(p->quitRow(), Qt::LeftButton); });
  // A way out if the quit row does nothing: the loop then ends with status 1 and the next check
  // fails instead of the test hanging.
  QTimer::singleShot(3000, qApp, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(quits.count(), 1);
  // Shown again for the click on the header below, since quitting can close the window.
  host->show();
  // Back to the main page from the header.
  nav.setPage(PanelNavigation::Page::settings);
  // The header is found by its type, as it is a child of the page. Clicking it anywhere leads
  // back.
  QTest::mouseClick(p->findChild<PageHeader*>(), Qt::LeftButton);
  EXPECT_EQ(nav.page(), PanelNavigation::Page::main);
}

}  // namespace
