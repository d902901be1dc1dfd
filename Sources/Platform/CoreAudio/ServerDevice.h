#pragma once
// A device as the audio server hosts it: a simulated hardware device or a
// device published by a loaded plug-in. The server owns the object ids, the
// clients and the IO thread; the device answers its own properties (and its
// streams') and does the hardware side of each IO cycle.
//
// Property calls and the client/IO start and stop calls come from the server
// with its lock held. clock() and the cycle calls come from the device's IO
// thread: they must not allocate, lock or log.
#include <atomic>
#include <string>
#include <vector>

#include "CoreAudio/AudioHardwareBase.h"
#include "CoreAudio/PropertyAddress.h"

namespace hal {

// The buffer sizes a client may ask any device for.
inline constexpr UInt32 kMinBufferFrames = 16;
inline constexpr UInt32 kMaxBufferFrames = 4096;

// A cycle's time stamp: sample and host time valid, at the nominal rate.
inline AudioTimeStamp ioTimeStamp(Float64 sampleTime, UInt64 hostTime) {
  AudioTimeStamp t{};
  t.mSampleTime = sampleTime;
  t.mHostTime = hostTime;
  t.mRateScalar = 1.0;
  t.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
  return t;
}

// What one IO cycle covers, in the device's own sample times.
struct IOCycle {
  UInt64 counter = 0;
  UInt32 frames = 0;
  AudioTimeStamp now{};
  AudioTimeStamp inputTime{};
  AudioTimeStamp outputTime{};
  Float64 hostTicksPerFrame = 0;
};

// The IO shape, read when the device's IO thread starts.
struct IOShape {
  Float64 sampleRate = 0;
  UInt32 inputChannels = 0;  // interleaved in one buffer
  UInt32 outputChannels = 0;
  UInt32 inputSafetyOffset = 0;
  UInt32 outputSafetyOffset = 0;
  UInt32 maxBufferFrames = 4096;
};

class DeviceIOThread;

// A device whose IO cycles are driven from outside the server (a PipeWire
// stream's process callback) rather than by an IO thread of the server.
// start() and stop() come with the server lock held; between them the
// driver calls DeviceIOThread::runExternalCycle from its own real-time thread.
class ExternalIODriver {
 public:
  virtual ~ExternalIODriver() = default;
  virtual bool start(DeviceIOThread& cycles) = 0;
  virtual void stop() = 0;
};

class ServerDevice {
 public:
  virtual ~ServerDevice() = default;

  AudioObjectID id() const { return id_; }
  // The server's ids for the device's streams, inputs first.
  const std::vector<AudioObjectID>& streamIDs() const { return streams_; }
  bool owns(AudioObjectID object) const {
    if (object == id_) return true;
    for (AudioObjectID s : streams_)
      if (s == object) return true;
    return false;
  }

  // Properties of the device (object == id()) or of one of its streams.
  virtual Boolean hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
  virtual OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      Boolean* outSettable) = 0;
  virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       UInt32 qualifierSize, const void* qualifier, UInt32* outSize) = 0;
  virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   UInt32 qualifierSize, const void* qualifier, UInt32* ioSize, void* outData) = 0;
  virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   UInt32 qualifierSize, const void* qualifier, UInt32 size, const void* data) = 0;

  // Identity the server needs for the system object's lists.
  virtual bool uid(std::string& out) = 0;
  virtual bool isHidden() = 0;
  virtual bool canBeDefault(bool input) = 0;
  virtual IOShape ioShape() = 0;
  // Devices driven from outside answer their driver; the others run on an IO
  // thread of the server.
  virtual ExternalIODriver* externalIO() { return nullptr; }

  // Clients: one per IO proc. Called with the server lock held.
  virtual OSStatus addClient(UInt32 clientID) = 0;
  virtual void removeClient(UInt32 clientID) = 0;
  virtual OSStatus startIO(UInt32 clientID) = 0;
  virtual void stopIO(UInt32 clientID) = 0;

  // Any thread: the IO buffer size clients asked for.
  UInt32 bufferFrameSize() const { return bufferFrames_.load(std::memory_order_relaxed); }

  // IO thread. clock(): a zero time stamp (a sample time and the host time
  // it falls on) and a seed that changes when the clock is reset.
  virtual bool clock(Float64& sampleTime, UInt64& hostTime, UInt64& seed) = 0;
  // Fills frames × inputChannels interleaved samples for the cycle's input time.
  virtual void readInput(const IOCycle& cycle, float* interleaved) = 0;
  // Takes the clients' mixed output for the cycle's output time.
  virtual void writeOutput(const IOCycle& cycle, const float* interleaved) = 0;

 protected:
  friend class AudioServer;
  AudioObjectID id_ = 0;
  std::vector<AudioObjectID> streams_;
  std::atomic<UInt32> bufferFrames_{512};
};

}  // namespace hal
