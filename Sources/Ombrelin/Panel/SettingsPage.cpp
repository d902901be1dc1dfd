/*
 * Builds one column of rows once, in the constructor, and afterwards only changes what those rows
 * show. A choice in a control goes to the engine, the navigation or the theme settings; their
 * change signals come back to refresh, which writes the current state into the controls. Risky
 * choices first set a confirmation in the navigation, and refresh turns that into a plan for a
 * strip below the row concerned. The strip's button then carries out the action and clears the
 * confirmation, which closes the strip by the same path.
 */
#include "SettingsPage.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "AudioDevices.h"
#include "ConfirmStrip.h"
#include "Controls.h"
#include "Foundation/ByteCountFormatter.h"
#include "Layout.h"
#include "ModelDownload.h"
#include "NaturalModel.h"
#include "NaturalVoiceDownloadRow.h"
#include "NeuralVoice.h"
#include "ScramblerEngine.h"
#include "TextLabel.h"
#include "Theme.h"
#include "Updates.h"

namespace {

using Confirmation = PanelNavigation::Confirmation;
using Mode = ScramblerEngine::VoiceEngineMode;
using Processor = ScramblerEngine::Processor;

// The shared end of both loud-output warnings. It starts in mid-sentence, so the text put before
// it must lead up to "into" and end with a space.
const QString kHowl = QStringLiteral(
    "into a loud, rising howl that can damage speakers and hurt your ears. Hear yourself only works with "
    "headphones.");

// The parent may be null for a label that goes to buttonRow as trailing content, since that
// function gives it its parent.
TextLabel* bodyText(const QString& text, ThemeColor color, QWidget* parent) {
  return new TextLabel(text, Typo::body(), color, Qt::AlignLeft, TextLabel::Wrap::singleLine, 0, parent);
}

// The content of a row: a horizontal stack, items centred vertically.
QHBoxLayout* rowLayout(QWidget* content) {
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  return row;
}

// The picker arrives without a parent and is given to the row's content here. The stretch takes
// the spare width, which keeps the title at the left and the picker at the right edge.
HoverRow* pickerRow(const QString& title, Picker* picker, QWidget* parent) {
  auto* content = new QWidget;
  QHBoxLayout* row = rowLayout(content);
  row->addWidget(bodyText(title, Theme::text(), content));
  row->addSpacing(12);
  row->addStretch(1);
  picker->setParent(content);
  row->addWidget(picker, 0, Qt::AlignRight | Qt::AlignVCenter);
  return new HoverRow(content, parent);
}

// Without a subtitle no second label is made, so the title alone is centred against the switch.
HoverRow* switchRow(const QString& title, const std::optional<QString>& subtitle, Switch* toggle, QWidget* parent) {
  auto* content = new QWidget;
  QHBoxLayout* row = rowLayout(content);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(bodyText(title, Theme::text(), content));
  if (subtitle)
    titles->addWidget(
        new TextLabel(*subtitle, Typo::caption(), Theme::text3(), Qt::AlignLeft, TextLabel::Wrap::singleLine, 0, content));
  row->addLayout(titles);
  row->addStretch(1);
  toggle->setParent(content);
  row->addWidget(toggle, 0, Qt::AlignVCenter);
  return new HoverRow(content, parent);
}

// A row that is a button: the label, then optional trailing content.
HoverRow* buttonRow(const QString& title, QWidget* trailing, std::function<void()> action, QWidget* parent) {
  auto* content = new QWidget;
  QHBoxLayout* row = rowLayout(content);
  row->addWidget(bodyText(title, Theme::text(), content));
  row->addStretch(1);
  // Null is allowed and leaves just the label, as in the update row.
  if (trailing) {
    trailing->setParent(content);
    row->addWidget(trailing);
  }
  auto* hover = new HoverRow(content, parent);
  hover->setCursor(Qt::PointingHandCursor);
  // The row is also the connection's context, so the action can't run once the row is gone.
  QObject::connect(hover, &HoverRow::clicked, hover, std::move(action));
  return hover;
}

// Starts empty; refreshSound sets the text, which may wrap over several lines.
TextLabel* caption(QWidget* parent) {
  return new TextLabel(QString(), Typo::caption(), Theme::text3(), Qt::AlignLeft, TextLabel::Wrap::wrap, 2, parent);
}

// The margins come as left, right, top, bottom here, while Qt takes left, top, right, bottom. The
// captions' 20, 20, 0, 8 therefore means 20 at each side, nothing above and 8 below.
void addPadded(QVBoxLayout* column, QWidget* w, int left, int right, int top, int bottom) {
  auto* box = new QVBoxLayout;
  box->setContentsMargins(left, top, right, bottom);
  box->addWidget(w);
  column->addLayout(box);
}

void addSection(QVBoxLayout* column, const QString& title, QWidget* parent) {
  addPadded(column, new SectionHeader(title, parent), 0, 0, 16, 4);
}

// The size of the archive to be fetched, known from what the download expects. The removal row
// shows a different figure, the size of the installed model.
QString archiveSizeText(const ModelDownload& download) {
  return ByteCountFormatter::string(download.expected().size, ByteCountFormatter::CountStyle::file);
}

}  // namespace

// The order of the statements is the order on the page. The first refresh has to stay last,
// because it writes to nearly all the widgets made above, and most of the member pointers have no
// value until then.
SettingsPage::SettingsPage(ScramblerEngine& engine, PanelNavigation& nav, Updates& updates, ThemeSettings& themes,
                           QWidget* parent)
    : QWidget(parent), engine_(engine), nav_(nav), updates_(updates), themes_(themes) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new PageHeader(QStringLiteral("Settings"), [&nav] { nav.setPage(PanelNavigation::Page::main); },
                                   this));
  column->addWidget(new Hairline(this));

  // --- Sound
  addSection(column, QStringLiteral("Sound"), this);
  enginePicker_ = new Picker(QStringLiteral("Voice engine"), Theme::text2());
  column->addWidget(pickerRow(QStringLiteral("Voice engine"), enginePicker_, this));
  // Tags are the engine's raw values. Anything but "natural" selects Efficient, so an unknown tag
  // ends at the mode that needs no model.
  connect(enginePicker_, &Picker::chosen, this, [this](const QString& tag) {
    engine_.setVoiceEngine(tag == QLatin1String("natural") ? Mode::natural : Mode::efficient);
  });
  processorPicker_ = new Picker(QStringLiteral("Run on"), Theme::text2());
  processorRow_ = pickerRow(QStringLiteral("Run on"), processorPicker_, this);
  column->addWidget(processorRow_);
  connect(processorPicker_, &Picker::chosen, this, [this](const QString& tag) {
    // As above, an unknown tag falls back to the CPU.
    engine_.setNeuralProcessor(tag == QLatin1String("gpu") ? Processor::gpu : Processor::cpu);
  });
  downloadRow_ = new NaturalVoiceDownloadRow(engine.modelDownload(), [this] { engine_.downloadNaturalVoice(); }, this);
  column->addWidget(downloadRow_);
  engineCaption_ = caption(this);
  addPadded(column, engineCaption_, 20, 20, 0, 8);
  microphonePicker_ = new Picker(QStringLiteral("Microphone"), Theme::text2());
  column->addWidget(pickerRow(QStringLiteral("Microphone"), microphonePicker_, this));
  // The device's uid is the tag, so it can go to the engine as it is.
  connect(microphonePicker_, &Picker::chosen, this, [this](const QString& uid) { engine_.setInputUID(uid); });
  microphoneCaption_ = caption(this);
  addPadded(column, microphoneCaption_, 20, 20, 0, 8);
  monitorPicker_ = new Picker(QStringLiteral("Hear yourself"), Theme::text2());
  column->addWidget(pickerRow(QStringLiteral("Hear yourself"), monitorPicker_, this));
  // Unlike the microphone, an output isn't set directly: chooseMonitor asks the engine for a
  // verdict first, since speakers could feed back.
  connect(monitorPicker_, &Picker::chosen, this, &SettingsPage::chooseMonitor);
  // An empty layout that holds the strip's place directly below its row. placeStrip adds to it
  // later without having to find a position in the column.
  monitorStrip_.layout = new QVBoxLayout;
  column->addLayout(monitorStrip_.layout);

  // --- Behavior
  addSection(column, QStringLiteral("Behavior"), this);
  automatic_ = new Switch(QStringLiteral("Automatic"), Theme::signal());
  column->addWidget(
      switchRow(QStringLiteral("Automatic"), QStringLiteral("Disguise whenever an app listens"), automatic_, this));
  connect(automatic_, &Switch::changeRequested, this, [this](bool on) { engine_.setAutoMode(on); });
  bypass_ = new Switch(QStringLiteral("Bypass"), Theme::caution());
  column->addWidget(
      switchRow(QStringLiteral("Bypass"), QStringLiteral("Send your real voice to compare"), bypass_, this));
  connect(bypass_, &Switch::changeRequested, this, [this](bool on) {
    // On waits for the strip's confirmation; off is at once.
    if (on)
      nav_.setConfirming(Confirmation::bypass());
    else
      engine_.setBypass(false);
  });
  // The same kind of placeholder as for the monitor strip, here below the bypass row.
  bypassStrip_.layout = new QVBoxLayout;
  column->addLayout(bypassStrip_.layout);

  // --- App
  addSection(column, QStringLiteral("App"), this);
  themePicker_ = new Picker(QStringLiteral("Theme"), Theme::text2());
  // The themes are a fixed list, so the items are set once here; refresh only moves the selection.
  // The pickers of the Sound section get new items on each refresh.
  std::vector<Picker::Item> themeItems;
  for (const AppTheme theme : AppThemes::all)
    themeItems.push_back(Picker::Item::entry(AppThemes::title(theme), AppThemes::rawValue(theme)));
  themePicker_->setItems(std::move(themeItems));
  column->addWidget(pickerRow(QStringLiteral("Theme"), themePicker_, this));
  connect(themePicker_, &Picker::chosen, this, [this](const QString& tag) {
    themes_.setTheme(tag == QLatin1String("white") ? AppTheme::white : AppTheme::black);
  });
  login_ = new Switch(QStringLiteral("Launch at Login"), Theme::signal());
  column->addWidget(switchRow(QStringLiteral("Launch at Login"), std::nullopt, login_, this));
  connect(login_, &Switch::changeRequested, this, [this](bool on) {
    engine_.setLaunchAtLogin(on);
    refresh();  // the live status, also after a failure
  });
  // Made without a parent, because buttonRow moves it into the row's content.
  removalSize_ = bodyText(QString(), Theme::text3(), nullptr);
  // The click only opens the confirmation. The removal itself is in the plan that refreshStrips
  // builds.
  removalRow_ = buttonRow(QStringLiteral("Remove Natural Voice"), removalSize_,
                          [this] { nav_.setConfirming(Confirmation::removeNaturalVoice()); }, this);
  column->addWidget(removalRow_);
  removalStrip_.layout = new QVBoxLayout;
  column->addLayout(removalStrip_.layout);
  // Without an updater controller there is no row and updateRow_ stays null, so users of
  // updateRow() must check it.
  if (updates.controller()) {
    updateRow_ = buttonRow(QStringLiteral("Check for Updates…"), nullptr, [this] {
      if (QWidget* w = window()) w->activateWindow();
      // The controller is asked for again at each click instead of being captured when the row is
      // built.
      if (StandardUpdaterController* controller = updates_.controller()) controller->checkForUpdates();
    }, this);
    column->addWidget(updateRow_);
  }
  column->addSpacing(8);

  // --- Footer
  column->addWidget(new Hairline(this));
  column->addSpacing(4);
  aboutRow_ = buttonRow(QStringLiteral("About Ombrelin"), new RowChevron,
                        [this] { nav_.setPage(PanelNavigation::Page::about); }, this);
  column->addWidget(aboutRow_);
  // The hint only: the panel's own Ctrl+Q quits, the row has no shortcut.
  quitRow_ = buttonRow(QStringLiteral("Quit Ombrelin"), bodyText(QStringLiteral("Ctrl+Q"), Theme::text3(), nullptr),
                       [] { QCoreApplication::quit(); }, this);
  column->addWidget(quitRow_);
  column->addSpacing(4);

  // The braced list works only while its signals all have the same signature, because auto needs
  // one type for them. A signal with other parameters needs its own connect. One action may emit
  // several of these; refresh can run repeatedly, as it just writes the current state again.
  for (auto signal : {&ScramblerEngine::devicesChanged, &ScramblerEngine::inputUIDChanged,
                      &ScramblerEngine::monitorUIDChanged, &ScramblerEngine::bypassChanged,
                      &ScramblerEngine::autoModeChanged, &ScramblerEngine::launchAtLoginChanged,
                      &ScramblerEngine::voiceEngineChanged, &ScramblerEngine::neuralProcessorChanged,
                      &ScramblerEngine::neuralLoadingChanged, &ScramblerEngine::neuralErrorChanged,
                      &ScramblerEngine::neuralHealthChanged, &ScramblerEngine::usingNeuralChanged})
    connect(&engine, signal, this, &SettingsPage::refresh);
  // The download is an object of its own with its own signal. Its state decides the caption and
  // its colour.
  connect(&engine.modelDownload(), &ModelDownload::stateChanged, this, &SettingsPage::refresh);
  connect(&nav, &PanelNavigation::confirmingChanged, this, &SettingsPage::refresh);
  connect(&themes, &ThemeSettings::themeChanged, this, &SettingsPage::refresh);
  refresh();
}

// Support is tested before installation, so a Mac that can't run the model reads "unavailable"
// even if the files are there. The CPU model alone decides the rest: with just the GPU model
// present the title still says "not downloaded".
QString SettingsPage::naturalEntryTitle() const {
  if (!engine_.neuralSupported()) return QStringLiteral("Natural (unavailable)");
  return NeuralVoice::isInstalled(Processor::cpu) ? QStringLiteral("Natural") : QStringLiteral("Natural (not downloaded)");
}

// The first case that applies wins, so the order is the priority. Efficient and missing support
// come first because the model's state doesn't matter there.
QString SettingsPage::engineCaption() const {
  if (engine_.voiceEngine() == Mode::efficient) return QStringLiteral("About 50 ms of delay. Works on every Mac.");
  if (!engine_.neuralSupported())
    return QStringLiteral("Natural needs macOS 15 or later on a Mac with Apple silicon. Efficient is used instead.");
  // Asks about the processor now selected, not about the CPU as the titles and rows do. With the
  // model present, an error hides the loading text, and loading hides the health text. Health
  // counts only while the neural voice is really in use.
  if (NeuralVoice::isInstalled(engine_.neuralProcessor())) {
    if (engine_.neuralError()) return *engine_.neuralError();
    if (engine_.neuralLoading()) return QStringLiteral("Preparing the natural voice…");
    if (engine_.usingNeural() && engine_.neuralHealth()) return *engine_.neuralHealth();
    return QStringLiteral("Sounds like a real person. About 100 ms of delay.");
  }
  // Reached only when the selected processor's model is missing. A failed download explains itself
  // first; otherwise the CPU choice offers the download, and the GPU choice sends the person back
  // to the CPU.
  const ModelDownload::State& state = engine_.modelDownload().state();
  if (state.kind() == ModelDownload::State::Case::failed) return state.message();
  if (engine_.neuralProcessor() == Processor::cpu)
    return QStringLiteral("Sounds like a real person, with about 100 ms of delay. A one-time ") +
           archiveSizeText(engine_.modelDownload()) + QStringLiteral(" download; Efficient is used until it’s done.");
  return QStringLiteral("The GPU model isn’t installed. Choose CPU.");
}

// A failure counts only as long as the selected processor's model is missing. If the model is
// there after all, an old failed state is ignored.
bool SettingsPage::downloadFailed() const {
  return engine_.modelDownload().state().kind() == ModelDownload::State::Case::failed &&
         !NeuralVoice::isInstalled(engine_.neuralProcessor());
}

QString SettingsPage::microphoneCaption() const {
  if (!engine_.inputIsBluetooth())
    return QStringLiteral("A headset microphone sounds better: it’s close to your mouth and picks up less of the room.");
  // Left without a final stop, because the ending depends on the mode: automatic mode goes on with
  // a colon and advice, otherwise a plain stop closes the sentence.
  const QString base = QStringLiteral(
      "Sounds best. It switches to call mode when Ombrelin starts, which briefly interrupts other audio and video");
  return engine_.autoMode() ? base + QStringLiteral(": before recording a video, start Ombrelin first.") : base + '.';
}

void SettingsPage::chooseMonitor(const QString& uid) {
  // Nothing has been changed when the verdict comes in. The two unfavourable answers only record
  // which output was meant, and the uid travels inside the confirmation so that the strip can name
  // the device and act on it later.
  switch (engine_.monitorVerdict(uid)) {
    case ScramblerEngine::MonitorVerdict::refused:
      nav_.setConfirming(Confirmation::monitorSpeakers(uid));
      break;
    case ScramblerEngine::MonitorVerdict::ask:
      nav_.setConfirming(Confirmation::monitorAsk(uid));
      break;
    case ScramblerEngine::MonitorVerdict::ok:
      engine_.setMonitorUID(uid);
      // An accepted output makes the warning about a loud one out of date, so it is closed. The
      // kind is checked so that an open bypass or removal question stays.
      if (nav_.isConfirming(Confirmation::Kind::monitorSpeakers)) nav_.setConfirming(std::nullopt);
      break;
  }
  // A refused choice leaves the picker on the previous output.
  refresh();
}

void SettingsPage::showEvent(QShowEvent*) { refresh(); }

void SettingsPage::refresh() {
  // Read live: no signal tells of these.
  const bool modelInstalled = NeuralVoice::isInstalled(Processor::cpu);
  // The size is read only when there is a model to measure; otherwise it stays empty, and the row
  // that would show it is hidden. The same flag and text go on to the strips, so row and strip
  // agree within one pass.
  const QString sizeText = modelInstalled ? NaturalModel::installedSizeText() : QString();
  refreshSound(modelInstalled);
  automatic_->setOn(engine_.autoMode());
  bypass_->setOn(engine_.bypass());
  themePicker_->setSelection(AppThemes::rawValue(themes_.theme()));
  login_->setOn(engine_.launchAtLogin());
  removalRow_->setVisible(modelInstalled);
  removalSize_->setText(sizeText);
  refreshStrips(modelInstalled, sizeText);
}

// Each picker gets its items before its selection, so the selected tag refers to the list just put
// in. Titles and devices can change between two calls, which is why the lists are built anew.
void SettingsPage::refreshSound(bool modelInstalled) {
  const bool natural = engine_.voiceEngine() == Mode::natural;
  const bool supported = engine_.neuralSupported();
  enginePicker_->setItems({Picker::Item::entry(naturalEntryTitle(), ScramblerEngine::rawValue(Mode::natural)),
                           Picker::Item::entry(QStringLiteral("Efficient"), ScramblerEngine::rawValue(Mode::efficient))});
  enginePicker_->setSelection(ScramblerEngine::rawValue(engine_.voiceEngine()));

  // This row and the download row exclude each other: both need Natural and a Mac that supports
  // it, but this one needs the CPU model installed and the other needs it missing. With Efficient
  // selected, both are hidden.
  processorRow_->setVisible(natural && supported && modelInstalled);
  std::vector<Picker::Item> processors = {
      Picker::Item::entry(QStringLiteral("CPU"), ScramblerEngine::rawValue(Processor::cpu))};
  // The CPU entry is always offered, the GPU entry only while its model is on disk. If the GPU is
  // still selected without its model, the caption asks for the CPU instead.
  if (NeuralVoice::isInstalled(Processor::gpu))
    processors.push_back(Picker::Item::entry(QStringLiteral("GPU"), ScramblerEngine::rawValue(Processor::gpu)));
  processorPicker_->setItems(std::move(processors));
  processorPicker_->setSelection(ScramblerEngine::rawValue(engine_.neuralProcessor()));
  downloadRow_->setVisible(natural && supported && !modelInstalled);

  engineCaption_->setText(engineCaption());
  engineCaption_->setColor(engine_.neuralError() || downloadFailed() ? Theme::caution() : Theme::text3());

  std::vector<Picker::Item> inputs;
  // The name is what people see and the uid is the tag, so two devices with the same name stay
  // separate choices.
  for (const AudioDevice& device : engine_.inputs()) inputs.push_back(Picker::Item::entry(device.name, device.uid));
  microphonePicker_->setItems(std::move(inputs));
  microphonePicker_->setSelection(engine_.inputUID());
  microphoneCaption_->setText(microphoneCaption());

  // Off carries an empty uid and comes first, so the list has an entry even when the engine
  // reports no outputs. An empty monitorUID selects it.
  std::vector<Picker::Item> outputs = {Picker::Item::entry(QStringLiteral("Off"), QString()), Picker::Item::separator()};
  for (const AudioDevice& device : engine_.monitorOutputs()) outputs.push_back(Picker::Item::entry(device.name, device.uid));
  monitorPicker_->setItems(std::move(outputs));
  monitorPicker_->setSelection(engine_.monitorUID());
}

// Gives a plan only for the two hear-yourself confirmations. With none open, or one that belongs
// to another slot, the empty result closes this strip.
std::optional<SettingsPage::StripPlan> SettingsPage::monitorStripPlan() const {
  const std::optional<Confirmation>& c = nav_.confirming();
  if (!c || (c->kind != Confirmation::Kind::monitorSpeakers && c->kind != Confirmation::Kind::monitorAsk))
    return std::nullopt;
  // Searched among all the engine's devices by uid. It stays empty if the device has gone while
  // the strip is open, and the texts then say "That output" or "This output".
  std::optional<AudioDevice> device;
  for (const AudioDevice& d : engine_.devices())
    if (d.uid == c->deviceUID) {
      device = d;
      break;
    }
  if (c->kind == Confirmation::Kind::monitorSpeakers) {
    // The device must be known before its id can be tested, hence the order of the condition. A
    // device named "Desk Speaker" that isn't built in gives "Desk Speaker plays out loud, so your
    // microphone…".
    const QString message =
        device && AudioHardware::isBuiltIn(device->id)
            ? QStringLiteral("Your Mac’s speakers sit right next to its microphone, so the sound would feed straight "
                             "back ") + kHowl
            : (device ? device->name : QStringLiteral("That output")) +
                  QStringLiteral(" plays out loud, so your microphone would pick up the sound and feed it back ") +
                  kHowl;
    // Merely an acknowledgement: OK closes the strip and selects no output, so a separate cancel
    // button would do the same.
    return StripPlan{message, true, QStringLiteral("OK"), false, [this] { nav_.setConfirming(std::nullopt); }, false};
  }
  // Copied, because the button is pressed later, and c refers to the navigation's own
  // confirmation, which may have changed by then.
  const QString uid = c->deviceUID;
  return StripPlan{QStringLiteral("Is ") + (device ? device->name : QStringLiteral("This output")) +
                       QStringLiteral(" a pair of headphones? If it’s speakers, your microphone will pick up the "
                                      "sound and feed it back into a loud howl that can damage them."),
                   false, QStringLiteral("Yes, Headphones"), true,
                   [this, uid] {
                     engine_.confirmHeadphones(uid);
                     nav_.setConfirming(std::nullopt);
                   },
                   true};
}

// Runs on every refresh and gives each slot its plan, or none. The navigation holds a single
// confirmation and each slot answers to different kinds, so at most one strip is open.
void SettingsPage::refreshStrips(bool modelInstalled, const QString& sizeText) {
  placeStrip(monitorStrip_, monitorStripPlan());

  std::optional<StripPlan> bypass;
  if (nav_.isConfirming(Confirmation::Kind::bypass))
    bypass = StripPlan{QStringLiteral("Your real voice will go to the call. Anyone recording it keeps it. Bypass turns "
                                      "off when you close this panel."),
                       false, QStringLiteral("Send Real Voice"), true,
                       [this] {
                         // The one place on the page that turns bypass on. If this call already
                         // causes a refresh, the confirmation is still set and the strip stays;
                         // the next call closes it.
                         engine_.setBypass(true);
                         nav_.setConfirming(std::nullopt);
                       },
                       true};
  placeStrip(bypassStrip_, bypass);

  std::optional<StripPlan> removal;
  // The model is checked too, so the strip disappears if the files have gone while the question
  // was open.
  if (modelInstalled && nav_.isConfirming(Confirmation::Kind::removeNaturalVoice))
    removal = StripPlan{QStringLiteral("Frees ") + sizeText +
                            QStringLiteral(". Ombrelin uses Efficient until you download it again."),
                        false, QStringLiteral("Remove"), true,
                        [this] {
                          // Closed first: the removal may restart a running chain.
                          nav_.setConfirming(std::nullopt);
                          engine_.removeNaturalVoice();
                          // The installed model has no change signal, so the page is read again by
                          // hand.
                          refresh();
                        },
                        true};
  placeStrip(removalStrip_, removal);
}

void SettingsPage::placeStrip(StripSlot& slot, const std::optional<StripPlan>& plan) {
  // Without a plan the slot records nothing, even if another slot's confirmation is open, so that
  // one causes no work here.
  const std::optional<Confirmation> shows = plan ? nav_.confirming() : std::nullopt;
  const QString message = plan ? plan->message : QString();
  // Keeps the strip when nothing about it has changed, so an unrelated refresh, such as a new
  // device, doesn't replace a button that someone is about to press. The message is compared as
  // well: if the device is unplugged, the confirmation stays equal but the text changes, and the
  // strip is rebuilt. Titles and colours need no test, since they follow from the kind.
  if (slot.shows == shows && slot.message == message && (slot.strip != nullptr) == plan.has_value()) return;
  // The strip's own button may be what runs this: it goes once the click
  // has returned.
  if (slot.strip) {
    slot.strip->hide();
    slot.strip->deleteLater();
  }
  // Cleared at once although the old widget lives a little longer, so the accessors don't return a
  // strip that is on its way out.
  slot.strip = nullptr;
  slot.shows = shows;
  slot.message = message;
  if (!plan) return;
  // Left empty for a plan that can't be cancelled, which is how the strip learns to do without
  // that choice.
  std::optional<std::function<void()>> cancel;
  if (plan->cancellable) cancel = [this] { nav_.setConfirming(std::nullopt); };
  slot.strip = new ConfirmStrip(plan->message, plan->caution ? Theme::caution() : Theme::text2(), plan->confirmTitle,
                                plan->cautionTint ? Theme::caution() : Theme::text(), plan->confirm, cancel, this);
  slot.layout->addWidget(slot.strip);
  slot.strip->show();
}
