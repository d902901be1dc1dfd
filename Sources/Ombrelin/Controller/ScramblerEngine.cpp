// The controller's construction, its settings and its published state with their setters.
#include "ScramblerEngine.h"

#include <QTimer>

#include "ModelDownload.h"
#include "NaturalVoices.h"
#include "PacedTimer.h"
#include "SampleRateWatch.h"
#include "ScramblerEngineShared.h"

using namespace ScramblerEngineShared;

namespace {

// This also sets how finely the idle stop is timed: the chain stops on the first tick after the
// idle limit has passed.
constexpr int kPollIntervalMs = 500;

}  // namespace

// These strings are written to the defaults and read back by loadSettings(), so changing one loses
// the stored choice.
QString ScramblerEngine::rawValue(VoiceEngineMode mode) {
  return mode == VoiceEngineMode::efficient ? QStringLiteral("efficient") : QStringLiteral("natural");
}

QString ScramblerEngine::rawValue(Processor processor) {
  return NeuralVoice::rawValue(processor);
}

ScramblerEngine::ScramblerEngine(UserDefaults& defaults, QObject* parent)
    : ScramblerEngine(defaults, ChainCalls{}, parent) {}

ScramblerEngine::ScramblerEngine(UserDefaults& defaults, ChainCalls calls, QObject* parent)
    : QObject(parent),
      defaults_(defaults),
      calls_(std::move(calls).withSystemDefaults()),
      meters_(new LiveMeters(this)),
      voiceSetup_(new VoiceSetupController(this)) {

  // The HAL hands main-queue listener blocks to the Qt loop.
  // The HAL's main-queue listeners arrive on the main loop.
  AudioHardwareSetMainDispatcher([](std::function<void()> work) { MainThread::post(std::move(work)); });

  // The running chain's timers; stop() stops both.
  rateWatch_ = new SampleRateWatch({.nominalRate = [this](AudioObjectID id) { return calls_.nominalSampleRate(id); },
                                     .active = [this] { return running_; },
                                     .restart = [this] { restartKeepingAutomaticStart(); }},
                                    this);
  // 30 pushes a second exactly, so that the pitch history spans six seconds.
  meterTimer_ = new PacedTimer(LiveMeters::kPushesPerSecond, this);
  connect(meterTimer_, &PacedTimer::timeout, this, &ScramblerEngine::meterTick);

  // Comes before refreshDevices(), which checks the stored UIDs against the devices present and
  // replaces or clears those it can't find.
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
  // After the refresh, since that may have cleared a stored monitor that is no longer connected.
  watchMonitorDevice();
  loadNeuralIfNeeded();
  configureVoiceSetup();
  // stop() does the same after a call; here it covers a rate left over from an earlier run.
  restoreVirtualMicRate();
  listenForDeviceChanges();

  installFollowUp_ = new QTimer(this);
  installFollowUp_->setSingleShot(true);
  // A coarse timer may fire 5 % early, inside the audio server's restart.
  installFollowUp_->setTimerType(Qt::PreciseTimer);

  pollTimer_ = new QTimer(this);
  pollTimer_->setInterval(kPollIntervalMs);
  // Each tick checks whether another program records from the virtual microphone, and starts or
  // stops the chain in automatic mode. The first one can only come once the event loop runs, after
  // construction is complete.
  connect(pollTimer_, &QTimer::timeout, this, &ScramblerEngine::autoTick);
  pollTimer_->start();
}

ScramblerEngine::~ScramblerEngine() {
  // Ends the IO callbacks and the neural worker while the members they use still exist.
  stop();
  std::lock_guard guard(setupModels_->lock);
  // Set under the shared lock, so code that holds it sees the flag either before or after this
  // point, never in between.
  setupModels_->gone = true;
}

void ScramblerEngine::loadSettings() {
  // Initial values: no observer runs and nothing is written back.
  inputUID_ = defaults_.stringForKey(kKeyInputUID).value_or(QString());
  outputUID_ = defaults_.stringForKey(kKeyOutputUID).value_or(QString());
  monitorUID_ = defaults_.stringForKey(kKeyMonitorUID).value_or(QString());
  const QStringList confirmed = defaults_.stringArrayForKey(kKeyConfirmedHeadphones).value_or(QStringList());
  confirmedHeadphones_ = QSet<QString>(confirmed.begin(), confirmed.end());

  const QVariant autoMode = defaults_.objectForKey(kKeyAutoMode);
  // The type is checked because toBool() would read a missing value as false, whereas automatic
  // mode is on unless a stored boolean turns it off.
  autoMode_ = autoMode.typeId() == QMetaType::Bool ? autoMode.toBool() : true;
  onboardingDone_ = defaults_.boolForKey(kKeyOnboardingDone);

  std::optional<VoiceParams> voice;
  if (auto data = defaults_.dataForKey(kKeyVoice)) voice = VoiceParams::decodeJson(*data);
  // Missing and undecodable data are treated alike: the user gets a random voice rather than an
  // error.
  voice_ = voice ? *voice : VoiceParams::random();

  std::optional<std::vector<SavedVoice>> saved;
  if (auto data = defaults_.dataForKey(kKeySavedVoices)) saved = SavedVoice::decodeList(*data);
  savedVoices_ = saved ? std::move(*saved) : std::vector<SavedVoice>();

  // Only the exact string "efficient" selects that engine; a missing or unknown value means
  // natural.
  voiceEngine_ = defaults_.stringForKey(kKeyVoiceEngine) == QStringLiteral("efficient") ? VoiceEngineMode::efficient
                                                                                        : VoiceEngineMode::natural;
  // A name that NeuralVoice::processor() doesn't recognise falls back to the CPU.
  neuralProcessor_ =
      NeuralVoice::processor(defaults_.stringForKey(kKeyNeuralProcessor).value_or(QString())).value_or(Processor::cpu);
}

// Every published field changes through here. An equal value returns without a signal. Otherwise
// aboutToChange goes out while the old value can still be read, then the field is written and its
// own signal follows. For example, setRunning(true) with automatic mode on and the driver
// installed emits aboutToChange, runningChanged and then phaseChanged, as the phase goes from
// ready to live.
template <typename T>
void ScramblerEngine::publish(T& field, const T& value, void (ScramblerEngine::*changed)()) {
  if (field == value) return;
  // The phase is derived from several fields, so it is compared before and after instead of each
  // setter having to know whether it affects it.
  const Phase before = phase();
  emit aboutToChange();
  field = value;
  emit(this->*changed)();
  if (phase() != before) emit phaseChanged();
}

// A running chain is live whatever the other settings are. Automatic mode without an installed
// driver still counts as off, since no call could open the microphone.
ScramblerEngine::Phase ScramblerEngine::phase() const {
  if (running_) return Phase::live;
  if (autoMode_ && driverState_ == DriverState::installed) return Phase::ready;
  return Phase::off;
}

// ------------------------------------------------------------- setters

void ScramblerEngine::setInputUID(const QString& uid) {
  // Compared before publish() overwrites the field; routingChanged() is called either way and told
  // whether the UID really differs.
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
  // Runs even for an unchanged UID, and after publish(), so that it sees the new one.
  watchMonitorDevice();
}

void ScramblerEngine::setVoice(const VoiceParams& voice) {
  publish(voice_, voice, &ScramblerEngine::voiceChanged);
  // The running chain hears the new voice at once.
  if (chain_) chain_->setParams(voice_.dsp(bypass_));
  save();
  if (neural_) neural_->setVoice(int(neuralVoiceIndex()), 1, 1);
}



// Bypass is not stored. It travels inside the voice's DSP parameters, so switching it needs no
// restart of the chain.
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
  // Checked at once, so that a call already using the microphone needn't wait for the next poll.
  autoTick();
}

// A message that is set also keeps autoTick() from starting the chain, so a failed start isn't
// retried every half second. toggle() clears it before starting, and refreshDevices() clears the
// missing-device messages once a microphone is back.
void ScramblerEngine::setErrorMessage(const std::optional<QString>& message) {
  publish(errorMessage_, message, &ScramblerEngine::errorMessageChanged);
}

void ScramblerEngine::setNotice(const std::optional<QString>& message) {
  publish(notice_, message, &ScramblerEngine::noticeChanged);
}

void ScramblerEngine::setVoiceEngine(VoiceEngineMode mode) {
  // Copied first, because after publish() the field already equals mode.
  const VoiceEngineMode old = voiceEngine_;
  publish(voiceEngine_, mode, &ScramblerEngine::voiceEngineChanged);
  if (mode == old) return;
  store(rawValue(mode), kKeyVoiceEngine);
  loadNeuralIfNeeded();
  // startAudio() chooses between the two engines once per start, so a running chain takes up the
  // new mode only by restarting.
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
  // stop() calls this even when nothing was running; returning here avoids a needless write.
  if (running == old) return;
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
  // The lists are compared as a whole, so a refresh that finds the same devices emits nothing.
  publish(devices_, devices, &ScramblerEngine::devicesChanged);
}

void ScramblerEngine::setDriverState(DriverState state) {
  publish(driverState_, state, &ScramblerEngine::driverStateChanged);
}

void ScramblerEngine::setInstalling(bool on) { publish(installing_, on, &ScramblerEngine::installingChanged); }

void ScramblerEngine::store(const QVariant& value, const QString& key) {
  // Only the write is skipped: the setters that call this have already changed and published the
  // value in memory.
  if (writesBlocked_) return;
  defaults_.set(value, key);
}

void ScramblerEngine::setMicInUse(bool inUse) { publish(micInUse_, inUse, &ScramblerEngine::micInUseChanged); }

void ScramblerEngine::setSavedVoices(std::vector<SavedVoice> voices) {
  // Publishes only; nothing is written to the defaults here.
  publish(savedVoices_, voices, &ScramblerEngine::savedVoicesChanged);
}
