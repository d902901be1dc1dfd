/*
 * Sends a microphone through the voice scrambler into a virtual device and holds the observable
 * state and stored settings around that. Setters go through publish(), which signals before and
 * after a change, and store(), which writes the setting. start() checks the microphone permission
 * and leads to startAudio(), which builds the chain; stop() takes it down in a fixed order, and
 * changes of device, rate or voice engine during a call end in a restart. A half-second poll
 * drives automatic mode. Fields belong to the main thread; workers use queued calls or the locked
 * setupModels_ record.
 */
#include "ScramblerEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "AVFoundation/MicrophonePermission.h"
#include "Foundation/Bundle.h"
#include "LegacyMigration.h"
#include "ModelDownload.h"
#include "NaturalModel.h"
#include "NaturalVoices.h"
#include "NeuralError.h"
#include "PacedTimer.h"
#include "ServiceManagement/SMAppService.h"
#include "SpeakerModel.h"
#include "Watchdog.h"

// ---------------------------------------------------------- ScramblerEngine

namespace {

const QString kKeyInputUID = QStringLiteral("inputUID");
const QString kKeyOutputUID = QStringLiteral("outputUID");
const QString kKeyMonitorUID = QStringLiteral("monitorUID");
const QString kKeyConfirmedHeadphones = QStringLiteral("confirmedHeadphones");
const QString kKeyAutoMode = QStringLiteral("autoMode");
const QString kKeyOnboardingDone = QStringLiteral("onboardingDone");
const QString kKeyVoice = QStringLiteral("voice");
const QString kKeySavedVoices = QStringLiteral("savedVoices");
const QString kKeyVoiceEngine = QStringLiteral("voiceEngine");
const QString kKeyNeuralProcessor = QStringLiteral("neuralProcessor");
const QString kKeyWasRunning = QStringLiteral("wasRunning");

// In hertz. Readings of 47999.6 and 48000 count as the same rate and cause no restart.
constexpr double kRateTolerance = 0.5;
constexpr int kRateRestartDelayMs = 150;
constexpr int kPollIntervalMs = 500;
constexpr double kVirtualMicIdleRate = 48000;

// The three texts below are also compared with the current error to decide whether it may be
// cleared. Set them through these constants, since a reworded copy would not match.
const QString kDeviceVanished = QStringLiteral("A device in use disappeared, so disguising stopped.");
const QString kNeuralWorkerFailed =
    QStringLiteral("Couldn’t load the natural voice: its worker thread couldn’t be started.");
const QString kPickMicrophone = QStringLiteral("Pick a microphone.");

// Runs work on the Qt main loop; the HAL's main-queue listeners arrive this way.
void runOnMainLoop(std::function<void()> work) {
  // Queued and not run in place, so the work starts after the current event handler has returned.
  // Without an application object the work is dropped.
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

const AudioObjectPropertyAddress kNominalRateAddress{kAudioDevicePropertyNominalSampleRate,
                                                     kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

const AudioObjectPropertyAddress kMonitorDataSourceAddress{kAudioDevicePropertyDataSource,
                                                           kAudioObjectPropertyScopeOutput,
                                                           kAudioObjectPropertyElementMain};
const AudioObjectPropertyAddress kDeviceListAddress{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                                    kAudioObjectPropertyElementMain};

// A read failure counts as not running.
bool runningSomewhere(AudioObjectID device) {
  return AudioHardware::uint32(device, kAudioDevicePropertyDeviceIsRunningSomewhere).value_or(0) != 0;
}

bool containsUID(const std::vector<AudioDevice>& devices, const QString& uid) {
  return std::any_of(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.uid == uid; });
}

}  // namespace

QString ScramblerEngine::rawValue(VoiceEngineMode mode) {
  return mode == VoiceEngineMode::efficient ? QStringLiteral("efficient") : QStringLiteral("natural");
}

QString ScramblerEngine::rawValue(Processor processor) {
  return NeuralVoice::rawValue(processor);
}

ScramblerEngine::ScramblerEngine(UserDefaults& defaults, QObject* parent)
    : ScramblerEngine(defaults, ChainCalls{}, parent) {}

// The order of the steps counts. stop() uses both chain timers without a null check, so they are
// created early. The settings are loaded before refreshDevices(), which replaces choices whose
// devices are gone. The loader and the natural-voice source are in place before
// loadNeuralIfNeeded(), which needs both.
ScramblerEngine::ScramblerEngine(UserDefaults& defaults, ChainCalls calls, QObject* parent)
    : QObject(parent),
      defaults_(defaults),
      calls_(std::move(calls).withSystemDefaults()),
      meters_(new LiveMeters(this)),
      voiceSetup_(new VoiceSetupController(this)) {

  // The HAL hands main-queue listener blocks to the Qt loop.
  AudioHardwareSetMainDispatcher(runOnMainLoop);

  // The running chain's timers; stop() stops both.
  rateRestart_ = new QTimer(this);
  rateRestart_->setSingleShot(true);
  connect(rateRestart_, &QTimer::timeout, this, &ScramblerEngine::restartAfterRateChange);
  // 30 pushes a second exactly, so that the pitch history spans six seconds.
  meterTimer_ = new PacedTimer(LiveMeters::kPushesPerSecond, this);
  connect(meterTimer_, &PacedTimer::timeout, this, &ScramblerEngine::meterTick);

  loadSettings();
  modelDownload_ = new ModelDownload(this);
  neuralLoader_ = [](Processor processor) { return NeuralVoice::load(processor); };
  // The catalogue and the hardware check behind every natural-voice name and
  // branch; tests replace them.
  library_.setNaturalVoiceSource({.all = [] { return NaturalVoices::all(); },
                                  .voice = [](const QString& id) { return NaturalVoices::voice(id); },
                                  .supported = [] { return NeuralVoice::isSupportedHardware(); }});
  // Also reads the plug-in's state.
  refreshDevices();
  watchMonitorDevice();
  loadNeuralIfNeeded();
  configureVoiceSetup();
  restoreVirtualMicRate();
  listenForDeviceChanges();

  installFollowUp_ = new QTimer(this);
  installFollowUp_->setSingleShot(true);
  // A coarse timer may fire 5 % early, inside the audio server's restart.
  installFollowUp_->setTimerType(Qt::PreciseTimer);

  pollTimer_ = new QTimer(this);
  pollTimer_->setInterval(kPollIntervalMs);
  connect(pollTimer_, &QTimer::timeout, this, &ScramblerEngine::autoTick);
  pollTimer_->start();
}

// stop() comes first, so no IO callback or worker is left when the members go. The flag is set
// under the lock for a screening thread that asks for its models later: it holds the record
// through its own shared pointer, finds gone set and gives up.
ScramblerEngine::~ScramblerEngine() {
  stop();
  std::lock_guard guard(setupModels_->lock);
  setupModels_->gone = true;
}

void ScramblerEngine::loadSettings() {
  // Initial values: no observer runs and nothing is written back.
  inputUID_ = defaults_.stringForKey(kKeyInputUID).value_or(QString());
  outputUID_ = defaults_.stringForKey(kKeyOutputUID).value_or(QString());
  monitorUID_ = defaults_.stringForKey(kKeyMonitorUID).value_or(QString());
  const QStringList confirmed = defaults_.stringArrayForKey(kKeyConfirmedHeadphones).value_or(QStringList());
  confirmedHeadphones_ = QSet<QString>(confirmed.begin(), confirmed.end());

  // Read as a raw value, so a missing setting, or one of another type, turns automatic mode on and
  // not off.
  const QVariant autoMode = defaults_.objectForKey(kKeyAutoMode);
  autoMode_ = autoMode.typeId() == QMetaType::Bool ? autoMode.toBool() : true;
  onboardingDone_ = defaults_.boolForKey(kKeyOnboardingDone);

  std::optional<VoiceParams> voice;
  if (auto data = defaults_.dataForKey(kKeyVoice)) voice = VoiceParams::decodeJson(*data);
  // A missing or unreadable voice is replaced by a random one. It is not stored here, so until
  // setVoice() runs, the next launch draws another.
  voice_ = voice ? *voice : VoiceParams::random();

  std::optional<std::vector<SavedVoice>> saved;
  if (auto data = defaults_.dataForKey(kKeySavedVoices)) saved = SavedVoice::decodeList(*data);
  // An unreadable list counts as empty. The stored data stays as it is until saveVoices() next
  // writes.
  savedVoices_ = saved ? std::move(*saved) : std::vector<SavedVoice>();

  // Only the exact text "efficient" selects that mode; a missing or unknown value gives the
  // natural one. The processor below falls back to the CPU in the same way.
  voiceEngine_ = defaults_.stringForKey(kKeyVoiceEngine) == QStringLiteral("efficient") ? VoiceEngineMode::efficient
                                                                                        : VoiceEngineMode::natural;
  neuralProcessor_ =
      NeuralVoice::processor(defaults_.stringForKey(kKeyNeuralProcessor).value_or(QString())).value_or(Processor::cpu);
}

// The common path of the setters. An equal value returns without a signal. aboutToChange goes out
// while the old value can still be read, the field's own signal after the assignment. The phase is
// derived from several fields, so it is compared before and after: turning automatic mode on with
// the driver installed and no chain running moves it from off to ready and emits phaseChanged as
// well.
template <typename T>
void ScramblerEngine::publish(T& field, const T& value, void (ScramblerEngine::*changed)()) {
  if (field == value) return;
  const Phase before = phase();
  emit aboutToChange();
  field = value;
  emit(this->*changed)();
  if (phase() != before) emit phaseChanged();
}

// Computed from three fields on each call and not stored. A running chain wins over the other two,
// so a live call stays live when automatic mode is switched off.
ScramblerEngine::Phase ScramblerEngine::phase() const {
  if (running_) return Phase::live;
  if (autoMode_ && driverState_ == DriverState::installed) return Phase::ready;
  return Phase::off;
}

// ------------------------------------------------------------- setters

void ScramblerEngine::setInputUID(const QString& uid) {
  // Compared before publish() overwrites the field. routingChanged() stores the choice either way
  // but restarts the chain only for a real change.
  const bool changed = uid != inputUID_;
  publish(inputUID_, uid, &ScramblerEngine::inputUIDChanged);
  routingChanged(changed);
}

void ScramblerEngine::setOutputUID(const QString& uid) {
  const bool changed = uid != outputUID_;
  publish(outputUID_, uid, &ScramblerEngine::outputUIDChanged);
  routingChanged(changed);
}

void ScramblerEngine::setMonitorUID(const QString& uid) {
  const bool changed = uid != monitorUID_;
  publish(monitorUID_, uid, &ScramblerEngine::monitorUIDChanged);
  routingChanged(changed);
  // The listener still sits on the previous device, so it has to move with the choice. An empty
  // UID just removes it.
  watchMonitorDevice();
}

void ScramblerEngine::setVoice(const VoiceParams& voice) {
  publish(voice_, voice, &ScramblerEngine::voiceChanged);
  // The running chain hears the new voice at once.
  if (chain_) chain_->setParams(voice_.dsp(bypass_));
  save();
  // The index is looked up from voice_, so this has to come after publish().
  if (neural_) neural_->setVoice(int(neuralVoiceIndex()), 1, 1);
}

void ScramblerEngine::save() {
  // If encoding fails, the voice stored earlier is left in place.
  if (auto json = voice_.encodeJson()) store(*json, kKeyVoice);
}

void ScramblerEngine::saveVoices() {
  if (auto json = SavedVoice::encodeList(savedVoices_)) store(*json, kKeySavedVoices);
}

// Not stored. The chain gets its parameters rebuilt with the new flag, so a running call switches
// over without a restart.
void ScramblerEngine::setBypass(bool on) {
  publish(bypass_, on, &ScramblerEngine::bypassChanged);
  if (chain_) chain_->setParams(voice_.dsp(bypass_));
}

void ScramblerEngine::setOnboardingDone(bool done) {
  publish(onboardingDone_, done, &ScramblerEngine::onboardingDoneChanged);
  store(done, kKeyOnboardingDone);
}

void ScramblerEngine::setAutoMode(bool on) {
  publish(autoMode_, on, &ScramblerEngine::autoModeChanged);
  store(on, kKeyAutoMode);
  // Acts at once instead of leaving a call that is already in progress to the next poll, up to 500
  // ms later.
  autoTick();
}

void ScramblerEngine::setErrorMessage(const std::optional<QString>& message) {
  publish(errorMessage_, message, &ScramblerEngine::errorMessageChanged);
}

void ScramblerEngine::setNotice(const std::optional<QString>& message) {
  publish(notice_, message, &ScramblerEngine::noticeChanged);
}

void ScramblerEngine::setVoiceEngine(VoiceEngineMode mode) {
  const VoiceEngineMode old = voiceEngine_;
  publish(voiceEngine_, mode, &ScramblerEngine::voiceEngineChanged);
  if (mode == old) return;
  store(rawValue(mode), kKeyVoiceEngine);
  // Comes before the restart, so that a change to Efficient has already released the natural voice
  // when the chain is rebuilt. In the other direction the voice may still be loading; the
  // restarted chain then uses Efficient, and finishNeuralLoad() restarts it once more.
  loadNeuralIfNeeded();
  if (running_) restartKeepingAutomaticStart();
}

void ScramblerEngine::setNeuralProcessor(Processor processor) {
  const Processor old = neuralProcessor_;
  publish(neuralProcessor_, processor, &ScramblerEngine::neuralProcessorChanged);
  if (processor == old) return;
  store(rawValue(processor), kKeyNeuralProcessor);
  // The restart, when needed, comes with the finished load.
  loadNeuralIfNeeded();
}

void ScramblerEngine::setRunning(bool running) {
  const bool old = running_;
  publish(running_, running, &ScramblerEngine::runningChanged);
  if (running == old) return;
  // A crash leaves this value true, which is what recoverAfterCrash() looks for. stop() and
  // noteCleanExit() set it back to false.
  store(running, kKeyWasRunning);
  // Bypass never survives a stop.
  if (!running && bypass_) setBypass(false);
}

void ScramblerEngine::setStatusDetail(const std::optional<QString>& text) {
  publish(statusDetail_, text, &ScramblerEngine::statusDetailChanged);
}

void ScramblerEngine::setUsingNeural(bool on) { publish(usingNeural_, on, &ScramblerEngine::usingNeuralChanged); }

void ScramblerEngine::setNeuralHealth(const std::optional<QString>& text) {
  publish(neuralHealth_, text, &ScramblerEngine::neuralHealthChanged);
}

void ScramblerEngine::setNeuralLoading(bool on) { publish(neuralLoading_, on, &ScramblerEngine::neuralLoadingChanged); }

void ScramblerEngine::setNeuralError(const std::optional<QString>& text) {
  publish(neuralError_, text, &ScramblerEngine::neuralErrorChanged);
}

void ScramblerEngine::setDevices(std::vector<AudioDevice> devices) {
  publish(devices_, devices, &ScramblerEngine::devicesChanged);
}

void ScramblerEngine::setDriverState(DriverState state) {
  publish(driverState_, state, &ScramblerEngine::driverStateChanged);
}

void ScramblerEngine::setInstalling(bool on) { publish(installing_, on, &ScramblerEngine::installingChanged); }

void ScramblerEngine::store(const QVariant& value, const QString& key) {
  // Set during the uninstall. Later changes still reach the fields and their signals, but no
  // longer the settings that have just been deleted.
  if (writesBlocked_) return;
  defaults_.set(value, key);
}

void ScramblerEngine::setMicInUse(bool inUse) { publish(micInUse_, inUse, &ScramblerEngine::micInUseChanged); }

void ScramblerEngine::setSavedVoices(std::vector<SavedVoice> voices) {
  publish(savedVoices_, voices, &ScramblerEngine::savedVoicesChanged);
}

// ------------------------------------------------------- devices, routing

void ScramblerEngine::refreshDevices() {
  // The list has to be replaced first, because the checks below look their devices up in it. The
  // setters they call can restart a running chain through routingChanged().
  setDevices(AudioHardware::devices());
  setDriverState(readDriverState());

  const std::vector<AudioDevice> microphones = inputs();
  // If the chosen microphone is gone, the system's default input takes its place when it is a
  // physical one, then the first microphone in the list, then none. The replacement is stored, so
  // the old device is not chosen again by itself when it returns.
  if (!containsUID(microphones, inputUID_)) {
    const QString fallback = defaultInputUID();
    if (!fallback.isEmpty() && containsUID(microphones, fallback))
      setInputUID(fallback);
    else
      setInputUID(microphones.empty() ? QString() : microphones.front().uid);
  }
  // An empty output UID makes resolveOutput() use the feed device, and an empty monitor UID means
  // that hearing yourself is off. Both are therefore usable fallbacks for a device that has
  // disappeared.
  if (!outputUID_.isEmpty() && !containsUID(otherVirtualOutputs(), outputUID_)) setOutputUID(QString());
  if (!monitorUID_.isEmpty() && !containsUID(monitorOutputs(), monitorUID_)) setMonitorUID(QString());
  guardMonitor();
  // A monitor that came back under a new id has its data source watched anew.
  if (monitorWatch_) {
    const auto monitor = deviceWithUID(monitorUID_);
    if (monitor && monitor->id != monitorWatch_->id) watchMonitorDevice();
  }

  // The errors that name a missing device go once a microphone is back:
  // otherwise they would keep blocking automatic starts though nothing is
  // missing any more.
  if (!running_ && errorMessage_ && (*errorMessage_ == kDeviceVanished || *errorMessage_ == kPickMicrophone) &&
      containsUID(inputs(), inputUID_))
    setErrorMessage(std::nullopt);

  if (!running_ || !chain_) return;
  // Looked up again by UID, because the setters above may have changed the choice or restarted the
  // chain.
  const auto output = resolveOutput();
  const auto input = deviceWithUID(inputUID_);
  if (!output || !input) {
    stop();
    // While an error is set, autoTick() starts nothing. The check above lifts this one when a
    // microphone is back.
    setErrorMessage(kDeviceVanished);
    return;
  }
  // The same UIDs under new ids (an audio-server restart, a device unplugged
  // and back within one refresh): the IO procs and the rate watches are on
  // ids that no longer exist, so the chain would run on in silence.
  std::optional<AudioObjectID> monitorID;
  if (const auto monitor = deviceWithUID(monitorUID_)) monitorID = monitor->id;
  // The monitor's id is compared too; it is empty when hearing yourself is off or its device is
  // not in the list.
  if (!chain_->runsOn(input->id, output->id, monitorID)) restartKeepingAutomaticStart();
}

QString ScramblerEngine::defaultInputUID() const {
  const auto id = AudioHardware::uint32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  // The system can answer with the unknown id when there is no input device, which counts the same
  // as a failed read.
  if (!id || *id == kAudioObjectUnknown) return QString();
  return AudioHardware::string(*id, kAudioDevicePropertyDeviceUID).value_or(QString());
}

std::vector<AudioDevice> ScramblerEngine::inputs() const {
  std::vector<AudioDevice> found;
  for (const AudioDevice& d : devices_)
    if (d.inputChannels > 0 && !d.isVirtual()) found.push_back(d);
  return found;
}

std::vector<AudioDevice> ScramblerEngine::monitorOutputs() const {
  std::vector<AudioDevice> found;
  for (const AudioDevice& d : devices_)
    if (d.outputChannels > 0 && !d.isVirtual()) found.push_back(d);
  return found;
}

std::vector<AudioDevice> ScramblerEngine::otherVirtualOutputs() const {
  std::vector<AudioDevice> found;
  for (const AudioDevice& d : devices_) {
    if (d.outputChannels <= 0 || !d.isVirtual()) continue;
    const QString name = d.name.toLower();
    // Our own devices are never a custom output.
    if (name.contains(QLatin1String("ombrelin")) || name.contains(QLatin1String("lumbro vaskelin"))) continue;
    found.push_back(d);
  }
  return found;
}

QString ScramblerEngine::inputName() const {
  const auto input = deviceWithUID(inputUID_);
  return input ? input->name : QStringLiteral("None");
}

bool ScramblerEngine::inputIsBluetooth() const {
  const auto input = deviceWithUID(inputUID_);
  if (!input) return false;
  // A device missing from the list and a transport type that cannot be read both count as not
  // Bluetooth.
  const auto transport = AudioHardware::uint32(input->id, kAudioDevicePropertyTransportType);
  return transport && (*transport == kAudioDeviceTransportTypeBluetooth ||
                       *transport == kAudioDeviceTransportTypeBluetoothLE);
}

bool ScramblerEngine::inputIsBuiltIn() const {
  const auto input = deviceWithUID(inputUID_);
  return input && AudioHardware::isBuiltIn(input->id);
}

bool ScramblerEngine::anotherAppIsRecording() const {
  // Set while the virtual microphone is in use, so this answer holds even when the chain itself is
  // running.
  if (micInUse_) return true;
  // Our own chain keeps the microphone running.
  if (running_) return false;
  // Looks at virtual devices with inputs as well, unlike inputs(), which lists the physical ones.
  return std::any_of(devices_.begin(), devices_.end(),
                     [](const AudioDevice& d) { return d.inputChannels > 0 && runningSomewhere(d.id); });
}

void ScramblerEngine::listenForDeviceChanges() {
  // The block runs from the event loop and may still be queued when this object is destroyed, so
  // it holds a guarded pointer and not this.
  QPointer<ScramblerEngine> self(this);
  AudioObjectPropertyListenerBlock block([self](UInt32, const AudioObjectPropertyAddress*) {
    if (self) self->refreshDevices();
  });
  // Kept only after a successful registration, because stopBackgroundWork() has to hand the same
  // block back to remove the listener.
  if (AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDeviceListAddress, dispatch_get_main_queue(),
                                          block) == kAudioHardwareNoError)
    deviceListBlock_ = block;
}

DriverState ScramblerEngine::readDriverState() const { return DriverInstaller::state(); }

// Stores all three choices, whichever one changed. The caller works out changed, since the field
// already holds the new value here.
void ScramblerEngine::routingChanged(bool changed) {
  store(inputUID_, kKeyInputUID);
  store(outputUID_, kKeyOutputUID);
  store(monitorUID_, kKeyMonitorUID);
  if (changed && running_) restartKeepingAutomaticStart();
}

void ScramblerEngine::restartKeepingAutomaticStart() {
  // The install stopped the chain and restarts the audio server; its
  // follow-up starts the chain again when it ran.
  if (installing_) return;
  // stop() and start() both clear the flag, so it is saved first. Otherwise a call that automatic
  // mode had started would, after a restart, no longer be stopped when it falls idle.
  const bool automatic = startedAutomatically_;
  stop();
  start();
  // A restart that failed leaves nothing for automatic mode to stop.
  startedAutomatically_ = automatic && (running_ || permissionRequestPending_);
}

// ---------------------------------------------------------- automatic mode

void ScramblerEngine::toggle() {
  if (!running_) {
    // Clears an old error before the attempt, so whatever is shown afterwards belongs to this
    // start.
    setErrorMessage(std::nullopt);
    start();
    return;
  }
  // Without this flag the next poll would see the virtual microphone in use and undo the user's
  // stop within half a second. autoTick() clears it once the microphone falls idle.
  if (micInUse_ && autoMode_) suppressUntilIdle_ = true;
  stop();
}

bool ScramblerEngine::virtualMicRunning() const {
  // Looked up by UID on each call, so a device that was just installed or removed is noticed
  // without a refresh of the list.
  const auto mic = AudioHardware::device(QString::fromLatin1(kMicrophoneUID));
  return mic && runningSomewhere(mic->id);
}

void ScramblerEngine::autoTick() {
  // Runs on each poll, whatever the mode or output, so a monitor that turns into speakers is
  // caught even if no listener reported it.
  guardMonitor();
  const bool inUse = virtualMicRunning();
  if (inUse != micInUse_) setMicInUse(inUse);
  // A custom output is not what call applications record from.
  if (!autoMode_ || !outputUID_.isEmpty()) return;

  if (inUse) {
    // The microphone is in use again, so an idle period that had begun is forgotten and the next
    // one is counted from its own start. The error check below keeps a failing start from being
    // repeated twice a second.
    idleSince_.reset();
    // Not during an install: the audio server is about to restart.
    if (!running_ && !suppressUntilIdle_ && !errorMessage_ && !installing_) startAutomatically();
    return;
  }
  suppressUntilIdle_ = false;
  // A chain that the user started is left running when the call ends.
  if (!running_ || !startedAutomatically_) return;
  // The first idle poll only notes the time. Later polls stop the chain once more than kIdleStopMs
  // have passed, so the stop comes up to about one poll interval after the limit. Reopening the
  // microphone before that keeps the same chain.
  const qint64 now = calls_.monotonicMs();
  if (!idleSince_)
    idleSince_ = now;
  else if (now - *idleSince_ > kIdleStopMs)
    stop();
}

void ScramblerEngine::restoreVirtualMicRate() {
  const auto mic = AudioHardware::device(QString::fromLatin1(kMicrophoneUID));
  if (!mic) return;
  // A client records at the rate it has.
  if (runningSomewhere(mic->id)) return;
  // A rate that cannot be read counts as 0 and so leads to an attempt to set it. A reading of
  // 47999.8 is 0.2 off and returns here.
  if (std::abs(AudioHardware::nominalSampleRate(mic->id).value_or(0) - kVirtualMicIdleRate) <= kRateTolerance) return;
  if (AudioHardware::supportsSampleRate(mic->id, kVirtualMicIdleRate))
    AudioHardware::setSampleRate(mic->id, kVirtualMicIdleRate);
}

// ------------------------------------------------------ hear-yourself safety

ScramblerEngine::MonitorVerdict ScramblerEngine::monitorVerdict(const QString& uid) const {
  if (uid.isEmpty()) return MonitorVerdict::ok;
  // A device the list does not hold yet is still judged by what it is.
  std::optional<AudioDevice> device = deviceWithUID(uid);
  if (!device) device = AudioHardware::device(uid);
  // Neither the list nor the system knows the UID, so there is nothing to judge and the device is
  // refused, not asked about.
  if (!device) return MonitorVerdict::refused;
  switch (AudioHardware::outputKind(*device)) {
    case AudioHardware::OutputKind::headphones:
      return MonitorVerdict::ok;
    case AudioHardware::OutputKind::speakers:
      return MonitorVerdict::refused;
    case AudioHardware::OutputKind::unknown:
      break;
  }
  // The user's confirmation is consulted only for a device of unknown kind. It cannot turn one
  // recognised as speakers into an accepted monitor.
  return confirmedHeadphones_.contains(uid) ? MonitorVerdict::ok : MonitorVerdict::ask;
}

void ScramblerEngine::confirmHeadphones(const QString& uid) {
  // Accepts an answer only where the question is open: recognised speakers and missing devices
  // stay refused, and recognised headphones need no confirmation.
  if (monitorVerdict(uid) != MonitorVerdict::ask) return;
  // Has to come before setMonitorUID(). guardMonitor() turns off any monitor whose verdict is not
  // ok, so the new choice would be dropped at the next poll.
  confirmedHeadphones_.insert(uid);
  store(QStringList(confirmedHeadphones_.begin(), confirmedHeadphones_.end()), kKeyConfirmedHeadphones);
  setMonitorUID(uid);
}

void ScramblerEngine::guardMonitor() {
  if (monitorUID_.isEmpty()) return;
  // A verdict of ask turns the monitor off as well as refused does, so an unconfirmed device does
  // not keep playing.
  if (monitorVerdict(monitorUID_) == MonitorVerdict::ok) return;
  // The name is fetched before the UID is cleared, since the lookup needs it. A device already
  // missing from the list gets the general wording.
  const auto device = deviceWithUID(monitorUID_);
  const QString name = device ? device->name : QStringLiteral("That output");
  // Speakers would feed the disguised voice back into the microphone.
  setMonitorUID(QString());
  setNotice(QStringLiteral("Hear yourself turned off: ") + name +
            QStringLiteral(" is playing through speakers, which would feed back into your microphone."));
}

void ScramblerEngine::unwatchMonitorDevice() {
  if (!monitorWatch_) return;
  // Removal takes the same id, address and block as the registration, which is why MonitorWatch
  // keeps the id and the block.
  AudioObjectRemovePropertyListenerBlock(monitorWatch_->id, &kMonitorDataSourceAddress, dispatch_get_main_queue(),
                                         monitorWatch_->block);
  monitorWatch_.reset();
}

void ScramblerEngine::watchMonitorDevice() {
  // The old listener goes first, so calling this again for the same device does not leave two of
  // them.
  unwatchMonitorDevice();
  if (monitorUID_.isEmpty()) return;
  const auto device = deviceWithUID(monitorUID_);
  if (!device) return;
  // Headphones pulled from a built-in jack switch its data source to the speaker.
  QPointer<ScramblerEngine> self(this);
  AudioObjectPropertyListenerBlock block([self](UInt32, const AudioObjectPropertyAddress*) {
    if (self) self->guardMonitor();
  });
  // If the registration fails, for instance on a device without a data source, monitorWatch_ stays
  // empty and the half-second poll is what notices a change.
  if (AudioObjectAddPropertyListenerBlock(device->id, &kMonitorDataSourceAddress, dispatch_get_main_queue(), block) ==
      kAudioHardwareNoError)
    monitorWatch_ = MonitorWatch{device->id, block};
}

// ------------------------------------------------------------ voice library

void ScramblerEngine::setNaturalVoiceSource(NaturalVoiceSource source) {
  library_.setNaturalVoiceSource(std::move(source));
}

std::optional<NaturalVoiceInfo> ScramblerEngine::naturalVoice() const { return library_.naturalVoice(voice_); }

qint64 ScramblerEngine::neuralVoiceIndex() const { return library_.naturalVoiceIndex(voice_); }

void ScramblerEngine::shuffleVoice() { setVoice(library_.shuffled(voice_)); }

std::optional<SavedVoice> ScramblerEngine::currentSavedVoice() const {
  return VoiceLibrary::currentSaved(savedVoices_, voice_);
}

QString ScramblerEngine::voiceName() const {
  // The last argument says whether the natural engine is selected, not whether a natural voice is
  // loaded or in use.
  return library_.name(voice_, savedVoices_, voiceEngine_ == VoiceEngineMode::natural);
}

QString ScramblerEngine::voiceDescription() const {
  return library_.description(voice_, savedVoices_, voiceEngine_ == VoiceEngineMode::natural);
}

bool ScramblerEngine::voiceNameAvailable(const QString& name, const std::optional<QString>& except) const {
  return VoiceLibrary::nameAvailable(savedVoices_, name, except);
}

bool ScramblerEngine::saveVoice(const QString& name) {
  auto voices = VoiceLibrary::saving(savedVoices_, name, voice_);
  // No list comes back when the library turns the name down; the voices in memory and in the
  // settings then stay as they were. renameVoice() works the same way.
  if (!voices) return false;
  setSavedVoices(std::move(*voices));
  saveVoices();
  return true;
}

bool ScramblerEngine::renameVoice(const QString& id, const QString& name) {
  auto voices = VoiceLibrary::renaming(savedVoices_, id, name);
  if (!voices) return false;
  setSavedVoices(std::move(*voices));
  saveVoices();
  return true;
}

void ScramblerEngine::useVoice(const QString& id) {
  // An id that is not in the list changes nothing.
  for (const SavedVoice& saved : savedVoices_) {
    if (saved.id != id) continue;
    const VoiceParams params = saved.params;  // setVoice must not read a list it may outlive
    setVoice(params);
    return;
  }
}

void ScramblerEngine::deleteVoice(const QString& id) {
  setSavedVoices(VoiceLibrary::removing(savedVoices_, id));
  saveVoices();
}

// ----------------------------------------------------------- natural voice

void ScramblerEngine::loadNeuralIfNeeded() {
  // Brings neural_ in line with the chosen engine and processor. It keeps a voice that already
  // fits, loads one on a pool thread, or cancels the loading and, for Efficient, releases the
  // voice. Calling it repeatedly is expected: a new load cancels the one before it.
  if (voiceEngine_ == VoiceEngineMode::natural && neuralSupported() && naturalModelInstalled()) {
    if (neural_ && neural_->processor() == neuralProcessor_) {
      // Back to the voice already loaded: a load for the other processor is
      // no longer wanted, and must not keep the loading flag up.
      cancelNeuralLoad();
      setNeuralLoading(false);
      return;
    }
    const Processor processor = neuralProcessor_;
    setNeuralLoading(true);
    setNeuralError(std::nullopt);
    cancelNeuralLoad();
    // Each load gets a flag of its own, shared between neuralLoadTask_ and the worker's closure.
    // Raising it does not interrupt the loader; the load runs to its end and its result is dropped
    // on the main thread.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    neuralLoadTask_ = cancelled;
    QPointer<ScramblerEngine> self(this);
    // The processor and the loader are captured as copies, so the thread reads no field of the
    // engine and a later change of the setting does not affect this load.
    QThreadPool::globalInstance()->start([self, cancelled, processor, loader = neuralLoader_] {
      std::shared_ptr<NeuralVoice> voice;
      std::optional<QString> error;
      // An exception must not leave the pool's thread, so its text is carried to the main thread,
      // where finishNeuralLoad() shows it.
      try {
        voice = loader(processor);
      } catch (const std::exception& failure) {
        error = QString::fromUtf8(failure.what());
      }
      // Every field is read and written on the main thread.
      QMetaObject::invokeMethod(QCoreApplication::instance(), [self, cancelled, processor, voice, error] {
        // The flag is raised on the main thread as well, so a cancel cannot slip in between this
        // check and the call below.
        if (!self || cancelled->load()) return;
        self->finishNeuralLoad(processor, voice, error);
      });
    });
    return;
  }
  cancelNeuralLoad();
  setNeuralLoading(false);
  // The Natural engine without a model or support keeps a loaded voice.
  if (voiceEngine_ == VoiceEngineMode::efficient && neural_) {
    // The worker is stopped before the reference is given up, because the voice setup may hold
    // another one and keep the object alive.
    neural_->stop();
    setNeural(nullptr);
  }
}

void ScramblerEngine::setNeural(std::shared_ptr<NeuralVoice> voice) {
  neural_ = std::move(voice);
  // The screening thread reads the pointer from this shared record and not from neural_. A
  // screening that has already fetched the old voice keeps it alive through its own shared
  // pointer.
  std::lock_guard guard(setupModels_->lock);
  setupModels_->neural = neural_;
}

void ScramblerEngine::cancelNeuralLoad() {
  // Does not wait for the load, so the caller goes on at once.
  if (neuralLoadTask_) neuralLoadTask_->store(true);
  neuralLoadTask_.reset();
}

void ScramblerEngine::finishNeuralLoad(Processor processor, std::shared_ptr<NeuralVoice> voice,
                                       const std::optional<QString>& error) {
  neuralLoadTask_.reset();
  if (error) {
    setNeuralLoading(false);
    setNeuralError(QStringLiteral("Couldn’t load the natural voice: ") + *error);
    // A voice loaded earlier stays in neural_, so a failed change of processor does not take it
    // away.
    return;
  }
  // A newer load, started when the processor changed, delivers its own.
  if (processor != neuralProcessor_) return;
  // The running chain may still be fed by the old voice, so its worker ends before the pointer is
  // replaced. The restart at the end connects the new one.
  if (neural_) neural_->stop();
  setNeural(std::move(voice));
  // Voice changes made during the load reached only the previous object, so the current choice is
  // applied to the new one here.
  neural_->setVoice(int(neuralVoiceIndex()), 1, 1);
  setNeuralLoading(false);
  // A call that started with Efficient meanwhile, or ran the replaced voice,
  // now runs this one.
  if (running_ && voiceEngine_ == VoiceEngineMode::natural) restartKeepingAutomaticStart();
}

void ScramblerEngine::downloadNaturalVoice() {
  QPointer<ScramblerEngine> self(this);
  modelDownload_->onInstalled = [self] {
    if (!self) return;
    // Whether the model is installed is not a published field, so views are told to read it again
    // through the general signal.
    emit self->aboutToChange();
    self->setNeuralError(std::nullopt);
    self->loadNeuralIfNeeded();
  };
  modelDownload_->onPhaseChange = [self] {
    if (self) emit self->aboutToChange();
  };
  modelDownload_->start();
}

void ScramblerEngine::removeNaturalVoice() {
  // Read first, because stop() clears both flags. Only a call that uses the natural voice has to
  // be interrupted; one on Efficient runs on.
  const bool wasNatural = running_ && usingNeural_;
  if (wasNatural) stop();
  // The pending load, the worker and the reference are all given up before the files are deleted,
  // so a load that finishes late cannot bring the voice back.
  cancelNeuralLoad();
  setNeuralLoading(false);
  if (neural_) neural_->stop();
  setNeural(nullptr);
  // Cancels the download; an install still running finishes first and is
  // then removed with the rest.
  modelDownload_->removeInstalled();
  emit aboutToChange();
  // neural_ is empty now, so the same call goes on with Efficient.
  if (wasNatural) start();
}

void ScramblerEngine::configureVoiceSetup() {
  QPointer<ScramblerEngine> self(this);
  voiceSetup_->inputDevice = [self]() -> std::optional<AudioObjectID> {
    if (!self) return std::nullopt;
    if (const auto device = self->deviceWithUID(self->inputUID_)) return device->id;
    return std::nullopt;  // the system's default input
  };
  // On the screening's thread: never touches the controller itself.
  voiceSetup_->models = [shared = setupModels_]() -> VoiceSetupController::Models {
    std::shared_ptr<NeuralVoice> voice;
    std::shared_ptr<SpeakerModel> speaker;
    {
      // The lock covers just the copying. Loading a model takes long, and the main thread needs
      // the same lock in setNeural() and in the destructor.
      std::lock_guard guard(shared->lock);
      if (shared->gone) throw NeuralError("The voice setup was cancelled.");
      voice = shared->neural;
      speaker = shared->speakerModel;
    }
    // This voice serves the setup only; the engine's stays as it is.
    if (!voice) voice = NeuralVoice::load(Processor::cpu);
    if (!speaker) {
      speaker = SpeakerModel::load(&NeuralVoice::compiledModel);
      std::lock_guard guard(shared->lock);
      // Another run may have stored a model while this one was loading. The first one stays for
      // later runs, and this run uses the one it loaded.
      if (!shared->speakerModel) shared->speakerModel = speaker;
    }
    return {voice, speaker};
  };
  voiceSetup_->onFinished = [self](const VoiceSetup::Result& result) {
    if (!self) return;
    NaturalVoices::savePersonal(result);  // a throw ends the setup as failed
    emit self->aboutToChange();           // the catalogue has changed
    // A voice that the user has saved stays selected. Otherwise the best of the new voices is
    // chosen, where a lower hide value is better: 0.30, 0.20 and 0.20 pick the second.
    if (!self->currentSavedVoice() && !result.voices.empty()) {
      // The voice that hides the speaker best; the first on ties.
      const PersonalVoice* best = &result.voices.front();
      for (const PersonalVoice& voice : result.voices)
        if (voice.hide < best->hide) best = &voice;
      // A copy of the current voice in which just the natural part is replaced; the other
      // parameters stay as the user set them.
      VoiceParams voice = self->voice_;
      voice.natural = best->id;
      self->setVoice(voice);
    } else if (self->neural_) {
      // The voice is unchanged, but its position in the changed catalogue may not be, so the index
      // is sent again.
      self->neural_->setVoice(int(self->neuralVoiceIndex()), 1, 1);
    }
  };
  // Views bound to the controller refresh with the setup.
  connect(voiceSetup_, &VoiceSetupController::phaseChanged, this, [this] {
    // Queued, so the views are refreshed on a later turn of the loop, after the setup has finished
    // its own handling of the phase change.
    QMetaObject::invokeMethod(this, [this] { emit aboutToChange(); }, Qt::QueuedConnection);
  });
}

bool ScramblerEngine::neuralSupported() const { return library_.naturalSupported(); }

bool ScramblerEngine::voiceSetupAvailable() const {
  // Asks for the CPU model whichever processor is selected, because the setup loads that one when
  // no voice is loaded yet.
  return neuralSupported() && NeuralVoice::isInstalled(Processor::cpu) && SpeakerModel::isInstalled();
}

// Asks for the model of the selected processor, so the answer can change with
// setNeuralProcessor().
bool ScramblerEngine::naturalModelInstalled() const { return NeuralVoice::isInstalled(neuralProcessor_); }

void ScramblerEngine::updateNeuralHealth() {
  ScramblerState* const dsp = chain_ ? chain_->engine() : nullptr;
  if (!dsp || !neural_) return;
  std::vector<double> calls = neural_->statistics().latest(InferenceStatistics::kHealthEntries);
  std::sort(calls.begin(), calls.end());
  // Takes an entry of the sorted list, with the index cut to a whole number: for 100 entries, 99 *
  // 0.99 = 98.01 gives index 98, the second largest. An empty list gives 0.
  const double p99 =
      calls.empty() ? 0 : calls[std::min(calls.size() - 1, size_t(double(calls.size() - 1) * 0.99))];
  double rate = 0;
  if (deviceWithUID(inputUID_)) rate = AudioHardware::nominalSampleRate(deviceWithUID(inputUID_)->id).value_or(0);
  // Covers a missing device, a failed read and a value that is not a number, each of which would
  // spoil the division below.
  if (!(rate > 0)) rate = 48000;
  // Turns frames into milliseconds: 480 missing frames at 48000 Hz are 10 ms.
  const double dropoutsMs = double(scrambler_neural_underrun_frames(dsp)) / rate * 1000;
  setNeuralHealth(QString::asprintf("%s · p99 %.0f ms · %d late · %.0f ms dropouts",
                                    neural_->processor() == Processor::gpu ? "GPU" : "CPU", p99,
                                    int(neural_->statistics().lateChunks()), dropoutsMs));
}

std::optional<AudioDevice> ScramblerEngine::deviceWithUID(const QString& uid) const {
  for (const AudioDevice& device : devices_)
    if (device.uid == uid) return device;
  return std::nullopt;
}

std::optional<AudioDevice> ScramblerEngine::resolveOutput() const {
  // Feed is hidden, so only the HAL's UID translation finds it.
  if (outputUID_.isEmpty()) {
    if (auto feed = AudioHardware::device(QString::fromLatin1(kFeedUID))) return *feed;
    return std::nullopt;
  }
  return deviceWithUID(outputUID_);
}

// --------------------------------------------------------------- live chain

void ScramblerEngine::start() {
  // Each start counts as the user's until startAutomatically() says otherwise after the call
  // returns.
  startedAutomatically_ = false;
  switch (MicrophonePermission::authorizationStatus()) {
    case AVAuthorizationStatus::authorized:
      startAudio();
      break;
    case AVAuthorizationStatus::notDetermined: {
      // Automatic mode calls start() every half second; one prompt is enough.
      if (permissionRequestPending_) return;
      permissionRequestPending_ = true;
      QPointer<ScramblerEngine> self(this);
      MicrophonePermission::requestAccess([self](bool granted) {
        // The answer is moved to the main loop before a field is touched, and the guarded pointer
        // covers an engine that was destroyed while the prompt was open.
        runOnMainLoop([self, granted] {
          if (!self) return;
          self->permissionRequestPending_ = false;
          if (granted)
            self->startAudio();
          else
            self->setErrorMessage(QStringLiteral("Microphone access was denied."));
          // startAutomatically() had set the flag while the prompt was open. If the permission was
          // denied or the start failed, there is nothing left for automatic mode to stop.
          if (!self->running_) self->startedAutomatically_ = false;
        });
      });
      break;
    }
    case AVAuthorizationStatus::restricted:
    case AVAuthorizationStatus::denied:
      setErrorMessage(QStringLiteral("Allow microphone access in System Settings → Privacy & Security → Microphone."));
      break;
  }
}

void ScramblerEngine::startAutomatically() {
  start();
  // Set before a deferred permission answer brings the chain up; a start that
  // failed leaves nothing for automatic mode to stop.
  startedAutomatically_ = running_ || permissionRequestPending_;
}

void ScramblerEngine::startAudio() {
  // A late permission answer can arrive after another start has succeeded; a second chain must not
  // replace the running one.
  if (running_) return;
  // The call takes the microphone and the models; the setup can be redone after it.
  const auto setupKind = voiceSetup_->phase().kind;
  if (setupKind == VoiceSetupController::Phase::Kind::recording ||
      setupKind == VoiceSetupController::Phase::Kind::screening)
    voiceSetup_->cancel(QStringLiteral("Voice setup stopped because a call started. Try again after the call."));

  const std::optional<AudioDevice> input = deviceWithUID(inputUID_);
  if (!input) {
    setErrorMessage(kPickMicrophone);
    return;
  }
  const std::optional<AudioDevice> output = resolveOutput();
  if (!output) {
    // The output lookup fails both before the driver is installed and when its device does not
    // appear, so the driver state picks the advice that fits.
    setErrorMessage(driverState_ == DriverState::installed
                        ? QStringLiteral("The Ombrelin Microphone isn't available. Try reinstalling it.")
                        : QStringLiteral("Install the Ombrelin Microphone first."));
    return;
  }
  std::optional<AudioDevice> monitor;
  // A chosen monitor that is not in the list is left out, and the call starts without it.
  if (!monitorUID_.isEmpty()) monitor = deviceWithUID(monitorUID_);

  try {
    chain_ = std::make_unique<LiveChain>(calls_);
    // The outputs come up first and the input last. In between, the natural path and its opening
    // silence are settled, so startInput() finds the chain fully set up.
    chain_->startOutputs(*input, *output, monitor, voice_.dsp(bypass_));

    setUsingNeural(false);
    if (voiceEngine_ == VoiceEngineMode::natural && neural_) {
      // Silence while the worker's first chunk is on its way, sized from
      // what its path holds back, so the call starts without a gap.
      chain_->setNeural(true, neural_->startSilenceFrames(chain_->inputRate(), chain_->inputBufferFrames()));
      if (neural_->start(chain_->engine(), chain_->inputRate())) {
        setUsingNeural(true);
        // Clears the error only if it is the worker's own; a message from a failed load stays.
        if (neuralError_ == kNeuralWorkerFailed) setNeuralError(std::nullopt);
      } else {
        // Without its worker the natural voice would stay silent: this call
        // uses Efficient, and says why (also when the loaded voice outlived
        // its model's files).
        chain_->setNeural(false, 0);
        setNeuralError(kNeuralWorkerFailed);
        setNotice(kNeuralWorkerFailed);
      }
    } else {
      chain_->setNeural(false, 0);
    }
    // Explains the use of Efficient only where the natural voice was wanted, is supported and has
    // its model. A load in progress is named first, then a known error, then the general text.
    if (!usingNeural_ && voiceEngine_ == VoiceEngineMode::natural && neuralSupported() && naturalModelInstalled()) {
      if (neuralLoading_)
        setNotice(QStringLiteral("The natural voice is still loading, so this call uses Efficient."));
      else if (neuralError_)
        setNotice(*neuralError_);
      else
        setNotice(QStringLiteral("The natural voice isn’t available, so this call uses Efficient."));
    }

    chain_->startInput();

    // Queues a rate check that returns at once unless running_ is set. It runs after this function
    // has returned, when the flag is up.
    watchSampleRates(chain_->rates());
    setRunning(true);
    setErrorMessage(std::nullopt);
    const double inRate = chain_->inputRate();
    // The voice's delay in frames at the input rate. The model's delay is scaled by inRate /
    // 16000, so at 48000 Hz one model sample counts as three frames. Without the natural voice the
    // scrambler reports its own latency.
    const double voiceFrames =
        usingNeural_ ? chain_->neuralPrefillFrames() + NeuralVoice::kModelDelaySamples * inRate / 16000
                     : double(scrambler_latency_frames(chain_->engine()));
    const double delayMs = chain_->delayMs(voiceFrames);
    setStatusDetail(usingNeural_ ? QString::asprintf("Natural · %.3g kHz · %.0f ms", inRate / 1000, delayMs)
                                 : QString::asprintf("%.3g kHz · %.0f ms", inRate / 1000, delayMs));
    startMeters();
  } catch (const AudioHardwareError& error) {
    // Also takes down a chain that is only partly built: without running_ there is no fade, but
    // the IO that has started is stopped. The message is set afterwards, and it keeps automatic
    // mode from trying again on the next poll.
    stop();
    setErrorMessage(error.message());
  } catch (const std::exception& error) {
    // Anything else (memory, say) must not leave half a chain behind either.
    stop();
    setErrorMessage(QString::fromUtf8(error.what()));
  }
}

void ScramblerEngine::stop() {
  // Comes first, so a rate change during the fade cannot schedule a restart of the chain that is
  // being taken down.
  unwatchSampleRates();

  // A chain that failed while starting has nothing to fade, so it goes straight to stopping its
  // IO.
  if (chain_ && running_) chain_->fadeOut();
  if (chain_) chain_->stopIO();

  // Returns once the worker thread has finished.
  if (neural_) neural_->stop();
  setUsingNeural(false);
  setNeuralHealth(std::nullopt);

  meterTimer_->stop();

  // Nothing uses the engine any more: no IO callback (and no worker) is left.
  chain_.reset();

  // Called after the chain is gone, so the bypass reset inside it has no audio left to change and
  // the user's own voice is not switched in the middle of the fade.
  setRunning(false);
  startedAutomatically_ = false;
  idleSince_.reset();
  setStatusDetail(std::nullopt);
  meters_->reset();
  // Has to follow the end of the IO. The rate is left alone while a client still has the virtual
  // microphone running.
  restoreVirtualMicRate();
}

// ------------------------------------------------------------- rate watch

void ScramblerEngine::watchSampleRates(const std::vector<std::pair<AudioObjectID, Float64>>& rates) {
  unwatchSampleRates();
  QPointer<ScramblerEngine> self(this);
  for (const auto& [id, rate] : rates) {
    // One device can be listed twice, such as a headset that is both input and monitor. A single
    // listener per id is enough, and the first rate given for it is the one compared.
    const bool watched =
        std::any_of(rateWatches_.begin(), rateWatches_.end(), [id = id](const RateWatch& w) { return w.id == id; });
    if (watched) continue;
    AudioObjectPropertyListenerBlock block([self](UInt32, const AudioObjectPropertyAddress*) {
      if (self) self->sampleRateChanged();
    });
    if (AudioObjectAddPropertyListenerBlock(id, &kNominalRateAddress, dispatch_get_main_queue(), block) ==
        kAudioHardwareNoError)
      rateWatches_.push_back({id, rate, block});
  }
  // A change between reading the rates and watching them is caught here.
  QMetaObject::invokeMethod(
      this, [this] { sampleRateChanged(); }, Qt::QueuedConnection);
}

void ScramblerEngine::unwatchSampleRates() {
  for (const RateWatch& watch : rateWatches_)
    AudioObjectRemovePropertyListenerBlock(watch.id, &kNominalRateAddress, dispatch_get_main_queue(), watch.block);
  rateWatches_.clear();
  // A restart still waiting belongs to the watches just removed, and would otherwise hit a chain
  // started later.
  rateRestart_->stop();
}

bool ScramblerEngine::watchedRateMoved() const {
  // Compares the current rate with the one noted when the chain started: 44100 against 48000
  // counts as moved, 47999.8 does not.
  for (const RateWatch& watch : rateWatches_)
    if (std::abs(calls_.nominalSampleRate(watch.id) - watch.rate) > kRateTolerance) return true;
  return false;
}

void ScramblerEngine::sampleRateChanged() {
  if (!running_) return;
  // Starting a timer that is already running begins its delay anew. Changes at 0 and 100 ms
  // therefore lead to one restart, at 250 ms.
  if (!watchedRateMoved()) return;
  // Several changes within the delay cause one restart.
  rateRestart_->start(kRateRestartDelayMs);
}

void ScramblerEngine::restartAfterRateChange() {
  if (!running_) return;
  // The rate went back: nothing to do.
  if (!watchedRateMoved()) return;
  restartKeepingAutomaticStart();
}

// ----------------------------------------------------------------- meters

void ScramblerEngine::startMeters() {
  // Counted from zero for each call, so the first health line comes a full second after the start.
  meterTicks_ = 0;
  meterTimer_->start();
}

void ScramblerEngine::meterTick() {
  ScramblerState* const dsp = chain_ ? chain_->engine() : nullptr;
  // Without a chain there is no engine state to read, so the tick does nothing.
  if (!dsp) return;
  float inPeak = 0, outPeak = 0, inPitch = 0, outPitch = 0;
  scrambler_get_meters(dsp, &inPeak, &outPeak, &inPitch, &outPitch);
  // With bypass the user hears their own voice, so the trace shows it.
  meters_->push(outPeak, inPitch, bypass_ ? inPitch : outPitch);
  scrambler_get_spectrum(dsp, meterBands_);
  meters_->setBands(QList<float>(std::begin(meterBands_), std::end(meterBands_)));
  ++meterTicks_;
  // At 30 ticks a second this is true on ticks 30, 60 and so on, so the sorting and the text are
  // done once a second and not on each tick.
  if (usingNeural_ && meterTicks_ % LiveMeters::kPushesPerSecond == 0) updateNeuralHealth();
}

// ------------------------------------------- installation and removal hooks

namespace {

// XDG_STATE_HOME has no QStandardPaths location in this Qt.
QString stateFolder() {
  // The XDG rules ask for an absolute path; a relative or empty value is ignored in favour of the
  // usual folder in the home directory.
  const QString state = qEnvironmentVariable("XDG_STATE_HOME");
  if (!state.isEmpty() && QDir::isAbsolutePath(state)) return state;
  return QDir::homePath() + QStringLiteral("/.local/state");
}

// An identifier that may name a folder of its own: anything else could select
// a parent (or the whole) folder for deletion.
bool safeFolderName(const QString& name) {
  // "org.sample" passes, while "a/b", "../a", "." and the empty name do not.
  return !name.isEmpty() && !name.contains('/') && !name.contains(QLatin1String("..")) && name != QLatin1String(".");
}

}  // namespace

QString ScramblerEngine::bundleIdentifier() {
  const auto identifier = Bundle::main().bundleIdentifier();
  return identifier && !identifier->isEmpty() ? *identifier : QString::fromLatin1(kFallbackBundleIdentifier);
}

void ScramblerEngine::installDriver() {
  if (installing_) return;
  // Read before stop() clears it; finishInstall() uses it to bring the call back.
  const bool wasRunning = running_;
  stop();
  // From here until finishInstall(), automatic starts and restarts are held back, and a second
  // install or uninstall returns at once.
  setInstalling(true);
  setErrorMessage(std::nullopt);
  QPointer<ScramblerEngine> self(this);
  // The missing-copy failure arrives inside this call; every other on the main loop.
  DriverInstaller::install([self, wasRunning](std::optional<DriverInstaller::InstallError> failure) {
    if (self) self->finishInstall(wasRunning, std::move(failure));
  });
}

void ScramblerEngine::finishInstall(bool wasRunning, std::optional<DriverInstaller::InstallError> failure) {
  setInstalling(false);
  std::optional<QString> shown;
  // A cancelled install is the user's own choice and shows no message.
  if (failure && !failure->cancelled) shown = failure->message;
  if (shown) setErrorMessage(shown);
  // The timer is reused for each install. Without removing the earlier handler, a second install
  // would run both handlers on one timeout.
  installFollowUp_->disconnect();
  connect(installFollowUp_, &QTimer::timeout, this, [this, wasRunning, shown] {
    refreshDevices();
    // The call comes back after a failed or cancelled install too, because installDriver() stopped
    // it in either case.
    if (!wasRunning) return;
    start();
    // A successful start clears errorMessage; the install's failure is still
    // the news the user needs to see.
    if (shown && running_ && !errorMessage_) setErrorMessage(shown);
  });
  installFollowUp_->start(kInstallFollowUpMs);
}

void ScramblerEngine::uninstallEverything() {
  if (installing_) return;
  stop();
  setInstalling(true);
  QPointer<ScramblerEngine> self(this);
  DriverInstaller::uninstall([self](std::optional<DriverInstaller::InstallError> failure) {
    if (!self) return;
    self->setInstalling(false);
    // The driver goes first and the rest depends on it: after a failure or a cancel the settings
    // and models are still there and the application goes on as before.
    if (failure) {
      // Nothing else is removed.
      if (!failure->cancelled) self->setErrorMessage(failure->message);
      return;
    }
    self->finishUninstall();
  });
}

void ScramblerEngine::stopBackgroundWork() {
  // Set before the timers and listeners are stopped. Fields may still change while the application
  // is closing, for example through an open view, and those changes must not reach the settings.
  writesBlocked_ = true;
  pollTimer_->stop();
  installFollowUp_->stop();
  rateRestart_->stop();
  meterTimer_->stop();
  unwatchSampleRates();
  unwatchMonitorDevice();
  if (deviceListBlock_) {
    AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDeviceListAddress, dispatch_get_main_queue(),
                                           *deviceListBlock_);
    deviceListBlock_.reset();
  }
}

void ScramblerEngine::finishUninstall() {
  // Nothing may write a setting back once the deleting starts.
  stopBackgroundWork();

  // The login item is removed while the application bundle is still in its place; the move to the
  // Trash comes near the end.
  SMAppService::mainApp().unregisterAndReturnError();
  const QString b = bundleIdentifier();
  defaults_.removePersistentDomain(b);
  for (const QString& legacy : LegacyMigration::legacyIDs) defaults_.removePersistentDomain(legacy);
  NaturalModel::remove();
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  QDir(data + QStringLiteral("/Ombrelin")).removeRecursively();
  // The three folders below are found by appending the identifier to a shared base folder, so an
  // unsuitable name skips all of them.
  if (safeFolderName(b)) {
    QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + '/' + b).removeRecursively();
    QDir(data + '/' + b).removeRecursively();
    QDir(stateFolder() + '/' + b).removeRecursively();
  }
  MicrophonePermission::reset();
  Watchdog::disarm();

  // Only a real application bundle goes to the Trash: run from a build tree,
  // the "bundle" would be the executable's folder.
  const QString bundle = Bundle::main().bundlePath();
  if (bundle.endsWith(QLatin1String(".app"))) QFile::moveToTrash(bundle);
  // The move has ended, whatever its outcome.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

bool ScramblerEngine::launchAtLogin() const {
  return SMAppService::mainApp().status() == SMAppServiceStatus::enabled;
}

void ScramblerEngine::setLaunchAtLogin(bool on) {
  // Not stored: views re-read it.
  emit aboutToChange();
  const SMAppService service = SMAppService::mainApp();
  QString error;
  const bool done = on ? service.registerAndReturnError(&error) : service.unregisterAndReturnError(&error);
  // Sent after a failure as well, so a switch bound to it reads the real status again and goes
  // back.
  emit launchAtLoginChanged();
  if (!done) setErrorMessage(QStringLiteral("Couldn't change Launch at Login: ") + error);
}

void ScramblerEngine::recoverAfterCrash() {
  setNotice(QStringLiteral("Ombrelin quit unexpectedly and restarted itself."));
  // A user-level start: automatic mode leaves it running when the call ends.
  if (defaults_.boolForKey(kKeyWasRunning) && !running_) start();
}

// Writes the stored flag alone and leaves running_ as it is, so it can be called during shutdown
// without changing what views show.
void ScramblerEngine::noteCleanExit() { store(false, kKeyWasRunning); }

// Changes the published fields without building a chain. It still goes through setRunning(), so
// the running flag is stored and going from live to not live clears the bypass.
void ScramblerEngine::setPreviewState(DriverState driver, bool live) {
  setDriverState(driver);
  setRunning(live);
  setStatusDetail(live ? std::optional<QString>(QStringLiteral("48 kHz · 35 ms")) : std::nullopt);
}

void ScramblerEngine::_preview(DriverState driver, bool live) {
  setPreviewState(driver, live);
  meters_->reset();
  if (!live) return;
  // At 30 pushes a second, 180 values fill the six-second history. t runs from 0 to 8.95 and only
  // sets how fast the curves below vary.
  for (int i = 0; i < 180; ++i) {
    const double t = i / 20.0;
    // Where the wave is at or below -0.4 the speech pauses: a faint level and a pitch of 0.
    // Elsewhere both pitches sway around a base; at i = 0 they are 112 and about 145.6.
    if (std::sin(2.3 * t) > -0.4) {
      const double in = (1 + 0.12 * std::sin(1.7 * t) + 0.05 * std::sin(5.1 * t)) * 112;
      const double out = (1 + 0.06 * std::sin(1.7 * t) + 0.03 * std::sin(5.3 * t + 1)) * 142;
      meters_->push(0.35f, static_cast<float>(in), static_cast<float>(out));
    } else {
      meters_->push(0.02f, 0, 0);
    }
  }
  QList<float> bands;
  for (int j = 0; j < 32; ++j) {
    const double x = j / 31.0;
    // A bell curve that is 1 at its centre and falls to about 0.37 one width away. Three of them
    // at 0.3, 0.55 and 0.75 form the peaks of the sample spectrum.
    const auto bump = [x](double centre, double width) { return std::exp(-std::pow((x - centre) / width, 2)); };
    const double v = 0.25 + 0.75 * (0.85 * bump(0.3, 0.1) + 0.65 * bump(0.55, 0.09) + 0.45 * bump(0.75, 0.08)) -
                     0.15 * x + 0.06 * std::sin(2.1 * j);
    // Only the upper end is limited. The lowest possible value is 0.25 - 0.15 - 0.06 = 0.04, so
    // the bands stay above zero without a second limit.
    bands << static_cast<float>(std::min(v, 1.0));
  }
  meters_->setBands(bands);
}
