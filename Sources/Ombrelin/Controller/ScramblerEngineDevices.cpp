// The device lists, the chosen input's traits and the device-change listener.
#include "ScramblerEngine.h"

#include <QPointer>

#include <algorithm>

#include "ScramblerEngineShared.h"

using namespace ScramblerEngineShared;

namespace {

bool containsUID(const std::vector<AudioDevice>& devices, const QString& uid) {
  return std::any_of(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.uid == uid; });
}

}  // namespace

void ScramblerEngine::refreshDevices() {
  setDevices(AudioHardware::devices());
  setDriverState(readDriverState());

  const std::vector<AudioDevice> microphones = inputs();
  if (!containsUID(microphones, inputUID_)) {
    const QString fallback = defaultInputUID();
    if (!fallback.isEmpty() && containsUID(microphones, fallback))
      setInputUID(fallback);
    else
      setInputUID(microphones.empty() ? QString() : microphones.front().uid);
  }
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
  const auto output = resolveOutput();
  const auto input = deviceWithUID(inputUID_);
  if (!output || !input) {
    stop();
    setErrorMessage(kDeviceVanished);
    return;
  }
  // The same UIDs under new ids (an audio-server restart, a device unplugged
  // and back within one refresh): the IO procs and the rate watches are on
  // ids that no longer exist, so the chain would run on in silence.
  std::optional<AudioObjectID> monitorID;
  if (const auto monitor = deviceWithUID(monitorUID_)) monitorID = monitor->id;
  if (!chain_->runsOn(input->id, output->id, monitorID)) restartKeepingAutomaticStart();
}

QString ScramblerEngine::defaultInputUID() const {
  const auto id = AudioHardware::uint32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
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
  const auto transport = AudioHardware::uint32(input->id, kAudioDevicePropertyTransportType);
  return transport && (*transport == kAudioDeviceTransportTypeBluetooth ||
                       *transport == kAudioDeviceTransportTypeBluetoothLE);
}

bool ScramblerEngine::inputIsBuiltIn() const {
  const auto input = deviceWithUID(inputUID_);
  return input && AudioHardware::isBuiltIn(input->id);
}

bool ScramblerEngine::anotherAppIsRecording() const {
  if (micInUse_) return true;
  // Our own chain keeps the microphone running.
  if (running_) return false;
  return std::any_of(devices_.begin(), devices_.end(),
                     [](const AudioDevice& d) { return d.inputChannels > 0 && runningSomewhere(d.id); });
}

void ScramblerEngine::listenForDeviceChanges() {
  QPointer<ScramblerEngine> self(this);
  AudioObjectPropertyListenerBlock block([self](UInt32, const AudioObjectPropertyAddress*) {
    if (self) self->refreshDevices();
  });
  if (AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDeviceListAddress, dispatch_get_main_queue(),
                                          block) == kAudioHardwareNoError)
    deviceListBlock_ = block;
}

DriverState ScramblerEngine::readDriverState() const { return DriverInstaller::state(); }

std::optional<AudioDevice> ScramblerEngine::deviceWithUID(const QString& uid) const {
  for (const AudioDevice& device : devices_)
    if (device.uid == uid) return device;
  return std::nullopt;
}
