#pragma once
// What the controller's source files share, and nothing outside them uses:
// the settings keys, the messages and listener addresses more than one
// concern reads, and the helpers one concern offers another.
//
// ScramblerEngine.cpp: construction, settings, published state.
// ScramblerEngineDevices.cpp: the device lists.  ScramblerEngineRouting.cpp:
// the output and restarts.  ScramblerEngineChain.cpp: start and stop (the
// rates it starts at are watched by SampleRateWatch).
// ScramblerEngineAutomatic.cpp: automatic mode.  ScramblerEngineMonitor.cpp:
// hear-yourself safety.  ScramblerEngineVoices.cpp: the voice library.
// ScramblerEngineNatural.cpp: the natural-voice load.
// ScramblerEngineDownload.cpp: its download and removal.
// ScramblerEngineSetup.cpp: the voice setup's hooks.
// ScramblerEngineInstall.cpp: install and uninstall.
// ScramblerEngineLaunch.cpp: login item, crash recovery.
// ScramblerEngineMeters.cpp: live and demo meters.
#include <QCoreApplication>
#include <QMetaObject>
#include <QString>

#include <functional>

#include "AudioDevices.h"
#include "CoreAudio/AudioHardware.h"
#include "MainThread.h"

namespace ScramblerEngineShared {

inline const QString kKeyInputUID = QStringLiteral("inputUID");
inline const QString kKeyOutputUID = QStringLiteral("outputUID");
inline const QString kKeyMonitorUID = QStringLiteral("monitorUID");
inline const QString kKeyConfirmedHeadphones = QStringLiteral("confirmedHeadphones");
inline const QString kKeyAutoMode = QStringLiteral("autoMode");
inline const QString kKeyOnboardingDone = QStringLiteral("onboardingDone");
inline const QString kKeyVoice = QStringLiteral("voice");
inline const QString kKeySavedVoices = QStringLiteral("savedVoices");
inline const QString kKeyVoiceEngine = QStringLiteral("voiceEngine");
inline const QString kKeyNeuralProcessor = QStringLiteral("neuralProcessor");
inline const QString kKeyWasRunning = QStringLiteral("wasRunning");

inline const QString kDeviceVanished = QStringLiteral("A device in use disappeared, so disguising stopped.");
inline const QString kPickMicrophone = QStringLiteral("Pick a microphone.");

inline const AudioObjectPropertyAddress kDeviceListAddress{
    kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

// A read failure counts as not running.
inline bool runningSomewhere(AudioObjectID device) {
  return AudioHardware::uint32(device, kAudioDevicePropertyDeviceIsRunningSomewhere).value_or(0) != 0;
}

}  // namespace ScramblerEngineShared
