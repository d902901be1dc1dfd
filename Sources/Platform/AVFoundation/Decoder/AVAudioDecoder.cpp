// The FFmpeg side of AVAudioFile::readFloat, built as a module of its own that
// the application opens on first use (see AudioDecoderModule.h): FFmpeg's
// libraries and the hundred more they pull in cost every launch otherwise.
#include "AVFoundation/AudioDecoderModule.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <memory>

namespace {

// Only the last path component goes into messages: "/a/b/tone.caf" becomes "tone.caf" in quotes.
std::string quoted(const std::filesystem::path& path) { return "\"" + path.filename().string() + "\""; }

// FFmpeg's free functions take the address of a pointer and set it to null. Here that clears only
// the local parameter, which is enough because unique_ptr drops its own copy.
struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct ResamplerFreer {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// Runs the file through demuxer, decoder and resampler into one growing mono vector, then repeats
// each sample per channel. The FFmpeg objects are held by unique_ptr, so each throw below releases
// what has been opened so far.
std::vector<float> decode(const std::filesystem::path& path, double rate, int channels) {
  // FFmpeg's notes about what it skips in a file are no failures.
  static const bool quiet = [] {
    // The level is global to FFmpeg in this process; the static initializer sets it once, even
    // when several threads decode at the same time.
    av_log_set_level(AV_LOG_ERROR);
    return true;
  }();
  (void)quiet;
  const std::string where = quoted(path);
  // The rate is cut to an int further down, so 0.5 would become 0; requiring at least 1 keeps it
  // positive.
  if (channels < 1 || rate < 1) throw AVAudioFileError("The audio file " + where + " was asked for in no format.");
  AVFormatContext* opened = nullptr;
  // A failed open frees the context itself, so the raw pointer passes to the unique_ptr only after
  // success.
  if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) {
    throw AVAudioFileError("The audio file " + where + " could not be opened.");
  }
  std::unique_ptr<AVFormatContext, FormatCloser> format(opened);
  // Reads some packets ahead, for formats whose header does not give the full stream parameters.
  if (avformat_find_stream_info(format.get(), nullptr) < 0) {
    throw AVAudioFileError("The audio file " + where + " could not be read.");
  }
  const AVCodec* codec = nullptr;
  // Returns the stream index and also fills in the matching decoder; the two -1 mean no wanted
  // stream and no related one.
  const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) throw AVAudioFileError("The audio file " + where + " holds no audio it can decode.");
  std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
  // The stream's parameters must be in the context before it is opened, since many decoders need
  // its extra data to start.
  if (!decoder || avcodec_parameters_to_context(decoder.get(), format->streams[stream]->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    throw AVAudioFileError("The audio file " + where + " could not be decoded.");
  }

  // Resampled as one channel, then copied into every channel asked for, so
  // each carries the file's full level.
  AVChannelLayout outLayout{};
  av_channel_layout_default(&outLayout, 1);
  AVChannelLayout inLayout{};
  // Some files give a channel count but no layout, and the resampler needs a layout to downmix. A
  // count of 2 becomes stereo, and a count of 0 is taken as mono.
  if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || decoder->ch_layout.nb_channels == 0) {
    av_channel_layout_default(&inLayout, std::max(1, decoder->ch_layout.nb_channels));
  } else {
    av_channel_layout_copy(&inLayout, &decoder->ch_layout);
  }
  SwrContext* allocated = nullptr;
  const int made = swr_alloc_set_opts2(&allocated, &outLayout, AV_SAMPLE_FMT_FLT, static_cast<int>(rate), &inLayout,
                                       decoder->sample_fmt, decoder->sample_rate, 0, nullptr);
  // The resampler keeps its own copies of the layouts, so both are released here, ahead of the
  // check that may throw.
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  std::unique_ptr<SwrContext, ResamplerFreer> resampler(allocated);
  if (made < 0 || swr_init(resampler.get()) < 0) {
    throw AVAudioFileError("The audio file " + where + " could not be converted.");
  }

  std::vector<float> out;
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  // Appends one frame's resampled output to `out`; a null input flushes the samples the resampler
  // has kept back.
  auto convert = [&](const AVFrame* input) {
    const int inFrames = input ? input->nb_samples : 0;
    // An upper bound that includes samples buffered from earlier calls. The vector grows by it and
    // is then cut to what was written: from 1000 samples, a bound of 600 and 512 converted leave
    // 1512.
    const int capacity = swr_get_out_samples(resampler.get(), inFrames);
    if (capacity <= 0) return;
    const size_t start = out.size();
    out.resize(start + static_cast<size_t>(capacity));
    auto* destination = reinterpret_cast<uint8_t*>(out.data() + start);
    // Mono packed float has a single output plane, so one destination pointer is enough.
    // extended_data also reaches the planes of planar input with more than 8 channels, which data
    // does not.
    const int converted =
        swr_convert(resampler.get(), &destination, capacity,
                    input ? const_cast<const uint8_t**>(input->extended_data) : nullptr, inFrames);
    if (converted < 0) throw AVAudioFileError("The audio file " + where + " could not be converted.");
    out.resize(start + static_cast<size_t>(converted));
  };
  // One packet can give several frames or none, so frames are taken until the decoder has no more
  // for now.
  auto drain = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      convert(frame.get());
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream) {
      const int sent = avcodec_send_packet(decoder.get(), packet.get());
      // Each packet read holds a reference to its data, so it is released for other streams too,
      // in the branch below.
      av_packet_unref(packet.get());
      if (sent < 0 && sent != AVERROR(EAGAIN)) throw AVAudioFileError("The audio file " + where + " is damaged.");
      drain();
    } else {
      av_packet_unref(packet.get());
    }
  }
  // A null packet marks the end of input and makes the decoder give out the frames it was holding
  // back. They must be converted before the resampler is flushed.
  avcodec_send_packet(decoder.get(), nullptr);
  drain();
  convert(nullptr);  // what the resampler still holds
  if (channels == 1) return out;
  // With 2 channels, {0.1, 0.2} becomes {0.1, 0.1, 0.2, 0.2}.
  std::vector<float> spread(out.size() * static_cast<size_t>(channels));
  for (size_t f = 0; f < out.size(); ++f) {
    for (int c = 0; c < channels; ++c) spread[f * static_cast<size_t>(channels) + static_cast<size_t>(c)] = out[f];
  }
  return spread;
}

}  // namespace

// C linkage keeps the name unmangled, so it can be looked up as kFactorySymbol, and default
// visibility exports it from the module. A version mismatch gives null instead of a function whose
// signature might differ.
extern "C" __attribute__((visibility("default"))) audio_decoder::Decode ombrelinAudioDecoder(int version) {
  return version == audio_decoder::kVersion ? &decode : nullptr;
}
