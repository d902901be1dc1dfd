// The audio server on PipeWire, against a private session the tests start:
// nodes read as devices and follow the graph, the server falls back to the
// simulated devices when no daemon answers, survives the daemon going away
// and reconnects, and publishes the plug-in's visible input as a source node
// whose outside readers make it "running somewhere".
//
// Each test starts its own server, so each runs in its own process (as ctest
// runs them).
// Test needs: plugin-bundle
#include <gtest/gtest.h>

#include <QTest>

#include <filesystem>

#include "CoreAudio/AudioServer.h"
#include "CoreAudio/HardwareDeviceProperties.h"
#include "CoreAudio/PipeWireDevices.h"
#include "HalTestSupport.h"
#include "PipeWireSession.h"

using namespace hal_test;
using pipewire_session::Session;

namespace {

// Serves both as the plug-in device's UID, looked up with deviceForUID and countListed, and as the
// name of the node published for it, looked up with session.hasNode. The tests rely on the two
// being the same string.
constexpr const char* kMicrophoneUID = "LumbrovaskelinMic_UID";

// Runs describe and hands back the config it filled. The check is an EXPECT because gtest's ASSERT
// macros only work in functions returning void, so after a failure the caller still goes on with
// whatever describe left in the config. With the defaults, a node is described with no card, no
// active route and an empty graph.
hal::SimulatedDeviceConfig described(const hal::PipeWireProps& node, const hal::PipeWireProps& card = {},
                                     const hal::PipeWireRoute* route = nullptr, hal::PipeWireGraph graph = {}) {
  hal::SimulatedDeviceConfig c;
  EXPECT_TRUE(hal::PipeWireDevices::describe(node, card, route, graph, c));
  return c;
}

// A server on a private session, with the given plug-in folder.
class PipeWireServer : public ::testing::Test {
 protected:
  // The plug-in folder and the private session have to be in place before the first call to
  // server(), because that call creates the shared server. A failed ASSERT here keeps the test
  // body from running at all.
  void SetUp() override {
    useHalFolder(hal_.path());
    ASSERT_TRUE(session.start()) << session.why();
  }
  // Links the built bundle into the folder that SetUp named. The tests that need the plug-in call
  // this before their first server(). A link that cannot be made throws, which fails the test.
  void withPlugIn() {
    std::filesystem::create_directory_symlink(OMBRELIN_PLUGIN_BUNDLE, hal_.path() / "OmbrelinMic.driver");
  }
  // The first call in a process starts the server, so whatever it should find at startup must
  // exist by then, and stderr must already be captured if its startup log is to be checked.
  hal::AudioServer& server() { return hal::AudioServer::shared(); }
  static bool listed(const std::string& uid) {
    for (AudioObjectID d : deviceList())
      if (readString(d, kAudioDevicePropertyDeviceUID) == uid) return true;
    return false;
  }
  // Unlike listed, this tells one device from two with the same UID, which is how a published node
  // wrongly read back as a second device would show up.
  static int countListed(const std::string& uid) {
    int n = 0;
    for (AudioObjectID d : deviceList()) n += readString(d, kAudioDevicePropertyDeviceUID) == uid ? 1 : 0;
    return n;
  }
  // A 440 Hz tone, 30 s long, playing into the test microphone's sink side.
  bool playToneIntoTheTestMicrophone() {
    // The sox run has to finish before the player opens the file, hence run, whose exit status is
    // checked, and then spawn, which leaves pw-play going in the background. True therefore means
    // that the player was launched, not that sound has arrived. The 30 seconds outlast the 20 that
    // the captures wait at most.
    const std::string tone = session.folder() + "/tone.wav";
    if (session.run({"sox", "-n", "-r", "48000", "-c", "1", tone, "synth", "30", "sine", "440", "vol", "0.5"}) != 0)
      return false;
    session.spawn({"pw-play", "--target", "test_microphone_in", tone});
    return true;
  }

  TemporaryFolder hal_;
  Session session;
};

}  // namespace

TEST(PipeWireDeviceDescription, ReadsTransportDataSourceNameAndRateFromTheNodeAndItsCard) {
  struct Case {
    const char* what;
    hal::PipeWireProps node, card;
    UInt32 transport;
  };
  const hal::PipeWireProps sink = {{"media.class", "Audio/Sink"}, {"node.name", "out"}, {"device.id", "5"}};
  // Takes the properties by value, so each call changes a copy and sink or pci can be reused
  // unchanged by the next case.
  auto with = [&](hal::PipeWireProps p, const char* key, const char* value) {
    p[key] = value;
    return p;
  };
  // The last two cases show that the card alone does not decide. A bluez5 card gives plain
  // Bluetooth until the node's profile is bap-sink, and a PCI card gives built-in until the node's
  // name contains an HDMI output.
  const Case cases[] = {
      {"no card", {{"media.class", "Audio/Sink"}, {"node.name", "v"}}, {}, kAudioDeviceTransportTypeVirtual},
      {"pci card", sink, {{"device.api", "alsa"}, {"device.bus", "pci"}}, kAudioDeviceTransportTypeBuiltIn},
      {"usb", sink, {{"device.api", "alsa"}, {"device.bus", "usb"}}, kAudioDeviceTransportTypeUSB},
      {"bluetooth", sink, {{"device.api", "bluez5"}}, kAudioDeviceTransportTypeBluetooth},
      {"bluetooth le", with(sink, "api.bluez5.profile", "bap-sink"), {{"device.api", "bluez5"}},
       kAudioDeviceTransportTypeBluetoothLE},
      {"hdmi", with(sink, "node.name", "alsa_output.pci-0000_00_1f.3.hdmi-stereo"),
       {{"device.api", "alsa"}, {"device.bus", "pci"}}, kAudioDeviceTransportTypeHDMI},
  };
  for (const Case& c : cases) EXPECT_EQ(described(c.node, c.card).transportType, c.transport) << c.what;

  // Headphones from the card's form factor or the node's active route; else speakers.
  const hal::PipeWireProps pci = {{"device.api", "alsa"}, {"device.bus", "pci"}};
  const hal::PipeWireRoute headphones{"analog-output-headphones"}, speakers{"analog-output-speaker"};
  EXPECT_EQ(described(sink, pci, &headphones).dataSource, FourCC("hdpn"));
  EXPECT_EQ(described(sink, pci, &speakers).dataSource, FourCC("ispk"));
  // No route is passed here, so the card's form factor must be enough by itself to give
  // headphones.
  EXPECT_EQ(described(sink, with(pci, "device.form-factor", "headphone")).dataSource, FourCC("hdpn"));

  // The name: description, else nick, else the node's name (which is the UID).
  EXPECT_EQ(described(with(sink, "node.description", "Desk Speakers")).name, "Desk Speakers");
  EXPECT_EQ(described(with(sink, "node.nick", "Desk")).name, "Desk");
  const auto bare = described(sink);
  EXPECT_EQ(bare.name, "out");
  EXPECT_EQ(bare.uid, "out");
  EXPECT_EQ(bare.outputChannels, 2u) << "no channel count reads as stereo";

  // The node's own rate when sensible, else the graph's (a forced one first).
  hal::PipeWireGraph graph;
  // The rate and quantum are set by hand so that the fallbacks have known values: 22050 on the
  // node is kept, 7 is rejected in favour of the graph's 48000, and once forcedRate is 44100 a
  // node without a rate of its own gets 44100.
  graph.rate = 48000;
  graph.quantum = 256;
  EXPECT_EQ(described(with(sink, "audio.rate", "22050"), {}, nullptr, graph).nominalRate, 22050);
  EXPECT_EQ(described(with(sink, "audio.rate", "7"), {}, nullptr, graph).nominalRate, 48000);
  graph.forcedRate = 44100;
  const auto forced = described(sink, {}, nullptr, graph);
  EXPECT_EQ(forced.nominalRate, 44100);
  // Forcing a rate does not hide the graph's ordinary one: 44100 and 48000 are both offered, in
  // ascending order.
  EXPECT_EQ(forced.availableRates, (std::vector<Float64>{44100, 48000}));
  EXPECT_EQ(forced.bufferFrameSize, 256u);

  hal::SimulatedDeviceConfig none;
  // Two nodes that must be refused: an application's stream, whose media class is neither source
  // nor sink, and a source without node.name, which would leave the device with no UID.
  EXPECT_FALSE(hal::PipeWireDevices::describe({{"media.class", "Stream/Input/Audio"}, {"node.name", "s"}}, {},
                                              nullptr, {}, none));
  EXPECT_FALSE(hal::PipeWireDevices::describe({{"media.class", "Audio/Source"}}, {}, nullptr, {}, none));
}

TEST(PipeWireDeviceDescription, TheBufferSizeIsTheQuantumTheGraphRunsAt) {
  // Builds a graph from just the values that matter to the quantum. Zero means unset for each of
  // them: no forced quantum, no known minimum or maximum, no forced rate.
  auto graph = [](UInt32 forced, UInt32 minimum, UInt32 maximum, Float64 forcedRate = 0) {
    hal::PipeWireGraph g;
    g.forcedQuantum = forced;
    g.minQuantum = minimum;
    g.maxQuantum = maximum;
    g.forcedRate = forcedRate;
    return g;
  };
  struct Case {
    const char* what;
    hal::PipeWireGraph graph;
    UInt32 asked;
    Float64 deviceRate;
    UInt32 frames;
  };
  // A forced quantum wins over the one asked for; otherwise the request is held between minimum
  // and maximum, so 4096 with a maximum of 1024 gives 1024. The quantum counts frames at the
  // graph's rate and is converted to the device's: 1024 × 22050 / 48000 = 470.4, rounded up to
  // 471. When the graph is itself forced to the device's 44100, nothing is converted and 1024
  // stays. The result is finally capped at kMaxBufferFrames, even for a forced 8192.
  const Case cases[] = {
      {"nothing forced: what was asked", graph(0, 16, 2048), 256, 48000, 256},
      {"a forced quantum above the one asked", graph(1024, 16, 2048), 256, 48000, 1024},
      {"a forced quantum below the one asked", graph(128, 16, 2048), 256, 48000, 128},
      {"the minimum quantum above the one asked", graph(0, 512, 2048), 256, 48000, 512},
      {"the maximum quantum below the one asked", graph(0, 16, 1024), 4096, 48000, 1024},
      {"no limits known", graph(0, 0, 0), 256, 48000, 256},
      {"a node at another rate than the graph", graph(1024, 16, 2048), 256, 22050, 471},
      {"the graph at a forced rate", graph(1024, 16, 2048, 44100), 256, 44100, 1024},
      {"a forced quantum beyond what clients may ask", graph(8192, 16, 8192), 256, 48000, hal::kMaxBufferFrames},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hal::PipeWireDevices::runningQuantum(c.graph, c.asked, c.deviceRate), c.frames) << c.what;
}

TEST(PipeWireBackendChoice, WithNoDaemonTheSimulatedDevicesRunAndTheLogSaysSo) {
  // A plain TEST without the fixture, since no session may exist here. The runtime folder is fresh
  // and empty, so there is no daemon socket in it, and clearing the two inherited variables keeps
  // the developer's own environment from changing the outcome. All of this must precede shared().
  TemporaryFolder runtime, hal;
  useHalFolder(hal.path());
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  unsetenv("PIPEWIRE_REMOTE");
  unsetenv("OMBRELIN_AUDIO_BACKEND");
  testing::internal::CaptureStderr();
  hal::AudioServer& server = hal::AudioServer::shared();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(server.backendName(), "simulated");
  EXPECT_NE(log.find("using simulated devices (no PipeWire daemon answers)"), std::string::npos) << log;
  EXPECT_NE(deviceForUID("BuiltInMicrophoneDevice"), kAudioObjectUnknown);
}

TEST_F(PipeWireServer, SourcesAndSinksAreDevicesThatComeAndGoWithTheGraph) {
  const pid_t mic = session.virtualMicrophone("test_microphone", "Test Microphone");
  ASSERT_NE(mic, 0);
  testing::internal::CaptureStderr();
  // This first server() call starts the server, so it sits between the capture and the read of
  // stderr.
  ASSERT_STREQ(server().backendName(), "pipewire");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("using PipeWire devices"), std::string::npos);
  // Nodes are reported asynchronously, so a device may appear only after the server is up. The
  // tests poll with a time limit instead of checking once.
  ASSERT_TRUE(QTest::qWaitFor([] { return deviceForUID("test_microphone") != 0; }, 10000));
  EXPECT_FALSE(listed("BuiltInMicrophoneDevice")) << "no simulated hardware beside the real one";

  const AudioObjectID device = deviceForUID("test_microphone");
  EXPECT_EQ(readString(device, kAudioObjectPropertyName), "Test Microphone");
  EXPECT_EQ(readUInt32(device, kAudioDevicePropertyTransportType), UInt32(kAudioDeviceTransportTypeVirtual));
  EXPECT_EQ(readRate(device), 48000);
  // The loopback's source side has input channels only; its sink side is a separate device,
  // checked further down.
  EXPECT_EQ(channels(device, true), 2u);
  EXPECT_EQ(channels(device, false), 0u);
  AudioObjectID stream = 0;
  ASSERT_EQ(read(device, kAudioDevicePropertyStreams, stream, kAudioObjectPropertyScopeInput), kAudioHardwareNoError);
  AudioStreamBasicDescription format{};
  ASSERT_EQ(read(stream, kAudioStreamPropertyVirtualFormat, format), kAudioHardwareNoError);
  EXPECT_EQ(format.mFormatID, UInt32(kAudioFormatLinearPCM));
  EXPECT_TRUE(format.mFormatFlags & kAudioFormatFlagIsFloat);
  EXPECT_EQ(format.mBitsPerChannel, 32u);
  EXPECT_TRUE(listed("test_microphone_in")) << "the loopback's other side is a sink";
  // PipeWire's default source, the only one, is the default input.
  ASSERT_TRUE(QTest::qWaitFor([&] { return readUInt32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice) ==
                                    device; }, 10000));

  // Atomic because the listener may be called on another thread. It is declared before the
  // listener so that it is destroyed after it, and a late call never touches a dead counter.
  std::atomic<int> listChanges{0};
  Listening changes(kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDevices), nullptr,
                    [&](UInt32, const AudioObjectPropertyAddress*) { listChanges.fetch_add(1); });
  // Many nodes at once, one with an odd rate, one with no description.
  std::vector<pid_t> many;
  // Starts many_0 to many_5. Only many_0 states a rate, so it must report 22050 while many_1 falls
  // back to the graph's 48000. None is given a description, so the name check below asks only that
  // some name is found.
  for (int i = 0; i < 6; ++i)
    many.push_back(session.spawn({"pw-loopback", "--name", "many" + std::to_string(i),
                                  "--playback-props=media.class=Audio/Source node.name=many_" + std::to_string(i) +
                                      (i == 0 ? " audio.rate=22050" : "")}));
  ASSERT_TRUE(QTest::qWaitFor([] {
    for (int i = 0; i < 6; ++i)
      if (deviceForUID("many_" + std::to_string(i)) == 0) return false;
    return true;
  }, 15000));
  EXPECT_EQ(readRate(deviceForUID("many_0")), 22050);
  EXPECT_EQ(readRate(deviceForUID("many_1")), 48000);
  EXPECT_FALSE(readString(deviceForUID("many_1"), kAudioObjectPropertyName).empty());
  EXPECT_GT(listChanges.load(), 0);

  for (pid_t p : many) Session::end(p);
  Session::end(mic);
  EXPECT_TRUE(QTest::qWaitFor([] { return deviceForUID("many_3") == 0 && deviceForUID("test_microphone") == 0; }, 10000));
}

TEST_F(PipeWireServer, AClientOnADeviceHearsItsNodeInPeriodsOfTheSizeItAskedFor) {
  ASSERT_NE(session.virtualMicrophone("test_microphone", "Test Microphone"), 0);
  ASSERT_STREQ(server().backendName(), "pipewire");
  ASSERT_TRUE(QTest::qWaitFor([] { return deviceForUID("test_microphone") != 0; }, 10000));
  const AudioObjectID device = deviceForUID("test_microphone");
  UInt32 frames = 128;
  AudioObjectPropertyAddress size = propertyAddress(kAudioDevicePropertyBufferFrameSize);
  ASSERT_EQ(AudioObjectSetPropertyData(device, &size, 0, nullptr, sizeof frames, &frames), kAudioHardwareNoError);
  ASSERT_TRUE(playToneIntoTheTestMicrophone());

  // Room for 3 seconds of stereo: 48000 frames × 2 channels × 3 = 288000 samples. The wait below
  // uses the same number, so it ends when the buffer is full or after 20 seconds.
  Capture capture(device, 48000 * 2 * 3);
  ASSERT_EQ(capture.created(), kAudioHardwareNoError);
  ASSERT_EQ(capture.start(), kAudioHardwareNoError);
  ASSERT_TRUE(capture.waitFor(48000 * 2 * 3, std::chrono::seconds(20)));
  capture.stop();
  // An upper bound rather than an exact size: cycles may be shorter than the 128 frames asked for,
  // but not longer.
  EXPECT_LE(capture.lastFrames(), 128u);
  EXPECT_EQ(capture.channels(), 2u);
  EXPECT_EQ(capture.gaps(), 0);
  float peak = 0;
  // Skips the first 96000 samples, one second of stereo, so that the start of the stream does not
  // count. The tone is made at half of full scale, so 0.2 leaves a margin for resampling and
  // mixing.
  for (size_t i = 48000 * 2; i < capture.filled(); ++i) peak = std::max(peak, std::abs(capture.samples()[i]));
  EXPECT_GT(peak, 0.2f) << "the tone arrives";
}

TEST_F(PipeWireServer, AForcedQuantumIsTheBufferSizeTheDeviceReportsAndRunsAt) {
  ASSERT_NE(session.virtualMicrophone("test_microphone", "Test Microphone"), 0);
  ASSERT_STREQ(server().backendName(), "pipewire");
  ASSERT_TRUE(QTest::qWaitFor([] { return deviceForUID("test_microphone") != 0; }, 10000));
  const AudioObjectID device = deviceForUID("test_microphone");
  UInt32 frames = 256;
  AudioObjectPropertyAddress size = propertyAddress(kAudioDevicePropertyBufferFrameSize);
  ASSERT_EQ(AudioObjectSetPropertyData(device, &size, 0, nullptr, sizeof frames, &frames), kAudioHardwareNoError);
  ASSERT_EQ(readUInt32(device, kAudioDevicePropertyBufferFrameSize), 256u);
  // Listens only after 256 has been set and read back, so the count is about the change that the
  // forced quantum brings.
  std::atomic<int> told{0};
  Listening changes(device, size, nullptr, [&](UInt32, const AudioObjectPropertyAddress*) { told.fetch_add(1); });

  // Writes the key to PipeWire's "settings" metadata, where subject 0 holds the global settings.
  // This changes the running graph, with no restart of daemon or server.
  ASSERT_EQ(session.run({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "1024"}), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return readUInt32(device, kAudioDevicePropertyBufferFrameSize) == 1024; }, 10000));
  EXPECT_GT(told.load(), 0);
  // Asking again changes nothing while the quantum is forced.
  ASSERT_EQ(AudioObjectSetPropertyData(device, &size, 0, nullptr, sizeof frames, &frames), kAudioHardwareNoError);
  // The request for 256 was accepted without an error, yet the device goes on reporting 1024. It
  // is not forgotten either: 256 is what the device must return to at the end of this test,
  // without being asked again.
  EXPECT_EQ(readUInt32(device, kAudioDevicePropertyBufferFrameSize), 1024u);

  // The cycles the device's clients get are that long.
  ASSERT_TRUE(playToneIntoTheTestMicrophone());
  Capture capture(device, 48000 * 2 * 2);
  ASSERT_EQ(capture.created(), kAudioHardwareNoError);
  ASSERT_EQ(capture.start(), kAudioHardwareNoError);
  ASSERT_TRUE(capture.waitFor(48000 * 2 * 2, std::chrono::seconds(20)));
  capture.stop();
  // Exact here, unlike the test without a forced quantum: a forced graph must deliver cycles of
  // just the size the device reports.
  EXPECT_EQ(capture.lastFrames(), 1024u);
  EXPECT_EQ(capture.gaps(), 0);

  // Without the force, the graph runs at what was asked again.
  ASSERT_EQ(session.run({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "0"}), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return readUInt32(device, kAudioDevicePropertyBufferFrameSize) == 256; }, 10000));
}

TEST_F(PipeWireServer, TheDaemonGoingAwayTakesItsDevicesAndTheyComeBackWithIt) {
  ASSERT_NE(session.virtualMicrophone("test_microphone", "Test Microphone"), 0);
  ASSERT_STREQ(server().backendName(), "pipewire");
  ASSERT_TRUE(QTest::qWaitFor([] { return deviceForUID("test_microphone") != 0; }, 10000));
  // Kept to compare with the ID after the reconnect. The UID stays the same across the restart but
  // the object ID does not, so a client has to look the device up again by UID.
  const AudioObjectID before = deviceForUID("test_microphone");
  Capture capture(before, 48000 * 2);
  ASSERT_EQ(capture.start(), kAudioHardwareNoError);

  // One capture spans both the stop and the restart, so the log read at the end holds the loss
  // message as well as the reconnect message.
  testing::internal::CaptureStderr();
  session.stopDaemons();
  EXPECT_TRUE(QTest::qWaitFor([] { return deviceForUID("test_microphone") == 0; }, 10000)) << "gone as if unplugged";
  EXPECT_EQ(capture.start(), kAudioHardwareBadDeviceError) << "its IO procs went with it";

  ASSERT_TRUE(session.startDaemons());
  // The new daemon starts without the old node, so the microphone is created again under the same
  // name. The longer wait that follows leaves time for the server to notice the daemon and
  // reconnect first.
  ASSERT_NE(session.virtualMicrophone("test_microphone", "Test Microphone"), 0);
  EXPECT_TRUE(QTest::qWaitFor([] { return deviceForUID("test_microphone") != 0; }, 15000)) << "back as if plugged in";
  EXPECT_NE(deviceForUID("test_microphone"), before) << "a new device";
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("went away"), std::string::npos) << log;
  EXPECT_NE(log.find("reconnected"), std::string::npos) << log;
}

TEST_F(PipeWireServer, ThePlugInsMicrophoneIsPublishedAndItsOutsideReadersMakeItRunSomewhere) {
  withPlugIn();
  ASSERT_STREQ(server().backendName(), "pipewire");
  // Asks the session rather than the server, so it shows that the node is really visible to other
  // PipeWire clients.
  ASSERT_TRUE(QTest::qWaitFor([&] { return session.hasNode(kMicrophoneUID); }, 10000));
  EXPECT_EQ(countListed(kMicrophoneUID), 1) << "the published node is not a second device";
  const AudioObjectID mic = deviceForUID(kMicrophoneUID);
  ASSERT_NE(mic, kAudioObjectUnknown);
  EXPECT_FALSE(session.hasNode("LumbrovaskelinFeed_UID")) << "the Feed stays private";
  EXPECT_EQ(readUInt32(mic, kAudioDevicePropertyDeviceIsRunningSomewhere), 0u) << "our own stream never counts";

  std::atomic<int> runningChanges{0};
  Listening changes(mic, propertyAddress(kAudioDevicePropertyDeviceIsRunningSomewhere), nullptr,
                    [&](UInt32, const AudioObjectPropertyAddress*) { runningChanges.fetch_add(1); });
  // A separate process reading the published node is what counts as an outside reader. Its start
  // must turn the property to 1 and its end back to 0, which makes at least the two notifications
  // checked below.
  const pid_t recorder =
      session.spawn({"pw-record", "--target", kMicrophoneUID, session.folder() + "/recorded.wav"});
  EXPECT_TRUE(QTest::qWaitFor([&] { return readUInt32(mic, kAudioDevicePropertyDeviceIsRunningSomewhere) == 1; }, 10000));
  Session::end(recorder);
  EXPECT_TRUE(QTest::qWaitFor([&] { return readUInt32(mic, kAudioDevicePropertyDeviceIsRunningSomewhere) == 0; }, 10000));
  EXPECT_GE(runningChanges.load(), 2);
}

TEST_F(PipeWireServer, ASecondProcessDoesNotPublishTheMicrophoneAgain) {
  // Stands in for another process that published it first.
  const pid_t other = session.spawn(
      {"pw-loopback", "--name", "other", std::string("--playback-props=media.class=Audio/Source node.name=") +
                                             kMicrophoneUID + " node.description=\"Ombrelin Microphone\""});
  // The other node must be in the graph before the server starts, or the server could publish its
  // own first and the test would prove nothing.
  ASSERT_TRUE(QTest::qWaitFor([&] { return session.hasNode(kMicrophoneUID); }, 10000));
  withPlugIn();
  testing::internal::CaptureStderr();
  ASSERT_STREQ(server().backendName(), "pipewire");
  ASSERT_TRUE(QTest::qWaitFor([] { return deviceForUID("other") == 0 && deviceForUID(kMicrophoneUID) != 0; }, 5000));
  // A duplicate would turn up late, if at all, so nothing can be polled for. The extra second
  // gives a wrong publication or listing time to appear before the log and the count are read.
  sleepMs(1000);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("already published by another process"), std::string::npos) << log;
  EXPECT_EQ(countListed(kMicrophoneUID), 1) << "the other process's node is not listed as a device either";
  Session::end(other);
}
