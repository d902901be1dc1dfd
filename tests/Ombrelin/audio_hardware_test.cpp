/*
 * Checks the AudioHardware queries and the AudioDevice record against an in-process audio server
 * instead of real sound hardware. Most tests describe their devices in SimulatedDeviceConfig
 * records, hand them to SimulatedDevices::configure, look up the resulting object ids by UID and
 * compare what AudioHardware reports. For replies that such a configuration cannot give, a
 * hand-written server device is added to the same server and answers from its public fields, which
 * the test changes between calls. The server is shared by the whole process, so the fixture
 * empties it before and after each of its tests.
 */
#include "AudioDevices.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "CoreAudio/AudioHardware.h"
#include "CoreAudio/AudioServer.h"
#include "CoreAudio/PropertyValue.h"
#include "CoreAudio/ServerDevice.h"
#include "CoreAudio/SimulatedDevices.h"

using AudioHardware::OutputKind;
using hal::SimulatedDeviceConfig;

namespace AudioHardware {
// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of OutputKind. Without it a failed comparison would not show the kind by name.
inline void PrintTo(OutputKind kind, std::ostream* os) {
  *os << (kind == OutputKind::headphones ? "headphones" : kind == OutputKind::speakers ? "speakers" : "unknown");
}
}  // namespace AudioHardware

namespace {

// No plug-in bundles: the server holds only what a test configures.
[[maybe_unused]] const bool noPlugIns = [] {
  // Static inside the lambda, so the directory outlives the initialiser and is removed only when
  // the program exits. A plain local would delete it before the first test.
  static QTemporaryDir folder;
  // The final 1 overwrites a value inherited from the shell. setenv copies the text, so the
  // temporary byte array may go away after the call.
  setenv("OMBRELIN_HAL_PLUGIN_DIR", folder.path().toUtf8().constData(), 1);
  return true;
}();

// Fields not named here keep the defaults of SimulatedDeviceConfig. Tests change the returned
// copy, for example to make a read fail, before they pass it to configure.
SimulatedDeviceConfig deviceConfig(const std::string& name, const std::string& uid, UInt32 in, UInt32 out,
                                   UInt32 transport = kAudioDeviceTransportTypeUSB) {
  SimulatedDeviceConfig c;
  c.name = name;
  c.uid = uid;
  c.inputChannels = in;
  c.outputChannels = out;
  c.transportType = transport;
  return c;
}

// Goes through AudioHardware::device, so a device whose name or UID cannot be read also comes back
// as kAudioObjectUnknown. A missing device does not fail the test here; the caller's own
// expectation has to catch it.
AudioObjectID idOf(const std::string& uid) {
  auto device = AudioHardware::device(QString::fromStdString(uid));
  return device ? device->id : kAudioObjectUnknown;
}

// Reads straight from the HAL so that setSampleRate is checked by something other than
// AudioHardware. The status is ignored: if the read fails, the rate stays 0 and matches none of
// the expected rates.
double nominalRateOf(AudioObjectID id) {
  const AudioObjectPropertyAddress where{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
  Float64 rate = 0;
  UInt32 size = sizeof rate;
  AudioObjectGetPropertyData(id, &where, 0, nullptr, &size, &rate);
  return rate;
}

// A device whose formats, stream lists and buffer layouts the simulated
// hardware cannot produce; it also counts rate reads and writes.
class OddDevice final : public hal::ServerDevice {
 public:
  // Given as the virtual format of every object other than the device itself, which means its
  // streams.
  AudioStreamBasicDescription format{};
  bool emptyStreamList = false;        // a non-zero size, then no stream
  std::vector<UInt32> bufferChannels;  // output stream configuration
  // A count above the true one makes the list promise more buffers than its bytes hold.
  UInt32 claimedBuffers = 0;           // mNumberBuffers as reported (0 = true count)
  std::vector<AudioValueRange> ranges;
  // A write does not change this, so a caller that waits for a new rate keeps reading 44100.
  double rate = 44100;
  // Atomic, so the counts stay right whichever thread a property call arrives on.
  std::atomic<int> rateReads{0}, rateWrites{0};

  // Builds the value and drops it. Existence, size and data all come from value(), so they cannot
  // disagree about which properties there are.
  Boolean hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& a) override {
    hal::PropertyValue v;
    return value(object, a, v);
  }
  // Nothing is reported as settable, yet setPropertyData below accepts a rate. The test that gives
  // up after a second still expects exactly one write to arrive.
  OSStatus isPropertySettable(AudioObjectID, const AudioObjectPropertyAddress&, Boolean* out) override {
    *out = false;
    return kAudioHardwareNoError;
  }
  // With emptyStreamList set, the size of the stream list is given as 4 bytes, room for one object
  // id, while getPropertyData then delivers an empty list. A caller that trusts the size alone
  // would take a stream that was never written.
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32, const void*,
                               UInt32* out) override {
    hal::PropertyValue v;
    if (!value(object, a, v)) return kAudioHardwareUnknownPropertyError;
    *out = object == id() && a.mSelector == kAudioDevicePropertyStreams && emptyStreamList ? 4 : v.size();
    return kAudioHardwareNoError;
  }
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32, const void*,
                           UInt32* ioSize, void* out) override {
    hal::PropertyValue v;
    if (!value(object, a, v)) return kAudioHardwareUnknownPropertyError;
    // Only reads of the data count. Size and existence queries for the rate leave the counter
    // alone, so the number expected in the test is the number of times the rate was really
    // fetched.
    if (object == id() && a.mSelector == kAudioDevicePropertyNominalSampleRate) ++rateReads;
    return v.copyOut(ioSize, out);
  }
  // Success is returned although nothing changes, so the status cannot tell a caller whether the
  // rate took effect. It has to read the rate back.
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32, const void*, UInt32,
                           const void*) override {
    if (object == id() && a.mSelector == kAudioDevicePropertyNominalSampleRate) {
      ++rateWrites;  // accepted, never applied
      return kAudioHardwareNoError;
    }
    return kAudioHardwareUnsupportedOperationError;
  }
  bool uid(std::string& out) override {
    out = "OddDevice";
    return true;
  }
  bool isHidden() override { return false; }
  bool canBeDefault(bool) override { return false; }
  // From here on the overrides only satisfy the interface. The tests query properties and never
  // run audio through this device, so starting I/O is refused and the clock has no time to give.
  hal::IOShape ioShape() override { return {}; }
  OSStatus addClient(UInt32) override { return kAudioHardwareNoError; }
  void removeClient(UInt32) override {}
  OSStatus startIO(UInt32) override { return kAudioHardwareUnsupportedOperationError; }
  void stopIO(UInt32) override {}
  bool clock(Float64&, UInt64&, UInt64&) override { return false; }
  void readInput(const hal::IOCycle&, float*) override {}
  void writeOutput(const hal::IOCycle&, const float*) override {}

 private:
  // The one table behind the three property getters. It returns false for whatever the device does
  // not have, and the getters turn that into an unknown-property error. There is no entry for the
  // transport type, which the IsBuiltIn test relies on.
  bool value(AudioObjectID object, const AudioObjectPropertyAddress& a, hal::PropertyValue& out) {
    // Any id other than the device's own is taken for a stream, and a stream answers for nothing
    // but its virtual format.
    if (object != id()) {
      if (a.mSelector != kAudioStreamPropertyVirtualFormat) return false;
      out = hal::PropertyValue::of(format);
      return true;
    }
    const bool output = a.mScope == kAudioObjectPropertyScopeOutput;
    switch (a.mSelector) {
      case kAudioObjectPropertyName: out = hal::PropertyValue::string("Odd Device"); return true;
      case kAudioDevicePropertyDeviceUID: out = hal::PropertyValue::string("OddDevice"); return true;
      case kAudioDevicePropertyStreams:
        // Streams exist in the output scope only. The input scope still answers, but with an empty
        // list.
        out = hal::PropertyValue::list(emptyStreamList || !output ? std::vector<AudioObjectID>{} : streamIDs());
        return true;
      case kAudioDevicePropertyNominalSampleRate: out = hal::PropertyValue::of(Float64(rate)); return true;
      case kAudioDevicePropertyAvailableNominalSampleRates: out = hal::PropertyValue::list(ranges); return true;
      case kAudioDevicePropertyStreamConfiguration: {
        // Unlike the stream list, the configuration is missing altogether in the input scope, so
        // the channel count is tested against a failed read as well as against an empty list.
        if (!output) return false;
        // AudioBufferList already declares one buffer, so its sizeof would be one too many.
        // Measuring from mBuffers gives the header plus the real buffers: two of them on a 64-bit
        // build take 8 + 2 * 16 = 40 bytes, and none take 8.
        std::vector<unsigned char> bytes(offsetof(AudioBufferList, mBuffers) + bufferChannels.size() * sizeof(AudioBuffer));
        auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
        // Only the count can be false. The byte size still matches bufferChannels, which is what
        // lets a careful reader notice.
        list->mNumberBuffers = claimedBuffers ? claimedBuffers : UInt32(bufferChannels.size());
        for (size_t i = 0; i < bufferChannels.size(); ++i) list->mBuffers[i] = {bufferChannels[i], 0, nullptr};
        out.bytes = std::move(bytes);
        return true;
      }
      default: return false;
    }
  }
};

// Tests that configure devices or add the odd one must use this fixture, because whatever they
// leave in the shared server would turn up in the next test's device list.
class AudioHardwareTest : public testing::Test {
 protected:
  void SetUp() override { hal::SimulatedDevices::configure({}); }
  void TearDown() override {
    // The odd device was added to the server directly and not through configure, so it is taken
    // out by its id.
    if (odd_) hal::AudioServer::shared().removeDevice(odd_->id());
    hal::SimulatedDevices::configure({});
  }

  // Adds the device with a format that checkFloat32 accepts, so a test needs to change only the
  // field it is about. Call it once per test: a second call would replace odd_, and TearDown would
  // then leave the first device in the server.
  OddDevice& addOddDevice() {
    odd_ = std::make_shared<OddDevice>();
    odd_->format.mFormatID = kAudioFormatLinearPCM;
    odd_->format.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    odd_->format.mBitsPerChannel = 32;
    hal::AudioServer::shared().addDevice(odd_, 1, true);
    return *odd_;
  }

  // Keeps the device alive for the whole test, so the reference returned by addOddDevice stays
  // valid. Null in tests that never add it.
  std::shared_ptr<OddDevice> odd_;
};

}  // namespace

// Each byte moves the earlier ones up by eight bits. "hdpn" is 0x68, 0x64, 0x70, 0x6E and gives
// 0x6864706E, while a shorter text fills only the low bytes, so "ab" gives 0x6162.
TEST(AudioHardwareNames, FourCC) {
  EXPECT_EQ(AudioHardware::fourCC("hdpn"), 0x6864706Eu);
  EXPECT_EQ(AudioHardware::fourCC("hdpn"), FourCC("hdpn"));
  EXPECT_EQ(AudioHardware::fourCC("ispk"), FourCC("ispk"));
  EXPECT_EQ(AudioHardware::fourCC(""), 0u);
  EXPECT_EQ(AudioHardware::fourCC("ab"), 0x6162u);
  EXPECT_EQ(AudioHardware::fourCC("abcde"), FourCC("bcde"));  // earlier bytes shift out
  // Were 0x80 taken as a signed char, it would widen to 0xFFFFFF80 and spoil the upper bytes.
  EXPECT_EQ(AudioHardware::fourCC("\xff\x80"), 0xFF80u);      // bytes, not signed chars
}

// Only the name is set, so the verdict has to come from it alone. Case does not matter and the
// word may stand anywhere in the name, but it must be spelt as one: "Black Hole" with a space is
// no match.
TEST(AudioHardwareNames, IsVirtual) {
  const std::pair<const char*, bool> cases[] = {
      {"BlackHole 2ch", true},         {"blackhole 16ch", true},      {"Ombrelin Microphone", true},
      {"OMBRELIN Feed", true},         {"Lumbro Vaskelin Feed", true}, {"Loopback Audio", true},
      {"Soundflower (2ch)", true},     {"VB-Cable", true},            {"Background Music", true},
      {"Teams Virtual Device", true},  {"MacBook Pro Microphone", false}, {"USB Audio CODEC", false},
      {"Black Hole", false},           {"", false},
  };
  for (const auto& [name, isVirtual] : cases) {
    AudioDevice device;
    device.name = name;
    EXPECT_EQ(device.isVirtual(), isVirtual) << name;
  }
}

// The matching records are built separately from base, so equality has to come from the contents.
// Each entry in others differs from base in exactly one field, in the order id, UID, name, input
// and output channels; a comparison that skipped a field would find that entry equal. Different
// hashes are not demanded, since collisions are allowed.
TEST(AudioHardwareNames, DeviceRecordsCompareAndHashOverEveryField) {
  const AudioDevice base{7, "uid", "Name", 1, 2};
  std::unordered_set<AudioDevice> set{base};
  EXPECT_TRUE(set.count(AudioDevice{7, "uid", "Name", 1, 2}));
  EXPECT_EQ(qHash(base), qHash(AudioDevice{7, "uid", "Name", 1, 2}));
  const AudioDevice others[] = {{8, "uid", "Name", 1, 2}, {7, "uid2", "Name", 1, 2}, {7, "uid", "Other", 1, 2},
                                {7, "uid", "Name", 0, 2}, {7, "uid", "Name", 1, 3}};
  for (const auto& other : others) {
    EXPECT_NE(other, base);
    EXPECT_FALSE(set.count(other));
  }
}

// Six devices are configured and three remain: one is lost to a failed name read, one to a failed
// UID read and one is hidden. The order Zeta, Alpha, Duplex is the configured one, and sorting by
// name would break it.
TEST_F(AudioHardwareTest, DevicesInTheHalOrderSkippingUnreadableOnes) {
  auto noName = deviceConfig("Nameless", "NoName", 1, 0);
  noName.failNameRead = true;
  auto noUID = deviceConfig("No UID", "NoUID", 0, 2);
  noUID.failUIDRead = true;
  auto hidden = deviceConfig("Hidden", "Hidden", 0, 2);
  hidden.hidden = true;
  hal::SimulatedDevices::configure({deviceConfig("Zeta Mic", "Zeta", 2, 0), noName,
                                    deviceConfig("Alpha Out", "Alpha", 0, 6), noUID,
                                    deviceConfig("Duplex", "Duplex", 1, 2), hidden});
  const auto devices = AudioHardware::devices();
  // Must stop the test on a mismatch, because the loop below uses the size of devices to index
  // expected.
  ASSERT_EQ(devices.size(), 3u);
  const AudioDevice expected[] = {{idOf("Zeta"), "Zeta", "Zeta Mic", 2, 0},
                                  {idOf("Alpha"), "Alpha", "Alpha Out", 0, 6},
                                  {idOf("Duplex"), "Duplex", "Duplex", 1, 2}};
  for (size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(devices[i], expected[i]) << i;
    // The expected ids come from idOf, which gives kAudioObjectUnknown on failure. Without this
    // check two unknown ids would count as a match.
    EXPECT_NE(devices[i].id, kAudioObjectUnknown);
  }

  hal::SimulatedDevices::configure({});
  EXPECT_TRUE(AudioHardware::devices().empty());
}

// Looks up one record by UID, then tries the property readers under it. The name holds a two-byte
// UTF-8 character, so a conversion through Latin-1 would show up as two wrong letters.
TEST_F(AudioHardwareTest, DeviceByUID) {
  auto noName = deviceConfig("Nameless", "NoName", 1, 0);
  noName.failNameRead = true;
  hal::SimulatedDevices::configure({deviceConfig("Caf\xc3\xa9 Mic", "Mic:1", 1, 0), noName});
  const auto mic = AudioHardware::device("Mic:1");
  ASSERT_TRUE(mic.has_value());
  EXPECT_EQ(mic->name, QString::fromUtf8("Caf\xc3\xa9 Mic"));
  EXPECT_EQ(mic->inputChannels, 1);
  EXPECT_EQ(mic->outputChannels, 0);
  EXPECT_EQ(AudioHardware::devices().at(0), *mic);
  EXPECT_FALSE(AudioHardware::device("Unknown").has_value());
  EXPECT_FALSE(AudioHardware::device("").has_value());
  // This device exists and its UID is readable, but its name is not, so no half-filled record is
  // returned.
  EXPECT_FALSE(AudioHardware::device("NoName").has_value());

  EXPECT_EQ(AudioHardware::string(mic->id, kAudioDevicePropertyDeviceUID), QString("Mic:1"));
  // A property the device does not answer, or an object id that does not exist such as 9999, gives
  // no value at all, which callers can tell apart from an empty text or a zero.
  EXPECT_FALSE(AudioHardware::string(mic->id, kAudioDevicePropertyDataSources).has_value());
  EXPECT_FALSE(AudioHardware::string(9999, kAudioObjectPropertyName).has_value());
  EXPECT_EQ(AudioHardware::uint32(mic->id, kAudioDevicePropertyTransportType), kAudioDeviceTransportTypeUSB);
  EXPECT_FALSE(AudioHardware::uint32(mic->id, kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput));
  EXPECT_FALSE(AudioHardware::uint32(9999, kAudioDevicePropertyTransportType));
}

TEST_F(AudioHardwareTest, ChannelCountsSumEveryBuffer) {
  hal::SimulatedDevices::configure({deviceConfig("Duplex", "Duplex", 3, 8)});
  const AudioObjectID duplex = idOf("Duplex");
  EXPECT_EQ(AudioHardware::channelCount(duplex, kAudioObjectPropertyScopeInput), 3);
  EXPECT_EQ(AudioHardware::channelCount(duplex, kAudioObjectPropertyScopeOutput), 8);
  EXPECT_EQ(AudioHardware::channelCount(9999, kAudioObjectPropertyScopeInput), 0);

  OddDevice& odd = addOddDevice();
  struct Case {
    std::vector<UInt32> buffers;
    UInt32 claimed;
    int channels;
  };
  // The first case adds 2 + 4 to get 6. The last one holds the same two buffers but claims 1000,
  // and the answer must still be 6, so the sum has to be limited by the bytes received and not by
  // mNumberBuffers.
  const Case cases[] = {{{2, 4}, 0, 6}, {{1, 1, 1}, 0, 3}, {{}, 0, 0}, {{2, 4}, 1000, 6}};
  for (const auto& c : cases) {
    odd.bufferChannels = c.buffers;
    odd.claimedBuffers = c.claimed;
    EXPECT_EQ(AudioHardware::channelCount(odd.id(), kAudioObjectPropertyScopeOutput), c.channels);
  }
  EXPECT_EQ(AudioHardware::channelCount(odd.id(), kAudioObjectPropertyScopeInput), 0);  // not readable
}

// The tolerance includes its edge: 48000.5 is 0.5 away from 48000 and passes, 48000.6 is not.
// Halves are exact in binary, so the edge cases do not depend on rounding.
TEST_F(AudioHardwareTest, SupportsSampleRateWithinHalfAHertz) {
  auto device = deviceConfig("Out", "Out", 0, 2);
  device.availableRates = {44100, 48000};
  hal::SimulatedDevices::configure({device});
  const AudioObjectID id = idOf("Out");
  const std::pair<double, bool> cases[] = {{48000, true},  {48000.4, true}, {48000.5, true}, {47999.5, true},
                                           {48000.6, false}, {48001, false}, {44100.2, true}, {96000, false},
                                           {0, false}};
  for (const auto& [rate, supported] : cases) EXPECT_EQ(AudioHardware::supportsSampleRate(id, rate), supported) << rate;
  EXPECT_FALSE(AudioHardware::supportsSampleRate(9999, 48000));

  OddDevice& odd = addOddDevice();
  // One entry can span a whole range. 22050 lies between 8000 and 96000 and is supported although
  // it is not listed by itself.
  odd.ranges = {{8000, 96000}};
  EXPECT_TRUE(AudioHardware::supportsSampleRate(odd.id(), 22050));
  EXPECT_FALSE(AudioHardware::supportsSampleRate(odd.id(), 192000));
  odd.ranges = {};
  EXPECT_FALSE(AudioHardware::supportsSampleRate(odd.id(), 44100));
}

// Three devices that differ in how they take a new rate, with the rate each starts from chosen so
// that the result shows whether a write was attempted.
TEST_F(AudioHardwareTest, SetSampleRate) {
  auto delayed = deviceConfig("Delayed", "Delayed", 0, 2);
  delayed.nominalRate = 44100;
  // Well inside the wait of about a second: at 25 ms a look, the new rate appears after roughly
  // eight looks.
  delayed.rateChangeDelayMs = 200;
  auto refusing = deviceConfig("Refusing", "Refusing", 0, 2);
  refusing.nominalRate = 44100;
  refusing.rateChange = hal::RateChangeBehaviour::Refuse;
  auto nearly = deviceConfig("Nearly", "Nearly", 0, 2);
  // 0.4 Hz away from the requested 48000 and so within the tolerance. As the device refuses every
  // write, true can only mean that none was needed.
  nearly.nominalRate = 47999.6;
  nearly.availableRates = {47999.6};
  nearly.rateChange = hal::RateChangeBehaviour::Refuse;  // any set would fail
  hal::SimulatedDevices::configure({delayed, refusing, nearly});

  // Applied after a delay: true once the device reports the new rate.
  EXPECT_TRUE(AudioHardware::setSampleRate(idOf("Delayed"), 48000));
  // Read without any waiting: setSampleRate must not return true before the device reports the new
  // rate.
  EXPECT_EQ(nominalRateOf(idOf("Delayed")), 48000);
  // Already within half a hertz: nothing is set.
  EXPECT_TRUE(AudioHardware::setSampleRate(idOf("Nearly"), 48000));
  EXPECT_TRUE(AudioHardware::setSampleRate(idOf("Refusing"), 44100));
  // Refused, or a rate the device does not offer.
  EXPECT_FALSE(AudioHardware::setSampleRate(idOf("Refusing"), 48000));
  // A refusal leaves the old rate in place.
  EXPECT_EQ(nominalRateOf(idOf("Refusing")), 44100);
  EXPECT_FALSE(AudioHardware::setSampleRate(idOf("Delayed"), 96000));
  EXPECT_FALSE(AudioHardware::setSampleRate(9999, 48000));
}

// The odd device lists no available rates here, yet one write is expected. So setSampleRate has to
// try the device and cannot turn a rate down from the list beforehand.
TEST_F(AudioHardwareTest, SetSampleRateGivesUpAfterAboutASecond) {
  OddDevice& odd = addOddDevice();  // accepts the rate and never applies it
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(AudioHardware::setSampleRate(odd.id(), 48000));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(odd.rateWrites, 1);
  EXPECT_EQ(odd.rateReads, 1 + 41);  // the first check, then 40 waits and one last look
  // The sleeps add up to 1000 ms and the limit leaves a little room for timing. There is no upper
  // limit, since a busy machine may take longer.
  EXPECT_GE(seconds, 0.95);          // 40 sleeps of 25 ms

  // The same outcome with a simulated device that ignores the change, which costs about another
  // second.
  auto ignoring = deviceConfig("Ignoring", "Ignoring", 0, 2);
  ignoring.nominalRate = 44100;
  ignoring.rateChange = hal::RateChangeBehaviour::Ignore;
  hal::SimulatedDevices::configure({ignoring});
  EXPECT_FALSE(AudioHardware::setSampleRate(idOf("Ignoring"), 48000));
}

TEST_F(AudioHardwareTest, CheckFloat32) {
  auto failingFormat = deviceConfig("Odd Format", "FailFormat", 1, 2);
  // The stream is there but its format cannot be read. The table expects this to pass: only a
  // format known to be wrong is an objection.
  failingFormat.failFormatRead = true;
  hal::SimulatedDevices::configure({deviceConfig("Mic", "Mic", 1, 0), deviceConfig("Out", "Out", 0, 2),
                                    deviceConfig("Duplex", "Duplex", 1, 2), failingFormat});
  OddDevice& odd = addOddDevice();

  // Turns the outcome into text so that one table can hold both passes and messages. Exceptions of
  // other types are not caught and fail the test.
  const auto failure = [](AudioObjectID id, bool input) -> std::string {
    try {
      AudioHardware::checkFloat32(id, input);
      return "passes";
    } catch (const AudioHardwareError& error) {
      EXPECT_EQ(error.what(), error.message().toStdString());
      return error.message().toStdString();
    }
  };
  // The four rejected formats each break one condition. The integers lack the float flag, and the
  // 32-bit one shows that width alone is not enough; the 64-bit float has the flag but the wrong
  // width; the last has both but is not linear PCM.
  const AudioStreamBasicDescription int16{48000, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger, 2, 1, 2, 1,
                                          16,    0};
  const AudioStreamBasicDescription int32{48000, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger, 4, 1, 4, 1,
                                          32,    0};
  const AudioStreamBasicDescription float64{48000, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat, 8, 1, 8, 1, 64, 0};
  const AudioStreamBasicDescription notPCM{48000, FourCC("ac-3"), kAudioFormatFlagIsFloat, 4, 1, 4, 1, 32, 0};
  // A copy, taken before the loop starts to overwrite odd.format.
  const AudioStreamBasicDescription float32 = odd.format;
  struct Case {
    const char* what;
    AudioObjectID id;
    bool input;
    // Left empty in the rows that use a simulated device, where the format of the odd one plays no
    // part.
    std::optional<AudioStreamBasicDescription> oddFormat;
    bool emptyStreamList;
    const char* result;
  };
  // The messages separate two failures. A stream list of size zero gives "no input streams" or "no
  // output streams", while a list that promises a stream and then delivers none gives "no
  // streams".
  const Case cases[] = {
      {"microphone", idOf("Mic"), true, {}, false, "passes"},
      {"output", idOf("Out"), false, {}, false, "passes"},
      {"duplex input", idOf("Duplex"), true, {}, false, "passes"},
      {"duplex output", idOf("Duplex"), false, {}, false, "passes"},
      {"output as input", idOf("Out"), true, {}, false, "Device has no input streams."},
      {"input as output", idOf("Mic"), false, {}, false, "Device has no output streams."},
      {"unknown device", 9999, true, {}, false, "Device has no input streams."},
      {"unreadable format", idOf("FailFormat"), true, {}, false, "passes"},
      {"float 32", odd.id(), false, float32, false, "passes"},
      {"integer 16", odd.id(), false, int16, false, "Device does not use 32-bit float samples."},
      {"integer 32", odd.id(), false, int32, false, "Device does not use 32-bit float samples."},
      {"float 64", odd.id(), false, float64, false, "Device does not use 32-bit float samples."},
      {"not PCM", odd.id(), false, notPCM, false, "Device does not use 32-bit float samples."},
      {"empty stream list", odd.id(), false, float32, true, "Device has no streams."},
  };
  for (const auto& c : cases) {
    if (c.oddFormat) odd.format = *c.oddFormat;
    odd.emptyStreamList = c.emptyStreamList;
    EXPECT_EQ(failure(c.id, c.input), c.result) << c.what;
  }
}

// One device per row, all configured at once, so each verdict must depend on that row's name,
// transport and data source alone.
TEST_F(AudioHardwareTest, OutputKind) {
  const UInt32 builtIn = kAudioDeviceTransportTypeBuiltIn, usb = kAudioDeviceTransportTypeUSB,
               bluetooth = kAudioDeviceTransportTypeBluetooth, hdmi = kAudioDeviceTransportTypeHDMI,
               displayPort = kAudioDeviceTransportTypeDisplayPort, airPlay = kAudioDeviceTransportTypeAirPlay;
  const UInt32 internalSpeaker = FourCC("ispk"), headphoneJack = FourCC("hdpn"), none = 0;
  struct Case {
    const char* name;
    UInt32 transport;
    UInt32 dataSource;  // 0: the device has no data source
    OutputKind kind;
  };
  // The rows show what outranks what. A headphone jack as data source wins over a name with
  // "Speakers", and a headphone name wins over both the internal speaker and the transport. With
  // no such hint the transport decides: "Living Room" means speakers over AirPlay but stays
  // unknown over Bluetooth. "TV" counts in any case but only as a whole word, so "TVbox" is
  // unknown.
  const Case cases[] = {
      {"MacBook Pro Speakers", builtIn, internalSpeaker, OutputKind::speakers},
      {"MacBook Pro Speakers", builtIn, headphoneJack, OutputKind::headphones},
      {"Built-in Output", builtIn, none, OutputKind::speakers},
      {"External Headphones", builtIn, internalSpeaker, OutputKind::headphones},
      {"Sony WH-1000XM4", bluetooth, none, OutputKind::headphones},
      {"Living Room", bluetooth, none, OutputKind::unknown},
      {"Kitchen", hdmi, none, OutputKind::speakers},
      {"DELL U2720Q", displayPort, none, OutputKind::speakers},
      {"Living Room", airPlay, none, OutputKind::speakers},
      {"AirPods Pro", airPlay, none, OutputKind::headphones},
      {"Jabra Evolve2", hdmi, none, OutputKind::headphones},
      {"Galaxy Buds2", bluetooth, none, OutputKind::headphones},
      {"Bose QuietComfort 45", bluetooth, none, OutputKind::headphones},
      {"Samsung TV", usb, none, OutputKind::speakers},
      {"TV", usb, none, OutputKind::speakers},
      {"tv", bluetooth, none, OutputKind::speakers},
      {"TVbox", usb, none, OutputKind::unknown},
      {"TV Stick", usb, none, OutputKind::speakers},
      {"Studio Monitor", usb, none, OutputKind::speakers},
      {"Sonos Move", bluetooth, none, OutputKind::speakers},
      {"HomePod mini", bluetooth, none, OutputKind::speakers},
      {"LG Display Audio", usb, none, OutputKind::speakers},
      {"Scarlett 2i2 USB", usb, none, OutputKind::unknown},
      {"Mystery", kAudioDeviceTransportTypeUnknown, none, OutputKind::unknown},
  };
  std::vector<SimulatedDeviceConfig> configs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The UID is made from the row number because some names occur twice, and the lookup below
    // goes by UID.
    auto config = deviceConfig(cases[i].name, "out" + std::to_string(i), 0, 2, cases[i].transport);
    if (cases[i].dataSource) {
      // Both sources are offered and the row picks the current one, as with a jack that shares a
      // device with the speakers.
      config.dataSources = {internalSpeaker, headphoneJack};
      config.dataSource = cases[i].dataSource;
    }
    configs.push_back(config);
  }
  hal::SimulatedDevices::configure(configs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto device = AudioHardware::device(QString::fromStdString("out" + std::to_string(i)));
    // The record is dereferenced on the next line, so a missing device has to end the test here.
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(AudioHardware::outputKind(*device), cases[i].kind) << cases[i].name << " #" << i;
  }

  // The data source is read as it is now: plugging headphones in changes the verdict.
  hal::SimulatedDevices::update("out0", [&](SimulatedDeviceConfig& c) { c.dataSource = headphoneJack; });
  // Row 0 was judged to be speakers above, and only its current data source has changed since.
  EXPECT_EQ(AudioHardware::outputKind(*AudioHardware::device("out0")), OutputKind::headphones);
}

// A device that reports no transport type, or does not exist, counts as not built in.
TEST_F(AudioHardwareTest, IsBuiltIn) {
  hal::SimulatedDevices::configure({deviceConfig("Speakers", "Speakers", 0, 2, kAudioDeviceTransportTypeBuiltIn),
                                    deviceConfig("USB", "USB", 0, 2, kAudioDeviceTransportTypeUSB)});
  EXPECT_TRUE(AudioHardware::isBuiltIn(idOf("Speakers")));
  EXPECT_FALSE(AudioHardware::isBuiltIn(idOf("USB")));
  EXPECT_FALSE(AudioHardware::isBuiltIn(9999));
  OddDevice& odd = addOddDevice();  // no transport type at all
  EXPECT_FALSE(AudioHardware::isBuiltIn(odd.id()));
}
