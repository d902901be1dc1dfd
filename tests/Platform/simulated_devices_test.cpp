// Simulated hardware as clients see it through the HAL client calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <numbers>

#include "CoreAudio/AudioServer.h"
#include "CoreAudio/SimulatedDevices.h"
#include "HalTestSupport.h"

using namespace hal_test;
using hal::SampleSource;
using hal::SimulatedDeviceConfig;
namespace sim = hal::SimulatedDevices;

namespace {

// An address to pass by pointer inline.
AudioObjectPropertyAddress* ptr(AudioObjectPropertyAddress&& a) {
  // The storage outlives the call, so the pointer stays good after the temporary is gone. There is
  // one slot per thread: the next call on the same thread overwrites it, so two results must not
  // be in use at once.
  static thread_local AudioObjectPropertyAddress keep;
  keep = a;
  return &keep;
}

// Each test gets an empty plug-in folder and its own main queue, then sets up the hardware it
// needs with sim::configure. Listeners registered on the main queue run only while the test drains
// main_, which lets a test decide when notifications arrive.
class SimulatedDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useHalFolder(plugIns_.path());  // no plug-ins: hardware only
    main_.install();
  }
  // The next test finds the hardware a fresh server starts with.
  void TearDown() override { hal::installDefaultHardware(hal::AudioServer::shared()); }

  // The sample rate is left at the configuration's default, and the tests that expect 48000 rely
  // on that.
  static SimulatedDeviceConfig input(const std::string& uid, SampleSource source, UInt32 channels = 1) {
    SimulatedDeviceConfig c;
    c.name = uid + " Mic";
    c.uid = uid;
    c.transportType = kAudioDeviceTransportTypeUSB;
    c.inputChannels = channels;
    c.bufferFrameSize = 256;
    c.source = std::move(source);
    return c;
  }
  // With record set, what clients play can be fetched through takeRecorded; without it,
  // takeRecorded returns nothing even while a client plays.
  static SimulatedDeviceConfig output(const std::string& uid, bool record) {
    SimulatedDeviceConfig c;
    c.name = uid + " Out";
    c.uid = uid;
    c.outputChannels = 2;
    c.bufferFrameSize = 256;
    c.record = record;
    return c;
  }

  // Declared first and so destroyed last: the folder outlives the queue.
  TemporaryFolder plugIns_;
  MainQueue main_;
};

TEST_F(SimulatedDevicesTest, DefaultSetWhenNothingIsConfigured) {
  std::vector<std::string> names;
  // The device list's order counts as well, since ElementsAre compares position by position.
  for (AudioObjectID id : deviceList()) names.push_back(readString(id, kAudioObjectPropertyName));
  EXPECT_THAT(names, ::testing::ElementsAre("Built-in Microphone", "Built-in Speakers", "External Headphones"));

  AudioObjectID mic = readUInt32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  AudioObjectID speakers = readUInt32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  EXPECT_EQ(readString(mic, kAudioObjectPropertyName), "Built-in Microphone");
  EXPECT_EQ(readString(speakers, kAudioObjectPropertyName), "Built-in Speakers");
  EXPECT_EQ(channels(mic, true), 1u);
  EXPECT_EQ(channels(mic, false), 0u);
  EXPECT_EQ(channels(speakers, false), 2u);
  EXPECT_EQ(readUInt32(speakers, kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeBuiltIn);
  AudioObjectID headphones = deviceForUID("BuiltInHeadphoneOutputDevice");
  EXPECT_EQ(readUInt32(headphones, kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput),
            FourCC("hdpn"));
  EXPECT_EQ(readUInt32(speakers, kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput), FourCC("ispk"));
}

TEST_F(SimulatedDevicesTest, AnswersTheDevicePropertiesClientsRead) {
  SimulatedDeviceConfig c = input("usb-1", SampleSource::silence(), 2);
  c.availableRates = {44100, 48000, 96000};
  c.hidden = true;
  sim::configure({c, output("out-1", false)});

  AudioObjectID dev = deviceForUID("usb-1");
  ASSERT_NE(dev, 0u);
  // An unknown UID translates to object 0, so callers must compare the ID with 0 before they use
  // it.
  EXPECT_EQ(deviceForUID("no-such-uid"), 0u);
  EXPECT_THAT(deviceList(), ::testing::Not(::testing::Contains(dev)));  // hidden, yet found by UID
  EXPECT_EQ(readString(dev, kAudioObjectPropertyName), "usb-1 Mic");
  EXPECT_EQ(readString(dev, kAudioDevicePropertyDeviceUID), "usb-1");
  EXPECT_EQ(readUInt32(dev, kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeUSB);
  EXPECT_EQ(readRate(dev), 48000.0);
  EXPECT_EQ(readUInt32(dev, kAudioDevicePropertyBufferFrameSize), 256u);
  EXPECT_EQ(channels(dev, true), 2u);
  // This configuration lists no data sources, so the property is absent altogether and not present
  // with a zero value.
  EXPECT_FALSE(AudioObjectHasProperty(dev, ptr(propertyAddress(kAudioDevicePropertyDataSource))));

  auto ranges = readList<AudioValueRange>(dev, kAudioDevicePropertyAvailableNominalSampleRates);
  ASSERT_EQ(ranges.size(), 3u);
  // A single supported rate is reported as a range whose two ends are equal.
  EXPECT_EQ(ranges[2].mMinimum, 96000.0);
  EXPECT_EQ(ranges[2].mMaximum, 96000.0);

  auto streams = readList<AudioObjectID>(dev, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(readList<AudioObjectID>(dev, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput).empty());
  AudioStreamBasicDescription f{};
  ASSERT_EQ(read(streams[0], kAudioStreamPropertyVirtualFormat, f), kAudioHardwareNoError);
  EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
  EXPECT_TRUE(f.mFormatFlags & kAudioFormatFlagIsFloat);
  EXPECT_EQ(f.mBitsPerChannel, 32u);
  EXPECT_EQ(f.mChannelsPerFrame, 2u);
  EXPECT_EQ(f.mSampleRate, 48000.0);
  EXPECT_EQ(readUInt32(streams[0], kAudioObjectPropertyOwner), dev);
}

// Writes a mono 16-bit-free float WAV of a ramp for the file source.
std::string writeRamp(const std::filesystem::path& folder, int frames) {
  // Sample i is i / frames, so with 1000 frames sample 500 is 0.5 and the last is 0.999. The file
  // is stored as float, so the samples read back exactly as they were computed.
  std::string path = (folder / "ramp.wav").string();
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  std::vector<float> ramp(frames);
  for (int i = 0; i < frames; ++i) ramp[i] = float(i) / float(frames);
  sf_writef_float(f, ramp.data(), frames);
  sf_close(f);
  return path;
}

TEST_F(SimulatedDevicesTest, InputsPlayTheirSource) {
  const int kRampFrames = 1000;
  std::string ramp = writeRamp(plugIns_.path(), kRampFrames);
  // The four sources run side by side on separate devices. The file device has two channels
  // although its file has one, which tests how mono is spread.
  sim::configure({input("tone", SampleSource::tone(1000, 0.5f)), input("file", SampleSource::file(ramp, false), 2),
                  input("pushed", SampleSource::pushed()), input("quiet", SampleSource::silence())});
  // There are 3000 samples for a capture of 4800, so the last 1800 must read as silence. Values
  // start at 1, so that no pushed sample can be mistaken for silence.
  std::vector<float> pushedSamples(3000);
  for (size_t i = 0; i < pushedSamples.size(); ++i) pushedSamples[i] = float(i + 1);
  ASSERT_EQ(sim::push("pushed", pushedSamples.data(), pushedSamples.size()), pushedSamples.size());

  const size_t kFrames = 4800;
  // Capture counts samples, not frames, so the stereo device needs 2 * 4800 = 9600 to cover the
  // same time as the mono ones.
  Capture tone(deviceForUID("tone"), kFrames), file(deviceForUID("file"), 2 * kFrames),
      pushed(deviceForUID("pushed"), kFrames), quiet(deviceForUID("quiet"), kFrames);
  for (Capture* c : {&tone, &file, &pushed, &quiet}) ASSERT_EQ(c->start(), kAudioHardwareNoError);
  for (Capture* c : {&tone, &file, &pushed, &quiet}) ASSERT_TRUE(c->waitFor(c == &file ? 2 * kFrames : kFrames));
  for (Capture* c : {&tone, &file, &pushed, &quiet}) c->stop();

  // A 1 kHz sine at 0.5: 48 samples a period, peak 0.5.
  for (size_t i = 0; i < kFrames; ++i)
    ASSERT_NEAR(tone.samples()[i], 0.5f * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 48000.0), 1e-3) << i;
  // The mono file on a stereo device: both channels, then silence (no loop).
  for (int i = 0; i < int(kFrames); ++i) {
    // Frame 500 expects 0.5 on both channels; from frame 1000 on the file has ended and zero is
    // expected.
    float want = i < kRampFrames ? float(i) / float(kRampFrames) : 0.0f;
    ASSERT_FLOAT_EQ(file.samples()[2 * i], want) << i;
    ASSERT_FLOAT_EQ(file.samples()[2 * i + 1], want) << i;
  }
  // Pushed samples in order, then zeros once they run out.
  for (size_t i = 0; i < kFrames; ++i)
    ASSERT_EQ(pushed.samples()[i], i < pushedSamples.size() ? pushedSamples[i] : 0.0f) << i;
  for (size_t i = 0; i < kFrames; ++i) ASSERT_EQ(quiet.samples()[i], 0.0f);
  EXPECT_EQ(tone.gaps(), 0);
}

// A full pushed ring takes whole frames only: the rest, pushed again once
// there is room, carries on with every channel in its place.
TEST_F(SimulatedDevicesTest, PushedFramesKeepTheirChannelsWhenTheRingFills) {
  constexpr UInt32 kChannels = 3;
  constexpr size_t kTotal = 2000;
  // 682 2/3 frames of three channels are 2048 samples. 682 whole frames use 2046 of them and the
  // last two places must stay empty: filling them would split a frame, and later samples would
  // land in the wrong channel.
  sim::configure({input("three", SampleSource::pushed(0.01), kChannels)});  // room for 682 2/3 frames
  std::vector<float> frames(kTotal * kChannels);
  // Frame f holds 3f + 1, 3f + 2 and 3f + 3, so each sample is unique and none is zero. A shifted
  // channel or a lost frame therefore shows up as a wrong value.
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = float(i + 1);
  size_t sent = sim::push("three", frames.data(), kTotal);
  ASSERT_GT(sent, 0u);
  // A push that took everything would mean the ring never filled, and the test would prove
  // nothing.
  ASSERT_LT(sent, kTotal);

  // Room for about 349,000 frames, some seven seconds at 48000, so the silent frames captured
  // between pushes do not use up the space.
  Capture capture(deviceForUID("three"), 1 << 20);
  ASSERT_EQ(capture.start(), kAudioHardwareNoError);
  for (int tries = 0; sent < kTotal && tries < 20000; ++tries) {
    // The count sent is in frames, while the pointer moves in samples, hence the factor kChannels.
    // A push into a full ring may return 0, and the loop then tries again a millisecond later.
    sent += sim::push("three", frames.data() + sent * kChannels, kTotal - sent);
    sleepMs(1);
  }
  ASSERT_EQ(sent, kTotal);
  // Underruns in between read as silent frames; every other frame is whole.
  size_t next = 0;
  for (int tries = 0; next < kTotal && tries < 2000; ++tries) {
    sleepMs(5);
    // Each pass scans the capture again from its start, because more samples arrive while the
    // device runs. The match count must start over with it.
    next = 0;
    // The bound admits only frames whose three samples have all been captured, since the IO thread
    // may still be adding to the buffer.
    for (size_t f = 0; (f + 1) * kChannels <= capture.filled() && next < kTotal; ++f) {
      const float* got = capture.samples() + f * kChannels;
      // Only a frame that is zero in all channels is an underrun. One that is partly zero is
      // compared below and fails, which is how a torn frame would be caught.
      if (got[0] == 0.0f && got[1] == 0.0f && got[2] == 0.0f) continue;
      for (UInt32 c = 0; c < kChannels; ++c)
        ASSERT_EQ(got[c], frames[next * kChannels + c]) << "captured frame " << f << " channel " << c;
      ++next;
    }
  }
  capture.stop();
  EXPECT_EQ(next, kTotal);
}

TEST_F(SimulatedDevicesTest, FileThatDoesNotOpenIsRefused) {
  // A source that cannot be opened makes add return 0, and the device must not be left behind half
  // made: the next line looks for it by UID.
  EXPECT_EQ(sim::add(input("bad", SampleSource::file((plugIns_.path() / "missing.wav").string()))), 0u);
  EXPECT_EQ(deviceForUID("bad"), 0u);
}

// Plays a constant on an output device from its IO thread.
struct Player {
  // This only registers the callback; the test starts the device itself. The value is captured by
  // copy, because the block runs later, after the constructor's arguments are gone.
  Player(AudioObjectID device, float value) : device(device) {
    AudioDeviceCreateIOProcIDWithBlock(&proc, device, nullptr,
                                       [value](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                               AudioBufferList* out, const AudioTimeStamp*) {
                                         auto* s = static_cast<float*>(out->mBuffers[0].mData);
                                         // A float has 4 bytes, so this is the sample count of the
                                         // whole buffer, with both channels interleaved.
                                         for (UInt32 i = 0; i < out->mBuffers[0].mDataByteSize / 4; ++i) s[i] = value;
                                       });
  }
  // The callback is withdrawn here, so a Player must not outlive the device ID it was given.
  ~Player() { AudioDeviceDestroyIOProcID(device, proc); }
  AudioObjectID device;
  AudioDeviceIOProcID proc = nullptr;
};

TEST_F(SimulatedDevicesTest, OutputsRecordTheMixOfTheirClients) {
  sim::configure({output("rec", true), output("sink", false)});
  AudioObjectID rec = deviceForUID("rec");
  Player a(rec, 0.25f), b(rec, 0.5f), c(deviceForUID("sink"), 1.0f);
  ASSERT_EQ(AudioDeviceStart(rec, a.proc), kAudioHardwareNoError);
  ASSERT_EQ(AudioDeviceStart(rec, b.proc), kAudioHardwareNoError);
  ASSERT_EQ(AudioDeviceStart(c.device, c.proc), kAudioHardwareNoError);
  std::vector<float> got;
  // Each call returns newly recorded samples, so they are gathered until there are enough. The
  // loop gives up after about four seconds instead of hanging.
  for (int i = 0; i < 2000 && got.size() < 4096; ++i) {
    auto more = sim::takeRecorded("rec");
    got.insert(got.end(), more.begin(), more.end());
    sleepMs(2);
  }
  AudioDeviceStop(rec, a.proc);
  AudioDeviceStop(rec, b.proc);
  ASSERT_GE(got.size(), 4096u);
  // The first cycle may have run before the second client started.
  size_t from = got.size() - 2048;
  // The last 2048 samples are 1024 stereo frames, or four cycles of 256, well past the start. By
  // then both clients play, and the mix is 0.25 + 0.5 = 0.75.
  for (size_t i = from; i < got.size(); ++i) ASSERT_FLOAT_EQ(got[i], 0.75f) << i;
  EXPECT_TRUE(sim::takeRecorded("sink").empty());
}

TEST_F(SimulatedDevicesTest, BufferSizeChangesWhileRunning) {
  sim::configure({input("mic", SampleSource::tone(440))});
  AudioObjectID mic = deviceForUID("mic");
  std::atomic<int> heard{0};
  AudioObjectPropertyAddress fsiz = propertyAddress(kAudioDevicePropertyBufferFrameSize);
  AudioObjectPropertyListenerBlock listener = [&](UInt32, const AudioObjectPropertyAddress*) { heard++; };
  Listening listening1(mic, fsiz, dispatch_get_main_queue(), listener);
  ASSERT_EQ(listening1.status(), 0);

  Capture capture(mic, 1 << 20);
  ASSERT_EQ(capture.start(), kAudioHardwareNoError);
  // 1024 mono samples are four cycles of 256, so IO is well under way before the size changes.
  ASSERT_TRUE(capture.waitFor(1024));
  EXPECT_EQ(capture.lastFrames(), 256u);

  // The size changes twice, first from the hardware's side to 64 and then by a client's call to
  // 128. Each change must notify, which is why the listener is expected to be heard twice.
  ASSERT_TRUE(sim::update("mic", [](SimulatedDeviceConfig& c) { c.bufferFrameSize = 64; }));
  UInt32 frames = 128;
  ASSERT_EQ(AudioObjectSetPropertyData(mic, &fsiz, 0, nullptr, sizeof(frames), &frames), kAudioHardwareNoError);
  // The notification and the first cycle of the new size come from different threads in no fixed
  // order, so both are waited for together.
  EXPECT_TRUE(main_.drainUntil([&] { return heard == 2 && capture.lastFrames() == 128u; }));
  EXPECT_EQ(readUInt32(mic, kAudioDevicePropertyBufferFrameSize), 128u);
  UInt32 tooLarge = 1 << 20;
  EXPECT_NE(AudioObjectSetPropertyData(mic, &fsiz, 0, nullptr, sizeof(tooLarge), &tooLarge), kAudioHardwareNoError);
  EXPECT_EQ(capture.gaps(), 0);
}

TEST_F(SimulatedDevicesTest, HotPlugTellsTheDeviceListAndOldIdsFailCleanly) {
  sim::configure({input("mic", SampleSource::tone(440))});
  std::atomic<int> listChanges{0};
  AudioObjectPropertyAddress devs = propertyAddress(kAudioHardwarePropertyDevices);
  AudioObjectPropertyListenerBlock listener = [&](UInt32 n, const AudioObjectPropertyAddress* a) {
    // Only a notification that carries the device list alone is counted, so the exact counts below
    // also show that nothing else was bundled with it.
    if (n == 1 && a[0].mSelector == kAudioHardwarePropertyDevices) listChanges++;
  };
  Listening listening2(kAudioObjectSystemObject, devs, dispatch_get_main_queue(), listener);
  ASSERT_EQ(listening2.status(), 0);

  AudioObjectID usb = sim::add(output("usb-out", false));
  ASSERT_NE(usb, 0u);
  EXPECT_EQ(listChanges.load(), 0) << "delivered only through the main queue";
  EXPECT_TRUE(main_.drainUntil([&] { return listChanges == 1; }));
  EXPECT_THAT(deviceList(), ::testing::Contains(usb));
  // The refused device must not notify either: the count reaches just 2 after the later removal.
  EXPECT_EQ(sim::add(output("usb-out", false)), 0u) << "UIDs are unique";

  AudioObjectID mic = deviceForUID("mic");
  Capture capture(mic, 1 << 20);
  ASSERT_EQ(capture.start(), kAudioHardwareNoError);
  ASSERT_TRUE(capture.waitFor(512));
  ASSERT_TRUE(sim::remove("mic"));
  // Read after remove has returned. The count must not move from here on, so remove may return
  // only once the device's last cycle is over.
  int cyclesAtRemoval = capture.cycles();
  EXPECT_TRUE(main_.drainUntil([&] { return listChanges == 2; }));
  EXPECT_THAT(deviceList(), ::testing::ElementsAre(usb));

  // Every call on the removed device fails with a status.
  Float64 rate = 0;
  EXPECT_EQ(read(mic, kAudioDevicePropertyNominalSampleRate, rate), kAudioHardwareBadObjectError);
  EXPECT_FALSE(AudioObjectHasProperty(mic, ptr(propertyAddress(kAudioObjectPropertyName))));
  EXPECT_NE(AudioObjectSetPropertyData(mic, ptr(propertyAddress(kAudioDevicePropertyNominalSampleRate)), 0, nullptr,
                                       sizeof(rate), &rate),
            kAudioHardwareNoError);
  // The capture still holds the removed device's ID, so this checks that a stale ID is answered
  // with an error status.
  EXPECT_NE(capture.start(), kAudioHardwareNoError);
  EXPECT_NE(capture.stop(), kAudioHardwareNoError);
  AudioDeviceIOProcID proc = nullptr;
  EXPECT_NE(AudioDeviceCreateIOProcIDWithBlock(&proc, mic, nullptr, [](auto...) {}), kAudioHardwareNoError);
  EXPECT_NE(AudioObjectAddPropertyListenerBlock(mic, &devs, dispatch_get_main_queue(), listener), kAudioHardwareNoError);
  // A cycle of 256 frames at 48000 lasts about 5.3 ms, so 30 ms would let some five more cycles
  // show if IO still ran.
  sleepMs(30);
  EXPECT_EQ(capture.cycles(), cyclesAtRemoval) << "no IO after removal";
}

// The status is the immediate answer to the set, while rateAfter is what the device settles on.
// The two can disagree: an ignored change reports success but leaves the rate at 48000, so a
// client has to read the rate back.
struct RateCase {
  const char* name;
  hal::RateChangeBehaviour behaviour;
  Float64 requested;
  OSStatus status;     // of the set
  Float64 rateAfter;   // once the change has had time to apply
  bool listenerFires;
};

TEST_F(SimulatedDevicesTest, RateChangesApplyLateNeverOrAreRefused) {
  const RateCase cases[] = {
      {"applies after a delay", hal::RateChangeBehaviour::Apply, 44100, kAudioHardwareNoError, 44100, true},
      {"never applies", hal::RateChangeBehaviour::Ignore, 44100, kAudioHardwareNoError, 48000, false},
      {"refused", hal::RateChangeBehaviour::Refuse, 44100, kAudioHardwareIllegalOperationError, 48000, false},
      {"unsupported rate", hal::RateChangeBehaviour::Apply, 22050, kAudioHardwareIllegalOperationError, 48000, false},
  };
  for (const RateCase& t : cases) {
    SCOPED_TRACE(t.name);
    SimulatedDeviceConfig c = input("mic", SampleSource::tone(440));
    c.rateChange = t.behaviour;
    // Long enough for the read right after the set to still find the old rate, and half of the 300
    // ms waited where no change is expected.
    c.rateChangeDelayMs = 150;
    // Configuring again gives each case a new device at 48000 under the same UID, so an applied
    // change does not leak into the next case.
    sim::configure({c});
    AudioObjectID mic = deviceForUID("mic");
    Capture capture(mic, 1 << 20);
    ASSERT_EQ(capture.start(), kAudioHardwareNoError);
    std::atomic<int> heard{0};
    AudioObjectPropertyAddress nsrt = propertyAddress(kAudioDevicePropertyNominalSampleRate);
    AudioObjectPropertyListenerBlock listener = [&](UInt32, const AudioObjectPropertyAddress*) { heard++; };
    Listening listening3(mic, nsrt, dispatch_get_main_queue(), listener);
  ASSERT_EQ(listening3.status(), 0);

    EXPECT_EQ(AudioObjectSetPropertyData(mic, &nsrt, 0, nullptr, sizeof(t.requested), &t.requested), t.status);
    EXPECT_EQ(readRate(mic), 48000.0) << "nothing changes at once";
    if (t.listenerFires) {
      EXPECT_TRUE(main_.drainUntil([&] { return heard > 0; }));
    } else {
      // Silence proves something only after the delay has passed, so this waits twice the 150 ms
      // and then drains whatever might be queued.
      sleepMs(300);
      main_.drain();
      EXPECT_EQ(heard.load(), 0);
    }
    EXPECT_EQ(readRate(mic), t.rateAfter);
    AudioStreamBasicDescription f{};
    auto streams = readList<AudioObjectID>(mic, kAudioDevicePropertyStreams);
    ASSERT_EQ(read(streams.at(0), kAudioStreamPropertyVirtualFormat, f), kAudioHardwareNoError);
    // The stream's format has to follow the device's rate, since clients may read either one.
    EXPECT_EQ(f.mSampleRate, t.rateAfter);
    // The target is counted from what is already there; a plain 1024 could be met by samples
    // captured before the rate changed.
    size_t before = capture.filled();
    EXPECT_TRUE(capture.waitFor(before + 1024)) << "IO runs on at the new rate";
  }
}

TEST_F(SimulatedDevicesTest, ReadsFailOnDemand) {
  SimulatedDeviceConfig c = input("mic", SampleSource::silence());
  sim::configure({c});
  AudioObjectID mic = deviceForUID("mic");
  AudioObjectID stream = readList<AudioObjectID>(mic, kAudioDevicePropertyStreams).at(0);
  AudioStreamBasicDescription f{};
  // The same read succeeds first, so its later failure can only come from the switches set below.
  ASSERT_EQ(read(stream, kAudioStreamPropertyVirtualFormat, f), kAudioHardwareNoError);

  ASSERT_TRUE(sim::update("mic", [](SimulatedDeviceConfig& d) {
    d.failFormatRead = d.failNameRead = d.failUIDRead = true;
  }));
  EXPECT_NE(read(stream, kAudioStreamPropertyVirtualFormat, f), kAudioHardwareNoError);
  // The readString helper marks a failed read with a text that begins with '<', which neither the
  // configured name nor the UID does.
  EXPECT_EQ(readString(mic, kAudioObjectPropertyName)[0], '<');
  EXPECT_EQ(readString(mic, kAudioDevicePropertyDeviceUID)[0], '<');
  // The property still exists although reading it fails, so a client cannot take its presence as a
  // promise of a value.
  EXPECT_TRUE(AudioObjectHasProperty(mic, ptr(propertyAddress(kAudioObjectPropertyName))));
}

TEST_F(SimulatedDevicesTest, DataSourceAndNameChangesReachTheirListeners) {
  SimulatedDeviceConfig speakers = output("builtin", false);
  speakers.dataSources = {FourCC("ispk"), FourCC("hdpn")};
  speakers.dataSource = FourCC("ispk");
  sim::configure({speakers});
  AudioObjectID dev = deviceForUID("builtin");
  std::vector<AudioObjectPropertySelector> heard;
  AudioObjectPropertyAddress ssrc = propertyAddress(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput);
  // The wildcards match every property of the device, so this listener serves as a count of all
  // its changes.
  AudioObjectPropertyAddress any = {kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                    kAudioObjectPropertyElementWildcard};
  AudioObjectPropertyListenerBlock onSource = [&](UInt32 n, const AudioObjectPropertyAddress* a) {
    // A plain vector is enough, because this block runs on the main queue, which the test itself
    // drains. The other listener is given no queue and may run on another thread, so its counter
    // is atomic.
    for (UInt32 i = 0; i < n; ++i) heard.push_back(a[i].mSelector);
  };
  std::atomic<int> anyCount{0};
  AudioObjectPropertyListenerBlock onAny = [&](UInt32 n, const AudioObjectPropertyAddress*) { anyCount += int(n); };
  Listening listening4(dev, ssrc, dispatch_get_main_queue(), onSource);
  ASSERT_EQ(listening4.status(), 0);
  Listening listening5(dev, any, nullptr, onAny);
  ASSERT_EQ(listening5.status(), 0);

  ASSERT_TRUE(sim::update("builtin", [](SimulatedDeviceConfig& c) {
    c.dataSource = FourCC("hdpn");
    c.name = "Renamed";
  }));
  // One update changes two properties: the catch-all listener counts both, and the data source
  // listener hears only its own.
  EXPECT_TRUE(main_.drainUntil([&] { return heard.size() == 1 && anyCount == 2; }));
  EXPECT_THAT(heard, ::testing::ElementsAre(kAudioDevicePropertyDataSource));
  EXPECT_EQ(readUInt32(dev, kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput), FourCC("hdpn"));
  EXPECT_EQ(readString(dev, kAudioObjectPropertyName), "Renamed");

  // Removed listeners hear nothing more.
  ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(dev, &ssrc, dispatch_get_main_queue(), onSource), 0);
  UInt32 back = FourCC("ispk");
  ASSERT_EQ(AudioObjectSetPropertyData(dev, &ssrc, 0, nullptr, sizeof(back), &back), kAudioHardwareNoError);
  // Waiting for the catch-all listener to reach 3 shows that the change was announced, so the
  // unchanged size of heard means the removed listener was really skipped.
  EXPECT_TRUE(main_.drainUntil([&] { return anyCount == 3; }));
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(SimulatedDevicesTest, DefaultDevicesFollowChoicesAndRemovals) {
  // The server keeps a client's choice by UID after the device is gone, so
  // each run chooses a first input of its own.
  static int runs = 0;
  const std::string firstUID = "first-" + std::to_string(++runs);
  // The last two arguments name the hardware's default input and output by UID, and "second" is
  // what the server falls back to later.
  sim::configure({input(firstUID, SampleSource::silence()), input("second", SampleSource::silence()),
                  output("out", false)},
                 "second", "out");
  auto defaultInput = [] { return readUInt32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice); };
  EXPECT_EQ(defaultInput(), deviceForUID("second"));
  std::atomic<int> moved{0};
  Listening listening(kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDefaultInputDevice),
                      dispatch_get_main_queue(), [&](UInt32, const AudioObjectPropertyAddress*) { moved++; });
  ASSERT_EQ(listening.status(), 0);

  AudioObjectPropertyAddress dIn = propertyAddress(kAudioHardwarePropertyDefaultInputDevice);
  AudioObjectID out = deviceForUID("out"), first = deviceForUID(firstUID);
  EXPECT_NE(AudioObjectSetPropertyData(kAudioObjectSystemObject, &dIn, 0, nullptr, sizeof(out), &out),
            kAudioHardwareNoError) << "an output cannot be the default input";
  ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, &dIn, 0, nullptr, sizeof(first), &first),
            kAudioHardwareNoError);
  EXPECT_EQ(defaultInput(), first);
  EXPECT_TRUE(main_.drainUntil([&] { return moved == 1; }));

  ASSERT_TRUE(sim::remove(firstUID));
  // The removed device was the client's choice, so the default moves without any call from a
  // client, and the listener must hear that as well.
  EXPECT_EQ(defaultInput(), deviceForUID("second")) << "back to the hardware's own default";
  EXPECT_TRUE(main_.drainUntil([&] { return moved == 2; }));
  ASSERT_TRUE(sim::remove("second"));
  // An output is still present but does not qualify, so with no input left the default is the
  // unknown object.
  EXPECT_EQ(defaultInput(), kAudioObjectUnknown);
}

}  // namespace
