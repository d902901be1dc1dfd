#pragma once
// The engine controller: every audio setting, the chosen devices, the live
// chain from the microphone through the voice engine into the Feed device (and
// an optional hear-yourself output), automatic start and stop with call
// applications, the voice library and the meters the panel draws. Confined to
// the main thread; only the live chain's engine state is shared with the IO
// threads. The chain itself (LiveChain), the voice rules (VoiceLibrary) and
// the meters (LiveMeters) live in their own classes; this one holds the
// published state and decides when each acts.
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "AudioHardware.h"
#include "CoreAudio/AudioHardware.h"
#include "DriverInstaller.h"
#include "Foundation/UserDefaults.h"
#include "LiveChain.h"
#include "LiveMeters.h"
#include "NaturalVoiceInfo.h"
#include "NeuralVoice.h"
#include "VoiceLibrary.h"
#include "VoiceParams.h"
#include "VoiceSetupController.h"
#include "plugin/DeviceContract.h"

class ModelDownload;
class PacedTimer;
class QTimer;
class SpeakerModel;

// Where the plug-in stands on this machine. The installer owns how it is
// read; the controller only keeps the last answer.
using DriverState = DriverInstaller::State;

// The application's central object: one per process, on the main thread.
// Every change of a published property notifies twice: aboutToChange() before
// the value changes, its own signal after. Setters whose side effects run on
// every assignment (routing, voice) run them even when the value is the same.
class ScramblerEngine : public QObject {
  Q_OBJECT
  Q_PROPERTY(std::vector<AudioDevice> devices READ devices NOTIFY devicesChanged)
  Q_PROPERTY(QString inputUID READ inputUID WRITE setInputUID NOTIFY inputUIDChanged)
  Q_PROPERTY(QString outputUID READ outputUID WRITE setOutputUID NOTIFY outputUIDChanged)
  Q_PROPERTY(QString monitorUID READ monitorUID WRITE setMonitorUID NOTIFY monitorUIDChanged)
  Q_PROPERTY(VoiceParams voice READ voice WRITE setVoice NOTIFY voiceChanged)
  Q_PROPERTY(std::vector<SavedVoice> savedVoices READ savedVoices NOTIFY savedVoicesChanged)
  Q_PROPERTY(bool bypass READ bypass WRITE setBypass NOTIFY bypassChanged)
  Q_PROPERTY(bool onboardingDone READ onboardingDone WRITE setOnboardingDone NOTIFY onboardingDoneChanged)
  Q_PROPERTY(bool autoMode READ autoMode WRITE setAutoMode NOTIFY autoModeChanged)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
  Q_PROPERTY(bool micInUse READ micInUse NOTIFY micInUseChanged)
  Q_PROPERTY(DriverState driverState READ driverState NOTIFY driverStateChanged)
  Q_PROPERTY(bool installing READ installing NOTIFY installingChanged)
  Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
  Q_PROPERTY(std::optional<QString> statusDetail READ statusDetail NOTIFY statusDetailChanged)
  Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(std::optional<QString> notice READ notice WRITE setNotice NOTIFY noticeChanged)
  Q_PROPERTY(VoiceEngineMode voiceEngine READ voiceEngine WRITE setVoiceEngine NOTIFY voiceEngineChanged)
  Q_PROPERTY(Processor neuralProcessor READ neuralProcessor WRITE setNeuralProcessor NOTIFY neuralProcessorChanged)
  Q_PROPERTY(bool neuralLoading READ neuralLoading NOTIFY neuralLoadingChanged)
  Q_PROPERTY(std::optional<QString> neuralError READ neuralError NOTIFY neuralErrorChanged)
  Q_PROPERTY(std::optional<QString> neuralHealth READ neuralHealth NOTIFY neuralHealthChanged)
  Q_PROPERTY(bool usingNeural READ usingNeural NOTIFY usingNeuralChanged)
  Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)

 public:
  enum class VoiceEngineMode { natural, efficient };
  Q_ENUM(VoiceEngineMode)
  // Where the natural voice runs.
  using Processor = NeuralVoice::Processor;
  enum class Phase { off, ready, live };
  Q_ENUM(Phase)
  // Whether an output may carry hear-yourself: ask means its kind is unknown
  // and the user must say it is headphones.
  enum class MonitorVerdict { ok, refused, ask };
  Q_ENUM(MonitorVerdict)

  static QString rawValue(VoiceEngineMode mode);
  static QString rawValue(Processor processor);

  // The plug-in's devices, by the persistent UIDs it answers with.
  static constexpr const char* kFeedUID = ombrelin_mic::kFeedUID;
  static constexpr const char* kMicrophoneUID = ombrelin_mic::kMicrophoneUID;

  static constexpr UInt32 kDeviceBufferFrames = LiveChain::kDeviceBufferFrames;

  // The live chain's platform calls (tests replace some of them).
  using ChainCalls = ::ChainCalls;
  using NaturalVoiceSource = VoiceLibrary::NaturalVoiceSource;
  void setNaturalVoiceSource(NaturalVoiceSource source);

  // An automatically started chain stops on the first idle tick this long
  // after the Microphone was first seen idle.
  static constexpr qint64 kIdleStopMs = 2000;

  explicit ScramblerEngine(UserDefaults& defaults, QObject* parent = nullptr);
  // Test form: the chain's platform calls replaced (unset members stay real).
  ScramblerEngine(UserDefaults& defaults, ChainCalls calls, QObject* parent = nullptr);
  ~ScramblerEngine() override;

  // --- published state ---
  const std::vector<AudioDevice>& devices() const { return devices_; }
  const QString& inputUID() const { return inputUID_; }
  const QString& outputUID() const { return outputUID_; }
  const QString& monitorUID() const { return monitorUID_; }
  const VoiceParams& voice() const { return voice_; }
  const std::vector<SavedVoice>& savedVoices() const { return savedVoices_; }
  bool bypass() const { return bypass_; }
  bool onboardingDone() const { return onboardingDone_; }
  bool autoMode() const { return autoMode_; }
  bool running() const { return running_; }
  bool micInUse() const { return micInUse_; }
  DriverState driverState() const { return driverState_; }
  bool installing() const { return installing_; }
  const std::optional<QString>& statusDetail() const { return statusDetail_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  const std::optional<QString>& notice() const { return notice_; }
  VoiceEngineMode voiceEngine() const { return voiceEngine_; }
  Processor neuralProcessor() const { return neuralProcessor_; }
  bool neuralLoading() const { return neuralLoading_; }
  const std::optional<QString>& neuralError() const { return neuralError_; }
  const std::optional<QString>& neuralHealth() const { return neuralHealth_; }
  bool usingNeural() const { return usingNeural_; }
  Phase phase() const;

  LiveMeters& meters() { return *meters_; }
  // The one voice setup; its hooks are wired at construction.
  VoiceSetupController& voiceSetup() { return *voiceSetup_; }
  const QSet<QString>& confirmedHeadphones() const { return confirmedHeadphones_; }
  bool startedAutomatically() const { return startedAutomatically_; }

  // --- device lists and the chosen input, read from devices on every call ---
  // Real microphones.
  std::vector<AudioDevice> inputs() const;
  // Real outputs that may carry hear-yourself.
  std::vector<AudioDevice> monitorOutputs() const;
  // Other virtual drivers that may serve as a custom output.
  std::vector<AudioDevice> otherVirtualOutputs() const;
  QString inputName() const;
  bool inputIsBluetooth() const;
  bool inputIsBuiltIn() const;
  // Some application records from a microphone (for the install warning).
  bool anotherAppIsRecording() const;

  // --- hear-yourself safety ---
  MonitorVerdict monitorVerdict(const QString& uid) const;
  // The user's answer "these are headphones"; only for an output that asks.
  void confirmHeadphones(const QString& uid);

  // --- voice library and naming ---
  void shuffleVoice();
  QString voiceName() const;
  QString voiceDescription() const;
  std::optional<NaturalVoiceInfo> naturalVoice() const;
  bool voiceNameAvailable(const QString& name, const std::optional<QString>& except = std::nullopt) const;
  bool saveVoice(const QString& name);
  bool renameVoice(const QString& id, const QString& name);
  void useVoice(const QString& id);
  void deleteVoice(const QString& id);
  std::optional<SavedVoice> currentSavedVoice() const;
  UserDefaults& defaults() const { return defaults_; }

  // --- setters; each stores the value, then acts ---
  void setInputUID(const QString& uid);
  void setOutputUID(const QString& uid);
  void setMonitorUID(const QString& uid);
  void setVoice(const VoiceParams& voice);
  void setBypass(bool on);
  void setOnboardingDone(bool done);
  void setAutoMode(bool on);
  void setErrorMessage(const std::optional<QString>& message);
  void setNotice(const std::optional<QString>& message);
  void setVoiceEngine(VoiceEngineMode mode);
  void setNeuralProcessor(Processor processor);

  // --- the live chain ---
  // The user's start/stop. A stop while a call listens holds automatic mode
  // off until the Microphone goes idle.
  void toggle();
  // User-level start: checks the microphone permission, then builds the chain.
  // Failures end stopped, with the reason in errorMessage.
  void start();
  // Automatic mode's start: a chain started so is stopped again when the
  // call ends. The flag is set before a deferred permission answer arrives.
  void startAutomatically();
  // Fades out and tears the chain down; safe when nothing runs.
  void stop();

  // Re-reads the device list and the plug-in's state.
  void refreshDevices();

  // Whether the natural voice can run on this machine at all.
  bool neuralSupported() const;
  // The voice setup can run: the natural voice is supported and both its
  // CPU model and the speaker model are installed.
  bool voiceSetupAvailable() const;

  // --- the natural voice ---
  // The loaded voice, while there is one.
  NeuralVoice* neural() const { return neural_.get(); }
  ModelDownload& modelDownload() const { return *modelDownload_; }
  // Starts (or resumes) the model download; a finished install loads the
  // voice when the Natural engine is chosen.
  void downloadNaturalVoice();
  // Cancels the download and deletes the installed model; a call that ran
  // the natural voice comes back with Efficient.
  void removeNaturalVoice();
  // Test seam: how a natural voice is loaded (on a background thread).
  using NeuralLoader = std::function<std::unique_ptr<NeuralVoice>(Processor)>;
  void setNeuralLoader(NeuralLoader loader) { neuralLoader_ = std::move(loader); }

  // --- installation, removal, login item, recovery ---
  // The application's identifier when its bundle reports none.
  static constexpr const char* kFallbackBundleIdentifier = "local.ombrelin";
  // The main bundle's identifier, else the fallback; it names the standard
  // defaults' domain and the application's cache, data and state folders.
  static QString bundleIdentifier();
  // After an install ends, the device list (and the plug-in's state) is read
  // again this much later, when the restarted audio server has settled.
  static constexpr int kInstallFollowUpMs = 1500;

  // Installs or updates the plug-in behind the administrator prompt; a chain
  // that ran is started again after the follow-up. Ignored while installing.
  void installDriver();
  // Removes the plug-in and then every setting, file and login item of the
  // application, moves the application bundle to the Trash and quits with
  // status 0. A failed or dismissed removal keeps everything. Ignored while
  // installing.
  void uninstallEverything();
  // Whether the login item is enabled; read from the system on every call.
  bool launchAtLogin() const;
  void setLaunchAtLogin(bool on);
  // Start-up after the watchdog relaunched a crashed process.
  void recoverAfterCrash();
  // The will-terminate handler's part: a clean quit leaves nothing to resume.
  void noteCleanExit();

  // A fixed state for the panel probes and the snapshot; never used in normal
  // operation. _preview also fills the meters with a synthetic voice.
  void setPreviewState(DriverState driver, bool live);
  void _preview(DriverState driver, bool live);

 signals:
  // Before any published value changes (and when views must re-read).
  void aboutToChange();
  void devicesChanged();
  void inputUIDChanged();
  void outputUIDChanged();
  void monitorUIDChanged();
  void voiceChanged();
  void savedVoicesChanged();
  void bypassChanged();
  void onboardingDoneChanged();
  void autoModeChanged();
  void runningChanged();
  void micInUseChanged();
  void driverStateChanged();
  void installingChanged();
  void launchAtLoginChanged();
  void statusDetailChanged();
  void errorMessageChanged();
  void noticeChanged();
  void voiceEngineChanged();
  void neuralProcessorChanged();
  void neuralLoadingChanged();
  void neuralErrorChanged();
  void neuralHealthChanged();
  void usingNeuralChanged();
  void phaseChanged();

 private:
  struct RateWatch {
    AudioObjectID id;
    Float64 rate;
    AudioObjectPropertyListenerBlock block;
    UInt32 bufferFrames = 0;  // the input's buffer size, watched too (0 for the outputs)
  };

  template <typename T>
  void publish(T& field, const T& value, void (ScramblerEngine::*changed)());
  void setRunning(bool running);
  void setStatusDetail(const std::optional<QString>& text);
  void setUsingNeural(bool on);
  void setNeuralHealth(const std::optional<QString>& text);
  void setNeuralLoading(bool on);
  void setNeuralError(const std::optional<QString>& text);
  void cancelNeuralLoad();
  void setNeural(std::shared_ptr<NeuralVoice> voice);
  void finishNeuralLoad(Processor processor, std::shared_ptr<NeuralVoice> voice, const std::optional<QString>& error);
  void updateNeuralHealth();
  void setDevices(std::vector<AudioDevice> devices);
  void setMicInUse(bool inUse);
  void setSavedVoices(std::vector<SavedVoice> voices);
  void setDriverState(DriverState state);
  void setInstalling(bool on);
  // Every settings write of the controller; none once the uninstall began
  // deleting them.
  void store(const QVariant& value, const QString& key);
  void finishInstall(bool wasRunning, std::optional<DriverInstaller::InstallError> failure);
  void finishUninstall();
  // Timers and listeners that would write settings again.
  void stopBackgroundWork();
  void loadSettings();

  void startAudio();
  std::optional<AudioDevice> resolveOutput() const;
  std::optional<AudioDevice> deviceWithUID(const QString& uid) const;
  void watchSampleRates(const std::vector<std::pair<AudioObjectID, Float64>>& rates);
  void unwatchSampleRates();
  void sampleRateChanged();
  void restartAfterRateChange();
  bool watchedRateMoved() const;
  void restartKeepingAutomaticStart();
  void startMeters();
  void meterTick();

  void routingChanged(bool changed);
  void autoTick();
  bool virtualMicRunning() const;
  void restoreVirtualMicRate();
  void watchMonitorDevice();
  void unwatchMonitorDevice();
  void guardMonitor();
  void listenForDeviceChanges();
  QString defaultInputUID() const;
  qint64 neuralVoiceIndex() const;
  void loadNeuralIfNeeded();
  void configureVoiceSetup();
  // The model of neuralProcessor is on disk.
  bool naturalModelInstalled() const;
  // Write "voice" and "savedVoices".
  void save();
  void saveVoices();
  DriverState readDriverState() const;

  UserDefaults& defaults_;
  ChainCalls calls_;
  VoiceLibrary library_;

  std::vector<AudioDevice> devices_;
  QString inputUID_;
  QString outputUID_;
  QString monitorUID_;
  QSet<QString> confirmedHeadphones_;
  struct MonitorWatch {
    AudioObjectID id;
    AudioObjectPropertyListenerBlock block;
  };
  std::optional<MonitorWatch> monitorWatch_;
  VoiceParams voice_;
  std::vector<SavedVoice> savedVoices_;
  bool bypass_ = false;
  bool onboardingDone_ = false;
  bool autoMode_ = true;
  bool running_ = false;
  bool micInUse_ = false;
  DriverState driverState_ = DriverState::notInstalled;
  bool installing_ = false;
  std::optional<QString> statusDetail_;
  std::optional<QString> errorMessage_;
  std::optional<QString> notice_;
  LiveMeters* meters_;
  VoiceSetupController* voiceSetup_;
  VoiceEngineMode voiceEngine_ = VoiceEngineMode::natural;
  Processor neuralProcessor_ = Processor::cpu;
  bool neuralLoading_ = false;
  std::optional<QString> neuralError_;
  std::optional<QString> neuralHealth_;
  bool usingNeural_ = false;
  std::shared_ptr<NeuralVoice> neural_;
  // The running load's cancellation: set, its outcome is discarded.
  std::shared_ptr<std::atomic<bool>> neuralLoadTask_;
  NeuralLoader neuralLoader_;
  ModelDownload* modelDownload_ = nullptr;
  // What the voice setup's models hook reads on the screening's thread: the
  // loaded natural voice (kept in step with neural_) and the speaker model.
  struct SetupModels {
    std::mutex lock;
    bool gone = false;  // the controller has been destroyed
    std::shared_ptr<NeuralVoice> neural;
    std::shared_ptr<SpeakerModel> speakerModel;
  };
  std::shared_ptr<SetupModels> setupModels_ = std::make_shared<SetupModels>();

  // Present while the chain runs (and while a start builds it).
  std::unique_ptr<LiveChain> chain_;
  std::vector<RateWatch> rateWatches_;
  QTimer* rateRestart_ = nullptr;
  PacedTimer* meterTimer_ = nullptr;
  int meterTicks_ = 0;
  float meterBands_[LiveMeters::kBandCount] = {};
  QTimer* pollTimer_ = nullptr;
  bool startedAutomatically_ = false;
  bool suppressUntilIdle_ = false;
  std::optional<qint64> idleSince_;  // monotonic milliseconds
  // An undetermined permission has at most one prompt in flight.
  bool permissionRequestPending_ = false;
  std::optional<AudioObjectPropertyListenerBlock> deviceListBlock_;
  QTimer* installFollowUp_ = nullptr;
  bool writesBlocked_ = false;
};
