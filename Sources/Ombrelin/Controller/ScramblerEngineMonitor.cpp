// Hear-yourself safety: which outputs may carry the voice, and the watch on the chosen one.
#include "ScramblerEngine.h"

#include <QPointer>

#include "ScramblerEngineShared.h"

using namespace ScramblerEngineShared;

namespace {

const AudioObjectPropertyAddress kMonitorDataSourceAddress{kAudioDevicePropertyDataSource,
                                                           kAudioObjectPropertyScopeOutput,
                                                           kAudioObjectPropertyElementMain};

}  // namespace

ScramblerEngine::MonitorVerdict ScramblerEngine::monitorVerdict(const QString& uid) const {
  if (uid.isEmpty()) return MonitorVerdict::ok;
  // A device the list does not hold yet is still judged by what it is.
  std::optional<AudioDevice> device = deviceWithUID(uid);
  if (!device) device = AudioHardware::device(uid);
  if (!device) return MonitorVerdict::refused;
  switch (AudioHardware::outputKind(*device)) {
    case AudioHardware::OutputKind::headphones:
      return MonitorVerdict::ok;
    case AudioHardware::OutputKind::speakers:
      return MonitorVerdict::refused;
    case AudioHardware::OutputKind::unknown:
      break;
  }
  return confirmedHeadphones_.contains(uid) ? MonitorVerdict::ok : MonitorVerdict::ask;
}

void ScramblerEngine::confirmHeadphones(const QString& uid) {
  if (monitorVerdict(uid) != MonitorVerdict::ask) return;
  confirmedHeadphones_.insert(uid);
  store(QStringList(confirmedHeadphones_.begin(), confirmedHeadphones_.end()), kKeyConfirmedHeadphones);
  setMonitorUID(uid);
}

void ScramblerEngine::guardMonitor() {
  if (monitorUID_.isEmpty()) return;
  if (monitorVerdict(monitorUID_) == MonitorVerdict::ok) return;
  const auto device = deviceWithUID(monitorUID_);
  const QString name = device ? device->name : QStringLiteral("That output");
  // Speakers would feed the disguised voice back into the microphone.
  setMonitorUID(QString());
  setNotice(QStringLiteral("Hear yourself turned off: ") + name +
            QStringLiteral(" is playing through speakers, which would feed back into your microphone."));
}

void ScramblerEngine::unwatchMonitorDevice() {
  if (!monitorWatch_) return;
  AudioObjectRemovePropertyListenerBlock(monitorWatch_->id, &kMonitorDataSourceAddress, dispatch_get_main_queue(),
                                         monitorWatch_->block);
  monitorWatch_.reset();
}

void ScramblerEngine::watchMonitorDevice() {
  unwatchMonitorDevice();
  if (monitorUID_.isEmpty()) return;
  const auto device = deviceWithUID(monitorUID_);
  if (!device) return;
  // Headphones pulled from a built-in jack switch its data source to the speaker.
  QPointer<ScramblerEngine> self(this);
  AudioObjectPropertyListenerBlock block([self](UInt32, const AudioObjectPropertyAddress*) {
    if (self) self->guardMonitor();
  });
  if (AudioObjectAddPropertyListenerBlock(device->id, &kMonitorDataSourceAddress, dispatch_get_main_queue(), block) ==
      kAudioHardwareNoError)
    monitorWatch_ = MonitorWatch{device->id, block};
}
