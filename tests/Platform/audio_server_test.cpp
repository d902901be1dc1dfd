// The audio server hosting the real OmbrelinMic.driver from a HAL folder of
// the test's own, seen through the HAL client calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "CoreAudio/AudioServer.h"
#include "CoreFoundation/CFUUID.h"
#include "HalTestSupport.h"

using namespace hal_test;
namespace fs = std::filesystem;

namespace {

// Devices are found by UID because their object ids change with every reload.
const char* kMicUID = "LumbrovaskelinMic_UID";
const char* kFeedUID = "LumbrovaskelinFeed_UID";

// Gives each test a freshly loaded plug-in and a main queue of its own. The link must be in place
// and the folder named before the restart, because the restart is what loads the bundles.
class AudioServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A link rather than a copy, so the bundle under test is the built one, while the server
    // reports it under the path in this folder.
    fs::create_directory_symlink(OMBRELIN_PLUGIN_BUNDLE, hal_.path() / "OmbrelinMic.driver");
    useHalFolder(hal_.path());
    hal::AudioServer::shared().restart();  // the folder applies from the next load
    main_.install();
  }
  // The server is shared by the whole process, so a stepped clock would carry over into the next
  // test. This sets the clock again after every test, whether or not the test changed it.
  void TearDown() override { hal::AudioServer::shared().setTestClock(1.0, 0); }

  TempFolder hal_;
  MainQueue main_;
};

// Keeps the order and any duplicates of the ids, which lets a caller count how often a name is
// listed.
std::vector<std::string> names(const std::vector<AudioObjectID>& ids) {
  std::vector<std::string> out;
  for (AudioObjectID id : ids) out.push_back(readString(id, kAudioObjectPropertyName));
  return out;
}

TEST_F(AudioServerTest, ListsTheMicrophoneAndFindsTheHiddenFeedByUID) {
  // The match is on the whole list: one bundle, under the path of the link and not of its target.
  EXPECT_THAT(hal::AudioServer::shared().loadedBundles(),
              ::testing::ElementsAre((hal_.path() / "OmbrelinMic.driver").string()));
  std::vector<std::string> listed = names(deviceList());
  EXPECT_THAT(listed, ::testing::Contains("Ombrelin Microphone"));
  EXPECT_THAT(listed, ::testing::Not(::testing::Contains("Ombrelin Feed")));
  EXPECT_THAT(listed, ::testing::Contains("Built-in Microphone")) << "hardware stays listed beside plug-ins";

  AudioObjectID mic = deviceForUID(kMicUID), feed = deviceForUID(kFeedUID);
  ASSERT_NE(mic, 0u);
  ASSERT_NE(feed, 0u);
  EXPECT_NE(mic, feed);
  EXPECT_EQ(readString(feed, kAudioObjectPropertyName), "Ombrelin Feed");
  EXPECT_EQ(readString(mic, kAudioDevicePropertyDeviceUID), kMicUID);
  // A UID that no device has comes back as id 0, which is why the lookups above are checked
  // against 0 before use.
  EXPECT_EQ(deviceForUID("LumbrovaskelinNothing_UID"), 0u);
  // The qualifier is required for the translation.
  AudioObjectPropertyAddress uidd = propertyAddress(kAudioHardwarePropertyTranslateUIDToDevice);
  AudioObjectID id = 0;
  UInt32 size = sizeof(id);
  EXPECT_NE(AudioObjectGetPropertyData(kAudioObjectSystemObject, &uidd, 0, nullptr, &size, &id),
            kAudioHardwareNoError);
  // A qualifier that is not a string names no device.
  CFUUIDRef notAString = CFUUIDCreateFromString(nullptr, CFSTR("443ABAB8-E7B3-491A-B985-BEB9187030DB"));
  // 77 is a marker: the 0 expected below can then only have been written by the call, not left
  // over from the earlier one.
  id = 77;
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &uidd, sizeof(notAString), &notAString, &size, &id),
            kAudioHardwareNoError);
  EXPECT_EQ(id, 0u);
  CFRelease(notAString);
}

TEST_F(AudioServerTest, ForwardsDeviceAndStreamPropertiesInTheServersIds) {
  AudioObjectID mic = deviceForUID(kMicUID), feed = deviceForUID(kFeedUID);
  EXPECT_EQ(readUInt32(mic, kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeVirtual);
  EXPECT_EQ(readUInt32(feed, kAudioDevicePropertyIsHidden), 1u);
  EXPECT_EQ(readUInt32(mic, kAudioDevicePropertyDeviceCanBeDefaultDevice, kAudioObjectPropertyScopeInput), 1u);
  EXPECT_EQ(readRate(mic), 48000.0);
  EXPECT_EQ(readList<AudioValueRange>(feed, kAudioDevicePropertyAvailableNominalSampleRates).size(), 7u);
  // The answer is itself an object id, so it must come back translated into the server's
  // numbering; a plug-in id passed through unchanged would not equal mic.
  EXPECT_EQ(readList<AudioObjectID>(mic, kAudioDevicePropertyRelatedDevices), std::vector<AudioObjectID>{mic});
  EXPECT_EQ(channels(mic, true), 1u);
  EXPECT_EQ(channels(mic, false), 0u);
  EXPECT_EQ(channels(feed, false), 1u);

  // Stream ids come back as the server's, and lead back to their device.
  auto micStreams = readList<AudioObjectID>(mic, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
  auto feedStreams = readList<AudioObjectID>(feed, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
  ASSERT_EQ(micStreams.size(), 1u);
  ASSERT_EQ(feedStreams.size(), 1u);
  // The scope has to reach the plug-in: the Feed has one output stream, and asking for its input
  // streams gives an empty list rather than that same stream.
  EXPECT_TRUE(readList<AudioObjectID>(feed, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).empty());
  EXPECT_EQ(readUInt32(micStreams[0], kAudioObjectPropertyOwner), mic);
  EXPECT_EQ(readUInt32(feedStreams[0], kAudioObjectPropertyOwner), feed);
  AudioStreamBasicDescription f{};
  ASSERT_EQ(read(feedStreams[0], kAudioStreamPropertyVirtualFormat, f), kAudioHardwareNoError);
  EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
  EXPECT_EQ(f.mFormatFlags, kAudioFormatFlagsNativeFloatPacked);
  EXPECT_EQ(f.mChannelsPerFrame, 1u);
  EXPECT_EQ(f.mSampleRate, 48000.0);

  // The server's own device properties and the plug-in's errors both arrive.
  EXPECT_EQ(readUInt32(mic, kAudioDevicePropertyBufferFrameSize), 512u);
  // 256 differs from the 512 read just before, so reading it back proves that the set took effect.
  UInt32 frames = 256;
  AudioObjectPropertyAddress fsiz = propertyAddress(kAudioDevicePropertyBufferFrameSize);
  ASSERT_EQ(AudioObjectSetPropertyData(mic, &fsiz, 0, nullptr, sizeof(frames), &frames), kAudioHardwareNoError);
  EXPECT_EQ(readUInt32(mic, kAudioDevicePropertyBufferFrameSize), 256u);
  UInt32 v = 0;
  // A selector nobody knows must give the specific error, not just any failure, so clients can
  // tell a missing property from a missing object.
  EXPECT_EQ(read(mic, FourCC("zzzz"), v), kAudioHardwareUnknownPropertyError);
  Float64 unsupported = 22050;
  AudioObjectPropertyAddress nsrt = propertyAddress(kAudioDevicePropertyNominalSampleRate);
  EXPECT_EQ(AudioObjectSetPropertyData(feed, &nsrt, 0, nullptr, sizeof(unsupported), &unsupported),
            kAudioHardwareIllegalOperationError);
}

// A sample value for every sample time, so that any loss or shift shows.
float pattern(Float64 sampleTime) {
  // The product is taken in 64 bits and bits 8 to 23 are kept, giving 65536 steps from -0.5 up to
  // just below 0.5. Time 0 gives -0.5; time 1 gives 14201 / 65536 - 0.5, about -0.283. Each value
  // fits a float exactly, so recordings can be compared with ==. The multiplier is odd, so the
  // sequence repeats only after 2^24 samples, about 349 seconds at 48 kHz and far longer than the
  // recording made here.
  uint64_t t = uint64_t(sampleTime);
  return float(((t * 2654435761u) >> 8) & 0xFFFF) / 65536.0f - 0.5f;
}

// Plays pattern(output sample time) into a device and checks that its output
// times run on without gaps.
class PatternPlayer {
 public:
  // Creates the IO proc but does not start it. The block holds a pointer to this object, so the
  // player must stay where it is until the destructor has destroyed the proc.
  explicit PatternPlayer(AudioObjectID device) : device_(device) {
    AudioDeviceCreateIOProcIDWithBlock(&proc_, device, nullptr,
                                       [this](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                              AudioBufferList* out, const AudioTimeStamp* outTime) {
                                         auto* s = static_cast<float*>(out->mBuffers[0].mData);
                                         // Counts floats and takes them as frames, which holds for
                                         // the Feed's single channel: 2048 bytes are 512 frames.
                                         // With two interleaved channels the count would be double
                                         // and the times wrong.
                                         UInt32 frames = out->mBuffers[0].mDataByteSize / sizeof(float);
                                         // A block at time 1000 with 512 frames makes next_ 1512;
                                         // if the following block then starts at 2024, that is one
                                         // gap. The negative start value keeps the first block
                                         // from counting as one.
                                         if (next_ >= 0 && outTime->mSampleTime != next_) gaps_++;
                                         // Has to come before next_ is updated below, since a
                                         // negative next_ is what marks the first block.
                                         if (next_ < 0) first_.store(outTime->mSampleTime);
                                         for (UInt32 i = 0; i < frames; ++i) s[i] = pattern(outTime->mSampleTime + i);
                                         next_ = outTime->mSampleTime + frames;
                                       });
  }
  // The proc goes before the members its block writes to.
  ~PatternPlayer() { AudioDeviceDestroyIOProcID(device_, proc_); }
  OSStatus start() { return AudioDeviceStart(device_, proc_); }
  OSStatus stop() { return AudioDeviceStop(device_, proc_); }
  // Stays -1 until the first block has run.
  Float64 firstTime() const { return first_.load(); }
  int gaps() const { return gaps_.load(); }

 private:
  AudioObjectID device_;
  AudioDeviceIOProcID proc_ = nullptr;
  // The IO block writes this and gaps_ while the test's thread reads them, so both are atomic.
  // next_ is touched by the block alone and needs no such care.
  std::atomic<Float64> first_{-1};
  std::atomic<int> gaps_{0};
  Float64 next_ = -1;
};

// Since a sample's value follows from its time alone, the two sides need no aligning: the
// recorder's own input time says what each sample must be.
TEST_F(AudioServerTest, WhatOneClientPlaysIntoTheFeedAnotherRecordsFromTheMicrophone) {
  // Twenty seconds of audio, 58 times round the plug-in's ring, on the
  // stepped clock: every cycle of both devices runs in time order however
  // late the machine lets their threads run, so no sample may be lost. The
  // same loop over a minute in real time is audio_server_bench's soak.
  ASSERT_TRUE(hal::AudioServer::shared().setSteppedTestClock());
  AudioObjectID mic = deviceForUID(kMicUID), feed = deviceForUID(kFeedUID);
  const size_t kLength = 20 * 48000;
  PatternPlayer player(feed);
  Capture recorder(mic, kLength);
  ASSERT_EQ(recorder.created(), kAudioHardwareNoError);
  ASSERT_EQ(player.start(), kAudioHardwareNoError);
  ASSERT_EQ(recorder.start(), kAudioHardwareNoError);
  // The limit of 21 seconds leaves one second over the 20 seconds of audio for both devices to get
  // going, so a recorder that falls behind fails here instead of being waited for.
  ASSERT_TRUE(advanceUntil([&] { return recorder.filled() >= kLength; }, std::chrono::milliseconds(50),
                           std::chrono::seconds(21)))
      << "twenty seconds of host time record twenty seconds of audio; got " << recorder.filled();
  // The recorder stops first, so the Feed is still being supplied for as long as anything is
  // recorded.
  recorder.stop();
  player.stop();

  EXPECT_EQ(player.gaps(), 0);
  EXPECT_EQ(recorder.gaps(), 0);
  // Every sample recorded at an input time the player had reached is the one
  // played at that same output time.
  const Float64 from = std::max(player.firstTime(), recorder.firstTime());
  // If the recorder begins at 1000 and the player at 1512, from is 1512 and the first 512 recorded
  // samples are left out, as nothing had been played for them.
  size_t matched = 0, wrong = 0, firstWrong = 0;
  for (size_t i = 0; i < kLength; ++i) {
    // Deriving the time from the index is right only for a recording without gaps; after a gap,
    // all later samples would be compared with the wrong times. The gap check above tells that
    // case apart from damaged audio.
    Float64 t = recorder.firstTime() + Float64(i);
    if (t < from) continue;
    // Exact comparison: any gain, resampling or mixing on the way from Feed to microphone would
    // show as a mismatch.
    if (recorder.samples()[i] == pattern(t)) {
      ++matched;
    } else if (wrong++ == 0) {
      // The counter is tested before it is raised, so only the first mismatch records its index
      // while all of them are counted.
      firstWrong = i;
    }
  }
  EXPECT_EQ(wrong, 0u) << "first mismatch at recorded frame " << firstWrong;
  // Guards against passing on nothing: more than 912000 of the 960000 samples must have been
  // compared and found equal, so the skipped part stays under one second.
  EXPECT_GT(matched, kLength - 48000) << "nearly all of the recording is the player's audio";
}

// The property is read directly after each step, while the listener's calls pile up on the main
// queue until it is drained near the end.
TEST_F(AudioServerTest, MicrophoneRunsSomewhereOnlyWhileARecorderRuns) {
  AudioObjectID mic = deviceForUID(kMicUID), feed = deviceForUID(kFeedUID);
  std::vector<UInt32> seen;
  AudioObjectPropertyAddress gone = propertyAddress(kAudioDevicePropertyDeviceIsRunningSomewhere);
  // The call says only that something changed, so the listener reads the value itself. It runs
  // when this thread drains the main queue, so seen needs no lock.
  AudioObjectPropertyListenerBlock listener = [&](UInt32, const AudioObjectPropertyAddress*) {
    seen.push_back(readUInt32(mic, kAudioDevicePropertyDeviceIsRunningSomewhere));
  };
  Listening listening1(mic, gone, dispatch_get_main_queue(), listener);
  ASSERT_EQ(listening1.status(), 0);
  EXPECT_TRUE(AudioObjectHasProperty(mic, &gone));
  EXPECT_EQ(readUInt32(mic, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u);

  PatternPlayer player(feed);
  ASSERT_EQ(player.start(), kAudioHardwareNoError);
  EXPECT_EQ(readUInt32(feed, kAudioDevicePropertyDeviceIsRunningSomewhere), 1u);
  EXPECT_EQ(readUInt32(mic, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u) << "the Feed's client is not the Mic's";

  Capture recorder(mic, 48000);
  EXPECT_EQ(readUInt32(mic, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u) << "created is not running";
  ASSERT_EQ(recorder.start(), kAudioHardwareNoError);
  EXPECT_EQ(readUInt32(mic, kAudioDevicePropertyDeviceIsRunningSomewhere), 1u);
  EXPECT_EQ(readUInt32(mic, kAudioDevicePropertyDeviceIsRunning), 1u);
  // Waits until audio has really arrived, so the stop below ends IO that was under way and not
  // merely requested.
  ASSERT_TRUE(recorder.waitFor(1024));
  ASSERT_EQ(recorder.stop(), kAudioHardwareNoError);
  EXPECT_EQ(readUInt32(mic, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u);
  // Two calls are due, one for the recorder's start and one for its stop. The player's start adds
  // none, because the listener is on the microphone. Both calls run only now, after the stop, and
  // therefore both read 0.
  EXPECT_TRUE(main_.drainUntil([&] { return seen.size() == 2; }));
  EXPECT_THAT(seen, ::testing::ElementsAre(0u, 0u)) << "each listener call reads the state of its time: now idle";
  player.stop();
}

TEST_F(AudioServerTest, RateChangeOnOneDeviceChangesBothAndTellsTheirListeners) {
  AudioObjectID mic = deviceForUID(kMicUID), feed = deviceForUID(kFeedUID);
  // Room for 1048576 frames, about 21 seconds at 48 kHz, leaves space for the frames that must
  // still arrive after the rate change.
  Capture recorder(mic, 1 << 20);
  ASSERT_EQ(recorder.start(), kAudioHardwareNoError);
  ASSERT_TRUE(recorder.waitFor(1024));

  std::vector<AudioObjectID> told;
  const auto mainThread = std::this_thread::get_id();
  bool offMainThread = false;
  AudioObjectPropertyAddress nsrt = propertyAddress(kAudioDevicePropertyNominalSampleRate);
  AudioObjectPropertyListenerBlock onMic = [&](UInt32, const AudioObjectPropertyAddress*) {
    told.push_back(mic);
    // Or-ing keeps the flag set once any call has come from another thread; a plain assignment
    // would let a later good call hide it.
    offMainThread |= std::this_thread::get_id() != mainThread;
  };
  AudioObjectPropertyListenerBlock onFeed = [&](UInt32, const AudioObjectPropertyAddress*) {
    told.push_back(feed);
    offMainThread |= std::this_thread::get_id() != mainThread;
  };
  Listening listening2(mic, nsrt, dispatch_get_main_queue(), onMic);
  ASSERT_EQ(listening2.status(), 0);
  Listening listening3(feed, nsrt, dispatch_get_main_queue(), onFeed);
  ASSERT_EQ(listening3.status(), 0);

  // Setting the rate already in force succeeds but must tell nobody. If it did, told would hold
  // extra entries and the exact match below would fail.
  Float64 same = 48000;
  ASSERT_EQ(AudioObjectSetPropertyData(feed, &nsrt, 0, nullptr, sizeof(same), &same), kAudioHardwareNoError);
  Float64 rate = 44100;
  // Set on the Feed only; the microphone must follow, since both are expected at 44100 below.
  ASSERT_EQ(AudioObjectSetPropertyData(feed, &nsrt, 0, nullptr, sizeof(rate), &rate), kAudioHardwareNoError);
  EXPECT_TRUE(main_.drainUntil([&] { return told.size() >= 2; }));
  // The wait above ends as soon as two calls are in. This further drain lets any surplus call
  // already queued show up before the list is checked.
  main_.drain();
  // Each device's listener is heard exactly once; which comes first is left open.
  EXPECT_THAT(told, ::testing::UnorderedElementsAre(mic, feed));
  EXPECT_FALSE(offMainThread);
  EXPECT_EQ(readRate(mic), 44100.0);
  EXPECT_EQ(readRate(feed), 44100.0);
  AudioStreamBasicDescription f{};
  // The stream's format carries a rate of its own, which must change along with the device's.
  // at(0) throws if there is no stream, instead of reading past the list.
  ASSERT_EQ(read(readList<AudioObjectID>(mic, kAudioDevicePropertyStreams).at(0), kAudioStreamPropertyVirtualFormat, f),
            kAudioHardwareNoError);
  EXPECT_EQ(f.mSampleRate, 44100.0);
  // Taken after the change, so the 4096 frames waited for cannot have been recorded before it.
  size_t before = recorder.filled();
  EXPECT_TRUE(recorder.waitFor(before + 4096)) << "the recorder's IO goes on at the new rate";
}

TEST_F(AudioServerTest, RestartReloadsThePlugInUnderNewIds) {
  AudioObjectID mic = deviceForUID(kMicUID), feed = deviceForUID(kFeedUID);
  std::atomic<int> restarts{0};
  AudioObjectPropertyAddress srst = propertyAddress(kAudioHardwarePropertyServiceRestarted);
  AudioObjectPropertyListenerBlock listener = [&](UInt32, const AudioObjectPropertyAddress*) { restarts++; };
  Listening listening4(kAudioObjectSystemObject, srst, dispatch_get_main_queue(), listener);
  ASSERT_EQ(listening4.status(), 0);
  // Moves the rate off its starting value. Without this, 48000 after the restart would not tell a
  // fresh load from a plug-in that was simply kept.
  Float64 rate = 96000;
  AudioObjectPropertyAddress nsrt = propertyAddress(kAudioDevicePropertyNominalSampleRate);
  ASSERT_EQ(AudioObjectSetPropertyData(mic, &nsrt, 0, nullptr, sizeof(rate), &rate), kAudioHardwareNoError);
  ASSERT_TRUE(main_.drainUntil([&] { return readRate(feed) == 96000.0; }));

  // IO is left running on purpose, so the restart has to end an active client and not just an idle
  // device.
  Capture recorder(mic, 1 << 20);
  ASSERT_EQ(recorder.start(), kAudioHardwareNoError);
  ASSERT_TRUE(recorder.waitFor(1024));
  hal::AudioServer::shared().restart();
  // Read once the restart has returned. The same count at the end of the test shows that no block
  // of the old proc ran afterwards.
  int cycles = recorder.cycles();

  AudioObjectID mic2 = deviceForUID(kMicUID), feed2 = deviceForUID(kFeedUID);
  // Checked first because an id of 0, meaning no device, would also differ from the old one.
  ASSERT_NE(mic2, 0u);
  EXPECT_NE(mic2, mic);
  EXPECT_NE(feed2, feed);
  EXPECT_EQ(readRate(mic2), 48000.0) << "a fresh load starts at 48 kHz";
  Float64 r = 0;
  // The old id must be refused outright rather than lead to the reloaded device.
  EXPECT_EQ(read(mic, kAudioDevicePropertyNominalSampleRate, r), kAudioHardwareBadObjectError);
  EXPECT_NE(recorder.stop(), kAudioHardwareNoError) << "IO procs of the old devices are gone";
  // Exactly one call: the condition would not hold if two had arrived by the time it was looked
  // at.
  EXPECT_TRUE(main_.drainUntil([&] { return restarts == 1; }));
  EXPECT_EQ(recorder.cycles(), cycles);
  EXPECT_THAT(names(deviceList()), ::testing::Contains("Ombrelin Microphone"));
}

// The folders are made first because an ofstream creates only the file. The stream is a temporary,
// so the text is written and the file closed before the function returns.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Reads through stream buffer iterators, which keep white space. An unreadable file gives an empty
// string; find in the caller then returns npos and replace throws std::out_of_range.
std::string realInfoPlist() {
  std::ifstream in(std::string(OMBRELIN_PLUGIN_BUNDLE) + "/Contents/Info.plist");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each broken bundle has one fault and is otherwise sound where the fault allows it, so it is
// skipped for that reason and no other. The fixture is not used, as the folder must be filled
// before the first load.
TEST(AudioServerBundles, BrokenBundlesAreSkippedAndTheOthersStillLoad) {
  TempFolder hal;
  const fs::path real = fs::path(OMBRELIN_PLUGIN_BUNDLE) / "Contents/MacOS/OmbrelinMic";
  // No Info.plist at all.
  fs::create_directories(hal.path() / "A-NoInfo.driver/Contents/MacOS");
  // Links the working library, which leaves the absent Info.plist as the only thing wrong.
  fs::create_symlink(real, hal.path() / "A-NoInfo.driver/Contents/MacOS/OmbrelinMic");
  // A factory name that the library does not export.
  std::string plist = realInfoPlist();
  std::string wrong = plist;
  // 18 is the length of "OmbrelinMic_Create". Only the first occurrence changes, and the untouched
  // plist is kept for the bundle that needs a valid one.
  wrong.replace(wrong.find("OmbrelinMic_Create"), 18, "OmbrelinMic_Missing");
  write(hal.path() / "B-WrongFactory.driver/Contents/Info.plist", wrong);
  fs::create_directories(hal.path() / "B-WrongFactory.driver/Contents/MacOS");
  fs::create_symlink(real, hal.path() / "B-WrongFactory.driver/Contents/MacOS/OmbrelinMic");
  // A library that does not load.
  write(hal.path() / "C-NotALibrary.driver/Contents/Info.plist", plist);
  // The Info.plist here is the real one, so loading fails at the library itself.
  write(hal.path() / "C-NotALibrary.driver/Contents/MacOS/OmbrelinMic", "not a shared library\n");
  // An Info.plist that is not a property list, and a folder that is no bundle.
  write(hal.path() / "D-BadXml.driver/Contents/Info.plist", "<plist><dict><key>x</dict>");
  fs::create_directories(hal.path() / "E-NotADriver/Contents");
  // And the real one, last.
  fs::create_directory_symlink(OMBRELIN_PLUGIN_BUNDLE, hal.path() / "Z-OmbrelinMic.driver");
  useHalFolder(hal.path());
  hal::AudioServer::shared().restart();

  EXPECT_THAT(hal::AudioServer::shared().loadedBundles(),
              ::testing::ElementsAre((hal.path() / "Z-OmbrelinMic.driver").string()));
  EXPECT_NE(deviceForUID(kMicUID), 0u);
  std::vector<std::string> listed = names(deviceList());
  // Finding the name is not enough: a broken bundle loaded after all through its linked library
  // would list a second one.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "Ombrelin Microphone"), 1);
}

// The test driver acts as the plug-in side: properties set and read on its device make it call the
// server and hand back what the server answered.
TEST(AudioServerHost, PlugInHostCallsReachListenersAndRefuseWhatTheServerLacks) {
  TempFolder hal;
  // The test driver's library under a factory whose Initialize fails: skipped.
  std::ifstream in(std::string(HAL_TEST_DRIVER_BUNDLE) + "/Contents/Info.plist");
  std::string plist((std::istreambuf_iterator<char>(in)), {});
  // 21 is the length of the search text with its "<", which belongs to the tag that closes the
  // value. Including it ties the match to the complete name, so a longer name beginning the same
  // way is not altered.
  plist.replace(plist.find("HalTestDriver_Create<"), 21, "HalTestDriver_CreateFailing<");
  write(hal.path() / "A-FailsToInitialize.driver/Contents/Info.plist", plist);
  fs::create_directories(hal.path() / "A-FailsToInitialize.driver/Contents/MacOS");
  // The same library as the good bundle, so only the factory chosen in the Info.plist makes the
  // difference.
  fs::create_symlink(fs::path(HAL_TEST_DRIVER_BUNDLE) / "Contents/MacOS/HalTestDriver",
                     hal.path() / "A-FailsToInitialize.driver/Contents/MacOS/HalTestDriver");
  fs::create_directory_symlink(HAL_TEST_DRIVER_BUNDLE, hal.path() / "HalTestDriver.driver");
  useHalFolder(hal.path());
  hal::AudioServer::shared().restart();
  MainQueue main;
  main.install();

  // The bundle whose Initialize failed must be absent here, although its library loads.
  EXPECT_THAT(hal::AudioServer::shared().loadedBundles(),
              ::testing::ElementsAre((hal.path() / "HalTestDriver.driver").string()));
  AudioObjectID device = deviceForUID("HalTestDriver_UID");
  ASSERT_NE(device, 0u);
  EXPECT_EQ(readString(device, kAudioObjectPropertyName), "Test Driver Device");

  std::vector<AudioObjectPropertySelector> heard;
  Listening listening(device, propertyAddress(kAudioObjectPropertyName), dispatch_get_main_queue(),
                      [&](UInt32 n, const AudioObjectPropertyAddress* a) {
                        // One call may carry several addresses, so all n are kept; looking at the
                        // first alone could hide an unexpected one.
                        for (UInt32 i = 0; i < n; ++i) heard.push_back(a[i].mSelector);
                      });
  ASSERT_EQ(listening.status(), 0);
  AudioObjectPropertyAddress poke = propertyAddress(FourCC("poke"));
  UInt32 one = 1;
  // Setting this property of the driver's own makes it rename its device and notify the server, as
  // the two checks on the name below show.
  ASSERT_EQ(AudioObjectSetPropertyData(device, &poke, 0, nullptr, sizeof(one), &one), kAudioHardwareNoError);
  // The driver's notification for its own object id reaches the listener of
  // the server's id for that device.
  EXPECT_TRUE(main.drainUntil([&] { return !heard.empty(); }));
  EXPECT_THAT(heard, ::testing::ElementsAre(kAudioObjectPropertyName));
  EXPECT_EQ(readString(device, kAudioObjectPropertyName), "Poked Device");

  // -1 is none of the expected answers, so an entry the driver leaves unfilled fails its check.
  OSStatus statuses[3] = {-1, -1, -1};
  ASSERT_EQ(read(device, FourCC("stat"), statuses), kAudioHardwareNoError);
  EXPECT_EQ(statuses[0], kAudioHardwareNoError);
  EXPECT_EQ(statuses[1], kAudioHardwareUnsupportedOperationError) << "the server keeps no plug-in storage";
  EXPECT_EQ(statuses[2], kAudioHardwareBadObjectError) << "a configuration change for a device it never published";
}

}  // namespace
