/*
 * Adds a microphone, its player and recorders to the private session, all as child processes, plus
 * helpers that read recordings back and open in-process streams. Session::start() has to succeed
 * first, because the converted speech lives in its folder and the children inherit its
 * environment. The microphone is a loopback: sound played into the sink with the _in suffix comes
 * out of the source with the plain name.
 */
#include "PipeWireChainSession.h"

#include <pipewire/pipewire.h>
#include <sndfile.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "plugin/DeviceContract.h"

namespace pipewire_session {

// When the microphone fails the session itself stays up, with its folder and logs, until stop() or
// the destructor.
bool ChainSession::start(bool speaking) {
  if (!Session::start()) return false;
  if (!startMicrophone(speaking)) {
    why_ = "the virtual microphone " + microphone_ + " did not appear";
    return false;
  }
  return true;
}

bool ChainSession::startMicrophone(bool speaking) {
  microphonePid_ = virtualMicrophone(microphone_, description_);
  if (microphonePid_ == 0) return false;
  if (!speaking) return true;
  if (speech().empty()) return false;
  // The shell starts pw-play again each time the file ends, and leaves the loop at the first play
  // that fails. The pid kept is the shell's.
  playerPid_ = spawn({"sh", "-c", "while pw-play --target " + microphone_ + "_in '" + speech_ + "'; do :; done"});
  return playerPid_ != 0;
}

void ChainSession::stopPlayer() {
  end(playerPid_);
  playerPid_ = 0;
}

// The player goes first because it targets the microphone's sink. Zeroed pids make a repeated call
// harmless, as end() ignores 0.
void ChainSession::stopMicrophone() {
  stopPlayer();
  end(microphonePid_);
  microphonePid_ = 0;
}

// speech_ is set only after sox succeeds, so a failed conversion is tried again at the next call.
const std::string& ChainSession::speech() {
  if (speech_.empty()) {
    const std::string converted = file("speech.wav");
    if (run({"sox", std::string(OMBRELIN_SOURCE_DIR) + "/tests/audio/arctic-20s.wav", "-r",
             std::to_string(kChainRate), converted}) == 0)
      speech_ = converted;
  }
  return speech_;
}

pid_t ChainSession::play(const std::string& wav) { return spawn({"pw-play", "--target", microphone_ + "_in", wav}); }

pid_t ChainSession::record(const std::string& wav, const std::string& target) {
  return spawn({"pw-record", "--target", target.empty() ? std::string(ombrelin_mic::kMicrophoneUID) : target, "--rate",
                std::to_string(kChainRate), "--channels", "1", wav});
}

std::vector<float> readMono(const std::string& path, double* rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  std::vector<float> mono;
  if (f == nullptr) return mono;
  std::vector<float> all(size_t(info.frames) * size_t(info.channels));
  sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  // Samples are interleaved, so the first channel is every channels-th value: 0, 2, 4 for stereo.
  for (sf_count_t i = 0; i < info.frames; ++i) mono.push_back(all[size_t(i) * size_t(info.channels)]);
  if (rate != nullptr) *rate = info.samplerate;
  return mono;
}

float peakOf(const std::vector<float>& samples) {
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::abs(x));
  return peak;
}

pw_stream* connectMonoStream(pw_core* core, const char* name, const char* target, bool capture, void* data,
                             spa_hook& hook, const pw_stream_events& events) {
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           capture ? "Capture" : "Playback", PW_KEY_TARGET_OBJECT, target,
                                           PW_KEY_NODE_LATENCY, kLatency, nullptr);
  // The stream takes ownership of props, so they are not freed here. The hook is linked into the
  // stream's listener list and must outlive it.
  pw_stream* s = pw_stream_new(core, name, props);
  pw_stream_add_listener(s, &hook, &events, data);
  uint8_t buffer[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = uint32_t(kChainRate);
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  // RT_PROCESS runs the process callback on the real-time data thread, so what it does with data
  // must not block. MAP_BUFFERS lets it reach the samples by pointer.
  pw_stream_connect(s, capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
                    params, 1);
  return s;
}

}  // namespace pipewire_session
