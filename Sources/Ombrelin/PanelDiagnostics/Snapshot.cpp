/*
 * Draws the panel into PNG files by walking one private engine and one navigation object through a
 * fixed series of states, with a new panel window for each picture. run() sets a state, then
 * render() builds the window, lets it settle and grabs it. The order in run() matters, because a
 * picture inherits whatever earlier steps left set. The glyph sheet and the tray marks are drawn
 * without the panel. prepareProcess() has to run before the application object exists, since Qt
 * reads its variables while starting.
 */
#include "Snapshot.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "CoreAudio/AudioHardwareBase.h"
#include "Foundation/UserDefaults.h"
#include "Log/Log.h"
#include "MenuBarPanel.h"
#include "PanelNavigation.h"
#include "ScramblerEngine.h"
#include "StatusBarController.h"
#include "TextLabel.h"
#include "Theme.h"
#include "Updates.h"
#include "VoiceGlyph.h"
#include "VoiceParams.h"
#include "VoiceSetupController.h"

namespace Snapshot {

namespace {

using Page = PanelNavigation::Page;
using Confirmation = PanelNavigation::Confirmation;
using Phase = VoiceSetupController::Phase;

constexpr int kPanelSettleMs = 1000, kSheetSettleMs = 300;

// One panel picture: name becomes the file name, driver and live go to the engine's _preview(),
// and bypass and page are applied after it.
struct State {
  const char* name;
  DriverState driver;
  bool live, bypass;
  Page page;
};

constexpr State kStates[] = {
    {"setup", DriverState::notInstalled, false, false, Page::main},
    {"ready", DriverState::installed, false, false, Page::main},
    {"live", DriverState::installed, true, false, Page::main},
    {"bypass", DriverState::installed, true, true, Page::main},
    {"voice", DriverState::installed, false, false, Page::voice},
    {"settings", DriverState::installed, false, false, Page::settings},
    {"about", DriverState::installed, false, false, Page::about},
    {"voice-setup", DriverState::installed, false, false, Page::voiceSetup},
};

// filled and dot are passed on to StatusBarController::markImage(); name becomes the file name.
struct Mark {
  const char* name;
  bool filled, dot;
};

constexpr Mark kMarks[] = {{"mark-idle", false, false}, {"mark-live", true, false}, {"mark-bypass", false, true}};

// Fixed values keep the voice in the state pictures the same from run to run. With an emptied
// settings suite the engine would otherwise start with a random voice.
VoiceParams snapshotVoice() {
  VoiceParams v;
  v.pitch = 4.2f;
  v.formant = 3.1f;
  v.scramble = 0.8f;
  v.shape = {0.8f, -0.6f, 0.4f};
  v.flatten = 0.55f;
  v.drift = 0.7f;
  v.tilt = 1.4f;
  v.natural = std::nullopt;
  return v;
}

QString suiteName() { return ScramblerEngine::bundleIdentifier() + QStringLiteral(".snapshot"); }

UserDefaults& snapshotDefaults() {
  // Created on first use and kept for the process, so the themes in render() and the engine in
  // run() work on the same settings object.
  static const std::unique_ptr<UserDefaults> suite = [] {
    auto s = UserDefaults::suite(suiteName());
    if (!s) {
      Log::error("Snapshot: can't create the settings suite %s", qPrintable(suiteName()));
      // Ends the process at once, without static destructors or exit handlers.
      std::_Exit(1);
    }
    return s;
  }();
  return *suite;
}

// The chain is never built for a picture; should automatic mode try, no
// device is opened.
ChainCalls refusingCalls() {
  ChainCalls calls;
  calls.createIOProc = [](AudioDeviceIOProcID*, AudioObjectID, AudioDeviceIOBlock) {
    return OSStatus(kAudioHardwareIllegalOperationError);
  };
  calls.startDevice = [](AudioObjectID, AudioDeviceIOProcID) { return OSStatus(kAudioHardwareIllegalOperationError); };
  return calls;
}

// Blocks the caller while a nested event loop keeps timers, animations and repaints going. The
// timer's context is the loop itself, so the quit cannot reach a loop that is gone.
void runLoop(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// The widget as drawn at twice its size in points (the process's scale); a
// failed write is ignored. Qt draws a child's graphics effect (an opacity)
// only when grabbing at the widgets' own ratio, not through render().
void writePng(QWidget& widget, const QString& path) { widget.grab().save(path, "PNG"); }

void render(ScramblerEngine& engine, PanelNavigation& nav, const QString& path, bool dark) {
  // The themes and the updates object are declared before the window, so the window and the panel
  // inside it are destroyed first and do not outlive what they refer to.
  ThemeSettings themes(snapshotDefaults(), false);
  themes.setTheme(dark ? AppTheme::black : AppTheme::white);
  const AppearanceName appearance = Theme::appearanceFor(themes.theme());

  Updates updates(nullptr, false);  // inert: no updater, no engine; outlives the panel
  // An ordinary window, not a pop-up: nothing grabs the pointer meanwhile.
  DropdownPanel window(false);
  window.setWindowFlag(Qt::FramelessWindowHint);
  window.setWindowOpacity(0.01);  // invisible on screen
  Appearance::set(&window, appearance);
  auto* hosting = new MenuBarPanel(engine, nav, themes, updates, &window);
  hosting->move(0, 0);
  // The width is fixed and the height follows the content, cut to a whole number: 412.7 becomes
  // 412.
  const auto fit = [&window, hosting](double height) {
    hosting->resize(MenuBarPanel::kWidth, int(height));
    window.resize(MenuBarPanel::kWidth, int(height));
  };
  // Connected before the window is shown, so a height change while the panel settles resizes the
  // window too and the picture is not clipped.
  QObject::connect(hosting, &MenuBarPanel::contentHeightChanged, &window, fit);
  fit(hosting->contentHeight());
  window.show();
  window.activateWindow();

  runLoop(kPanelSettleMs);
  writePng(*hosting, path);
  window.hide();
}

void writeGlyphSheet(const QString& path) {
  QWidget sheet(nullptr, Qt::Window | Qt::FramelessWindowHint);
  Appearance::set(&sheet, AppearanceName::darkAqua);
  // Opacity applies when the window is composed on screen. grab() paints the widget itself, so the
  // picture comes out at full strength.
  sheet.setWindowOpacity(0.01);
  QPalette palette = sheet.palette();
  palette.setColor(QPalette::Window, Theme::background().resolve(AppearanceName::darkAqua));
  sheet.setPalette(palette);
  sheet.setAutoFillBackground(true);
  auto* rows = new QVBoxLayout(&sheet);
  rows->setContentsMargins(14, 14, 14, 14);
  rows->setSpacing(6);
  for (int r = 0; r < 2; ++r) {
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    for (int c = 0; c < 4; ++c) {
      // Drawn anew for each of the eight cells, so this sheet differs from run to run.
      const VoiceParams voice = VoiceParams::random();
      auto* cell = new QVBoxLayout;
      cell->setSpacing(4);
      auto* glyph = new VoiceGlyph(voice, GlyphTone::ready, false, &sheet, 0.6);
      glyph->setFixedSize(90, 90);
      cell->addWidget(glyph, 0, Qt::AlignHCenter);
      cell->addWidget(new TextLabel(voice.tag(), Typo::system(10, QFont::Normal, true), Theme::text3(),
                                    Qt::AlignHCenter, TextLabel::Wrap::singleLine, 0, &sheet));
      row->addLayout(cell);
    }
    rows->addLayout(row);
  }
  // Takes the size from the filled layout, so it has to follow the loops that add the cells.
  sheet.adjustSize();
  sheet.show();
  runLoop(kSheetSettleMs);
  writePng(sheet, path);
}

// The mark in one colour: drawn, then its rectangle filled with the colour
// over the mark's own pixels only.
QImage tinted(const QImage& mark, QColor color) {
  QImage out = mark;
  QPainter p(&out);
  // SourceAtop keeps the alpha already in the image: a transparent pixel stays transparent, and a
  // half-covered edge pixel stays half covered in the new colour. Filling in the default mode
  // would paint the whole square.
  p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  p.fillRect(out.rect(), color);
  return out;
}

// Coordinates are in points; at the ratio of 2 the image has 288 by 144 pixels. The left square is
// light with a black mark, the right one dark with a white mark. A 36-point mark in a 72-point
// square leaves a margin of (72 - 36) / 2 = 18, so the second mark starts at 72 + 18 = 90.
void writeMark(const Mark& mark, const QString& path) {
  constexpr int markPoints = 36;
  QImage image(QSize(kMarkWidth, kMarkHeight) * kPixelRatio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(kPixelRatio);
  image.fill(Qt::transparent);
  QImage drawn = StatusBarController::markImage(mark.filled, mark.dot, Qt::black, int(markPoints * kPixelRatio));
  drawn.setDevicePixelRatio(kPixelRatio);
  QPainter p(&image);
  p.fillRect(QRectF(0, 0, 72, 72), QColor::fromRgbF(0.93, 0.93, 0.93));
  p.fillRect(QRectF(72, 0, 72, 72), QColor::fromRgbF(0.12, 0.12, 0.12));
  p.drawImage(QRectF(18, 18, markPoints, markPoints), tinted(drawn, Qt::black));
  p.drawImage(QRectF(90, 18, markPoints, markPoints), tinted(drawn, Qt::white));
  p.end();
  image.save(path, "PNG");
}

void run(const QString& folder) {
  const auto file = [&folder](const QString& name) { return QDir(folder).filePath(name + QStringLiteral(".png")); };
  UserDefaults& defaults = snapshotDefaults();
  // Must come before the engine is built, because its constructor reads the settings and would
  // pick up the voices saved by the previous run.
  defaults.removePersistentDomain(suiteName());
  // The Efficient voice: a natural one would be loaded, and compiled into the
  // model cache, by the controller's construction.
  defaults.set(ScramblerEngine::rawValue(ScramblerEngine::VoiceEngineMode::efficient), QStringLiteral("voiceEngine"));

  auto engine = std::make_unique<ScramblerEngine>(defaults, refusingCalls());
  // With automatic mode on, an installed driver and no running chain give the ready phase and not
  // off.
  engine->setAutoMode(true);
  engine->setVoice(snapshotVoice());
  PanelNavigation nav;
  engine->setOnboardingDone(false);

  for (int n = 0; n < 3; ++n) {
    nav.setOnboardingPage(n);
    // Set again for each page. The event loop inside render() also delivers device-list changes,
    // and those make the engine read the real driver state.
    engine->setPreviewState(DriverState::notInstalled, false);
    engine->meters().reset();
    const QString name = QStringLiteral("onboarding-%1").arg(n + 1);
    render(*engine, nav, file(name), true);
    render(*engine, nav, file(QStringLiteral("white-") + name), false);
  }

  engine->setOnboardingDone(true);
  // Prefers an input whose name matches, so the pictures show that one where it exists. Without a
  // match the engine's own choice stands.
  for (const AudioDevice& input : engine->inputs()) {
    if (input.name.contains(QStringLiteral("MacBook"), Qt::CaseInsensitive)) {
      engine->setInputUID(input.uid);
      break;
    }
  }

  // The black pictures carry the plain state name and the white ones a prefix, so eight states
  // give sixteen files.
  for (const bool dark : {true, false}) {
    const QString prefix = dark ? QString() : QStringLiteral("white-");
    for (const State& state : kStates) {
      // Comes before setBypass(), because switching from live to not live clears the bypass inside
      // the engine.
      engine->_preview(state.driver, state.live);
      // A running chain would hear the bypass with the voice's record.
      engine->setBypass(state.bypass);
      nav.setPage(state.page);
      render(*engine, nav, file(prefix + QLatin1String(state.name)), dark);
    }
  }

  engine->setBypass(false);
  engine->setPreviewState(DriverState::notInstalled, false);
  engine->meters().reset();
  nav.setPage(Page::main);
  nav.setConfirming(Confirmation::install());
  render(*engine, nav, file(QStringLiteral("setup-confirm")), true);
  engine->setPreviewState(DriverState::installed, false);
  engine->meters().reset();
  nav.setPage(Page::about);
  nav.setConfirming(Confirmation::uninstall());
  render(*engine, nav, file(QStringLiteral("about-uninstall-confirm")), true);
  nav.setPage(Page::settings);
  nav.setConfirming(Confirmation::bypass());
  render(*engine, nav, file(QStringLiteral("settings-bypass-confirm")), true);

  // Needs a physical output device; on a machine without one, these three pictures are not
  // written.
  const std::vector<AudioDevice> monitors = engine->monitorOutputs();
  if (!monitors.empty()) {
    const QString uid = monitors.front().uid;
    nav.setConfirming(Confirmation::monitorSpeakers(uid));
    render(*engine, nav, file(QStringLiteral("settings-monitor-speakers")), true);
    render(*engine, nav, file(QStringLiteral("white-settings-monitor-speakers")), false);
    nav.setConfirming(Confirmation::monitorAsk(uid));
    render(*engine, nav, file(QStringLiteral("settings-monitor-ask")), true);
  }

  // Without this the last confirmation would still be set while the voice-setup pictures are
  // taken.
  nav.setConfirming(std::nullopt);
  nav.setPage(Page::voiceSetup);
  VoiceSetupController& setup = engine->voiceSetup();
  setup.setPreviewPhase(Phase::screening({23, 40}));
  render(*engine, nav, file(QStringLiteral("voice-setup-screening")), true);
  setup.setPreviewPhase(Phase::done(12, false));
  render(*engine, nav, file(QStringLiteral("voice-setup-done")), true);
  setup.setPreviewPhase(Phase::done(3, true));
  render(*engine, nav, file(QStringLiteral("voice-setup-done-weak")), true);
  setup.setPreviewPhase(Phase::done(12, false));
  render(*engine, nav, file(QStringLiteral("white-voice-setup-done")), false);
  setup.setPreviewPhase(Phase::idle());

  nav.setPage(Page::main);
  // Goes into the throw-away suite, which was emptied at the start, so no earlier entry can
  // already hold this name.
  engine->saveVoice(QStringLiteral("Acme Corp"));
  render(*engine, nav, file(QStringLiteral("ready-saved")), true);
  nav.setPage(Page::voice);
  render(*engine, nav, file(QStringLiteral("voice-saved")), true);
  engine->shuffleVoice();
  nav.setEditingVoice(PanelNavigation::VoiceEditing::saveNew());
  render(*engine, nav, file(QStringLiteral("ready-naming")), true);
  nav.setEditingVoice(std::nullopt);

  writeGlyphSheet(file(QStringLiteral("voices")));
  for (const Mark& mark : kMarks) writeMark(mark, file(QLatin1String(mark.name)));

  // Destroys the engine ahead of nav. Left to the end of the scope the order would be the reverse,
  // as nav was declared later.
  engine.reset();
}

}  // namespace

void prepareProcess() {
  // An ordinary launch returns here and keeps the desktop's platform and scale.
  if (!std::getenv("OMBRELIN_SNAPSHOT")) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_SCALE_FACTOR", QByteArray::number(kPixelRatio));
}

void runIfRequested() {
  const char* folder = std::getenv("OMBRELIN_SNAPSHOT");
  if (!folder) return;
  run(QString::fromLocal8Bit(folder));
  std::fflush(stdout);
  // exit() runs the static destructors, among them the one of the settings suite.
  std::exit(0);
}

}  // namespace Snapshot
