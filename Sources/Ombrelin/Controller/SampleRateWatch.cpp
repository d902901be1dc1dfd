/*
 * Turns CoreAudio property changes on the running chain's devices into at most one delayed
 * restart. Listener blocks arrive on the main queue and call changed(), which compares the devices
 * with the recorded entries and starts a timer; when it fires, restartIfMoved() compares again
 * before calling the restart hook. Both steps do nothing once the active hook says the chain has
 * ended.
 */
#include "SampleRateWatch.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "AudioDevices.h"
#include "MainThread.h"

namespace {

const AudioObjectPropertyAddress kNominalRateAddress{kAudioDevicePropertyNominalSampleRate,
                                                     kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
const AudioObjectPropertyAddress kBufferFrameSizeAddress{kAudioDevicePropertyBufferFrameSize,
                                                         kAudioObjectPropertyScopeGlobal,
                                                         kAudioObjectPropertyElementMain};

}  // namespace

SampleRateWatch::SampleRateWatch(Hooks hooks, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), restartTimer_(new QTimer(this)) {
  restartTimer_->setSingleShot(true);
  connect(restartTimer_, &QTimer::timeout, this, &SampleRateWatch::restartIfMoved);
}

SampleRateWatch::~SampleRateWatch() { unwatch(); }

void SampleRateWatch::watch(const std::vector<std::pair<AudioObjectID, Float64>>& rates, UInt32 inputBufferFrames) {
  unwatch();
  // A block already queued may still run after this object is destroyed; the guarded pointer then
  // reads null.
  QPointer<SampleRateWatch> self(this);
  for (const auto& [id, rate] : rates) {
    // A device listed twice gets one entry and one set of listeners, at its first rate.
    const bool watched =
        std::any_of(entries_.begin(), entries_.end(), [id = id](const Entry& w) { return w.id == id; });
    if (watched) continue;
    AudioObjectPropertyListenerBlock block([self](UInt32, const AudioObjectPropertyAddress*) {
      if (self) self->changed();
    });
    // Without a listener the device gets no entry, so moved() does not look at it either.
    if (AudioObjectAddPropertyListenerBlock(id, &kNominalRateAddress, dispatch_get_main_queue(), block) !=
        kAudioHardwareNoError)
      continue;
    entries_.push_back({id, rate, block});
    // Only the first pair is the microphone. If its second listener can't be added, bufferFrames
    // stays 0, and moved() and unwatch() both skip the buffer size.
    const bool microphone = inputBufferFrames != 0 && id == rates.front().first;
    if (microphone && AudioObjectAddPropertyListenerBlock(id, &kBufferFrameSizeAddress, dispatch_get_main_queue(),
                                                          block) == kAudioHardwareNoError)
      entries_.back().bufferFrames = inputBufferFrames;
  }
  // A change between reading the rates and watching them is caught here.
  MainThread::post(this, [this] { changed(); });
}

void SampleRateWatch::unwatch() {
  for (const Entry& watch : entries_) {
    // Removal needs the same address, queue and block as the registration, which is why each entry
    // keeps its block.
    AudioObjectRemovePropertyListenerBlock(watch.id, &kNominalRateAddress, dispatch_get_main_queue(), watch.block);
    if (watch.bufferFrames != 0)
      AudioObjectRemovePropertyListenerBlock(watch.id, &kBufferFrameSizeAddress, dispatch_get_main_queue(),
                                             watch.block);
  }
  entries_.clear();
  restartTimer_->stop();
}

bool SampleRateWatch::moved() const {
  for (const Entry& watch : entries_) {
    // A start at 48000 that now reads 44100 differs by 3900 and counts as moved, and so does an
    // unreadable rate, which the hook gives as 0. An unreadable buffer size below counts as
    // unchanged instead.
    if (std::abs(hooks_.nominalRate(watch.id) - watch.rate) > kTolerance) return true;
    if (watch.bufferFrames != 0 &&
        AudioHardware::uint32(watch.id, kAudioDevicePropertyBufferFrameSize).value_or(watch.bufferFrames) !=
            watch.bufferFrames)
      return true;
  }
  return false;
}

void SampleRateWatch::changed() {
  if (!hooks_.active()) return;
  if (!moved()) return;
  // Starting a running timer begins its delay again, so the restart waits for the last change of a
  // burst.
  restartTimer_->start(kRestartDelayMs);
}

void SampleRateWatch::restartIfMoved() {
  if (!hooks_.active()) return;
  // The rate went back: nothing to do.
  if (!moved()) return;
  hooks_.restart();
}
