#pragma once
// Stateless helpers over the HAL client calls: list devices, find one by UID,
// read and set sample rates, check sample formats and judge whether an output
// plays into the user's ears or into the room. Nothing is kept open. Every
// helper fails quietly (empty, nullopt, 0 or false) except checkFloat32.
// Main thread; setSampleRate may block it for about a second.
#include <QString>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreAudio/AudioHardwareBase.h"

struct AudioDevice {
  AudioObjectID id = kAudioObjectUnknown;  // valid only while the device exists
  QString uid;                             // persistent; device choices are stored by it
  QString name;
  int inputChannels = 0;
  int outputChannels = 0;

  bool operator==(const AudioDevice&) const = default;

  // A virtual-audio driver (ours included) judged by its name; such devices are
  // left out of the microphone and hear-yourself lists.
  bool isVirtual() const;
};

size_t qHash(const AudioDevice& device, size_t seed = 0);

template <>
struct std::hash<AudioDevice> {
  size_t operator()(const AudioDevice& device) const { return qHash(device); }
};

// A device that cannot carry the live chain; the message is shown as it is.
class AudioHardwareError : public std::exception {
 public:
  explicit AudioHardwareError(QString message);
  const QString& message() const { return message_; }
  const char* what() const noexcept override { return utf8_.c_str(); }

 private:
  QString message_;
  std::string utf8_;
};

namespace AudioHardware {

enum class OutputKind { headphones, speakers, unknown };

// The UTF-8 bytes of a short string folded into a four-character code.
UInt32 fourCC(std::string_view code);

// Every device in the HAL's order, leaving out any whose UID or name cannot be read.
std::vector<AudioDevice> devices();
std::optional<AudioDevice> device(const QString& uid);

std::optional<QString> string(AudioObjectID id, AudioObjectPropertySelector selector);
std::optional<UInt32> uint32(AudioObjectID id, AudioObjectPropertySelector selector,
                             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
// Total channels over all stream buffers of the scope (input or output).
int channelCount(AudioObjectID id, AudioObjectPropertyScope scope);

// The nominal rate; nullopt when it cannot be read.
std::optional<double> nominalSampleRate(AudioObjectID id);
// Whether some available range holds the rate, within half a hertz.
bool supportsSampleRate(AudioObjectID id, double rate);
// Sets the nominal rate and waits (at most about a second) until the device reports it.
bool setSampleRate(AudioObjectID id, double rate);

// Throws unless the first stream of the direction carries 32-bit float PCM.
void checkFloat32(AudioObjectID id, bool input);

OutputKind outputKind(const AudioDevice& device);
bool isBuiltIn(AudioObjectID id);

}  // namespace AudioHardware
